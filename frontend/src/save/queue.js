// Saves notes through write_note without losing an edit.
//
// One save per note is in flight at a time: answers come back in no defined
// order, so two writes of one note could land old over new. A schedule
// captures the note's path and text at once; while a save runs, the latest
// text waits and goes next. A failed save keeps the text, retries with
// back-off and is never reported as saved; a refusal that says the note is
// gone stops saving that note. flush() resolves once every scheduled text has
// been written or has failed.
import { textOf } from './snapshot.js';

export const DELETED_REFUSAL = '笔记已删除，已阻止旧编辑重新创建文件';

export class SaveQueue {
  constructor({ write, onState = () => {}, delay = 600, retryDelays = [1000, 2000, 5000, 10000, 30000],
    timers = { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (t) => clearTimeout(t) } }) {
    this.write = write;
    this.onState = onState;
    this.delay = delay;
    this.retryDelays = retryDelays;
    this.timers = timers;
    this.notes = new Map(); // path -> {pending, inFlight, timer, failures, stopped, waiters}
  }

  entry(path) {
    let e = this.notes.get(path);
    if (!e) {
      e = { pending: null, inFlight: null, timer: null, failures: 0, stopped: false, waiters: [], saved: null };
      this.notes.set(path, e);
    }
    return e;
  }

  // Queues the text (a string or a TextSnapshot) for the path; written after
  // the delay unless flushed first.
  schedule(path, text, delay = this.delay) {
    const e = this.entry(path);
    if (e.stopped) return;
    e.pending = text;
    this.onState(path, 'pending');
    this.arm(path, e, delay);
  }

  arm(path, e, delay) {
    if (e.timer !== null) this.timers.clearTimeout(e.timer);
    e.timer = this.timers.setTimeout(() => {
      e.timer = null;
      this.start(path, e);
    }, delay);
  }

  start(path, e) {
    if (e.inFlight || e.pending === null || e.stopped) return;
    const text = textOf(e.pending);
    e.pending = null;
    e.inFlight = Promise.resolve()
      .then(() => this.write(path, text))
      .then(
        () => {
          e.failures = 0;
          e.saved = text;
          e.inFlight = null;
          if (e.pending === null) {
            this.onState(path, 'saved', null, text);
            this.settle(e);
          } else {
            this.onState(path, 'saved-partly', null, text);
            this.start(path, e);
          }
        },
        (error) => {
          e.inFlight = null;
          if (e.pending === null) e.pending = text; // the newest text still wins
          const message = typeof error === 'string' ? error : String(error?.message ?? error);
          if (error?.hold || message.includes(DELETED_REFUSAL)) {
            e.stopped = true;
            this.onState(path, 'stopped', message);
            this.settle(e);
            return;
          }
          const wait = this.retryDelays[Math.min(e.failures, this.retryDelays.length - 1)];
          e.failures++;
          this.onState(path, 'failed', message);
          if (e.flushing) {
            // A flush reports the failure instead of waiting for the retries.
            e.flushing = false;
            this.settle(e, message);
          }
          this.arm(path, e, wait);
        },
      );
  }

  settle(e, error = null) {
    const waiters = e.waiters;
    e.waiters = [];
    for (const w of waiters) error ? w.reject(error) : w.resolve();
  }

  // Writes what waits for the path (or every path) now and resolves when done;
  // rejects with the error text of a failed write.
  flush(path) {
    if (path === undefined) return Promise.all([...this.notes.keys()].map((p) => this.flush(p)));
    const e = this.notes.get(path);
    if (!e || e.stopped || (e.pending === null && !e.inFlight)) return Promise.resolve();
    return new Promise((resolve, reject) => {
      e.waiters.push({ resolve, reject });
      e.flushing = true;
      if (e.timer !== null) {
        this.timers.clearTimeout(e.timer);
        e.timer = null;
      }
      this.start(path, e);
    });
  }

  hasUnsaved(path) {
    const e = this.notes.get(path);
    return !!e && (e.pending !== null || !!e.inFlight);
  }

  isStopped(path) {
    return !!this.notes.get(path)?.stopped;
  }

  // Drops what waits for a path (after a reload from disk); what is in flight finishes.
  discard(path) {
    const e = this.notes.get(path);
    if (!e) return;
    if (e.timer !== null) this.timers.clearTimeout(e.timer);
    e.timer = null;
    e.pending = null;
    e.stopped = false;
    this.settle(e);
  }
}
