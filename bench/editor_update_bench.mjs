// One typed character's EditorState.update in a 1 MiB note, under node, with
// the editor's Markdown language (after), the Markdown package's own (before)
// and no extension at all (the floor), in one run:
//   node bench/editor_update_bench.mjs [KEYS]
// The viewport is put at the start, the middle and the end of the note and the
// keys are typed there; between keys the parse is let run as the editor's idle
// worker runs it (untimed: up to 100,000 characters past the viewport), so
// each key meets the tree the editor would hold.
import { noteMarkdown } from '../frontend/src/views/editor/note_markdown.js';

const modules = new URL('../frontend/node_modules/', import.meta.url);
const { EditorState } = await import(new URL('@codemirror/state/dist/index.js', modules));
const { Language } = await import(new URL('@codemirror/language/dist/index.js', modules));
const { markdown } = await import(new URL('@codemirror/lang-markdown/dist/index.js', modules));

const keys = Number(process.argv[2] ?? 100);
const fill = (unit) => {
  let out = '';
  while (out.length < 1 << 20) out += unit;
  return out;
};
const notes = {
  // Sections of headings, lists, quotes and code.
  structured: fill('## Heading\n\nSome *text* with **bold**, a [[link]] and `code`, 明月几时有。\n\n- one\n- two\n\n> quote\n\n```js\nlet x = 1;\n```\n\n'),
  // One line repeated: a single paragraph of 1 MiB (the window bench's big note).
  'one paragraph': fill('the quick brown fox jumps over the lazy dog, 明月几时有，把酒问青天。\n'),
};
const languages = { floor: () => [], before: () => [markdown()], after: () => [noteMarkdown()] };
const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)] };
};

for (const [noteName, doc] of Object.entries(notes)) {
  for (const [place, at] of [['start', 2000], ['middle', doc.length >> 1], ['end', doc.length - 2000]]) {
    const row = [];
    for (const [name, extensions] of Object.entries(languages)) {
      let state = EditorState.create({ doc, extensions: extensions() });
      // As the idle worker: up to 100,000 characters past the viewport.
      const parse = () => state.field(Language.state, false)?.context.work(5000, Math.min(doc.length, at + 101_500));
      state.field(Language.state, false)?.context.updateViewport({ from: at - 1500, to: at + 1500 });
      parse();
      const times = [];
      for (let i = 0; i < keys; i++) {
        const t = performance.now();
        state = state.update({ changes: { from: at + i, insert: 'x' }, userEvent: 'input.type' }).state;
        times.push(performance.now() - t);
        parse();
      }
      const { median, p95 } = stats(times);
      row.push(`${name} ${median.toFixed(2)} / ${p95.toFixed(2)} ms`);
    }
    console.log(`${noteName}, typing at the ${place}: median / p95 ${row.join(', ')}`);
  }
}
