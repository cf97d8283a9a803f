import { signal } from '@preact/signals';
import { useEffect, useMemo, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { refreshFolders, renameFolder, showFolder, showTag } from '../../state/controller.js';
import { RenameField } from '../common/RenameField.jsx';
import { PANELS, panelGlance } from '../../panels/registry.js';
import { VirtualList } from '../common/VirtualList.jsx';
import { folderTree, reveal, toggle, visibleRows } from './folder_tree.js';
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

// ---- folder tree: a virtual list of the open folders; only the rows in view are in the DOM ----
const FOLDER_ROW = 28;
const toggledKey = (root) => `ql-folders-toggled:${root}`;
function loadToggled(root) {
  try {
    const list = JSON.parse(localStorage.getItem(toggledKey(root)) || '[]');
    return new Set(Array.isArray(list) ? list : []);
  } catch {
    return new Set();
  }
}

function FolderRow({ row, top, active, renaming, onToggle, onRename, onRenamed }) {
  const { node, depth, kids, open } = row;
  return (
    <div class={`tree-row${active ? ' active' : ''}`} role="treeitem" aria-level={depth + 1} aria-expanded={kids ? open : undefined}
      aria-selected={active} style={{ top: `${top}px`, height: `${FOLDER_ROW}px`, paddingLeft: `${10 + depth * 14}px` }} {...folderDrop(node.rel)}>
      <button type="button" class="twisty" aria-label={open ? '收起' : '展开'} disabled={!kids}
        onClick={() => onToggle(node.rel)}>{kids ? (open ? '▾' : '▸') : ''}</button>
      {renaming
        ? <RenameField value={node.name} label="文件夹名称" onApply={(name) => renameFolder(node.rel, name)} onDone={onRenamed} />
        : <button type="button" class="tree-label" onClick={() => showFolder(node.rel)} onDblClick={() => onRename(node.rel)}
            onKeyDown={(e) => {
              if (e.key === 'F2') { e.preventDefault(); onRename(node.rel); }
              else if (kids && (e.key === 'ArrowRight' ? !open : e.key === 'ArrowLeft' && open)) { e.preventDefault(); onToggle(node.rel); }
            }}
            title={node.rel} data-folder={node.rel}>
            <span class="icon folder" aria-hidden="true" />{node.name}
          </button>}
      {!renaming && <button type="button" class="ghost tiny row-action" aria-label={`重命名文件夹 ${node.name}`} title="重命名"
        onClick={() => onRename(node.rel)} data-action="rename-folder">✎</button>}
    </div>
  );
}

function FolderTree() {
  const root = s.notesRoot.value;
  const paths = s.folders.value;
  const tree = useMemo(() => folderTree(paths), [paths]);
  const [toggled, setToggled] = useState(() => loadToggled(root));
  const [renaming, setRenaming] = useState(null);
  const keep = (next) => {
    setToggled(next);
    try {
      localStorage.setItem(toggledKey(root), JSON.stringify([...next]));
    } catch {}
  };
  const current = s.view.value === 'notes' ? s.currentFolder.value : '';
  // The current folder is revealed: the folders above it open.
  useEffect(() => {
    const next = reveal(toggled, current);
    if (next !== toggled) keep(next);
  }, [current, tree]);
  const rows = useMemo(() => visibleRows(tree, toggled), [tree, toggled]);
  const at = current ? rows.findIndex((r) => r.node.rel === current) : -1;
  // The tree scrolls in its own region, which keeps its head and up to four rows when the sidebar is short
  // (two in a short window, where the styles take the second height).
  const rowsHigh = (n) => `${Math.min(rows.length, n) * FOLDER_ROW}px`;
  return (
    <div class={`side-section side-folders${folded.value.folders ? ' folded' : ''}`} style={{ '--tree-least': rowsHigh(4), '--tree-least-short': rowsHigh(2) }}>
      <SectionHead id="folders" label="文件夹"><button type="button" class="ghost tiny" onClick={newFolder} title="新建文件夹">＋</button></SectionHead>
      {!folded.value.folders && <VirtualList items={rows} rowHeight={FOLDER_ROW} selectedIndex={at} label="文件夹" className="tree" role="tree"
        renderRow={(row, i, pos) => (
          <FolderRow key={row.node.rel} row={row} top={pos.top} active={i === at} renaming={renaming === row.node.rel}
            onToggle={(rel) => keep(toggle(toggled, rel))} onRename={setRenaming} onRenamed={() => setRenaming(null)} />
        )} />}
    </div>
  );
}
// ---- end of folder tree ----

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

// The folder and tag sections fold to their heads; what is folded is kept.
const FOLDED_KEY = 'ql-side-folded';
function loadFolded() {
  try {
    const v = JSON.parse(localStorage.getItem(FOLDED_KEY) || '{}');
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}
const folded = signal(loadFolded());
function toggleFolded(id) {
  folded.value = { ...folded.value, [id]: !folded.value[id] };
  try {
    localStorage.setItem(FOLDED_KEY, JSON.stringify(folded.value));
  } catch {}
}

function SectionHead({ id, label, children }) {
  const open = !folded.value[id];
  return (
    <div class="side-head">
      <button type="button" class="side-fold" aria-expanded={open} onClick={() => toggleFolded(id)} data-fold={id}>
        <span class="twisty" aria-hidden="true">{open ? '▾' : '▸'}</span>{label}
      </button>
      {children}
    </div>
  );
}

const TAG_ROW = 31;

// A panel's entry in the rail: its icon, its name on hover, its glance as a mark.
function RailEntry({ panel, active }) {
  const id = `panel:${panel.id}`;
  const glance = panelGlance.value[panel.id];
  const label = glance ? `${panel.title}：${glance.text}` : panel.title;
  return (
    <button type="button" class={`rail-entry${active ? ' active' : ''}`} data-view={id} title={label} aria-label={label}
      aria-current={active ? 'page' : undefined} onClick={() => (s.view.value = id)}>
      <span class="icon" aria-hidden="true">{panel.icon ?? '◇'}</span>
      {glance && <span class={`rail-glance ${glance.kind}`} data-glance={id}>{glance.text}</span>}
    </button>
  );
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
      <FolderTree key={s.notesRoot.value} />
      <div class={`side-section side-tags${folded.value.tags ? ' folded' : ''}`} style={{ '--tags-least': `${Math.max(1, Math.min(s.tags.value.length, 3)) * TAG_ROW}px` }}>
        <SectionHead id="tags" label="标签"><button type="button" class="ghost tiny" onClick={() => (s.view.value = 'panel:tags')} title="管理标签" data-view="tags">管理</button></SectionHead>
        {!folded.value.tags && <ul class="tag-list">
          {s.tags.value.map((t) => (
            <li key={t.id}>
              <button type="button" class={`tag-row${v === 'tag' && s.currentTag.value?.id === t.id ? ' active' : ''}`} onClick={() => showTag(t)}>
                <span class="dot" style={{ backgroundColor: t.color || 'var(--accent)' }} />{t.name}
                <span class="count">{s.tagCounts.value?.[t.id] ?? ''}</span>
              </button>
            </li>
          ))}
          {s.tags.value.length === 0 && <li class="muted small-text">还没有标签</li>}
        </ul>}
      </div>
      {PANELS.filter((p) => p.placement === 'sidebar').length > 0 && (
        <div class="side-section side-panels">
          <div class="side-head"><span>扩展</span><span class="rail-current">{PANELS.find((p) => v === `panel:${p.id}` && p.placement === 'sidebar')?.title ?? ''}</span></div>
          <div class="panel-rail" role="toolbar" aria-label="扩展">
            {PANELS.filter((p) => p.placement === 'sidebar').map((p) => <RailEntry key={p.id} panel={p} active={v === `panel:${p.id}`} />)}
          </div>
        </div>
      )}
      <div class="side-foot">
        <Nav id="settings" icon="⚙" label="设置" active={v === 'settings'} onClick={() => (s.view.value = 'settings')} />
      </div>
    </nav>
  );
}
