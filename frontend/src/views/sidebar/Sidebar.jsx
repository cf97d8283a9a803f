import { useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { refreshFolders, renameFolder, showFolder, showTag } from '../../state/controller.js';
import { RenameField } from '../common/RenameField.jsx';
import { PANELS, panelGlance } from '../../panels/registry.js';
// ---- library: drops of notes on folders, the home, table and tag views ----
import { moveTo } from '../library/selection.js';
import { DRAG_TYPE } from '../library/BulkBar.jsx';

function folderDrop(rel) {
  return {
    onDragOver: (e) => {
      if (!e.dataTransfer.types.includes(DRAG_TYPE)) return;
      e.preventDefault();
      e.currentTarget.classList.add('drop-target');
    },
    onDragLeave: (e) => e.currentTarget.classList.remove('drop-target'),
    onDrop: (e) => {
      e.currentTarget.classList.remove('drop-target');
      const raw = e.dataTransfer.getData(DRAG_TYPE);
      if (!raw) return;
      e.preventDefault();
      moveTo(rel, JSON.parse(raw));
    },
  };
}
// ---- end of library ----

// Folder paths ("a", "a/b") as a tree of {name, rel, children}.
export function folderTree(paths) {
  const root = { children: new Map() };
  for (const rel of paths) {
    let node = root;
    let prefix = '';
    for (const part of rel.split('/')) {
      prefix = prefix ? `${prefix}/${part}` : part;
      if (!node.children.has(part)) node.children.set(part, { name: part, rel: prefix, children: new Map() });
      node = node.children.get(part);
    }
  }
  return root;
}

function Folder({ node, depth }) {
  const [open, setOpen] = useState(depth < 1);
  const [renaming, setRenaming] = useState(false);
  const active = s.view.value === 'notes' && s.currentFolder.value === node.rel;
  const kids = [...node.children.values()];
  return (
    <li>
      <div class={`tree-row${active ? ' active' : ''}`} style={{ paddingLeft: `${10 + depth * 14}px` }} {...folderDrop(node.rel)}>
        <button type="button" class="twisty" aria-label={open ? '收起' : '展开'} disabled={!kids.length}
          onClick={() => setOpen(!open)}>{kids.length ? (open ? '▾' : '▸') : ''}</button>
        {renaming
          ? <RenameField value={node.name} label="文件夹名称" onApply={(name) => renameFolder(node.rel, name)} onDone={() => setRenaming(false)} />
          : <button type="button" class="tree-label" onClick={() => showFolder(node.rel)} onDblClick={() => setRenaming(true)}
              onKeyDown={(e) => { if (e.key === 'F2') { e.preventDefault(); setRenaming(true); } }}
              title={node.rel} data-folder={node.rel}>
              <span class="icon folder" aria-hidden="true" />{node.name}
            </button>}
        {!renaming && <button type="button" class="ghost tiny row-action" aria-label={`重命名文件夹 ${node.name}`} title="重命名"
          onClick={() => setRenaming(true)} data-action="rename-folder">✎</button>}
      </div>
      {open && kids.length > 0 && (
        <ul>{kids.map((k) => <Folder key={k.rel} node={k} depth={depth + 1} />)}</ul>
      )}
    </li>
  );
}

async function newFolder() {
  const name = window.prompt('新文件夹名称');
  if (!name) return;
  const rel = s.currentFolder.value ? `${s.currentFolder.value}/${name}` : name;
  try {
    await cmd.createDirectory(s.joinPath(s.notesRoot.value, rel));
    await refreshFolders();
    showFolder(rel);
  } catch (e) {
    s.notify(errorText(e), 'error');
  }
}

function Nav({ id, icon, label, onClick, active, glance }) {
  return (
    <button type="button" class={`nav-row${active ? ' active' : ''}`} data-view={id} onClick={onClick}>
      <span class="icon" aria-hidden="true">{icon}</span>{label}
      {glance && <span class={`nav-glance ${glance.kind}`} data-glance={id}>{glance.text}</span>}
    </button>
  );
}

export function Sidebar() {
  const tree = folderTree(s.folders.value);
  const v = s.view.value;
  const rootName = s.notesRoot.value.split('/').filter(Boolean).pop() ?? '';
  return (
    <nav class="sidebar" aria-label="笔记库">
      <div class="library-name" title={s.notesRoot.value}>
        <span class="logo" aria-hidden="true">墨</span>
        <div><strong>{rootName || '笔记库'}</strong><span class="muted">笔记库</span></div>
      </div>
      <Nav id="home" icon="⌂" label="主页" active={v === 'panel:home'} onClick={() => (s.view.value = 'panel:home')} />
      <Nav id="notes" icon="≡" label="全部笔记" active={v === 'notes' && s.currentFolder.value === ''} onClick={() => showFolder('')} />
      <Nav id="search" icon="⌕" label="搜索" active={v === 'search'} onClick={() => (s.view.value = 'search')} />
      <Nav id="graph" icon="✳" label="关系图谱" active={v === 'graph'} onClick={() => (s.view.value = 'graph')} />
      <Nav id="trash" icon="⌫" label="回收站" active={v === 'trash'} onClick={() => (s.view.value = 'trash')} />
      {/* ---- library ---- */}
      <Nav id="table" icon="▦" label="表格视图" active={v === 'panel:table'} onClick={() => (s.view.value = 'panel:table')} />
      {/* ---- end of library ---- */}
      <div class="side-section">
        <div class="side-head"><span>文件夹</span><button type="button" class="ghost tiny" onClick={newFolder} title="新建文件夹">＋</button></div>
        <ul class="tree">{[...tree.children.values()].map((n) => <Folder key={n.rel} node={n} depth={0} />)}</ul>
      </div>
      <div class="side-section">
        <div class="side-head"><span>标签</span><button type="button" class="ghost tiny" onClick={() => (s.view.value = 'panel:tags')} title="管理标签" data-view="tags">管理</button></div>
        <ul class="tag-list">
          {s.tags.value.map((t) => (
            <li key={t.id}>
              <button type="button" class={`tag-row${v === 'tag' && s.currentTag.value?.id === t.id ? ' active' : ''}`} onClick={() => showTag(t)}>
                <span class="dot" style={{ backgroundColor: t.color || 'var(--accent)' }} />{t.name}
                <span class="count">{s.tagCounts.value?.[t.id] ?? ''}</span>
              </button>
            </li>
          ))}
          {s.tags.value.length === 0 && <li class="muted small-text">还没有标签</li>}
        </ul>
      </div>
      {PANELS.filter((p) => p.placement === 'sidebar').length > 0 && (
        <div class="side-section">
          <div class="side-head"><span>扩展</span></div>
          {PANELS.filter((p) => p.placement === 'sidebar').map((p) => (
            <Nav key={p.id} id={`panel:${p.id}`} icon={p.icon ?? '◇'} label={p.title} glance={panelGlance.value[p.id]} active={v === `panel:${p.id}`} onClick={() => (s.view.value = `panel:${p.id}`)} />
          ))}
        </div>
      )}
      <div class="side-foot">
        <Nav id="settings" icon="⚙" label="设置" active={v === 'settings'} onClick={() => (s.view.value = 'settings')} />
      </div>
    </nav>
  );
}
