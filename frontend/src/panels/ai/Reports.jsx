// Reports on the notes: the growth trend (today's snapshot is recorded when
// the tab opens), the connectivity report and graph insights, a topic map,
// the memory profile, organise suggestions and the morning briefing.
import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { endpoint } from './settings.js';
import { trendGeometry, yesterdayTitles } from './kb_model.js';
import { SafeMarkdown } from './SafeMarkdown.jsx';
import { Err, NoteLink, Running, useCall } from './ui.jsx';

const SERIES = [['total_notes', '笔记', 'var(--bar)'], ['linked_notes', '有链接', 'var(--ok)'], ['tagged_notes', '有标签', 'var(--warn)']];

function TrendChart({ rows }) {
  const width = 640;
  const height = 200;
  const g = trendGeometry(rows, SERIES.map(([k]) => k), { width, height });
  const every = Math.max(1, Math.ceil(rows.length / 6));
  return (
    <svg class="ai-chart" viewBox={`0 0 ${width} ${height}`} role="img" aria-label="笔记增长趋势" data-ai-trend-chart>
      <line x1="28" y1={height - 28} x2={width - 28} y2={height - 28} class="axis" />
      <text x="4" y="24" class="tick">{g.max}</text>
      <text x="4" y={height - 30} class="tick">0</text>
      {g.series.map((pts, i) => (
        <g key={SERIES[i][0]} style={{ color: SERIES[i][2] }}>
          {pts.length > 1 && <polyline points={pts.map((p) => p.join(',')).join(' ')} class="line" />}
          {pts.map(([x, y], j) => <circle key={j} cx={x} cy={y} r="3" class="dot"><title>{`${rows[j].snapshot_date} ${SERIES[i][1]} ${rows[j][SERIES[i][0]]}`}</title></circle>)}
        </g>
      ))}
      {g.labels.filter((_, i) => i % every === 0 || i === rows.length - 1).map(([x, label]) => (
        <text key={label} x={x} y={height - 8} class="tick" text-anchor="middle">{label.slice(5)}</text>
      ))}
    </svg>
  );
}

function Growth({ root }) {
  const [days, setDays] = useState(30);
  const [trend, runTrend] = useCall();
  const [snap, runSnap] = useCall();
  const load = (n) => runTrend(() => cmd.aiGetGrowthTrend(n));
  const record = async () => {
    await runSnap(() => cmd.aiRecordSnapshot(root));
    load(days);
  };
  useEffect(() => { record(); }, []);
  const rows = trend.value ?? [];
  const last = rows.at(-1);
  return (
    <section class="card" data-ai-card="report-growth">
      <div class="ai-card-head">
        <h3>增长趋势</h3>
        <div class="segmented" role="radiogroup" aria-label="天数">
          {[7, 30, 90].map((n) => <button type="button" key={n} role="radio" aria-checked={days === n} class={days === n ? 'on' : ''}
            onClick={() => { setDays(n); load(n); }}>{n} 天</button>)}
        </div>
      </div>
      {(snap.busy || trend.busy) && <Running text="正在统计笔记…" />}
      <Err text={snap.error} name="report-snapshot" />
      <Err text={trend.error} name="report-trend" />
      {last && (
        <div class="ai-stats" data-ai-snapshot={last.snapshot_date}>
          <div class="ai-stat"><b data-ai-total-notes>{last.total_notes}</b><span>笔记</span></div>
          <div class="ai-stat"><b>{last.total_words}</b><span>字数</span></div>
          <div class="ai-stat"><b>{last.linked_notes}</b><span>有链接</span></div>
          <div class="ai-stat"><b>{last.tagged_notes}</b><span>有标签</span></div>
        </div>
      )}
      {rows.length > 0 && <TrendChart rows={rows} />}
      {rows.length > 0 && <div class="ai-legend">{SERIES.map(([k, label, color]) => <span key={k}><i style={{ background: color }} />{label}</span>)}</div>}
      {trend.value && rows.length < 2 && <p class="muted small-text">每天打开报告时记录一次快照，记录两天以上就能看到趋势。</p>}
      <button type="button" class="small ghost" onClick={record} disabled={snap.busy} data-action="ai-report-snapshot">重新统计今天</button>
    </section>
  );
}

function NodeList({ ctx, title, nodes }) {
  if (!nodes.length) return null;
  return (
    <><h4>{title}</h4>
      <ul class="ai-list">{nodes.map((n) => (
        <li key={n.file_path} class="ai-row">
          <span><NoteLink ctx={ctx} path={n.file_path} title={n.title} /> <span class="muted small-text">出 {n.outgoing_count} · 入 {n.backlink_count}</span></span>
          <span class="muted small-text">{n.reason}</span>
        </li>))}</ul></>
  );
}

