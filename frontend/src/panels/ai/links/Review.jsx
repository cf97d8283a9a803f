// The suggestions of a job or preview, grouped by source note, and what the
// last apply or undo did.
import { NoteLink } from '../ui.jsx';
import { groupBySource, relativeTo } from '../kb_model.js';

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

export function Review({ ctx, root, suggestions, picks, chosen, stepping, working, onApply, onIgnore }) {
  return (
    <section class="card" data-ai-card="link-review">
      <div class="ai-card-head">
        <h3>建议（{suggestions.length}）</h3>
        <div class="row">
          <button type="button" class="ghost small" onClick={() => picks.pickAll(suggestions)}>全选</button>
          <button type="button" class="ghost small" onClick={picks.pickNone}>全不选</button>
          <button type="button" class="primary small" onClick={onApply} disabled={!chosen.length || working} data-action="ai-link-apply">应用所选（{chosen.length}）</button>
        </div>
      </div>
      {suggestions.length === 0 && <p class="muted">{stepping ? '审阅中，建议会陆续出现。' : '没有关联建议。可以换个范围，或在笔记中多写些具体内容后再试。'}</p>}
      {groupBySource(suggestions).map((g) => (
        <div class="ai-link-group" key={g.path} data-ai-link-source={g.path}>
          <div class="ai-link-source"><NoteLink ctx={ctx} path={g.path} title={g.title} /><span class="muted small-text">{relativeTo(root, g.path)}</span></div>
          <ul class="ai-list">
            {g.items.map((s) => <Suggestion key={s.id} ctx={ctx} root={root} s={s} picked={picks.picked.has(s.id)} applied={picks.applied.has(s.id)}
              onPick={picks.toggle} onIgnore={onIgnore} />)}
          </ul>
        </div>
      ))}
    </section>
  );
}

export function Result({ root, result, busy, onUndo }) {
  const { r } = result;
  return (
    <section class="card" data-ai-card="link-result" data-ai-link-result={result.kind}>
      {result.kind === 'apply'
        ? <p class={r.link_count ? 'ai-ok' : ''} role="status">已写入 {r.link_count} 条关联，改动 {r.changed_paths.length} 篇笔记。
            {r.undo_id && <button type="button" class="small" onClick={() => onUndo(r.undo_id)} disabled={!!busy} data-action="ai-link-undo">撤销这批</button>}</p>
        : <p class="ai-ok" role="status">已撤销：{r.changed_paths.length} 篇笔记恢复原样。
            {r.undo_id && <button type="button" class="small" onClick={() => onUndo(r.undo_id)} disabled={!!busy}>重试未撤销的笔记</button>}</p>}
      {r.failures.length > 0 && <ul class="ai-warnings" data-ai-link-failures>
        {r.failures.map((f) => <li key={f.file_path}>{relativeTo(root, f.file_path)}：{f.reason}</li>)}</ul>}
    </section>
  );
}
