// Link review: a job over the library, a folder or the open note, stepped
// by the page one request at a time until it stops running; or a quick
// preview of one page of notes. Chosen suggestions are applied as one batch
// that can be undone; pairs can be ignored and restored; the options and the
// history come from the dashboard.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { endpoint, linkOptions } from './settings.js';
import {
  JOB_STATUS, excludedLines, followStoredOptions, groupBySource, jobProgress, linkOptionsForm, relativeTo,
} from './kb_model.js';
import { Err, NoteLink, Running, useAlive, useCall } from './ui.jsx';

function Options({ options, onSaved }) {
  const [form, setForm] = useState(() => linkOptionsForm(options));
  const [save, runSave] = useCall();
  // A reload that lands while the user edits keeps the edits.
  const stored = useRef(options);
  useEffect(() => {
    if (stored.current === options) return;
    const before = stored.current;
    stored.current = options;
    setForm((f) => followStoredOptions(f, before, options));
  }, [options]);
  const set = (k, v) => setForm((f) => ({ ...f, [k]: v }));
  const submit = async (e) => {
    e.preventDefault();
    const value = {
      auto_enabled: form.auto_enabled, excluded_paths: excludedLines(form.excluded), embedding_enabled: form.embedding_enabled,
      embedding_model: form.embedding_model, request_limit: Number(form.request_limit),
    };
    const saved = await runSave(() => cmd.aiLinkSaveOptions(value));
    if (saved) onSaved(saved);
  };
  return (
    <details class="card ai-link-options" data-ai-card="link-options">
      <summary><b>分析设置</b><span class="muted small-text">　每次分析的请求上限 {options.request_limit} 次{options.embedding_enabled ? '，使用向量召回' : ''}</span></summary>
      <form onSubmit={submit}>
        <label class="ai-field"><span>请求上限</span>
          <input type="number" min="1" max="100" value={form.request_limit} onInput={(e) => set('request_limit', e.currentTarget.value)} data-ai-link-limit /></label>
        <label class="ai-check"><input type="checkbox" checked={form.embedding_enabled} onChange={(e) => set('embedding_enabled', e.currentTarget.checked)} />
          用向量召回候选笔记</label>
        <label class="ai-field"><span>向量模型</span>
          <input value={form.embedding_model} onInput={(e) => set('embedding_model', e.currentTarget.value)} spellcheck={false} /></label>
        <label class="ai-check"><input type="checkbox" checked={form.auto_enabled} onChange={(e) => set('auto_enabled', e.currentTarget.checked)} data-ai-link-auto />
          允许保存笔记后自动分析</label>
        <label class="ai-field top"><span>排除路径</span>
          <textarea rows={3} value={form.excluded} onInput={(e) => set('excluded', e.currentTarget.value)}
            placeholder="每行一个相对路径，如 归档" spellcheck={false} data-ai-link-excluded /></label>
        <div class="row">
          <button type="submit" class="small" disabled={save.busy} data-action="ai-link-save-options">保存设置</button>
          {save.value && !save.busy && <span class="ai-ok small-text" role="status">已保存</span>}
          <span class="muted small-text">设置改变后，已有的分析任务会结束。</span>
        </div>
        <Err text={save.error} name="link-options" />
      </form>
    </details>
  );
}

function Suggestion({ ctx, root, s, picked, applied, onPick, onIgnore }) {
  return (
    <li class={`ai-link${applied ? ' applied' : ''}`} data-ai-link={s.id}>
      <input type="checkbox" checked={picked} disabled={applied} onChange={() => onPick(s.id)}
        aria-label={`关联到 ${s.target_title}`} data-ai-link-pick />
      <div class="ai-link-body">
        <div class="ai-hit-head">
          <span>→</span><NoteLink ctx={ctx} path={s.target_path} title={s.target_title} />
          {s.relation && <span class="ai-quality good">{s.relation}</span>}
          <span class="muted small-text">{relativeTo(root, s.target_path)}</span>
          {applied && <span class="ai-ok small-text">已写入</span>}
        </div>
        <p class="ai-snippet">{s.reason}</p>
        <blockquote class="ai-evidence-quote"><span class="muted">本篇：</span>{s.source_evidence}</blockquote>
        <blockquote class="ai-evidence-quote"><span class="muted">目标：</span>{s.target_evidence}</blockquote>
      </div>
      {onIgnore && !applied && <button type="button" class="ghost tiny" onClick={() => onIgnore(s)} title="以后不再建议这对笔记"
        data-action="ai-link-ignore">忽略</button>}
    </li>
  );
}

