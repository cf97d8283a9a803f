// Panels that later features add: a static list, each loaded on demand. A
// panel's module exports mount(element, context) and returns an unmount
// function; the context is the only thing it gets from the page. A panel may
// also name a start module (start(context), run once the library is open and
// again when the notes folder changes) and show a short glance beside its
// sidebar entry through context.setGlance.
import { signal } from '@preact/signals';

export const PANELS = [
  // ---- Sync panel ----
  { id: 'sync', title: '同步', icon: '⇅', placement: 'sidebar', load: () => import('./sync/index.js'), start: () => import('./sync/start.js') },
  // ---- AI panel: provider settings, chat and saved conversations ----
  { id: 'ai', title: 'AI', icon: '✦', placement: 'sidebar', load: () => import('./ai/index.js') },
  // ---- Capture: web clips, the local API and the hand-over queue ----
  { id: 'capture', title: '网页剪藏', icon: '✂', placement: 'sidebar', load: () => import('./capture/index.js'), start: () => import('./capture/start.js') },
  // ---- WeChat: chat archives, the share inbox and the collection server ----
  { id: 'wechat', title: '微信导入', icon: '✉', placement: 'sidebar', load: () => import('./wechat/index.js') },
  // ---- Microsoft: OneNote and Microsoft 365 imports, Outlook notes ----
  { id: 'microsoft', title: 'Microsoft', icon: '◧', placement: 'sidebar', load: () => import('./microsoft/index.js') },
];

// Panel id -> {text, kind} shown beside the entry.
export const panelGlance = signal({});

// What a panel may use: commands, events, the open note and folder, the notes
// folder, a library refresh, opening a note or a search, notices and its glance.
export function panelContext({ id, invoke, listen, current, currentFolder, notesRoot, refreshLibrary, notify, openNote, showSearch }) {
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
    setGlance: (text, kind = 'info') => {
      panelGlance.value = { ...panelGlance.peek(), [id]: text ? { text, kind } : null };
    },
  });
}
