import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { DraftJournal, follows, latestDrafts, mergeDrafts, planDraft, replayDraft } from '../../../frontend/src/save/journal.js';
import { TextSnapshot } from '../../../frontend/src/save/snapshot.js';
import { textHash } from '../../../frontend/src/save/hash.js';
import { applyEdits, editsOf } from '../../../frontend/src/save/edits.js';
import { lineSeparatorFor } from '../../../frontend/src/save/line_endings.js';

const require = createRequire(new URL('../../../frontend/package.json', import.meta.url));
const { EditorSelection, EditorState } = require('@codemirror/state');

// An editor state made as the editor makes it: the file's own line separator.
function stateFor(text) {
  const separator = lineSeparatorFor(text);
  return EditorState.create({ doc: text, extensions: separator === undefined ? [] : [EditorState.lineSeparator.of(separator)] });
}

test('a draft is saved only over the text it was based on', () => {
  const base = 'on disk\r\n';
  const draft = { path: 'a.md', baseHash: textHash(base), text: 'on disk\r\nand typed', at: 1 };
  const cases = [
    ['disk unchanged since the draft', base, 'save'],
    ['the save landed before the crash', draft.text, 'drop'],
    ['changed outside meanwhile', 'edited elsewhere', 'conflict'],
    ['unreadable or gone', null, 'conflict'],
    ['only the line endings differ', 'on disk\n', 'conflict'],
  ];
  for (const [name, disk, plan] of cases) assert.equal(planDraft(draft, disk), plan, name);
});

test('the newest draft per note wins, oldest note first', () => {
  const drafts = [
    { path: 'b.md', text: 'b1', at: 5 },
    { path: 'a.md', text: 'a1', at: 1 },
    { path: 'a.md', text: 'a2', at: 7 },
  ];
  assert.deepEqual(latestDrafts(drafts).map((d) => d.text), ['b1', 'a2']);
  assert.notEqual(textHash('x'), textHash('y'));
  assert.equal(textHash(''), 'cbf29ce484222325');
});

test("an editor update's edits turn the file's text into the new text, line endings kept", () => {
  const cases = [
    ['typing at the end, LF', '# a\nb', (st) => ({ changes: { from: st.doc.length, insert: 'x' } })],
    ['typing on the third line, CR LF', '# a\r\nb\r\nc\r\nd', (st) => ({ changes: { from: st.doc.line(3).from + 1, insert: 'xy' } })],
    ['a new line typed, CR LF', 'a\r\nb\r\nc', (st) => ({ changes: { from: st.doc.line(2).to, insert: '\n' } })],
    ['a pasted block with LF into a CR LF file', 'a\r\nb', (st) => ({ changes: { from: 1, insert: 'p\nq\r\nr' } })],
    ['a deletion across line breaks, CR LF', 'one\r\ntwo\r\nthree\r\nfour', (st) => ({ changes: { from: st.doc.line(1).to - 1, to: st.doc.line(3).from + 2 } })],
    ['several cursors, CR LF', 'aa\r\nbb\r\ncc\r\ndd', (st) => ({
      changes: [1, 2, 3, 4].map((n) => ({ from: st.doc.line(n).from, insert: `${n}-` })),
    })],
    ['mixed breaks, a CR kept as text', 'a\rb\nc\r\nd', (st) => ({ changes: [{ from: 1, to: 3, insert: 'Z' }, { from: st.doc.length, insert: '\n!' }] })],
    ['the whole text replaced', 'x\r\ny\r\nz', (st) => ({ changes: { from: 0, to: st.doc.length, insert: 'new\r\ntext' } })],
    ['CJK and astral characters before the edit', '明月\r\n🌕几时\r\n有', (st) => ({ changes: { from: st.doc.line(3).from, to: st.doc.line(3).to, insert: '把酒' } })],
  ];
  for (const [name, text, change] of cases) {
    const start = stateFor(text);
    assert.equal(start.sliceDoc(), text, `${name}: the editor holds the file's text`);
    const tr = start.update(change(start));
    const edits = editsOf(tr.changes, start.doc, tr.state.lineBreak);
    assert.equal(applyEdits(text, edits), tr.state.sliceDoc(), name);
  }
});

test('a chain of steps follows only from the document journalled last', () => {
  let st = stateFor('# note\r\nbody');
  const values = [];
  for (const ch of 'abc') {
    const tr = st.update({ changes: { from: st.doc.length, insert: ch } });
    values.push({ step: { prev: st.doc, doc: tr.state.doc, edits: editsOf(tr.changes, st.doc, tr.state.lineBreak) } });
    st = tr.state;
  }
  const first = stateFor('# note\r\nbody').doc;
  assert.equal(follows(values[0].step.prev, values), true);
  assert.equal(follows(first, values), false, 'another document of the same text');
  assert.equal(follows(values[0].step.prev, [values[0], values[2]]), false, 'a step left out');
  assert.equal(follows(null, values), false, 'nothing journalled yet');
  assert.equal(follows(values[0].step.prev, ['a whole text']), false);
});

