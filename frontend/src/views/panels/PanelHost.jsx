// Hosts the registered panels: mounts the one the view names into its own
// element, and runs every panel's start module once the library is open.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen, errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { checkOutsideEdit, createNote, openNoteAt, recentNoteIds, refreshFolders, refreshNotes, refreshTags, showSearch, showTag } from '../../state/controller.js';
import { PANELS, panelContext } from '../../panels/registry.js';

// What a panel that changed the library asks for: the list, the folders, the
// tags with their counts, and the open note read again from disk.
const refreshLibrary = () => Promise.all([refreshNotes(), refreshFolders(), refreshTags()]).then(() => checkOutsideEdit());

const contexts = new Map();
function contextOf(id) {
  if (!contexts.has(id)) {
    contexts.set(id, panelContext({
      id, invoke, listen, current: s.current, currentFolder: s.currentFolder, notesRoot: s.notesRoot,
      refreshLibrary, notify: s.notify,
      openNote: openNoteAt, showSearch, savedNote: s.savedNote,
      tags: s.tags, tagCounts: s.tagCounts, showTag, refreshTags, newNote: createNote, recentNotes: recentNoteIds,
    }));
  }
  return contexts.get(id);
}

export const panelOfView = (view) => (view.startsWith('panel:') ? PANELS.find((p) => `panel:${p.id}` === view) : undefined);

// Panel modules already loaded, by id: such a panel mounts in the same
// task as the view change, before its first paint; only the first opening
// waits for the panel's code.
const loaded = new Map();

export function PanelHost({ panel }) {
  const box = useRef(null);
  const [error, setError] = useState('');
  useLayoutEffect(() => {
    let unmount = null;
    let gone = false;
    const mount = (m) => {
      loaded.set(panel.id, m);
      if (!gone) unmount = m.mount(box.current, contextOf(panel.id));
    };
    const ready = loaded.get(panel.id);
    if (ready) mount(ready);
    else panel.load().then(mount, (e) => !gone && setError(errorText(e)));
    return () => {
      gone = true;
      if (unmount) unmount();
    };
  }, [panel.id]);
  return (
    <section class="page panel-host" aria-label={panel.title} data-panel={panel.id}>
      {error && <p class="error-text" role="alert">{error}</p>}
      <div ref={box} class="panel-box" />
    </section>
  );
}

// Once per notes folder: the start modules of the panels that have one.
let startedFor = null;
export function startPanels() {
  const root = s.notesRoot.value;
  if (!root || startedFor === root) return;
  startedFor = root;
  for (const p of PANELS) {
    if (!p.start) continue;
    p.start().then((m) => m.start(contextOf(p.id))).catch((e) => s.notify(`${p.title}：${errorText(e)}`, 'error'));
  }
}