function GraphReport({ ctx, root }) {
  const [report, runReport] = useCall();
  const [insights, runInsights] = useCall();
  const r = report.value;
  const run = () => { runReport(() => cmd.aiGraphAiReport(root)); runInsights(() => cmd.aiGraphInsights(root)); };
  const share = r && r.total_notes ? Math.round((r.linked_notes * 100) / r.total_notes) : 0;
  return (
    <section class="card" data-ai-card="report-graph">
      <div class="ai-card-head">
        <h3>关联报告</h3>
        <button type="button" class="small" onClick={run} disabled={report.busy || insights.busy} data-action="ai-report-graph">{r ? '重新生成' : '生成报告'}</button>
      </div>
      {(report.busy || insights.busy) && <Running text="正在分析笔记之间的链接…" />}
      <Err text={report.error} name="report-graph" />
      {r && (
        <div data-ai-graph-report>
          <p>{r.overview}</p>
          <div class="ai-stack" role="img" aria-label={`有关联 ${r.linked_notes} 篇，孤立 ${r.isolated_notes} 篇`}>
            <div class="linked" style={{ width: `${share}%` }} /><div class="isolated" style={{ width: `${100 - share}%` }} />
          </div>
          <div class="ai-legend"><span><i style={{ background: 'var(--ok)' }} />有关联 {r.linked_notes}</span>
            <span><i style={{ background: 'var(--track)' }} />孤立 {r.isolated_notes}</span><span>链接 {r.total_edges} 条</span></div>
          <NodeList ctx={ctx} title="枢纽笔记" nodes={r.hub_notes} />
          <NodeList ctx={ctx} title="桥梁笔记" nodes={r.bridge_notes} />
          <NodeList ctx={ctx} title="薄弱笔记" nodes={r.weak_notes} />
          {r.suggested_links.length > 0 && <><h4>可以补上的链接</h4>
            <ul class="ai-list">{r.suggested_links.map((l) => (
              <li key={`${l.source_title}>${l.target_title}`} class="ai-row"><span>{l.source_title} → <code>{l.suggested_link}</code></span>
                <span class="muted small-text">{l.reason}</span></li>))}</ul></>}
          {r.next_actions.length > 0 && <><h4>下一步</h4><ul>{r.next_actions.map((a) => <li key={a}>{a}</li>)}</ul></>}
        </div>
      )}
      <Err text={insights.error} name="report-insights" />
      {insights.value && insights.value.length > 0 && <><h4>图谱洞察</h4>
        <ul class="ai-issues" data-ai-insights>{insights.value.map((it, i) => (
          <li key={i} class="ai-issue"><b>{it.title}</b><span>{it.description}</span>
            {it.note_titles.length > 0 && <span class="muted small-text">{it.note_titles.join('、')}</span>}
            {it.suggested_links.length > 0 && <span class="small-text">{it.suggested_links.join('　')}</span>}</li>))}</ul></>}
      {!r && !report.busy && !report.error && <p class="muted small-text">统计链接最多的笔记、连接不同主题的笔记和孤立的笔记，并给出可以补上的链接。</p>}
    </section>
  );
}

function TopicMap({ ctx, root }) {
  const [topic, setTopic] = useState('');
  const [map, runMap] = useCall();
  const m = map.value;
  const most = m ? Math.max(1, ...m.clusters.map((c) => c.note_count)) : 1;
  return (
    <section class="card" data-ai-card="report-topic">
      <h3>主题地图</h3>
      <form class="row" onSubmit={(e) => { e.preventDefault(); if (topic.trim()) runMap(() => cmd.aiTopicMap(topic.trim(), root)); }}>
        <input value={topic} onInput={(e) => setTopic(e.currentTarget.value)} placeholder="输入一个主题" aria-label="主题" data-ai-topic />
        <button type="submit" class="small" disabled={!topic.trim() || map.busy} data-action="ai-report-topic">生成</button>
      </form>
      {map.busy && <Running text="正在整理主题相关的笔记…" />}
      <Err text={map.error} name="report-topic" />
      {m && (
        <div data-ai-topic-map>
          <p>{m.overview}</p>
          {m.clusters.length > 0 && <div class="ai-bars">{m.clusters.map((c) => (
            <div key={c.title} class="ai-bar-row" title={c.notes.join('、')}>
              <span class="ai-bar-label">{c.title}</span>
              <span class="ai-bar-track"><span style={{ width: `${(c.note_count * 100) / most}%` }} /></span>
              <span class="small-text">{c.note_count}</span>
            </div>))}</div>}
          {m.core_notes.length > 0 && <><h4>核心笔记</h4><ul class="ai-list">{m.core_notes.map((s) => (
            <li key={s.file_path}><NoteLink ctx={ctx} path={s.file_path} title={s.title} /></li>))}</ul></>}
          {m.related_notes.length > 0 && <><h4>相关笔记</h4><ul class="ai-list">{m.related_notes.map((s) => (
            <li key={s.file_path}><NoteLink ctx={ctx} path={s.file_path} title={s.title} /></li>))}</ul></>}
          {m.missing_points.length > 0 && <><h4>还缺什么</h4><ul>{m.missing_points.map((p) => <li key={p}>{p}</li>)}</ul></>}
          {m.next_steps.length > 0 && <><h4>下一步</h4><ul>{m.next_steps.map((p) => <li key={p}>{p}</li>)}</ul></>}
        </div>
      )}
    </section>
  );
}

