// The editor's Markdown language: a long note is parsed only around what the
// editor shows, and there as a whole parse would parse it; a short note is
// parsed whole.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LARGE_NOTE, fenceLines, noteMarkdown } from '../../../frontend/src/views/editor/note_markdown.js';

// The editor's own module instances (a second copy would not mix with them).
const modules = new URL('../../../frontend/node_modules/', import.meta.url);
const { EditorState } = await import(new URL('@codemirror/state/dist/index.js', modules));
const { Language, ensureSyntaxTree } = await import(new URL('@codemirror/language/dist/index.js', modules));
const { markdown } = await import(new URL('@codemirror/lang-markdown/dist/index.js', modules));

const block = (i) =>
  `## Section ${i}\n\nSome *text* with **bold**, a [[link]], <b>html</b> and \`code\`, 明月几时有。\n\n- one\n- two\n\n> quote\n\n` +
  '<div class="note">\nan HTML block\n</div>\n\n' +
  '```js\nlet x = 1;\n\n# not a heading\n```\n\n';
function longNote(size = 1 << 20) {
  const parts = [];
  let length = 0;
  for (let i = 0; length < size; i++) {
    parts.push(block(i));
    length += parts[parts.length - 1].length;
  }
  return parts.join('');
}

// The named nodes that lie wholly inside [from, to], as "Name from-to".
function nodesIn(tree, from, to) {
  const out = [];
  tree.iterate({
    from,
    to,
    enter: (node) => {
      if (!node.type.isTop && node.from >= from && node.to <= to) out.push(`${node.name} ${node.from}-${node.to}`);
    },
  });
  return out;
}

// A state as the editor holds it, its parse told that the editor shows [from, to].
function shown(doc, from, to) {
  const state = EditorState.create({ doc, extensions: [noteMarkdown()] });
  return scrolled(state, from, to);
}
function scrolled(state, from, to) {
  state.field(Language.state).context.updateViewport({ from, to });
  return state;
}
// The state's tree once its parse has done what the editor's parse worker
// would do (ensureSyntaxTree would ask for the whole text instead).
function treeOf(state) {
  const parse = state.field(Language.state).context;
  parse.work(5000);
  return parse.tree;
}

const whole = (doc) => markdown().language.parser.parse(doc);

test('a long note is parsed around the viewport only, as a whole parse parses it there', () => {
  const doc = longNote();
  let state = shown(doc, 500_000, 503_000);
  const view = [500_000, 503_000];
  const tree = treeOf(state);
  assert.equal(tree.length, doc.length);
  assert.deepEqual(nodesIn(tree, 0, 400_000), []);
  assert.deepEqual(nodesIn(tree, 600_000, doc.length), []);
  assert.deepEqual(nodesIn(tree, ...view), nodesIn(whole(doc), ...view));

  // Keys typed at the viewport: each update reparses the window from what it
  // had, and the result is the whole parse of the new text there.
  for (let i = 0; i < 30; i++) {
    const at = 501_000 + i * 7;
    state = state.update({ changes: { from: at, insert: i % 5 === 0 ? '\n\n' : '*' } }).state;
  }
  assert.deepEqual(nodesIn(treeOf(state), 0, 400_000), []);
  assert.deepEqual(nodesIn(treeOf(state), ...view), nodesIn(whole(state.doc.toString()), ...view));
  // What is left to parse once in view stays two ranges, however many keys.
  assert.ok(state.field(Language.state).context.skipped.length <= 2);
});

test('scrolling parses the part that comes into view, inside a fence opened above the window', () => {
  const doc = longNote();
  let state = shown(doc, 0, 3000);
  // A viewport that starts inside a fenced block whose opening line lies
  // further up than the window's margin.
  const fence = doc.indexOf('```js', 700_000);
  const padded = doc.slice(0, fence + 6) + 'x = 2;\n'.repeat(2000) + doc.slice(fence + 6);
  state = state.update({ changes: { from: 0, to: doc.length, insert: padded } }).state;
  const from = fence + 6 + 7 * 1500;
  state = scrolled(state, from, from + 3000);
  const tree = treeOf(state);
  assert.deepEqual(nodesIn(tree, from, from + 3000), nodesIn(whole(padded), from, from + 3000));
  assert.equal(tree.resolveInner(from + 10, 1).name, 'CodeText');
  const end = padded.length;
  state = scrolled(state, end - 3000, end);
  assert.deepEqual(nodesIn(treeOf(state), end - 3000, end), nodesIn(whole(padded), end - 3000, end));
});

test('the fence lines are kept through edits as a fresh scan finds them', () => {
  let state = EditorState.create({ doc: longNote(LARGE_NOTE + 10_000), extensions: [noteMarkdown()] });
  const edits = [
    { from: 1000, insert: '```\n' },
    { from: 5000, to: 5100 },
    { from: 20_000, insert: '~~~~ info\ncode\n~~~~\n' },
    { from: 0, insert: '  ```\n' },
  ];
  for (const change of edits) {
    state = state.update({ changes: change }).state;
    // The field is the language's only state field beside the parse.
    const kept = state.values.find((v) => v && Array.isArray(v.starts));
    assert.deepEqual(kept, fenceLines(state.doc, 1, state.doc.lines));
  }
});

test('a note up to the bound is parsed whole', () => {
  const doc = longNote(LARGE_NOTE - 1000);
  const state = EditorState.create({ doc, extensions: [noteMarkdown()] });
  assert.deepEqual(nodesIn(ensureSyntaxTree(state, doc.length, 5000), 0, doc.length), nodesIn(whole(doc), 0, doc.length));
});
