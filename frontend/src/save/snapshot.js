// A note's text taken lazily. The editor's document is immutable, so holding
// it captures the text of that moment; the string is joined only once some
// reader (a save, the journal, the preview) asks for it, and then only once.
// `step`, when given, is the edit that made it: {prev, doc, edits}, the
// editor's document before and after and the edits (save/edits.js) between.
export class TextSnapshot {
  constructor(join, size, step = null) {
    this.join = join;
    this.size = size;
    this.value = null;
    this.step = step;
  }

  get text() {
    if (this.value === null) {
      this.value = this.join();
      this.join = null;
    }
    return this.value;
  }
}

export const textOf = (v) => (typeof v === 'string' ? v : v.text);
export const sizeOf = (v) => (typeof v === 'string' ? v.length : v.size);
