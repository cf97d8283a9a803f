// The assistant menu of the open note. A result is shown as a proposal; the
// note changes only when it is accepted, as one edit of the editor (saved by
// the save queue, taken back by one Ctrl+Z). A result that arrives after
// the note was left or the proposal closed changes nothing.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { openNoteText, refreshTags, replaceOpenNote } from '../../state/controller.js';
import { endpoint } from '../../panels/ai/settings.js';
import { ACTIONS, LANGUAGES, SCENARIOS, composeProposal, replacesNote } from '../../panels/ai/model.js';
import { Suspense, lazy } from 'preact/compat';
import '../../panels/ai/ai.css';

// Its Markdown renderer loads with the first result, not with every open note.
const SafeMarkdown = lazy(() => import('../../panels/ai/SafeMarkdown.jsx').then((m) => ({ default: m.SafeMarkdown })));

// {id, path, action, label, base, status: running|ready|error, result, text, tags, error}
const proposal = signal(null);
let nextId = 0;

function request(action, text, option) {
  const e = endpoint();
  switch (action) {
    case 'summarize': return cmd.aiSummarize(text, e);
    case 'improve': return cmd.aiImprove(text, e);
    case 'translate': return cmd.aiTranslate(text, option, e);
    case 'tags': return cmd.aiExtractTags(text, e);
    case 'organize': return cmd.aiOrganizeNote(text, option, e).then((r) => r.content);
    default: throw new Error(action);
  }
}

async function run(action, option) {
  const note = s.current.value;
  const base = note && openNoteText(note.path);
  if (base === null || base === undefined) return;
  const a = ACTIONS.find((x) => x.id === action);
  const label = action === 'translate' ? `翻译为${option}` : action === 'organize' ? `整理为${SCENARIOS.find(([k]) => k === option)?.[1] ?? ''}` : a.label;
  const id = ++nextId;
  proposal.value = { id, path: note.path, noteId: note.id, action, label, base, status: 'running', running: a.running };
  let result;
  try {
    result = await request(action, base, option);
  } catch (e) {
    if (proposal.peek()?.id === id) proposal.value = { ...proposal.peek(), status: 'error', error: errorText(e) };
    return;
  }
  const p = proposal.peek();
  if (p?.id !== id || s.current.peek()?.path !== p.path) return;
  if (action === 'tags') proposal.value = { ...p, status: 'ready', tags: Array.isArray(result) ? result : [] };
  else proposal.value = { ...p, status: 'ready', result, text: composeProposal(action, base, result) };
}

async function addTags(p) {
  if (!p.noteId) throw '此笔记尚未建立索引，暂时不能添加标签';
  const known = new Map(s.tags.peek().map((t) => [t.name, t]));
  for (const name of p.tags) {
    const tag = known.get(name) ?? (await cmd.createTag(name, '#4f6bed'));
    known.set(name, tag);
    await cmd.addNoteTag(p.noteId, tag.id);
  }
  refreshTags();
  window.dispatchEvent(new CustomEvent('ql-note-tags-changed'));
}

async function accept() {
  const p = proposal.peek();
  if (!p || p.status !== 'ready') return;
  if (p.action === 'tags') {
    try {
      await addTags(p);
      proposal.value = null;
      s.notify(`已添加标签：${p.tags.join('、')}`);
    } catch (e) {
      proposal.value = { ...p, status: 'error', error: errorText(e) };
    }
    return;
  }
  const now = openNoteText(p.path);
  if (now === null) { proposal.value = { ...p, status: 'error', error: '笔记已关闭或为只读，未应用修改' }; return; }
  if (replacesNote(p.action) && now !== p.base) {
    proposal.value = { ...p, status: 'error', error: '笔记在生成期间已修改，请重新生成' };
    return;
  }
  const text = p.action === 'summarize' ? composeProposal('summarize', now, p.result) : p.text;
  const failed = replaceOpenNote(p.path, text);
  if (failed) { proposal.value = { ...p, status: 'error', error: failed }; return; }
  proposal.value = null;
  s.notify('已应用 AI 建议，按 Ctrl+Z 撤销');
}

