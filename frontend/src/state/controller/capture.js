// Capture: a note handed over by a clip, a link or the command line.
import * as s from '../store.js';
import { refreshFolders, refreshNotes } from './listing.js';
import { openNote } from './notes.js';

// Shows the note's folder and opens the note; an id the list does not know
// yet is left to the list (the index watcher reports it moments later).
export async function openNoteAt(path, title) {
  const rel = s.relativeTo(s.notesRoot.value, path);
  s.view.value = 'notes';
  s.currentTag.value = null;
  s.currentFolder.value = rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '';
  await Promise.all([refreshNotes(), refreshFolders()]);
  const item = s.notes.value.find((n) => n.file_path === path) ?? { file_path: path, id: null, title: title ?? '' };
  await openNote(item);
}