test('a draft is restored as its text with its steps applied in order, up to a missing one', () => {
  const draft = { key: 'k', path: 'a.md', baseHash: 'h0', text: 'ab\r\ncd', at: 1, n: 4 };
  const steps = [
    { n: 5, baseHash: 'h0', at: 2, edits: [[2, 2, 'X'], [0, 0, '>']] },
    { n: 6, baseHash: 'h1', at: 3, edits: [[8, 8, '\r\ne']] },
    { n: 8, baseHash: 'h2', at: 9, edits: [[0, 0, 'lost']] },
  ];
  assert.deepEqual(replayDraft(draft, steps), { ...draft, text: '>abX\r\ncd\r\ne', baseHash: 'h1', at: 3 });
  assert.deepEqual(replayDraft(draft, []), draft, 'no steps');
  assert.deepEqual(replayDraft(draft, steps.slice(1)), draft, 'the first step missing');
  const older = { key: 'k', path: 'a.md', baseHash: 'h0', text: 'whole', at: 1 };
  assert.deepEqual(replayDraft(older, steps), older, 'a draft written whole without steps');
});

// A page's local storage: items kept as set, in order.
class Storage {
  constructor(items = []) { this.items = new Map(items); }
  get length() { return this.items.size; }
  key(i) { return [...this.items.keys()][i] ?? null; }
  getItem(k) { return this.items.has(k) ? this.items.get(k) : null; }
  setItem(k, v) { this.items.set(k, String(v)); }
  removeItem(k) { this.items.delete(k); }
}

test('a write the database never completed is restored from the tail', async () => {
  const tail = new Storage();
  const page = new DraftJournal('/notes', tail);
  // Typing as the editor reports it: each value follows the one before.
  const state0 = stateFor('# N\n');
  let state = state0;
  const values = [];
  for (const ch of ' k00abcdefg') {
    const tr = state.update({ changes: { from: state.doc.length, insert: ch } });
    const step = { prev: state.doc, doc: tr.state.doc, edits: editsOf(tr.changes, state.doc, tr.state.lineBreak) };
    state = tr.state;
    const s = state;
    values.push(new TextSnapshot(() => s.sliceDoc(), s.doc.length, step));
  }
  const writes = values.map((v) => page.record('/notes/n.md', textHash('# N\n'), [v]));
  // The web process goes now: what the storage process holds is the tail as set.
  const lost = new Storage(tail.items);
  assert.equal(lost.length, values.length, 'one tail item per write, set at once');
  assert.deepEqual(await page.all(), [], "the page's own drafts are not restored by it");
  await new Promise((r) => setTimeout(r, 2)); // the next page starts later
  const restored = await new DraftJournal('/notes', lost).all();
  assert.deepEqual(restored.map((d) => [d.path, d.text]), [['/notes/n.md', '# N\n k00abcdefg']]);
  assert.deepEqual(await new DraftJournal('/other', lost).all(), [], 'another notes folder');
  // Completed writes take their items out; a clear takes the rest.
  await Promise.all(writes);
  assert.equal(tail.length, 0);
  page.record('/notes/n.md', 'h', [new TextSnapshot(() => 'x', 1)]);
  assert.equal(tail.length, 1);
  await page.clear('/notes/n.md');
  assert.equal(tail.length, 0);
});

test('the database and the tail merge: the newest whole text, then its steps from either place', () => {
  const draft = (n, text, root = '/r') => ({ key: `${root}\u0000a.md`, root, path: 'a.md', baseHash: 'h', text, at: n, n });
  const step = (n, insert) => ({ n, baseHash: 'h', at: n, edits: [[99, 99, insert]] });
  const key = '/r\u0000a.md';
  const cases = [
    ['steps from both', [{ draft: draft(10, 'ab'), steps: [step(11, 'c')] }], [{ draftKey: key, step: step(12, 'd') }], 'abcd'],
    ['a newer whole text in the tail drops older steps', [{ draft: draft(10, 'ab'), steps: [step(11, 'c')] }],
      [{ draftKey: key, draft: draft(12, 'new') }, { draftKey: key, step: step(13, '!') }], 'new!'],
    ['only the tail', [], [{ draftKey: key, draft: draft(5, 'x') }, { draftKey: key, step: step(6, 'y') }], 'xy'],
    ['a gap ends it', [{ draft: draft(10, 'ab'), steps: [] }], [{ draftKey: key, step: step(12, 'z') }], 'ab'],
  ];
  for (const [name, stored, tails, text] of cases) {
    const out = mergeDrafts(stored, tails, '/r');
    assert.deepEqual(out.map((d) => d.text), [text], name);
  }
  assert.deepEqual(mergeDrafts([], [{ draftKey: key, step: step(6, 'y') }], '/r'), [], 'steps without their text');
});
