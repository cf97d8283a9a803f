// The knowledge base: the embedding index build, the health check, search
// (keywords or mixed with vectors), grounded answers over the library or the
// chosen hits, the model's pick of one note, and writing from sources.
import { signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { listen } from '../../bridge/client.js';
import { endpoint } from './settings.js';
import { EVIDENCE, QUALITY, embeddingSummaryText, hitPlace, pickedName } from './kb_model.js';
import { SafeMarkdown } from './SafeMarkdown.jsx';
import { Err, NoteLink, Running, useCall } from './ui.jsx';

// The build sends no progress events: the page shows what runs and for how long.
function useSeconds(active) {
  const [s, setS] = useState(0);
  useEffect(() => {
    if (!active) return undefined;
    const start = Date.now();
    setS(0);
    const t = setInterval(() => setS(Math.floor((Date.now() - start) / 1000)), 500);
    return () => clearInterval(t);
  }, [active]);
  return s;
}

// The last build's summary of this window, shown again when the tab comes back.
const lastBuild = signal(null);

// A build runs on the database, started here, in another window or before
// this tab was opened: the back end announces each start and end
// ("ai-embeddings-build"), and refuses a second build while one runs.
const buildRunning = signal(false);
if (typeof window !== 'undefined') listen('ai-embeddings-build', (p) => { buildRunning.value = !!p?.running; });

function EmbeddingIndex({ ctx }) {
  const [build, runBuild] = useCall();
  const seconds = useSeconds(build.busy);
  const start = () => runBuild(async () => {
    lastBuild.value = null;
    const summary = await cmd.aiBuildEmbeddings(ctx.notesRoot(), endpoint());
    lastBuild.value = { root: ctx.notesRoot(), summary };
    return summary;
  });
  const shown = build.value ?? (!build.busy && !build.error && lastBuild.value?.root === ctx.notesRoot() ? lastBuild.value.summary : null);
  return (
    <section class="card" data-ai-card="kb-index">
      <h3>向量索引</h3>
      <p class="muted small-text">为每篇笔记生成向量，语义搜索据此找到意思相近的笔记。只处理新增或改动过的笔记。</p>
      <div class="row">
        <button type="button" class="primary small" onClick={start} disabled={build.busy || buildRunning.value} data-action="ai-kb-build">更新向量索引</button>
        {build.busy && <Running text={`正在生成笔记向量…（已用 ${seconds} 秒）`} />}
        {!build.busy && buildRunning.value && <Running text="另一处发起的向量索引更新正在进行…" />}
      </div>
      {shown && <p class="ai-ok" role="status" data-ai-kb-built>{embeddingSummaryText(shown)}</p>}
      <Err text={build.error} name="kb-build" />
    </section>
  );
}

function Health({ ctx }) {
  const [health, runHealth] = useCall();
  const h = health.value;
  return (
    <section class="card" data-ai-card="kb-health">
      <div class="ai-card-head">
        <h3>知识库体检</h3>
        <button type="button" class="small" onClick={() => runHealth(() => cmd.aiKnowledgeHealth(ctx.notesRoot()))}
          disabled={health.busy} data-action="ai-kb-health">{h ? '重新检查' : '开始检查'}</button>
      </div>
      {health.busy && <Running text="正在检查笔记…" />}
      {h && (
        <div data-ai-health>
          <div class="ai-stats">
            <div class="ai-stat"><b data-ai-health-score>{h.score}</b><span>健康分</span></div>
            <div class="ai-stat"><b>{h.total_notes}</b><span>笔记</span></div>
            <div class="ai-stat"><b>{h.linked_notes}</b><span>有关联</span></div>
            <div class="ai-stat"><b>{h.isolated_notes}</b><span>孤立</span></div>
            <div class="ai-stat"><b>{h.empty_notes}</b><span>内容过少</span></div>
            <div class="ai-stat"><b>{h.duplicate_groups}</b><span>疑似重复组</span></div>
          </div>
          <ul class="ai-issues">
            {h.items.map((it, i) => (
              <li key={i} class={`ai-issue ${it.level}`}>
                <b>{it.title}</b><span>{it.description}</span>
                {it.note_titles.length > 0 && <span class="muted small-text">{it.note_titles.join('、')}</span>}
                <span class="small-text">建议：{it.action}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      <Err text={health.error} name="kb-health" />
    </section>
  );
}

function Hit({ ctx, hit, index, chosen, onChoose }) {
  return (
    <li class="ai-hit" data-ai-hit={hit.file_path}>
      <input type="checkbox" checked={chosen} onChange={() => onChoose(hit)} aria-label={`选中 ${hit.title}`} data-ai-choose />
      <div class="ai-hit-body">
        <div class="ai-hit-head">
          <span class="muted">{index + 1}.</span>
          <NoteLink ctx={ctx} path={hit.file_path} title={hit.title} data-ai-open-hit />
          <span class={`ai-quality ${hit.quality}`}>{QUALITY[hit.quality] ?? hit.quality}</span>
          <span class="muted small-text">{hitPlace(hit)} · {Math.round(hit.score)} 分</span>
        </div>
        <p class="ai-snippet">{hit.snippet}</p>
        {hit.match_reason && <p class="muted small-text">{hit.match_reason}</p>}
      </div>
    </li>
  );
}

function Answer({ ctx, answer }) {
  return (
    <div class="ai-answer" data-ai-kb-answer>
      <div class="ai-evidence">
        <div class="ai-meter" role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={answer.confidence} aria-label="可信度">
          <div class={`ai-meter-fill ${answer.evidence_level}`} style={{ width: `${answer.confidence}%` }} />
        </div>
        <span><b>可信度 {answer.confidence}%</b> · {EVIDENCE[answer.evidence_level] ?? answer.evidence_level}</span>
      </div>
      <p class="muted small-text">{answer.coverage}</p>
      {answer.warnings.length > 0 && <ul class="ai-warnings">{answer.warnings.map((w) => <li key={w}>{w}</li>)}</ul>}
      <SafeMarkdown text={answer.answer} notify={ctx.notify} data-ai-answer-text />
      {answer.sources.length > 0 && (
        <ol class="ai-sources" aria-label="引用的笔记">
          {answer.sources.map((s, i) => (
            <li key={`${s.file_path}-${i}`}>
              <NoteLink ctx={ctx} path={s.file_path} title={`[${i + 1}] ${s.title}`} data-ai-cite={i + 1} />
              <span class="muted small-text"> {hitPlace(s)}</span>
            </li>
          ))}
        </ol>
      )}
    </div>
  );
}

function Ask({ ctx }) {
  const [query, setQuery] = useState('');
  const [scope, setScope] = useState('');
  const [mode, setMode] = useState('keyword');
  const [hits, runSearch, setHits] = useCall();
  const [answer, runAnswer] = useCall();
  const [pick, runPick] = useCall();
  const [chosen, setChosen] = useState(new Map());
  const root = ctx.notesRoot();
  const q = query.trim();
  const scoped = () => scope.trim() || undefined;

  const search = () => {
    if (!q) return;
    setChosen(new Map());
    runSearch(() => (mode === 'vector'
      ? cmd.aiVectorSearch(q, root, scoped(), endpoint())
      : cmd.aiKnowledgeSearch(q, root, scoped())));
  };
  const ask = () => q && runAnswer(async () => ({ ...(await cmd.aiKnowledgeAnswer(q, root, endpoint())), over: 'library' }));
  const askChosen = () => q && chosen.size && runAnswer(async () => ({
    ...(await cmd.aiAskSelectedNotes(q, [...chosen.keys()], endpoint())), over: 'chosen',
  }));
  // The model answers with a note name as it saw it (the file stem): the
  // note is then found by that title.
  const aiPick = () => q && runPick(async () => {
    const reply = (await cmd.aiSearch(q, root, endpoint()))[0] ?? '';
    const name = pickedName(reply);
    const hit = name ? (await cmd.aiKnowledgeSearch(name, root)).find((h) => h.title === name) : undefined;
    return { reply: reply.trim(), name, path: hit?.file_path };
  });
  const choose = (hit) => setChosen((m) => {
    const next = new Map(m);
    if (next.has(hit.file_path)) next.delete(hit.file_path);
    else next.set(hit.file_path, hit.title);
    return next;
  });
  const busy = hits.busy || answer.busy || pick.busy;
  // A hit's relative path (the vector side's own) is made absolute for the commands.
  const absolute = (p) => (p.startsWith('/') ? p : `${root.replace(/\/$/, '')}/${p}`);

  return (
    <section class="card ai-ask" data-ai-card="kb-ask">
      <h3>检索与问答</h3>
      <form class="ai-ask-form" onSubmit={(e) => { e.preventDefault(); ask(); }}>
        <input value={query} onInput={(e) => setQuery(e.currentTarget.value)} placeholder="输入问题或关键词"
          aria-label="问题" class="wide" data-ai-kb-query />
        <div class="row">
          <div class="segmented" role="radiogroup" aria-label="搜索方式">
            {[['keyword', '关键词'], ['vector', '语义']].map(([id, label]) => (
              <button type="button" key={id} role="radio" aria-checked={mode === id} class={mode === id ? 'on' : ''}
                onClick={() => { setMode(id); setHits({ busy: false, error: '', value: undefined }); }} data-ai-kb-mode={id}>{label}</button>
            ))}
          </div>
          <input value={scope} onInput={(e) => setScope(e.currentTarget.value)} placeholder="限定路径（可选，如 工作）"
            aria-label="限定路径" class="ai-scope" data-ai-kb-scope />
        </div>
        <div class="row">
          <button type="submit" class="primary small" disabled={!q || busy} data-action="ai-kb-answer">回答</button>
          <button type="button" class="small" onClick={search} disabled={!q || busy} data-action="ai-kb-search">搜索</button>
          <button type="button" class="small" onClick={aiPick} disabled={!q || busy} data-action="ai-kb-pick">让 AI 挑一篇</button>
          {chosen.size > 0 && <button type="button" class="small" onClick={askChosen} disabled={busy} data-action="ai-kb-ask-chosen">
            就选中的 {chosen.size} 篇提问</button>}
        </div>
      </form>
      {hits.busy && <Running text={mode === 'vector' ? '正在语义搜索…' : '正在搜索…'} />}
      {answer.busy && <Running text="正在查找来源并生成回答…" />}
      {pick.busy && <Running text="AI 正在挑选笔记…" />}
      <Err text={answer.error} name="kb-answer" />
      {answer.value && <Answer ctx={ctx} answer={answer.value} />}
      <Err text={pick.error} name="kb-pick" />
      {pick.value && (
        <p data-ai-kb-picked>AI 挑选：{pick.value.path ? <NoteLink ctx={ctx} path={pick.value.path} title={pick.value.name} />
          : pick.value.reply ? <span>{pick.value.reply}<span class="muted small-text">（笔记库中没有这个标题的笔记）</span></span> : '（没有给出笔记）'}</p>
      )}
      <Err text={hits.error} name="kb-search" />
      {hits.value && (hits.value.length === 0
        ? <p class="muted" data-ai-kb-none>没有找到相关笔记。换个说法，或先在上方更新向量索引后用语义搜索。</p>
        : <ol class="ai-hits" data-ai-kb-hits>
            {hits.value.map((hit, i) => (
              <Hit key={hit.file_path} ctx={ctx} hit={{ ...hit, file_path: absolute(hit.file_path) }} index={i}
                chosen={chosen.has(absolute(hit.file_path))} onChoose={choose} />
            ))}
          </ol>)}
      {!hits.value && !answer.value && !busy && !hits.error && !answer.error && (
        <p class="muted small-text">「回答」在整个笔记库中找来源并给出带引用的回答；「搜索」列出相关笔记，勾选后可只就这些笔记提问。</p>
      )}
    </section>
  );
}

function SourceWriting({ ctx }) {
  const [topic, setTopic] = useState('');
  const [purpose, setPurpose] = useState('');
  const [draft, runDraft] = useCall();
  const d = draft.value;
  const write = (e) => {
    e.preventDefault();
    if (topic.trim()) runDraft(() => cmd.aiSourceWriting(topic.trim(), ctx.notesRoot(), purpose.trim() || undefined, endpoint()));
  };
  return (
    <section class="card" data-ai-card="kb-writing">
      <h3>依据笔记写作</h3>
      <form class="row" onSubmit={write}>
        <input value={topic} onInput={(e) => setTopic(e.currentTarget.value)} placeholder="写作主题" aria-label="写作主题" data-ai-write-topic />
        <input value={purpose} onInput={(e) => setPurpose(e.currentTarget.value)} placeholder="用途（可选，如 周报）" aria-label="用途" />
        <button type="submit" class="small" disabled={!topic.trim() || draft.busy} data-action="ai-kb-write">生成草稿</button>
      </form>
      {draft.busy && <Running text="正在整理来源并写作…" />}
      <Err text={draft.error} name="kb-write" />
      {d && (
        <div class="ai-answer" data-ai-draft>
          <h4>{d.title}</h4>
          <SafeMarkdown text={d.content} notify={ctx.notify} />
          {d.assumptions.map((a) => <p key={a} class="muted small-text">{a}</p>)}
          {d.sources.length > 0 && <ol class="ai-sources">{d.sources.map((s, i) => (
            <li key={`${s.file_path}-${i}`}><NoteLink ctx={ctx} path={s.file_path} title={`[${i + 1}] ${s.title}`} /></li>))}</ol>}
        </div>
      )}
    </section>
  );
}

export function Knowledge({ ctx }) {
  if (!ctx.notesRoot()) return <p class="muted">请先选择笔记目录。</p>;
  return (
    <div class="ai-scroll" data-ai-card="knowledge">
      <Ask ctx={ctx} />
      <EmbeddingIndex ctx={ctx} />
      <Health ctx={ctx} />
      <SourceWriting ctx={ctx} />
    </div>
  );
}
