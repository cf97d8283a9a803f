import { VirtualList } from '../common/VirtualList.jsx';
import { formatTime } from '../common/format.js';
import * as s from '../../state/store.js';
import { createNote, openNote } from '../../state/controller.js';
import { clickRow, selectAll, selected } from '../library/selection.js';
import { BulkBar, DRAG_TYPE, dragPaths } from '../library/BulkBar.jsx';
import { noteTagMap } from '../../state/note_tags.js';

const ROW = 58;

function TagDots({ tags }) {
  if (!tags?.length) return null;
  return (
    <span class="tag-dots" title={tags.map((t) => t.name).join('、')} data-note-tags={tags.map((t) => t.name).join(',')}>
      {tags.slice(0, 5).map((t) => <span key={t.id} class="dot" style={{ backgroundColor: t.color || 'var(--accent)' }} />)}
    </span>
  );
}

export function NoteList() {
  const items = s.notes.value;
  const cur = s.current.value?.path;
  const picked = selected.value;
  const tagMap = noteTagMap.value;
  const selectedIndex = items.findIndex((n) => n.file_path === cur);
  const title = s.view.value === 'tag' && s.currentTag.value ? `# ${s.currentTag.value.name}` : s.folderName.value;
  return (
    <section class="notelist" aria-label="笔记列表"
      onKeyDown={(e) => {
        if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a' && e.target.closest?.('.virtual-list')) {
          e.preventDefault();
          selectAll();
        }
      }}>
      <header class="pane-head">
        <div class="pane-title">
          <h2>{title}</h2>
          <span class="muted">{s.notesLoading.value && (items.length === 0 || s.notesPartial.value) ? '正在加载…' : `${items.length} 篇笔记`}</span>
        </div>
        <button type="button" class="primary small" onClick={createNote} title="新建笔记 (Ctrl+N)" data-action="new-note">
          ＋ 新建
        </button>
      </header>
      <BulkBar />
      {s.notesError.value && <p class="error-text" role="alert">{s.notesError.value}</p>}
      {items.length === 0 && !s.notesLoading.value && !s.notesError.value && (
        <div class="empty">
          <p>这里还没有笔记</p>
          <button type="button" onClick={createNote}>新建第一篇笔记</button>
        </div>
      )}
      <VirtualList items={items} rowHeight={ROW} selectedIndex={selectedIndex} label="笔记" className="notes"
        renderRow={(n, i, pos) => {
          const on = picked.size > 0 ? picked.has(n.file_path) : n.file_path === cur;
          return (
            <button type="button" key={n.file_path} role="option" aria-selected={on} draggable
              class={`note-row${n.file_path === cur ? ' selected' : ''}${picked.has(n.file_path) ? ' picked' : ''}`}
              data-path={n.file_path} style={{ top: `${pos.top}px`, height: `${pos.height}px` }}
              onClick={(e) => { if (!clickRow(i, e)) openNote(n); }}
              onDragStart={(e) => {
                e.dataTransfer.setData(DRAG_TYPE, JSON.stringify(dragPaths(n.file_path)));
                e.dataTransfer.effectAllowed = 'move';
              }}>
              <span class="note-title">{n.is_pinned ? <span class="pin-badge">置顶</span> : null}{n.title || '未命名笔记'}</span>
              <span class="note-meta">{formatTime(n.updated_at)}<TagDots tags={tagMap.get(n.id)} /></span>
            </button>
          );
        }} />
    </section>
  );
}

// Moves the selection by one note (Alt+↓ / Alt+↑).
export function stepNote(delta) {
  const items = s.notes.value;
  if (!items.length) return;
  const at = items.findIndex((n) => n.file_path === s.current.value?.path);
  const next = Math.min(items.length - 1, Math.max(0, at < 0 ? 0 : at + delta));
  openNote(items[next]);
}
