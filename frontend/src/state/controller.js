// What the page does with the back end: start-up, the library, opening and
// saving notes, outside edits, drafts, lock, root switching and quitting.
// Each part lives in controller/; this is the one door the views import.
export { queue } from './controller/session.js';
export { boot, retryStartup } from './controller/startup.js';
export { refreshFolders, refreshNotes, refreshTags, showFolder, showTag } from './controller/listing.js';
export { checkOutsideEdit, createNote, flushAll, onEditorChange, openNote, resolveConflict, saveNow, trashCurrent } from './controller/notes.js';
export { search, showSearch } from './controller/search.js';
export { closeWindow, hideToTray, lockNow, quit, switchRoot, unlock } from './controller/leaving.js';
export { renameCurrent, renameFolder } from './controller/renaming.js';
export { recentNoteIds } from './controller/recent.js';
export { editorText, followMoves, forgetNote, insertInOpenNote, openNoteText, replaceInOpenNote, replaceOpenNote } from './controller/open_note.js';
export { openNoteAt } from './controller/capture.js';

import { editorHost } from './controller/session.js';
export function attachEditor(api) {
  editorHost.attach(api);
}
