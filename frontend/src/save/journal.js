// The draft journal: every unsaved change of a note (path, hash of the text it
// was based on, text) in IndexedDB, cleared when its save answers, restored
// and saved on start and after the web process was lost.
//
// A note's draft is a whole text and the editor's edits since, in order:
// typing writes the few characters a task changed, not the note again. The
// whole text is written when a chain starts (the note loaded, its draft
// cleared by a save, an edit that does not follow the last one) and after
// FOLD_STEPS steps or FOLD_CHARS inserted characters.
import { textHash } from './hash.js';
import { applyEdits, editsSize } from './edits.js';
import { textOf } from './snapshot.js';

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

// One store, keyed by `key`: a draft {key, root, path, baseHash, text, at, n}
// under root NUL path, each of its steps {key, n, baseHash, at, edits: [edit
// list, ...]} under that key, NUL and n in 17 digits. Steps have no root, so
// a reader of whole drafts alone passes them by.
const DB_NAME = 'quillora-drafts';
const STORE = 'drafts';
const FOLD_STEPS = 400;
const FOLD_CHARS = 256 * 1024;

// A draft with its steps applied. Steps count on from the draft's n without a
// gap; one that failed to be written ends the draft there. A draft written
// without n has no steps.
export function replayDraft(draft, steps) {
  let { text, baseHash, at, n } = draft;
  if (n !== undefined) {
    for (const step of steps) {
      if (step.n !== n + 1) break;
      for (const edits of step.edits) text = applyEdits(text, edits);
      ({ baseHash, at, n } = step);
    }
  }
  return { ...draft, text, baseHash, at };
}

// Whether an editor value (a TextSnapshot with its step) follows the state last
// journalled, given as the document it left.
export function follows(doc, values) {
  if (!doc) return false;
  for (const v of values) {
    if (!v.step || v.step.prev !== doc) return false;
    doc = v.step.doc;
  }
  return true;
}

function request(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

const stepKey = (key, n) => `${key}\u0000${String(n).padStart(17, '0')}`;
const stepsOf = (key) => IDBKeyRange.bound(`${key}\u0000`, `${key}\u0001`, false, true);

export class DraftJournal {
  constructor(root) {
    this.root = root;
    this.db = null;
    this.opened = null;
    this.waiting = 0; // writes asked for before the database was open, in order
    // A whole text's n is above every n given before, in this page and (by the
    // clock) in earlier ones, so no older steps ever continue a newer draft.
    this.n = Date.now() * 1000;
    // path -> {doc, steps, chars, latest, n}: the editor document last
    // journalled (null when the next change writes the whole text), its value
    // and the n of its step.
    this.chains = new Map();
  }

  async open() {
    if (this.db || typeof indexedDB === 'undefined') return this.db;
    this.opened ??= (async () => {
      const req = indexedDB.open(DB_NAME, 1);
      req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'key' });
      this.db = await request(req);
      return this.db;
    })();
    return this.opened;
  }

  key(path) {
    return `${this.root}\u0000${path}`;
  }

  // Runs fill(store) in a write transaction, now when the
  // database is open (so writes keep the order they were asked in), else once
  // it is.
  write(fill) {
    const run = (db) => {
      if (!db) return undefined;
      const tx = db.transaction(STORE, 'readwrite');
      fill(tx.objectStore(STORE));
      return new Promise((resolve, reject) => {
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
    };
    if (this.db && !this.waiting) return run(this.db);
    this.waiting++;
    return this.open().then(
      (db) => {
        this.waiting--;
        return run(db);
      },
      (e) => {
        this.waiting--;
        throw e;
      },
    );
  }

  // Journals a note's whole text; the next change writes it whole again.
  put(path, baseHash, text) {
    return this.putWhole(path, baseHash, textOf(text), null, text);
  }

  putWhole(path, baseHash, text, doc, latest) {
    const n = ++this.n;
    const chain = { doc, steps: 0, chars: 0, latest, n };
    this.chains.set(path, chain);
    const key = this.key(path);
    const draft = { key, root: this.root, path, baseHash, text, at: Date.now(), n };
    return this.chained(path, chain, this.write((store) => {
      store.delete(stepsOf(key));
      store.put(draft);
    }));
  }

  // Journals the editor's values of one task (TextSnapshots, oldest first):
  // as a step when they follow what was journalled last, else as the whole text.
  record(path, baseHash, values) {
    const last = values[values.length - 1];
    const chain = this.chains.get(path);
    if (!chain || chain.steps >= FOLD_STEPS || chain.chars >= FOLD_CHARS || !follows(chain.doc, values)) {
      return this.putWhole(path, baseHash, textOf(last), last.step?.doc ?? null, last);
    }
    const edits = values.map((v) => v.step.edits);
    chain.doc = last.step.doc;
    chain.latest = last;
    chain.steps++;
    for (const e of edits) chain.chars += editsSize(e);
    // A note's steps count on from its whole text.
    const n = ++chain.n;
    this.n = Math.max(this.n, n);
    const step = { key: stepKey(this.key(path), n), n, baseHash, at: Date.now(), edits };
    return this.chained(path, chain, this.write((store) => {
      store.put(step);
    }));
  }

  // A write that failed ends its chain: what follows is written whole.
  chained(path, chain, written) {
    return Promise.resolve(written).catch((e) => {
      if (this.chains.get(path) === chain) chain.doc = null;
      throw e;
    });
  }

  // Clears the draft when it still holds the saved text (a newer one stays).
  clear(path, savedText) {
    const chain = this.chains.get(path);
    if (savedText !== undefined && chain) {
      if (textOf(chain.latest) !== savedText) return Promise.resolve();
      savedText = undefined;
    }
    this.chains.delete(path);
    const key = this.key(path);
    return this.write((store) => {
      const drop = () => {
        store.delete(key);
        store.delete(stepsOf(key));
      };
      if (savedText === undefined) {
        drop();
        return;
      }
      // A draft of an earlier page: compared as it would be restored.
      store.get(key).onsuccess = (e) => {
        const draft = e.target.result;
        if (!draft) return;
        store.getAll(stepsOf(key)).onsuccess = (f) => {
          if (replayDraft(draft, f.target.result).text === savedText) drop();
        };
      };
    }).catch(() => {});
  }

  async all() {
    const db = await this.open();
    if (!db) return [];
    const tx = db.transaction(STORE);
    const store = tx.objectStore(STORE);
    const drafts = [];
    store.getAll().onsuccess = (e) => {
      for (const draft of e.target.result) {
        if (draft.root !== this.root) continue;
        store.getAll(stepsOf(draft.key)).onsuccess = (f) => drafts.push(replayDraft(draft, f.target.result));
      }
    };
    await new Promise((resolve, reject) => {
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
    return latestDrafts(drafts);
  }
}
