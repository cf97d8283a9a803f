import { test } from 'node:test';
import assert from 'node:assert/strict';
import { defaultKeymap, historyKeymap, indentWithTab } from '../../../frontend/node_modules/@codemirror/commands/dist/index.js';
import { searchKeymap } from '../../../frontend/node_modules/@codemirror/search/dist/index.js';
import { noteStep, withoutWindowKeys } from '../../../frontend/src/views/editor/keys.js';

test('the editor binds nothing to the keys that step between notes', () => {
  const all = [indentWithTab, ...defaultKeymap, ...historyKeymap, ...searchKeymap];
  assert.ok(all.some((b) => b.key === 'Alt-ArrowUp'), 'the stock keymap moves lines on Alt+↑');
  const kept = withoutWindowKeys(all);
  for (const key of ['Alt-ArrowUp', 'Alt-ArrowDown']) assert.ok(!kept.some((b) => b.key === key || b.linux === key), key);
  // Copying a line (with Shift) stays the editor's.
  assert.ok(kept.some((b) => b.key === 'Shift-Alt-ArrowUp'));
});

test('one meaning per key: only a bare Alt+↑/↓ steps', () => {
  const ev = (key, mods = {}) => ({ key, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods });
  const cases = [
    [ev('ArrowDown', { altKey: true }), 1],
    [ev('ArrowUp', { altKey: true }), -1],
    [ev('ArrowUp', { altKey: true, shiftKey: true }), 0],
    [ev('ArrowUp', { altKey: true, ctrlKey: true }), 0],
    [ev('ArrowUp'), 0],
    [ev('ArrowLeft', { altKey: true }), 0],
  ];
  for (const [e, step] of cases) assert.equal(noteStep(e), step, JSON.stringify(e));
});
