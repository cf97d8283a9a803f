// The last text read from or written to disk for each note the page works
// on, with its hash taken once: the base a guarded write and a journalled
// draft are given. Bounded: past `limit` notes the least recently used one
// that `keep` does not hold (the open note, one with a save waiting) goes.
import { textHash } from '../save/hash.js';

export function createNoteTexts({ limit = 16, keep = () => false, hash = textHash } = {}) {
  const entries = new Map(); // path -> {text, hash|null}, least recently used first

  function touch(path, entry) {
    entries.delete(path);
    entries.set(path, entry);
  }

  function trim() {
    if (entries.size <= limit) return;
    for (const path of entries.keys()) {
      if (entries.size <= limit) break;
      if (!keep(path)) entries.delete(path);
    }
  }

  return {
    has: (path) => entries.has(path),
    get: (path) => entries.get(path)?.text,
    set(path, text) {
      const old = entries.get(path);
      touch(path, old && old.text === text ? old : { text, hash: null });
      trim();
    },
    // The hash of the base text ('' when none is known).
    hash(path) {
      const entry = entries.get(path);
      if (!entry) return hash('');
      if (entry.hash === null) entry.hash = hash(entry.text);
      return entry.hash;
    },
    // The note went away (trashed, deleted, closed for good).
    forget(path) {
      entries.delete(path);
    },
    // The note's file moved: its base goes with it.
    move(from, to) {
      const entry = entries.get(from);
      if (!entry || from === to) return;
      entries.delete(from);
      touch(to, entry);
      trim();
    },
    // The paths held, least recently used first.
    paths: () => [...entries.keys()],
    clear: () => entries.clear(),
    get size() {
      return entries.size;
    },
  };
}
