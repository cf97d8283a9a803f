// Every note's tags in one read (get_notes_tags_bulk), shown as dots in the
// note list: note id -> [{id, name, color}].
import { signal } from '@preact/signals';
import * as cmd from '../bridge/commands.js';

export const noteTagMap = signal(new Map());
let generation = 0;

export function groupNoteTags(entries) {
  const out = new Map();
  for (const [noteId, id, name, color] of entries ?? []) {
    if (!out.has(noteId)) out.set(noteId, []);
    out.get(noteId).push({ id, name, color });
  }
  return out;
}

export async function refreshNoteTags() {
  const mine = ++generation;
  try {
    const entries = await cmd.getNotesTagsBulk();
    if (mine === generation) noteTagMap.value = groupNoteTags(entries);
  } catch {
    // The dots are a hint: the list stays usable without them.
  }
}
