// Library events: only the listed rows a batch changed are read again.
import * as cmd from '../../bridge/commands.js';
import * as s from '../store.js';
import { changedRows, withRow } from '../library.js';
import { createChangeSet } from '../change_set.js';
import { listing, refreshFolders, refreshNotes } from './listing.js';
import { checkOutsideEdit } from './notes.js';

const changes = createChangeSet();

export function noteChange(change) {
  changes.add(change);
}

// Reads again the listed rows of the changed notes; false when the list has to be read whole.
async function refreshRows(paths) {
  const generation = listing.generation;
  const under = s.view.value === 'tag' ? null : `${s.joinPath(s.notesRoot.value, s.currentFolder.value).replace(/\/+$/, '')}/`;
  const plan = changedRows(s.notes.value, paths, under);
  if (!plan) return false;
  for (const at of plan.rows) {
    const path = s.notes.value[at]?.file_path;
    let meta;
    try {
      meta = await cmd.getNoteMeta(s.notes.value[at].id);
    } catch (e) {
      return false;
    }
    if (generation !== listing.generation) return true;
    const now = s.notes.value.findIndex((n) => n.file_path === path);
    if (now < 0 || meta.file_path !== path) return false;
    s.notes.value = withRow(s.notes.value, now, meta);
  }
  return true;
}

export async function onLibraryChanged() {
  const change = changes.take();
  if (change.all || !(await refreshRows(change.paths))) {
    refreshNotes();
    refreshFolders();
  }
  await checkOutsideEdit();
}
