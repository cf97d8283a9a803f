// Mind maps: the library's ".nmap" files, a new map, XMind/OPML/nmap import,
// and the map editor (SVG): edit text, add child and sibling, delete,
// collapse, pan and zoom, saved as the editor saves notes.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { NODE_H, NODE_W, addChild, addSibling, neighbour, newDocument, parseDocument, removeNode, serialise, setText,
  toggleCollapsed, visible } from './model.js';
import { createSaver } from './saver.js';

const SAVE_TEXT = { saving: '正在保存…', saved: '已保存', failed: '保存失败' };

// The text field over a node while it is edited; it keeps its own text, so a
// save finishing meanwhile does not reset what is being typed.
function NodeField({ node, view, onDone }) {
  const [text, setValue] = useState(node.text);
  const done = useRef(false);
  const finish = (value, el) => {
    if (done.current) return;
    done.current = true;
    onDone(value.trim());
    el?.closest('.mindmap-canvas')?.focus();
  };
  return (
    <input class="mm-edit" data-mm-edit value={text} aria-label="主题文字"
      ref={(el) => { if (el && !el.dataset.focused) { el.dataset.focused = '1'; el.focus(); el.select(); } }}
      style={{ left: `${view.x + node.x * view.k}px`, top: `${view.y + node.y * view.k}px`, width: `${NODE_W * view.k}px`, height: `${NODE_H * view.k}px` }}
      onInput={(e) => setValue(e.currentTarget.value)}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === 'Tab' || e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          finish(e.key === 'Escape' ? node.text : e.currentTarget.value, e.currentTarget);
        }
      }}
      onBlur={(e) => finish(e.currentTarget.value, null)} />
  );
}

