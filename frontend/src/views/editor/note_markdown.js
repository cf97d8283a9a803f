// The Markdown language of the editor. A note up to LARGE_NOTE characters is
// parsed whole, as the Markdown package does it. A longer one is parsed only
// in a window around what the editor shows: the parts outside are left
// unparsed and marked to be parsed once they come into view, so a key costs a
// parse of the window, not of the whole note.
import { Parser, Tree } from '@lezer/common';
import { StateField } from '@codemirror/state';
import { Language, LanguageSupport, ParseContext } from '@codemirror/language';
import { markdown } from '@codemirror/lang-markdown';

export const LARGE_NOTE = 200_000;
// Characters parsed beyond each end of the editor's viewport.
const MARGIN = 2_000;
// How far before the window's start a blank line is looked for, so that the
// window starts between blocks.
const BLOCK_LOOKBACK = 2_000;

// A fence line: the mark and what follows it on the line.
const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;

// The fence lines of lines first..last (numbers), in order: their starts,
// and for each its mark's character and length and whether the line holds
// the mark alone (which can close a fence), as char << 16 | length << 1 | alone.
export function fenceLines(doc, first, last) {
  const starts = [];
  const marks = [];
  let pos = doc.line(first).from;
  for (const text of doc.iterLines(first, last + 1)) {
    const c = text.charCodeAt(0);
    const fence = (c === 96 || c === 126 || c === 32) && FENCE.exec(text);
    if (fence) {
      starts.push(pos);
      marks.push((fence[1].charCodeAt(0) << 16) | (fence[1].length << 1) | (fence[2].trim() ? 0 : 1));
    }
    pos += text.length + 1;
  }
  return { starts, marks };
}

// The fence lines of a long note, kept through its edits: the lines an edit
// touches are read again, the others only moved.
const fenceField = StateField.define({
  create: (state) => (state.doc.length > LARGE_NOTE ? fenceLines(state.doc, 1, state.doc.lines) : null),
  update(fences, tr) {
    if (!tr.docChanged) return fences;
    const doc = tr.state.doc;
    if (fences === null) return doc.length > LARGE_NOTE ? fenceLines(doc, 1, doc.lines) : null;
    const old = tr.startState.doc;
    const touched = [];
    const read = [];
    tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
      touched.push(old.lineAt(fromA).from, toA);
      read.push(fenceLines(doc, doc.lineAt(fromB).number, doc.lineAt(toB).number));
    });
    // The moved lines keep their order; the lines read again go between them.
    const starts = [];
    const marks = [];
    const readStarts = read.flatMap((part) => part.starts);
    const readMarks = read.flatMap((part) => part.marks);
    let r = 0;
    const takeRead = (upto) => {
      for (; r < readStarts.length && readStarts[r] <= upto; r++) {
        if (starts[starts.length - 1] === readStarts[r]) continue;
        starts.push(readStarts[r]);
        marks.push(readMarks[r]);
      }
    };
    for (let i = 0; i < fences.starts.length; i++) {
      const pos = fences.starts[i];
      let hit = false;
      for (let t = 0; t < touched.length && !hit; t += 2) hit = pos >= touched[t] && pos <= touched[t + 1];
      if (hit) continue;
      const moved = tr.changes.mapPos(pos, 1);
      takeRead(moved);
      if (starts[starts.length - 1] === moved) continue;
      starts.push(moved);
      marks.push(fences.marks[i]);
    }
    takeRead(Infinity);
    return { starts, marks };
  },
});

// Where the window around [from, to] of the text starts and ends: at line
// starts, the start between blocks and never inside a fenced code block
// (`fences` are the text's fence lines in order).
export function parseWindow(doc, fences, from, to) {
  const start = doc.lineAt(Math.max(0, from - MARGIN));
  let begin = start.from;
  for (let n = start.number; n > 1; n--) {
    const line = doc.line(n);
    if (start.from - line.from > BLOCK_LOOKBACK) break;
    if (!line.text.trim()) {
      begin = line.from;
      break;
    }
  }
  // The fence open at `begin`, if any: its opening line starts the window.
  let open = -1;
  for (let i = 0; i < fences.starts.length && fences.starts[i] < begin; i++) {
    const mark = fences.marks[i];
    if (open < 0) open = i;
    else if (mark >> 16 === fences.marks[open] >> 16 && (mark & 0xffff) >= (fences.marks[open] & 0xffff) && mark & 1)
      open = -1;
  }
  if (open >= 0) begin = fences.starts[open];
  const end = Math.min(doc.length, doc.lineAt(Math.min(doc.length, to + MARGIN)).to);
  return { from: begin, to: end };
}

// The given parse over the window only; its tree spans the whole text.
class WindowParse {
  constructor(inner, from, length) {
    this.inner = inner;
    this.from = from;
    this.length = length;
  }

  get parsedPos() {
    return this.inner.parsedPos;
  }

  get stoppedAt() {
    return this.inner.stoppedAt;
  }

  advance() {
    const tree = this.inner.advance();
    if (!tree) return null;
    // The window's tree is relative to its start: its blocks are lifted into
    // a top node of the whole text.
    return new Tree(tree.type, tree.children, tree.positions.map((p) => p + this.from), this.length);
  }

  stopAt(pos) {
    this.inner.stopAt(pos);
  }
}

// Marks [from, to] to be parsed when it comes into view. The context keeps
// its marks through edits, and every key parses the window again: a range
// already marked is not marked twice, and marks the new one covers go.
function skipOnce(cx, from, to) {
  const marked = cx.skipped;
  if (Array.isArray(marked)) {
    if (marked.some((r) => r.from <= from && r.to >= to)) return;
    for (let i = marked.length - 1; i >= 0; i--) if (marked[i].from >= from && marked[i].to <= to) marked.splice(i, 1);
  }
  cx.skipUntilInView(from, to);
}

class WindowedParser extends Parser {
  constructor(inner) {
    super();
    this.inner = inner;
  }

  createParse(input, fragments, ranges) {
    const cx = ParseContext.get();
    const whole = ranges.length === 1 && ranges[0].from === 0 && ranges[0].to === input.length;
    if (!cx || !whole || input.length <= LARGE_NOTE || !input.doc) return this.inner.startParse(input, fragments, ranges);
    const fences = cx.state.field(fenceField, false) ?? fenceLines(input.doc, 1, input.doc.lines);
    const { from, to } = parseWindow(input.doc, fences, cx.viewport.from, cx.viewport.to);
    if (from > 0) skipOnce(cx, 0, from);
    if (to < input.length) skipOnce(cx, to, input.length);
    return new WindowParse(this.inner.startParse(input, fragments, [{ from, to }]), from, input.length);
  }
}

// The Markdown support with its keymap, folding and data, over the windowed
// parser.
export function noteMarkdown() {
  const support = markdown();
  const language = new Language(support.language.data, new WindowedParser(support.language.parser), [], 'markdown');
  return new LanguageSupport(language, [support.support, fenceField]);
}
