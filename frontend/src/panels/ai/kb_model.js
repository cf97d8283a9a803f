// Pure logic of the knowledge base, the reports and the link review: labels,
// summaries, the growth chart's geometry and the grouping of suggestions.

export const QUALITY = { strong: '强相关', good: '相关', weak: '弱相关', vector: '语义相近' };
export const EVIDENCE = { high: '证据充分', medium: '证据一般', low: '证据不足', none: '没有来源' };

export function embeddingSummaryText(s) {
  if (s.status === 'up_to_date') return `向量索引已是最新：共 ${s.total_notes} 篇笔记，无需更新。`;
  return `向量索引已更新：共 ${s.total_notes} 篇笔记，更新 ${s.notes_updated} 篇，写入 ${s.embedded} 个片段。`;
}

// Where a hit was found: "标题 / 第 3 行" or "第 3 行".
export const hitPlace = (hit) => (hit.heading ? `${hit.heading} / 第 ${hit.line} 行` : `第 ${hit.line} 行`);

// The note the model picked, from its reply: the first line without quotes,
// code marks or folders, and without the .md ending.
export function pickedName(reply) {
  const line = reply.trim().split(/\r?\n/)[0] ?? '';
  const bare = line.replace(/^[\s`'"“”「」《》]+|[\s`'"“”「」《》。.]+$/g, '');
  return bare.replace(/\\/g, '/').split('/').pop().replace(/\.md$/i, '').trim();
}

// The titles under which a daily note of the day before `now` is kept.
export function yesterdayTitles(now = new Date()) {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  const y = d.getFullYear();
  const m = d.getMonth() + 1;
  const day = d.getDate();
  const pad = (n) => String(n).padStart(2, '0');
  return [`${y}-${pad(m)}-${pad(day)}`, `${y}${pad(m)}${pad(day)}`, `${y}年${m}月${day}日`];
}

// The growth chart: one polyline per series over the snapshots (oldest
// first), scaled to the largest value; a single day is a dot in the middle.
export function trendGeometry(rows, keys, { width, height, pad = 28 }) {
  const max = Math.max(1, ...rows.flatMap((r) => keys.map((k) => Number(r[k]) || 0)));
  const x = (i) => (rows.length === 1 ? width / 2 : pad + (i * (width - 2 * pad)) / (rows.length - 1));
  const y = (v) => height - pad - ((Number(v) || 0) * (height - 2 * pad)) / max;
  const round = (n) => Math.round(n * 10) / 10;
  const series = keys.map((k) => rows.map((r, i) => [round(x(i)), round(y(r[k]))]));
  return { max, series, labels: rows.map((r, i) => [round(x(i)), r.snapshot_date]) };
}

// Suggestions grouped by the note that would receive them, in first-seen order.
export function groupBySource(suggestions) {
  const groups = new Map();
  for (const s of suggestions) {
    if (!groups.has(s.source_path)) groups.set(s.source_path, { path: s.source_path, title: s.source_title, items: [] });
    groups.get(s.source_path).items.push(s);
  }
  return [...groups.values()];
}

export const JOB_STATUS = {
  ready: '待开始', running: '分析中', paused: '已暂停', done: '已完成', budget: '请求额度已用完', failed: '请求失败',
};

// How far a job has come: sources reviewed out of all (the back end sends
// their number, not their list).
export function jobProgress(job) {
  const total = job.source_count;
  const done = Math.min(job.cursor, total);
  return { done, total, percent: total ? Math.round((done * 100) / total) : 100 };
}

// The excluded paths typed one per line.
export const excludedLines = (text) => text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);

// The link options as the form holds them: the excluded paths one a line.
export const linkOptionsForm = (options) => ({ ...options, excluded: options.excluded_paths.join('\n') });

// The form after the stored options change (a reload of the dashboard, a
// save): a field the user has not edited since the stored value it came from
// takes the new one; an edited field keeps what the user entered.
export function followStoredOptions(form, before, after) {
  const was = linkOptionsForm(before);
  const next = { ...form };
  for (const [k, v] of Object.entries(linkOptionsForm(after))) {
    if (k === 'excluded_paths' || form[k] === was[k]) next[k] = v;
  }
  return next;
}

// A folder or note path relative to the notes root, for display.
export function relativeTo(root, path) {
  const r = root.replace(/\\/g, '/').replace(/\/$/, '');
  const p = path.replace(/\\/g, '/');
  return p.startsWith(`${r}/`) ? p.slice(r.length + 1) : p;
}