function MapEditor({ entry, onClose }) {
  const [doc, setDoc] = useState(null);
  const [error, setError] = useState('');
  const [sel, setSel] = useState(null);
  const [editing, setEditing] = useState(null);
  const [view, setView] = useState({ x: 40, y: 20, k: 1 });
  const [save, setSave] = useState({ state: 'saved' });
  const saver = useRef(null);
  const alive = useRef(true);
  const svg = useRef(null);
  const drag = useRef(null);

  useEffect(() => {
    alive.current = true;
    saver.current = createSaver((t) => cmd.writeMindMap(entry.filePath, t), (s) => alive.current && setSave(s));
    cmd.readMindMap(entry.filePath).then((text) => {
      if (!alive.current) return;
      const r = parseDocument(text);
      if (r.error) setError(r.error);
      else { setDoc(r.doc); setSel(r.doc.rootId); }
    }, (e) => alive.current && setError(errorText(e)));
    return () => { alive.current = false; };
  }, [entry.filePath]);

  const change = (next, nextSel) => {
    setDoc(next);
    if (nextSel !== undefined) setSel(nextSel);
    saver.current.save(serialise(next));
  };

  const onKey = (e) => {
    if (!doc || editing) return;
    const k = e.key;
    if (k === 'Tab') { e.preventDefault(); const r = addChild(doc, sel); change(r.doc, r.id); setEditing(r.id); }
    else if (k === 'Enter') { e.preventDefault(); const r = addSibling(doc, sel); change(r.doc, r.id); setEditing(r.id); }
    else if (k === 'Delete' || k === 'Backspace') { e.preventDefault(); const r = removeNode(doc, sel); change(r.doc, r.id); }
    else if (k === 'F2') { e.preventDefault(); setEditing(sel); }
    else if (k === ' ') { e.preventDefault(); change(toggleCollapsed(doc, sel)); }
    else if (k.startsWith('Arrow')) { e.preventDefault(); setSel(neighbour(doc, sel, k)); }
    else if (k === '+' || k === '=') setView({ ...view, k: Math.min(3, view.k * 1.2) });
    else if (k === '-') setView({ ...view, k: Math.max(0.3, view.k / 1.2) });
    else if (k === '0') setView({ x: 40, y: 20, k: 1 });
  };

  if (error) return <div class="mindmap-editor"><p class="error-text" role="alert">{error}</p><button type="button" class="small" onClick={onClose}>返回</button></div>;
  if (!doc) return <p class="muted">正在打开…</p>;
  const { nodes, links } = visible(doc);
  const node = doc.nodes.find((n) => n.id === editing);
  return (
    <div class="mindmap-editor" data-mindmap-open={entry.filePath}>
      <div class="row mindmap-toolbar">
        <button type="button" class="ghost small" onClick={() => saver.current.flush().then(onClose)}>← 全部导图</button>
        <strong class="mindmap-title">{doc.title}</strong>
        <button type="button" class="small" onClick={() => { const r = addChild(doc, sel); change(r.doc, r.id); setEditing(r.id); }} data-action="mm-child" title="Tab">添加子主题</button>
        <button type="button" class="small" onClick={() => { const r = addSibling(doc, sel); change(r.doc, r.id); setEditing(r.id); }} data-action="mm-sibling" title="Enter">添加同级主题</button>
        <button type="button" class="small" disabled={sel === doc.rootId} onClick={() => { const r = removeNode(doc, sel); change(r.doc, r.id); }} data-action="mm-delete" title="Delete">删除</button>
        <button type="button" class="small" onClick={() => change(toggleCollapsed(doc, sel))} title="空格">折叠/展开</button>
        <button type="button" class="ghost small" onClick={() => setView({ ...view, k: Math.min(3, view.k * 1.2) })} aria-label="放大">＋</button>
        <button type="button" class="ghost small" onClick={() => setView({ ...view, k: Math.max(0.3, view.k / 1.2) })} aria-label="缩小">－</button>
        <span class={`save-badge ${save.state === 'failed' ? 'bad' : ''}`} data-mm-save={save.state} role="status">
          {SAVE_TEXT[save.state]}{save.error ? `：${errorText(save.error)}` : ''}
        </span>
        {save.state === 'failed' && <button type="button" class="small" onClick={() => saver.current.retry()}>重试</button>}
      </div>
      <div class="mindmap-canvas" tabIndex={0} onKeyDown={onKey} aria-label="思维导图：Tab 添加子主题，Enter 添加同级，F2 编辑，Delete 删除，空格折叠"
        onWheel={(e) => { e.preventDefault(); const k = Math.min(3, Math.max(0.3, view.k * (e.deltaY < 0 ? 1.1 : 1 / 1.1))); setView({ ...view, k }); }}
        onMouseDown={(e) => { if (e.target === svg.current) drag.current = { x: e.clientX - view.x, y: e.clientY - view.y }; }}
        onMouseMove={(e) => { if (drag.current) setView({ ...view, x: e.clientX - drag.current.x, y: e.clientY - drag.current.y }); }}
        onMouseUp={() => { drag.current = null; }} onMouseLeave={() => { drag.current = null; }}>
        <svg ref={svg} class="mindmap-svg">
          <g transform={`translate(${view.x},${view.y}) scale(${view.k})`}>
            {links.map((l) => {
              const x1 = l.from.x + NODE_W, y1 = l.from.y + NODE_H / 2, x2 = l.to.x, y2 = l.to.y + NODE_H / 2, mx = (x1 + x2) / 2;
              return <path key={`${l.from.id}-${l.to.id}`} class="mm-link" d={`M${x1},${y1} C${mx},${y1} ${mx},${y2} ${x2},${y2}`} />;
            })}
            {nodes.map((n) => (
              <g key={n.id} class={`mm-node${n.id === sel ? ' selected' : ''}${n.id === doc.rootId ? ' root' : ''}`} transform={`translate(${n.x},${n.y})`}
                data-mm-node={n.text} onClick={() => setSel(n.id)} onDblClick={() => { setSel(n.id); setEditing(n.id); }}>
                <rect width={NODE_W} height={NODE_H} rx="10" />
                <text x={NODE_W / 2} y={NODE_H / 2 + 5} text-anchor="middle">{n.text.length > 14 ? `${n.text.slice(0, 13)}…` : n.text}</text>
                {n.hasChildren && n.collapsed && <circle cx={NODE_W + 8} cy={NODE_H / 2} r="6" class="mm-fold" />}
              </g>
            ))}
          </g>
        </svg>
        {node && <NodeField key={node.id} node={node} view={view} onDone={(text) => {
          if (text && text !== node.text) change(setText(doc, node.id, text));
          setEditing(null);
        }} />}
      </div>
      <p class="muted small-text">Tab 添加子主题 · Enter 添加同级 · F2 或双击编辑 · Delete 删除 · 空格折叠 · 方向键移动 · 拖动空白处平移 · 滚轮缩放</p>
    </div>
  );
}

