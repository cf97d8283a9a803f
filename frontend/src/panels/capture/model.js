// Pure logic of the capture panel: what a drained hand-over queue asks of the
// window, and how clips are shown.

export const DEFAULT_CLIP_FOLDER = '网页采集';
export const DAILY_FOLDER = 'Daily';

// The drained queue values as what the window does: every clip in order, one
// refresh for any number of them, the last note to open, the last search and
// whether the daily note is wanted. Values that are not actions are dropped.
export function planActions(values) {
  const plan = { refresh: false, open: null, clips: [], search: null, daily: false, handed: [] };
  for (const v of Array.isArray(values) ? values : []) {
    if (!v || typeof v !== 'object' || typeof v.action !== 'string') continue;
    const text = (k) => (typeof v[k] === 'string' && v[k] !== '' ? v[k] : null);
    switch (v.action) {
      case 'open':
        if (text('path')) {
          plan.open = { path: text('path'), title: text('title') };
          plan.refresh = true;
          plan.handed.push({ kind: 'open', path: text('path'), title: text('title') });
        }
        break;
      case 'refresh':
        plan.refresh = true;
        if (text('path')) plan.handed.push({ kind: 'refresh', path: text('path'), title: text('title') });
        break;
      case 'clip':
        if (text('query')) plan.clips.push({ url: text('query'), title: text('title'), selectedText: text('content') });
        break;
      case 'search':
        plan.search = text('query') ?? '';
        break;
      case 'daily':
        plan.daily = true;
        break;
      default:
        break;
    }
  }
  return plan;
}

// The daily note of a day as the command line names it: Daily/YYYY/MM/YYYY-MM-DD.md.
export function dailyNote(date) {
  const p = (n) => String(n).padStart(2, '0');
  const y = String(date.getFullYear());
  const m = p(date.getMonth() + 1);
  const day = `${y}-${m}-${p(date.getDate())}`;
  return { folder: `${DAILY_FOLDER}/${y}/${m}`, title: day, content: `# ${day}\n\n` };
}

// The host of a clip's source ("" when it has none or it is not an address).
export function sourceHost(url) {
  try {
    return url ? new URL(url).host : '';
  } catch {
    return '';
  }
}

// A stored clip time ("2024-05-06T07:08:09+08:00", "2024-05-06 07:08:09")
// as "2024-05-06 07:08"; text that is no time is shown as it is.
export function clipTime(text) {
  const m = /^(\d{4}-\d{2}-\d{2})[T ](\d{2}:\d{2})/.exec(text ?? '');
  return m ? `${m[1]} ${m[2]}` : (text ?? '');
}

export const CAPTURE_MODES = { article: '正文', selection: '选中内容', url: '按网址抓取', link: '仅链接' };
export const captureModeText = (mode) => CAPTURE_MODES[mode] ?? mode ?? '';

// Tags typed as "a, b，c" without blanks or repeats.
export function parseTags(text) {
  const out = [];
  for (const t of String(text ?? '').split(/[,，\s]+/)) if (t && !out.includes(t)) out.push(t);
  return out;
}

// Clips whose title, source or site holds the filter text (any case).
export function filterClips(clips, filter) {
  const f = (filter ?? '').trim().toLowerCase();
  if (!f) return clips;
  return clips.filter((c) => [c.title, c.sourceUrl, c.siteName].some((x) => (x ?? '').toLowerCase().includes(f)));
}
