// The note list's multi-selection and what is done with it: move, copy,
// trash and tag many notes at once; a drop on a folder moves.
import { effect, signal, untracked } from '@preact/signals';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { flushAll, forgetNote, followMoves, refreshFolders, refreshNotes, refreshTags } from '../../state/controller.js';
import { clickSelection } from '../../state/library.js';

export const selected = signal(new Set()); // file paths
export const bulkBusy = signal('');
export const bulkErrors = signal([]);
let anchor = null;

export function clearSelection() {
  selected.value = new Set();
  anchor = null;
  bulkErrors.value = [];
}

// A selection belongs to the notes folder it was made in: another folder
// starts with none, and so does this one when it comes back.
let selectionRoot = s.notesRoot.peek();
effect(() => {
  const root = s.notesRoot.value;
  if (root === selectionRoot) return;
  selectionRoot = root;
  untracked(clearSelection);
});

// True when the click changed the selection only (no note to open).
export function clickRow(index, e) {
  const items = s.notes.value;
  const shift = e.shiftKey, ctrl = e.ctrlKey || e.metaKey;
  if (!shift && !ctrl) {
    selected.value = new Set();
    anchor = index;
    return false;
  }
  // A range begun with Shift runs from the open note, which joins it; Ctrl
  // picks the clicked note alone.
  let base = selected.value;
  const cur = s.current.value?.path;
  if (!base.size && cur && shift) {
    const at = items.findIndex((n) => n.file_path === cur);
    if (at >= 0) { base = new Set([cur]); if (anchor === null) anchor = at; }
  }
  const next = clickSelection(items, base, anchor, index, { shift, ctrl });
  selected.value = next.selected;
  anchor = next.anchor;
  return true;
}

export function selectAll() {
  selected.value = new Set(s.notes.value.map((n) => n.file_path));
  anchor = 0;
}

// The paths a bulk action acts on: the selection, in list order.
function chosen() {
  const set = selected.value;
  return s.notes.value.map((n) => n.file_path).filter((p) => set.has(p));
}

async function run(label, paths, fn) {
  if (!paths.length) return null;
  bulkBusy.value = label;
  bulkErrors.value = [];
  try {
    if (!(await flushAll())) return null;
    const result = await fn(paths);
    bulkErrors.value = result?.failed ?? [];
    return result;
  } catch (e) {
    bulkErrors.value = [errorText(e)];
    return null;
  } finally {
    bulkBusy.value = '';
  }
}

const folderPath = (rel) => s.joinPath(s.notesRoot.value, rel);

export async function moveTo(rel, paths = chosen()) {
  const r = await run('正在移动', paths, (p) => cmd.bulkMove(p, folderPath(rel)));
  if (!r) return;
  // Moves are matched to their requests in order once the failed ones are left out.
  const failed = new Set(r.failed.map((f) => f.slice(0, f.indexOf(': '))));
  const moved = paths.filter((p) => !failed.has(p));
  followMoves(moved.map((p, i) => [p, r.succeeded[i]]));
  s.notify(`已移动 ${r.succeeded.length} 篇笔记到“${rel || '全部笔记'}”`);
  if (!r.failed.length) clearSelection();
  refreshNotes();
  refreshFolders();
}

export async function copyTo(rel, paths = chosen()) {
  const r = await run('正在复制', paths, (p) => cmd.bulkCopy(p, folderPath(rel)));
  if (!r) return;
  s.notify(`已复制 ${r.succeeded.length} 篇笔记到“${rel || '全部笔记'}”`);
  refreshNotes();
  refreshFolders();
}

export async function trashSelected(paths = chosen()) {
  if (!window.confirm(`将 ${paths.length} 篇笔记移到回收站？`)) return;
  const r = await run('正在删除', paths, (p) => cmd.bulkDelete(p, s.notesRoot.value));
  if (!r) return;
  for (const p of r.succeeded) forgetNote(p);
  s.notify(`已将 ${r.succeeded.length} 篇笔记移到回收站`);
  if (!r.failed.length) clearSelection();
  refreshNotes();
}

export async function tagSelected(tag, paths = chosen()) {
  const r = await run('正在添加标签', paths, (p) => cmd.bulkAddTag(p, tag.id));
  if (!r) return;
  s.notify(`已为 ${r.succeeded.length} 篇笔记添加标签“${tag.name}”`);
  refreshTags();
}

// The selected notes as HTML pages in a folder the user picks.
export async function exportSelected(paths = chosen()) {
  const r = await run('正在导出', paths, async (p) => {
    const dir = await cmd.pickExportDirectory();
    if (!dir) return { succeeded: [], failed: [], cancelled: true };
    const { exportHtmlPages } = await import('../../panels/export/document.js');
    return exportHtmlPages(p, dir);
  });
  if (!r || r.cancelled) return;
  s.notify(`已导出 ${r.succeeded.length} 篇笔记为 HTML`);
}