export function MindMapPanel({ ctx }) {
  const [maps, setMaps] = useState(null);
  const [error, setError] = useState('');
  const [open, setOpen] = useState(null);
  const [title, setTitle] = useState('');
  const [busy, setBusy] = useState('');
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  const load = () => cmd.listMindMaps().then((m) => alive.current && setMaps(m), (e) => alive.current && setError(errorText(e)));
  useEffect(() => { load(); }, []);

  const create = async (e) => {
    e.preventDefault();
    const name = title.trim() || '新导图';
    setError('');
    try {
      const entry = await cmd.createMindMap(name, serialise(newDocument(name)));
      if (!alive.current) return;
      setTitle('');
      setOpen(entry);
      load();
    } catch (err) {
      setError(errorText(err));
    }
  };

  const importMap = async () => {
    setError('');
    setBusy('正在导入');
    try {
      const picked = await cmd.pickImportFiles(['nmap', 'xmind', 'opml'], '导入思维导图');
      if (!picked?.length) return;
      const p = picked[0];
      const entry = /\.nmap$/i.test(p.path) ? await cmd.importMindMap(p) : await cmd.importExternalMindMap(p);
      if (!alive.current) return;
      load();
      setOpen(entry);
    } catch (err) {
      if (alive.current) setError(errorText(err));
    } finally {
      if (alive.current) setBusy('');
    }
  };

  if (open) return <div class="mindmap-panel"><MapEditor entry={open} onClose={() => { setOpen(null); load(); }} /></div>;
  return (
    <div class="mindmap-panel">
      <header class="page-head"><h2>思维导图</h2></header>
      <section class="card">
        <form class="row" onSubmit={create}>
          <input value={title} placeholder="新导图名称" aria-label="新导图名称" onInput={(e) => setTitle(e.currentTarget.value)} data-mm-title />
          <button type="submit" class="primary small" data-action="mm-create">新建导图</button>
          <button type="button" class="small" onClick={importMap} disabled={!!busy} data-action="mm-import">导入 XMind / OPML / nmap…</button>
          {busy && <span class="muted">{busy}…</span>}
        </form>
        {error && <p class="error-text" role="alert" data-mm-error>{error}</p>}
      </section>
      <section class="card">
        <h3>全部导图</h3>
        {maps === null && !error && <p class="muted">正在读取…</p>}
        {maps?.length === 0 && <p class="muted empty-state">还没有思维导图。输入名称新建一张，或导入 XMind、OPML 文件。</p>}
        <ul class="mindmap-list">
          {maps?.map((m) => (
            <li key={m.filePath}>
              <button type="button" class="mindmap-row" onClick={() => setOpen(m)} data-mm-entry={m.title}>
                <span class="mm-icon" aria-hidden="true">◎</span>
                <span class="note-title">{m.title}</span>
                <span class="note-meta">{ctx.notesRoot() && m.filePath.startsWith(ctx.notesRoot()) ? m.filePath.slice(ctx.notesRoot().length + 1) : m.filePath}</span>
              </button>
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
