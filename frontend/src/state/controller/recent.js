// The notes opened last, newest first, kept in the page's local storage.
import { parseRecent, recentAfterOpen } from '../note_paths.js';

const RECENT = 'ql-recent-notes';

export function rememberRecent(id) {
  try {
    const next = recentAfterOpen(localStorage.getItem(RECENT), id);
    if (next !== null) localStorage.setItem(RECENT, next);
  } catch {}
}

export function recentNoteIds() {
  try {
    return parseRecent(localStorage.getItem(RECENT));
  } catch {
    return [];
  }
}
