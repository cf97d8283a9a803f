// The draft journal: every unsaved change of a note (path, hash of the text it
// was based on, text) in IndexedDB, cleared when its save answers, restored
// and saved on start and after the web process was lost.
//
// A note's draft is a whole text and the editor's edits since, in order:
// typing writes the few characters a task changed, not the note again. The
// whole text is written when a chain starts (the note loaded, its draft
// cleared by a save, an edit that does not follow the last one) and after
// FOLD_STEPS steps or FOLD_CHARS inserted characters.
//
// An IndexedDB write that has not completed when the web process goes is
// lost with it, however early it was committed. So each write is first put
// into the page's local storage (the tail), which the storage process keeps
// as soon as it is set, and taken out again once its IndexedDB write
// completed; a restore reads both.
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

// The drafts a restore finds: `stored` [{draft, steps}] from IndexedDB and
// `tails` [{draftKey, draft} | {draftKey, step}] from local storage. Per note
// the whole text with the highest n wins; steps after it from either place
// follow it in order. The drafts of `root` only, with their steps applied.
export function mergeDrafts(stored, tails, root) {
  const byKey = new Map();
  const entry = (key) => {
    if (!byKey.has(key)) byKey.set(key, { draft: null, steps: new Map() });
    return byKey.get(key);
  };
  const whole = (key, draft) => {
    const e = entry(key);
    if (!e.draft || (draft.n ?? -1) > (e.draft.n ?? -1)) e.draft = draft;
  };
  for (const { draft, steps } of stored) {
    whole(draft.key, draft);
    for (const s of steps) entry(draft.key).steps.set(s.n, s);
  }
  for (const tail of tails) {
    if (tail.draft) whole(tail.draftKey, tail.draft);
    else if (tail.step) entry(tail.draftKey).steps.set(tail.step.n, tail.step);
  }
  const drafts = [];
  for (const { draft, steps } of byKey.values()) {
    if (!draft || draft.root !== root) continue;
    const after = [...steps.values()].filter((s) => draft.n !== undefined && s.n > draft.n).sort((a, b) => a.n - b.n);
    drafts.push(replayDraft(draft, after));
  }
  return latestDrafts(drafts);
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

// The tail: one local-storage item per write not yet completed in IndexedDB.
const TAIL = 'ql-draft-tail:';
const tailPrefix = (draftKey) => `${TAIL}${encodeURIComponent(draftKey)}:`;
function defaultTail() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export class DraftJournal {
  constructor(root, tail = defaultTail()) {
    this.root = root;
    this.tail = tail;
    this.db = null;
    this.opened = null;
    this.waiting = 0; // writes asked for before the database was open, in order
    // A whole text's n is above every n given before, in this page and (by the
    // clock) in earlier ones, so no older steps ever continue a newer draft.
    this.n = Date.now() * 1000;
    this.first = this.n; // drafts above it are this page's own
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
  // it is. A fill that reads and writes after the answers passes commit: false.
  write(fill, { commit = true } = {}) {
    const run = (db) => {
      if (!db) return undefined;
      const tx = db.transaction(STORE, 'readwrite');
      fill(tx.objectStore(STORE));
      // Committed now, in the task that made the change: left to commit by
      // itself, the transaction waits for its requests' answers first, and a
      // page lost meanwhile takes the change with it.
      if (commit) tx.commit?.();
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
    const tail = this.tailPut(key, n, { draftKey: key, draft });
    return this.chained(path, chain, this.write((store) => {
      store.delete(stepsOf(key));
      store.put(draft);
    }), tail);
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
    const tail = this.tailPut(this.key(path), n, { draftKey: this.key(path), step });
    return this.chained(path, chain, this.write((store) => {
      store.put(step);
    }), tail);
  }

  // A write that failed ends its chain: what follows is written whole. One
  // that completed takes its tail item out; a failed one leaves it for the restore.
  chained(path, chain, written, tail) {
    return Promise.resolve(written).then(() => {
      if (tail) this.tailRemove(tail);
    }, (e) => {
      if (this.chains.get(path) === chain) chain.doc = null;
      throw e;
    });
  }

  // Puts a write's record into the tail; its item name, or null when the
  // tail is missing or full (the IndexedDB write is then all there is).
  tailPut(draftKey, n, record) {
    if (!this.tail) return null;
    const name = `${tailPrefix(draftKey)}${n}`;
    try {
      this.tail.setItem(name, JSON.stringify(record));
      return name;
    } catch {
      return null;
    }
  }

  tailRemove(name) {
    try {
      this.tail.removeItem(name);
    } catch {}
  }

  // The tail's records (of every root), and their item names.
  tailRecords() {
    const records = [];
    if (!this.tail) return records;
    try {
      for (let i = 0; i < this.tail.length; i++) {
        const name = this.tail.key(i);
        if (!name?.startsWith(TAIL)) continue;
        try {
          records.push({ name, ...JSON.parse(this.tail.getItem(name)) });
        } catch {}
      }
    } catch {}
    return records;
  }

  tailClear(draftKey) {
    const prefix = tailPrefix(draftKey);
    for (const r of this.tailRecords()) if (r.name.startsWith(prefix)) this.tailRemove(r.name);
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
    // The tail goes only once the database dropped the draft: a draft whose
    // drop never completed is still whole with it at the next start.
    let dropped = false;
    return this.write((store) => {
      const drop = () => {
        dropped = true;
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
    }, { commit: savedText === undefined }).then(() => {
      if (dropped || !this.db) this.tailClear(key);
    }).catch(() => {});
  }

  async all() {
    const db = await this.open();
    const stored = [];
    if (db) {
      const tx = db.transaction(STORE);
      const store = tx.objectStore(STORE);
      store.getAll().onsuccess = (e) => {
        for (const draft of e.target.result) {
          if (draft.root !== this.root) continue;
          store.getAll(stepsOf(draft.key)).onsuccess = (f) => stored.push({ draft, steps: f.target.result });
        }
      };
      await new Promise((resolve, reject) => {
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      });
    }
    // This page's own drafts are its open edits, not ones to restore: a
    // restore that ends after the first keys were typed leaves them alone.
    return mergeDrafts(stored, this.tailRecords(), this.root).filter((d) => !(d.n > this.first));
  }
}
