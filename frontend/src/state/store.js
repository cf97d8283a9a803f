// The page's shared state as signals.
import { signal, computed } from '@preact/signals';

export const phase = signal('starting'); // starting | failed | locked | ready
export const startup = signal(null); // the last StartupStatus
export const lockStatus = signal(null);
export const notesRoot = signal('');
export const folders = signal([]); // paths relative to the root
export const currentFolder = signal(''); // relative; '' is the whole library
export const notes = signal([]); // NoteListItem[]
export const notesLoading = signal(false);
export const notesPartial = signal(false); // notes holds only the listing's first rows
export const notesError = signal('');
export const view = signal('notes'); // notes | search | tag | trash | graph | settings | docimport
export const currentTag = signal(null);
export const tags = signal([]);
export const tagCounts = signal({});
export const current = signal(null); // {path, id, title, readOnly, error}
export const savedNote = signal(null); // {path, at}: the last note the save queue wrote whole
export const saveState = signal({ state: 'idle', error: '' });
export const conflict = signal(null); // {path, mine, disk}
export const editorMode = signal(localStorage.getItem('ql-editor-mode') || 'split'); // edit | split | preview
export function setEditorMode(mode) {
  editorMode.value = mode;
  localStorage.setItem('ql-editor-mode', mode);
}
export const previewText = signal('');
export const documentSource = signal(null); // {source, name}: an attachment handed to the document import view
export const searchQuery = signal('');
export const searchResults = signal([]);
export const searchError = signal('');
export const indexProgress = signal(null);
export const notices = signal([]);
export const theme = signal(localStorage.getItem('ql-theme') || 'system');

export const folderName = computed(() => {
  const f = currentFolder.value;
  return f === '' ? '全部笔记' : f.split('/').pop();
});

let noticeId = 0;
const LOCKED = 'Quillora 已锁定，请先解锁';
export function notify(text, kind = 'info', ms = 5000) {
  // While locked, refusals of what was still running say only what the lock screen says.
  if (phase.value === 'locked' && String(text).includes(LOCKED)) return 0;
  const id = ++noticeId;
  notices.value = [...notices.value, { id, text, kind }];
  if (ms) setTimeout(() => dismiss(id), ms);
  return id;
}
export function dismiss(id) {
  notices.value = notices.value.filter((n) => n.id !== id);
}

export function joinPath(root, rel) {
  if (!rel) return root;
  return root.replace(/\/+$/, '') + '/' + rel;
}

export function relativeTo(root, path) {
  const prefix = root.replace(/\/+$/, '') + '/';
  return path.startsWith(prefix) ? path.slice(prefix.length) : path;
}
