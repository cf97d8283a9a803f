// The draft journal: every unsaved change of a note (path, hash of the text it
// was based on, text) in IndexedDB, cleared when its save answers, restored
// and saved on start and after the web process was lost.
import { textHash } from './hash.js';

// What to do with one draft given the note's text on disk now (null when it
// could not be read): "drop" when the disk already holds it, "save" when the
// disk is still what the draft was based on, otherwise "conflict": both
// versions are shown and nothing is written.
export function planDraft(draft, diskText) {
  if (diskText === draft.text) return 'drop';
  if (diskText !== null && textHash(diskText) === draft.baseHash) return 'save';
  return 'conflict';
}

// The newest draft per path, oldest path first.
export function latestDrafts(drafts) {
  const byPath = new Map();
  for (const d of drafts) {
    const seen = byPath.get(d.path);
    if (!seen || d.at >= seen.at) byPath.set(d.path, d);
  }
  return [...byPath.values()].sort((a, b) => a.at - b.at);
}

const DB_NAME = 'quillora-drafts';
const STORE = 'drafts';

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

export class DraftJournal {
  constructor(root) {
    this.root = root;
    this.db = null;
  }

  async open() {
    if (this.db || typeof indexedDB === 'undefined') return this.db;
    const req = indexedDB.open(DB_NAME, 1);
    req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'key' });
    this.db = await request(req);
    return this.db;
  }

  key(path) {
    return `${this.root}\u0000${path}`;
  }

  async put(path, baseHash, text) {
    const db = await this.open();
    if (!db) return;
    const tx = db.transaction(STORE, 'readwrite');
    tx.objectStore(STORE).put({ key: this.key(path), root: this.root, path, baseHash, text, at: Date.now() });
    await new Promise((resolve, reject) => {
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
    });
  }

  // Clears the draft when it still holds the saved text (a newer one stays).
  async clear(path, savedText) {
    const db = await this.open();
    if (!db) return;
    const tx = db.transaction(STORE, 'readwrite');
    const store = tx.objectStore(STORE);
    const current = await request(store.get(this.key(path)));
    if (current && (savedText === undefined || current.text === savedText)) store.delete(this.key(path));
    await new Promise((resolve) => {
      tx.oncomplete = resolve;
      tx.onerror = resolve;
    });
  }

  async all() {
    const db = await this.open();
    if (!db) return [];
    const rows = await request(db.transaction(STORE).objectStore(STORE).getAll());
    return latestDrafts(rows.filter((r) => r.root === this.root));
  }
}