function MemoryProfile({ root }) {
  const [profile, runProfile] = useCall();
  const p = profile.value;
  const chips = (items) => (items.length ? items.map((t) => <span key={t} class="chip small">{t}</span>) : <span class="muted">暂无</span>);
  return (
    <section class="card" data-ai-card="report-memory">
      <div class="ai-card-head">
        <h3>记忆画像</h3>
        <button type="button" class="small" onClick={() => runProfile(() => cmd.aiMemoryProfile(root))} disabled={profile.busy} data-action="ai-report-memory">{p ? '刷新' : '生成'}</button>
      </div>
      {profile.busy && <Running text="正在读取笔记…" />}
      <Err text={profile.error} name="report-memory" />
      {p && (
        <dl class="ai-profile" data-ai-memory>
          <dt>写作风格</dt><dd>{p.writing_style}</dd>
          <dt>常用标签</dt><dd>{chips(p.preferred_tags)}</dd>
          <dt>常用文件夹</dt><dd>{chips(p.preferred_folders)}</dd>
          <dt>反复出现的主题</dt><dd>{chips(p.recurring_topics)}</dd>
          <dt>忽略的内容</dt><dd>{chips(p.ignored_patterns)}</dd>
          <dt>更新时间</dt><dd>{p.updated_at}</dd>
        </dl>
      )}
    </section>
  );
}

const KIND = { tag: '标签', link: '链接', split: '拆分', folder: '归档' };

function Organize({ ctx, root }) {
  const [list, runList] = useCall();
  return (
    <section class="card" data-ai-card="report-organize">
      <div class="ai-card-head">
        <h3>整理建议</h3>
        <button type="button" class="small" onClick={() => runList(() => cmd.aiOrganizeSuggestions(root))} disabled={list.busy} data-action="ai-report-organize">{list.value ? '刷新' : '生成'}</button>
      </div>
      {list.busy && <Running text="正在检查笔记…" />}
      <Err text={list.error} name="report-organize" />
      {list.value && (list.value.length === 0 ? <p class="muted">笔记都整理得不错，暂时没有建议。</p>
        : <ul class="ai-list" data-ai-organize>{list.value.map((s, i) => (
            <li key={i} class="ai-row">
              <span><span class="ai-quality good">{KIND[s.kind] ?? s.kind}</span> <NoteLink ctx={ctx} path={s.file_path} title={s.note_title} />：{s.title}
                {s.suggested_value && <> · <code>{s.suggested_value}</code></>}</span>
              <span class="muted small-text">{s.description}</span>
            </li>))}</ul>)}
    </section>
  );
}

// Yesterday's daily note is the one titled with yesterday's date.
function Briefing({ ctx, root }) {
  const [brief, runBrief] = useCall();
  const make = () => runBrief(async () => {
    const titles = yesterdayTitles();
    const notes = await cmd.listNotes(root);
    const note = notes.find((n) => titles.includes(n.title));
    const content = note ? await cmd.readNote(note.file_path) : undefined;
    return { text: await cmd.aiMorningBriefing(root, content, endpoint()), note, date: titles[0] };
  });
  const b = brief.value;
  return (
    <section class="card" data-ai-card="report-briefing">
      <div class="ai-card-head">
        <h3>晨间摘要</h3>
        <button type="button" class="small" onClick={make} disabled={brief.busy} data-action="ai-report-briefing">{b ? '重新生成' : '生成'}</button>
      </div>
      {brief.busy && <Running text="AI 正在根据昨天的笔记写摘要…" />}
      <Err text={brief.error} name="report-briefing" />
      {b && <div data-ai-briefing>
        <p class="muted small-text">{b.note ? <>依据昨天的笔记 <NoteLink ctx={ctx} path={b.note.file_path} title={b.note.title} /></> : `没有找到标题为 ${b.date} 的昨日笔记。`}</p>
        <SafeMarkdown text={b.text} notify={ctx.notify} />
      </div>}
      {!b && !brief.busy && !brief.error && <p class="muted small-text">读取标题为昨天日期（如 {yesterdayTitles()[0]}）的笔记，总结完成与遗留的事项。</p>}
    </section>
  );
}

export function Reports({ ctx }) {
  const root = ctx.notesRoot();
  if (!root) return <p class="muted">请先选择笔记目录。</p>;
  return (
    <div class="ai-scroll ai-reports" data-ai-card="reports">
      <Growth root={root} />
      <GraphReport ctx={ctx} root={root} />
      <TopicMap ctx={ctx} root={root} />
      <Briefing ctx={ctx} root={root} />
      <MemoryProfile root={root} />
      <Organize ctx={ctx} root={root} />
    </div>
  );
}