function Menu({ onClose }) {
  const [lang, setLang] = useState(LANGUAGES[0]);
  const [scenario, setScenario] = useState(SCENARIOS[0][0]);
  const box = useRef(null);
  useEffect(() => {
    box.current?.querySelector('button')?.focus();
    const away = (e) => { if (!box.current?.contains(e.target) && !e.target.closest?.('[data-action=ai-menu]')) onClose(); };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, []);
  const go = (action, option) => { onClose(); run(action, option); };
  return (
    <div class="ai-menu" role="menu" ref={box} onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <button type="button" role="menuitem" onClick={() => go('summarize')} data-ai-action="summarize">生成摘要</button>
      <button type="button" role="menuitem" onClick={() => go('improve')} data-ai-action="improve">润色改写</button>
      <button type="button" role="menuitem" onClick={() => go('tags')} data-ai-action="tags">提取标签</button>
      <div class="ai-menu-row">
        <button type="button" role="menuitem" onClick={() => go('translate', lang)} data-ai-action="translate">翻译为</button>
        <select value={lang} aria-label="目标语言" onChange={(e) => setLang(e.currentTarget.value)}>
          {LANGUAGES.map((l) => <option key={l} value={l}>{l}</option>)}
        </select>
      </div>
      <div class="ai-menu-row">
        <button type="button" role="menuitem" onClick={() => go('organize', scenario)} data-ai-action="organize">整理为</button>
        <select value={scenario} aria-label="整理格式" onChange={(e) => setScenario(e.currentTarget.value)}>
          {SCENARIOS.map(([k, l]) => <option key={k} value={k}>{l}</option>)}
        </select>
      </div>
    </div>
  );
}

function Proposal({ p }) {
  const close = () => (proposal.value = null);
  return (
    <div class="ai-proposal" role="dialog" aria-label={`AI 建议：${p.label}`} data-ai-proposal={p.status}
      onKeyDown={(e) => e.key === 'Escape' && close()}>
      <div class="ai-proposal-head"><strong>AI 建议 · {p.label}</strong>
        <button type="button" class="ghost tiny" aria-label="关闭" onClick={close}>×</button></div>
      {p.status === 'running' && <div class="ai-running" role="status"><div class="ai-bar" />{p.running}
        <button type="button" class="small" onClick={close} data-action="ai-cancel">取消</button></div>}
      {p.status === 'error' && <p class="error-text" role="alert" data-ai-error>{p.error}</p>}
      {p.status === 'ready' && (
        <>
          <div class="ai-proposal-body">
            {p.action === 'tags'
              ? <div class="tags-line">{p.tags.length ? p.tags.map((t) => <span class="chip" key={t}>{t}</span>) : <span class="muted">没有提取到标签</span>}</div>
              : <Suspense fallback={null}><SafeMarkdown text={p.action === 'summarize' ? p.result : p.text} notify={s.notify} data-ai-result /></Suspense>}
          </div>
          <p class="muted small-text">{p.action === 'summarize' ? '接受后摘要插入到笔记标题下方。' : p.action === 'tags' ? '接受后把这些标签加到笔记上。' : '接受后用它替换笔记全文。'}可按 Ctrl+Z 撤销。</p>
          <div class="row">
            <button type="button" class="primary small" onClick={accept} disabled={p.action === 'tags' && !p.tags.length} data-action="ai-accept">接受</button>
            <button type="button" class="small" onClick={close} data-action="ai-discard">放弃</button>
          </div>
        </>
      )}
    </div>
  );
}

export function Assistant() {
  const note = s.current.value;
  const [open, setOpen] = useState(false);
  const p = proposal.value;
  // A proposal belongs to its note: leaving the note drops it.
  useEffect(() => {
    if (proposal.peek() && proposal.peek().path !== note?.path) proposal.value = null;
  }, [note?.path]);
  const usable = note && !note.readOnly && !note.loading;
  return (
    <div class="ai-assistant">
      <button type="button" class="ghost small" aria-haspopup="menu" aria-expanded={open} disabled={!usable}
        onClick={() => setOpen(!open)} data-action="ai-menu" title="AI 助手">AI 助手 ▾</button>
      {open && usable && <Menu onClose={() => setOpen(false)} />}
      {p && p.path === note?.path && <Proposal p={p} />}
    </div>
  );
}
