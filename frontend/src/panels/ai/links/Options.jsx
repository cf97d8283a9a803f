// The link review's options, saved to the dashboard; a reload that lands
// while the user edits keeps the edits.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../../bridge/commands.js';
import { excludedLines, followStoredOptions, linkOptionsForm } from '../kb_model.js';
import { Err, useCall } from '../ui.jsx';

export function Options({ options, onSaved }) {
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