export function Links({ ctx }) {
  const root = ctx.notesRoot();
  const alive = useAlive();
  const [dash, runDash] = useCall();
  const [scope, setScope] = useState('all');
  const [job, setJob] = useState(null);
  const [preview, setPreview] = useState(null);
  const [stepping, setStepping] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const [picked, setPicked] = useState(new Set());
  const [applied, setApplied] = useState(new Map()); // suggestion id -> batch id
  const [result, setResult] = useState(null); // {kind: 'apply'|'undo', r}
  const [extra, setExtra] = useState(10);
  const halt = useRef(false);

  const refresh = () => runDash(async () => {
    const value = await cmd.aiLinkDashboard();
    linkOptions.value = value.options;
    return value;
  });
  useEffect(() => {
    refresh();
    ctx.setGlance(null);
    return () => { halt.current = true; };
  }, []);

  const folder = ctx.currentFolder();
  const note = ctx.currentNote();
  const scopePath = () => (scope === 'folder' && folder ? `${root.replace(/\/$/, '')}/${folder}`
    : scope === 'note' && note ? note.path : undefined);

  const show = (suggestions) => setPicked(new Set(suggestions.map((s) => s.id)));
  const guarded = async (what, fn) => {
    setBusy(what);
    setError('');
    try {
      return await fn();
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return undefined;
    } finally {
      if (alive.current) setBusy('');
    }
  };

  // The page steps a running job until it is no longer running.
  const drive = async (start) => {
    let j = start;
    halt.current = false;
    setStepping(true);
    try {
      while (j.status === 'running' && !halt.current) {
        j = await cmd.aiLinkStep(j.id, endpoint());
        if (!alive.current) return;
        setJob(j);
        show(j.suggestions);
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) {
        setStepping(false);
        refresh();
      }
    }
  };

  const startJob = () => guarded('start', async () => {
    setPreview(null);
    setResult(null);
    const { model, baseUrl } = endpoint();
    const created = await cmd.aiLinkCreateJob({ scopePath: scopePath(), expectedRoot: root, model, baseUrl });
    const running = created.status === 'ready' ? await cmd.aiLinkControl(created.id, 'resume', 0) : created;
    if (!alive.current) return;
    setJob(running);
    show(running.suggestions);
    drive(running);
  });
  const control = (action, more = 0) => guarded(action, async () => {
    if (action !== 'resume') halt.current = true;
    const j = await cmd.aiLinkControl(job.id, action, more);
    if (!alive.current) return;
    setJob(j);
    if (j.status === 'running') drive(j);
    else refresh();
  });
  const runPreview = (offset) => guarded('preview', async () => {
    setResult(null);
    const p = await cmd.aiPreviewLinks(scopePath(), offset, endpoint());
    if (!alive.current) return;
    setJob(null);
    setPreview(p);
    show(p.suggestions);
  });

  const suggestions = job ? job.suggestions : preview ? preview.suggestions : [];
  const planId = job ? job.id : preview?.plan_id;
  const chosen = suggestions.filter((s) => picked.has(s.id) && !applied.has(s.id));

  const apply = () => guarded('apply', async () => {
    const ids = chosen.map((s) => s.id);
    const r = await cmd.aiApplyLinks(planId, ids);
    if (!alive.current) return;
    const written = new Set(r.changed_paths);
    setApplied((m) => {
      const next = new Map(m);
      for (const s of chosen) if (written.has(s.source_path) && r.undo_id) next.set(s.id, r.undo_id);
      return next;
    });
    setResult({ kind: 'apply', r });
    ctx.refreshLibrary();
    refresh();
  });
  const undo = (batch) => guarded(`undo-${batch}`, async () => {
    const r = await cmd.aiUndoLinks(batch);
    if (!alive.current) return;
    setApplied((m) => new Map([...m].filter(([, b]) => b !== batch)));
    setResult({ kind: 'undo', r, batch });
    ctx.refreshLibrary();
    refresh();
  });
  const ignore = (s) => guarded('ignore', async () => {
    await cmd.aiLinkIgnore(job.id, s.id);
    if (!alive.current) return;
    setJob((j) => ({ ...j, suggestions: j.suggestions.filter((x) => x.id !== s.id) }));
    refresh();
  });
  const unignore = (p) => guarded('unignore', async () => {
    await cmd.aiLinkUnignore(p.source_key, p.target_key);
    if (alive.current) refresh();
  });
  const pick = (id) => setPicked((set) => {
    const next = new Set(set);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    return next;
  });

  if (!root) return <p class="muted">请先选择笔记目录。</p>;
  const d = dash.value;
  const progress = job && jobProgress(job);
  const working = stepping || !!busy;
  return (
    <div class="ai-scroll" data-ai-card="links">
      <section class="card" data-ai-card="link-run">
        <h3>笔记关联</h3>
        <p class="muted small-text">AI 逐篇审阅笔记，找出值得互相链接的笔记并引用两边原文作证据；选中的建议会以“相关笔记”一节追加到笔记末尾，可整批撤销。</p>
        <div class="row">
          <div class="segmented" role="radiogroup" aria-label="分析范围">
            {[['all', '全部笔记', true], ['folder', `当前文件夹${folder ? `（${folder}）` : ''}`, !!folder], ['note', '当前笔记', !!note]].map(([id, label, ok]) => (
              <button type="button" key={id} role="radio" aria-checked={scope === id} class={scope === id ? 'on' : ''} disabled={!ok || working}
                onClick={() => setScope(id)} data-ai-link-scope={id}>{label}</button>
            ))}
          </div>
          <button type="button" class="primary small" onClick={startJob} disabled={working} data-action="ai-link-start">开始分析</button>
          <button type="button" class="small" onClick={() => runPreview(undefined)} disabled={working} data-action="ai-link-preview">快速预览</button>
        </div>
        {job && (
          <div class="ai-job" data-ai-job={job.status}>
            <div class="progress-line">
              <div class="bar" role="progressbar" aria-valuemin={0} aria-valuemax={progress.total} aria-valuenow={progress.done} aria-label="审阅进度">
                <div style={{ width: `${progress.percent}%` }} /></div>
              <span data-ai-job-progress>已审阅 {progress.done} / {progress.total} 篇 · 请求 {job.requests_used} / {job.request_limit} · 建议 {job.suggestions.length} 条</span>
              <b class={`ai-job-status ${job.status}`}>{JOB_STATUS[job.status] ?? job.status}</b>
            </div>
            {stepping && <Running text={job.phase === 'embedding' ? '正在生成笔记向量…' : '正在请 AI 审阅候选笔记…'} />}
            {job.error && <p class="error-text" role="alert" data-ai-error="link-job">{job.error}</p>}
            {job.warnings.map((w) => <p key={w} class="muted small-text">{w}</p>)}
            {job.status !== 'done' && <div class="row">
              {job.status === 'running' && <button type="button" class="small" onClick={() => control('pause')} disabled={!!busy} data-action="ai-link-pause">暂停</button>}
              {['paused', 'failed', 'budget', 'ready'].includes(job.status) && <>
                {job.status === 'budget' && !job.automatic && <label class="small-text">追加请求
                  <input type="number" min="1" max="100" value={extra} onInput={(e) => setExtra(Number(e.currentTarget.value))} class="ai-num" /> 次</label>}
                <button type="button" class="small" onClick={() => control('resume', job.status === 'budget' ? extra : 0)} disabled={working}
                  data-action="ai-link-resume">{job.status === 'failed' ? '重试' : '继续'}</button></>}
              <button type="button" class="small ghost" onClick={() => control('finish')} disabled={!!busy} data-action="ai-link-finish">结束</button>
            </div>}
          </div>
        )}
        {busy === 'preview' && <Running text="正在预览一页笔记的关联…" />}
        {busy === 'start' && <Running text="正在准备分析…" />}
        {preview && <p class="muted small-text" data-ai-preview-page>预览了 {preview.processed_sources} / {preview.total_sources} 篇笔记。
          {preview.next_offset !== null && <button type="button" class="small ghost" onClick={() => runPreview(preview.next_offset)} disabled={working}>预览下一页</button>}</p>}
        {preview?.warnings.map((w) => <p key={w} class="muted small-text">{w}</p>)}
        <Err text={error} name="links" />
      </section>

      {(job || preview) && (
        <section class="card" data-ai-card="link-review">
          <div class="ai-card-head">
            <h3>建议（{suggestions.length}）</h3>
            <div class="row">
              <button type="button" class="ghost small" onClick={() => show(suggestions)}>全选</button>
              <button type="button" class="ghost small" onClick={() => setPicked(new Set())}>全不选</button>
              <button type="button" class="primary small" onClick={apply} disabled={!chosen.length || working} data-action="ai-link-apply">应用所选（{chosen.length}）</button>
            </div>
          </div>
          {suggestions.length === 0 && <p class="muted">{stepping ? '审阅中，建议会陆续出现。' : '没有关联建议。可以换个范围，或在笔记中多写些具体内容后再试。'}</p>}
          {groupBySource(suggestions).map((g) => (
            <div class="ai-link-group" key={g.path} data-ai-link-source={g.path}>
              <div class="ai-link-source"><NoteLink ctx={ctx} path={g.path} title={g.title} /><span class="muted small-text">{relativeTo(root, g.path)}</span></div>
              <ul class="ai-list">
                {g.items.map((s) => <Suggestion key={s.id} ctx={ctx} root={root} s={s} picked={picked.has(s.id)} applied={applied.has(s.id)}
                  onPick={pick} onIgnore={job ? ignore : null} />)}
              </ul>
            </div>
          ))}
        </section>
      )}

      {result && (
        <section class="card" data-ai-card="link-result" data-ai-link-result={result.kind}>
          {result.kind === 'apply'
            ? <p class={result.r.link_count ? 'ai-ok' : ''} role="status">已写入 {result.r.link_count} 条关联，改动 {result.r.changed_paths.length} 篇笔记。
                {result.r.undo_id && <button type="button" class="small" onClick={() => undo(result.r.undo_id)} disabled={!!busy} data-action="ai-link-undo">撤销这批</button>}</p>
            : <p class="ai-ok" role="status">已撤销：{result.r.changed_paths.length} 篇笔记恢复原样。
                {result.r.undo_id && <button type="button" class="small" onClick={() => undo(result.r.undo_id)} disabled={!!busy}>重试未撤销的笔记</button>}</p>}
          {result.r.failures.length > 0 && <ul class="ai-warnings" data-ai-link-failures>
            {result.r.failures.map((f) => <li key={f.file_path}>{relativeTo(root, f.file_path)}：{f.reason}</li>)}</ul>}
        </section>
      )}

      <Err text={dash.error} name="link-dashboard" />
      {d && <Options options={d.options} onSaved={() => { setJob(null); refresh(); }} />}
      {d && (
        <section class="card" data-ai-card="link-history">
          <h3>记录</h3>
          {d.history.length === 0 && d.jobs.length === 0 && d.ignored.length === 0 && <p class="muted">还没有分析记录。点击上方「开始分析」。</p>}
          {d.history.length > 0 && <><h4>已应用的批次</h4>
            <ul class="ai-list">{d.history.map((b) => (
              <li key={b.id} class="ai-row" data-ai-batch={b.id}>
                <span>{b.created_at} · {b.note_count} 篇笔记 · {b.remaining ? `${b.remaining} 篇未撤销` : '已全部撤销'}</span>
                {b.remaining > 0 && <button type="button" class="small ghost" onClick={() => undo(b.id)} disabled={!!busy} data-action="ai-link-undo-batch">撤销</button>}
              </li>))}</ul></>}
          {d.jobs.length > 0 && <><h4>最近的任务</h4>
            <ul class="ai-list">{d.jobs.slice(0, 5).map((j) => {
              const p = jobProgress(j);
              return (
                <li key={j.id} class="ai-row" data-ai-recent-job={j.id}>
                  <span>{j.automatic ? '自动 · ' : ''}{JOB_STATUS[j.status] ?? j.status} · 已审阅 {p.done} / {p.total} 篇 · 建议 {j.suggestions.length} 条</span>
                  <button type="button" class="small ghost" disabled={working || job?.id === j.id}
                    onClick={() => { setPreview(null); setJob(j); show(j.suggestions); if (j.status === 'running') drive(j); }}>查看</button>
                </li>);
            })}</ul></>}
          {d.ignored.length > 0 && <><h4>已忽略的笔记对</h4>
            <ul class="ai-list">{d.ignored.map((p) => (
              <li key={`${p.source_key}|${p.target_key}`} class="ai-row" data-ai-ignored>
                <span>{p.source_title} ↔ {p.target_title}</span>
                <button type="button" class="small ghost" onClick={() => unignore(p)} disabled={!!busy} data-action="ai-link-unignore">恢复</button>
              </li>))}</ul></>}
        </section>
      )}
    </div>
  );
}
