// Panels that later features add: a static list, each loaded on demand. A
// panel's module exports mount(element, context) and returns an unmount
// function; the context is the only thing it gets from the page. A panel may
// also name a start module (start(context), run once the library is open and
// again when the notes folder changes) and show a short glance beside its
// sidebar entry through context.setGlance.
import { effect, signal, untracked } from '@preact/signals';

export const PANELS = [
  // ---- Sync panel ----
  { id: 'sync', title: '同步', icon: '⇅', placement: 'sidebar', load: () => import('./sync/index.js'), start: () => import('./sync/start.js') },
  // ---- AI panel: provider settings, chat, knowledge base, reports, link review; automatic link analysis after a save ----
  { id: 'ai', title: 'AI', icon: '✦', placement: 'sidebar', load: () => import('./ai/index.js'), start: () => import('./ai/start.js') },
  // ---- Export and import, mind maps, attachment reader, text recognition ----
  { id: 'export', title: '导出与导入', icon: '⇪', placement: 'sidebar', load: () => import('./export/index.js') },
  { id: 'mindmap', title: '思维导图', icon: '◎', placement: 'sidebar', load: () => import('./mindmap/index.js') },
  { id: 'reader', title: '阅读附件', icon: '▤', placement: 'sidebar', load: () => import('./reader/index.js') },
  { id: 'ocr', title: '文字识别', icon: '⌗', placement: 'sidebar', load: () => import('./ocr/index.js'), start: () => import('./ocr/start.js') },
  // ---- end of export and import, mind maps, attachment reader, text recognition ----
  // ---- Capture: web clips, the local API and the hand-over queue ----
  { id: 'capture', title: '网页剪藏', icon: '✂', placement: 'sidebar', load: () => import('./capture/index.js'), start: () => import('./capture/start.js') },
  // ---- WeChat: chat archives, the share inbox and the collection server ----
  { id: 'wechat', title: '微信导入', icon: '✉', placement: 'sidebar', load: () => import('./wechat/index.js') },
  // ---- Microsoft: OneNote and Microsoft 365 imports, Outlook notes ----
  { id: 'microsoft', title: 'Microsoft', icon: '◧', placement: 'sidebar', load: () => import('./microsoft/index.js') },
  // ---- Library: home, table view, tag management (reached from the sidebar's own entries) ----
  { id: 'home', title: '主页', icon: '⌂', placement: 'library', load: () => import('./home/index.js') },
  { id: 'table', title: '表格视图', icon: '▦', placement: 'library', load: () => import('./table/index.js') },
  { id: 'tags', title: '标签', icon: '#', placement: 'library', load: () => import('./tags/index.js') },
  // ---- end of library ----
];

// Panel id -> {text, kind} shown beside the entry.
export const panelGlance = signal({});

// What a panel may use: commands, events, the open note and folder, the notes
// folder, a library refresh, notices, its glance, opening a note by path or a
// search, and the notes the save queue has written (onNoteSaved returns its
// stop function); the library's tags (libraryContext below).
export function panelContext({ id, invoke, listen, current, currentFolder, notesRoot, refreshLibrary, notify, openNote, showSearch, savedNote, ...library }) {
  return Object.freeze({
    invoke,
    listen,
    currentNote: () => current.value && { path: current.value.path, id: current.value.id, title: current.value.title },
    currentFolder: () => currentFolder.value,
    notesRoot: () => notesRoot.value,
    refreshLibrary,
    notify,
    // A note by its path: its folder shown and the note opened; a search shown.
    openNote: (path, title) => openNote?.(path, title),
    showSearch: (query) => showSearch?.(query),
    onNoteSaved: (handler) => {
      let seen = savedNote.peek();
      return effect(() => {
        const v = savedNote.value;
        if (v && v !== seen) untracked(() => handler(v.path));
        seen = v;
      });
    },
    setGlance: (text, kind = 'info') => {
      panelGlance.value = { ...panelGlance.peek(), [id]: text ? { text, kind } : null };
    },
    ...libraryContext(library),
  });
}

// ---- Library: what the home, table and tag panels use beyond the rest ----
// The tags and their note counts (read while rendering, they redraw the
// panel when they change), a tag's notes shown in the list, the tags read
// again, a new note in the open folder, the ids of the notes opened lately.
function libraryContext({ tags, tagCounts, showTag, refreshTags, newNote, recentNotes }) {
  return {
    tags: () => tags?.value ?? [],
    tagCounts: () => tagCounts?.value ?? {},
    showTag: (tag) => showTag?.(tag),
    refreshTags: async () => { await refreshTags?.(); },
    newNote: () => newNote?.(),
    recentNotes: () => recentNotes?.() ?? [],
  };
}
// ---- end of library ----
