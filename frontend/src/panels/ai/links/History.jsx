// The dashboard's record: applied batches, recent jobs and ignored pairs.
import { JOB_STATUS, jobProgress } from '../kb_model.js';

export function History({ d, job, busy, working, onUndo, onView, onUnignore }) {
  return (
    <section class="card" data-ai-card="link-history">
      <h3>记录</h3>
      {d.history.length === 0 && d.jobs.length === 0 && d.ignored.length === 0 && <p class="muted">还没有分析记录。点击上方「开始分析」。</p>}
      {d.history.length > 0 && <><h4>已应用的批次</h4>
        <ul class="ai-list">{d.history.map((b) => (
          <li key={b.id} class="ai-row" data-ai-batch={b.id}>
            <span>{b.created_at} · {b.note_count} 篇笔记 · {b.remaining ? `${b.remaining} 篇未撤销` : '已全部撤销'}</span>
            {b.remaining > 0 && <button type="button" class="small ghost" onClick={() => onUndo(b.id)} disabled={!!busy} data-action="ai-link-undo-batch">撤销</button>}
          </li>))}</ul></>}
      {d.jobs.length > 0 && <><h4>最近的任务</h4>
        <ul class="ai-list">{d.jobs.slice(0, 5).map((j) => {
          const p = jobProgress(j);
          return (
            <li key={j.id} class="ai-row" data-ai-recent-job={j.id}>
              <span>{j.automatic ? '自动 · ' : ''}{JOB_STATUS[j.status] ?? j.status} · 已审阅 {p.done} / {p.total} 篇 · 建议 {j.suggestions.length} 条</span>
              <button type="button" class="small ghost" disabled={working || job?.id === j.id} onClick={() => onView(j)}>查看</button>
            </li>);
        })}</ul></>}
      {d.ignored.length > 0 && <><h4>已忽略的笔记对</h4>
        <ul class="ai-list">{d.ignored.map((p) => (
          <li key={`${p.source_key}|${p.target_key}`} class="ai-row" data-ai-ignored>
            <span>{p.source_title} ↔ {p.target_title}</span>
            <button type="button" class="small ghost" onClick={() => onUnignore(p)} disabled={!!busy} data-action="ai-link-unignore">恢复</button>
          </li>))}</ul></>}
    </section>
  );
}
