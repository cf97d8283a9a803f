// Paths and link texts of notes that moved: pure helpers of renaming,
// moving and the recent-notes list.
import { pushRecent } from './library.js';

// The note's path after its folder `oldDir` was renamed to `newDir`, or null
// when the note is not inside it.
export function pathAfterFolderRename(path, oldDir, newDir) {
  const prefix = `${oldDir.replace(/\/+$/, '')}/`;
  if (!path.startsWith(prefix)) return null;
  return `${newDir.replace(/\/+$/, '')}/${path.slice(prefix.length)}`;
}

// The text with its links to `from` (plain, percent-encoded, in angle
// brackets or quoted) pointing at `to`.
export function relinkText(text, from, to) {
  const encode = (p) => p.split('/').map(encodeURIComponent).join('/');
  return text.split(`(${from})`).join(`(${encode(to)})`).split(`(${encode(from)})`).join(`(${encode(to)})`)
    .split(`(<${from}>)`).join(`(<${to}>)`).split(`"${from}"`).join(`"${to}"`);
}

// The recent-notes list as stored (a JSON array of ids); anything else reads as empty.
export function parseRecent(raw) {
  try {
    const list = JSON.parse(raw || '[]');
    return Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

// The stored list after `id` was opened; null for a note the index does not know yet.
export function recentAfterOpen(raw, id) {
  if (!id || String(id).startsWith('disk-')) return null;
  return JSON.stringify(pushRecent(parseRecent(raw), id));
}
