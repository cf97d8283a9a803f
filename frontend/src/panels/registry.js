// Panels that later features add: a static list, each loaded on demand. A
// panel's module exports mount(element, context) and returns an unmount
// function; the context is the only thing it gets from the page.
export const PANELS = [
  // { id: 'sync', title: '同步', placement: 'sidebar', load: () => import('./sync/index.js') },
  // ---- AI panel: provider settings, chat and saved conversations ----
  { id: 'ai', title: 'AI', icon: '✦', placement: 'sidebar', load: () => import('./ai/index.js') },
];

// What a panel may use: commands, events, the open note and folder, notices.
export function panelContext({ invoke, listen, current, currentFolder, notify }) {
  return Object.freeze({
    invoke,
    listen,
    currentNote: () => current.value && { path: current.value.path, id: current.value.id, title: current.value.title },
    currentFolder: () => currentFolder.value,
    notify,
  });
}
