// Starting a review over a scope, the job's progress and its controls, and
// the quick preview's page line.
import { useState } from 'preact/hooks';
import { JOB_STATUS, jobProgress } from '../kb_model.js';
import { Err, Running } from '../ui.jsx';

function ScopePicker({ scope, setScope, folder, note, working }) {
  const choices = [['all', '全部笔记', true], ['folder', `当前文件夹${folder ? `（${folder}）` : ''}`, !!folder], ['note', '当前笔记', !!note]];
  return (
    <div class="segmented" role="radiogroup" aria-label="分析范围">
      {choices.map(([id, label, ok]) => (
        <button type="button" key={id} role="radio" aria-checked={scope === id} class={scope === id ? 'on' : ''} disabled={!ok || working}
          onClick={() => setScope(id)} data-ai-link-scope={id}>{label}</button>
      ))}
    </div>
  );
}

function JobControls({ job, busy, working, control }) {
  const [extra, setExtra] = useState(10);
  if (job.status === 'done') return null;
  return (
    <div class="row">
      {job.status === 'running' && <button type="button" class="small" onClick={() => control('pause')} disabled={!!busy} data-action="ai-link-pause">暂停</button>}
      {['paused', 'failed', 'budget', 'ready'].includes(job.status) && <>
        {job.status === 'budget' && !job.automatic && <label class="small-text">追加请求
          <input type="number" min="1" max="100" value={extra} onInput={(e) => setExtra(Number(e.currentTarget.value))} class="ai-num" /> 次</label>}
        <button type="button" class="small" onClick={() => control('resume', job.status === 'budget' ? extra : 0)} disabled={working}
          data-action="ai-link-resume">{job.status === 'failed' ? '重试' : '继续'}</button></>}
      <button type="button" class="small ghost" onClick={() => control('finish')} disabled={!!busy} data-action="ai-link-finish">结束</button>
    </div>
  );
}

function JobStatus({ job, stepping, busy, working, control }) {
  const progress = jobProgress(job);
  return (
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
      <JobControls job={job} busy={busy} working={working} control={control} />
    </div>
  );
}

export function RunCard({ scope, setScope, folder, note, run, guard, working, onStart, onPreview }) {
  const { job, preview, stepping } = run;
  const { busy } = guard;
  return (
    <section class="card" data-ai-card="link-run">
      <h3>笔记关联</h3>
      <p class="muted small-text">AI 逐篇审阅笔记，找出值得互相链接的笔记并引用两边原文作证据；选中的建议会以“相关笔记”一节追加到笔记末尾，可整批撤销。</p>
      <div class="row">
        <ScopePicker scope={scope} setScope={setScope} folder={folder} note={note} working={working} />
        <button type="button" class="primary small" onClick={onStart} disabled={working} data-action="ai-link-start">开始分析</button>
        <button type="button" class="small" onClick={() => onPreview(undefined)} disabled={working} data-action="ai-link-preview">快速预览</button>
      </div>
      {job && <JobStatus job={job} stepping={stepping} busy={busy} working={working} control={run.control} />}
      {busy === 'preview' && <Running text="正在预览一页笔记的关联…" />}
      {busy === 'start' && <Running text="正在准备分析…" />}
      {preview && <p class="muted small-text" data-ai-preview-page>预览了 {preview.processed_sources} / {preview.total_sources} 篇笔记。
        {preview.next_offset !== null && <button type="button" class="small ghost" onClick={() => onPreview(preview.next_offset)} disabled={working}>预览下一页</button>}</p>}
      {preview?.warnings.map((w) => <p key={w} class="muted small-text">{w}</p>)}
      <Err text={guard.error} name="links" />
    </section>
  );
}
