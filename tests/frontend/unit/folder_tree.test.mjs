import { test } from 'node:test';
import assert from 'node:assert/strict';
import { folderTree, reveal, toggle, visibleRows } from '../../../frontend/src/views/sidebar/folder_tree.js';

const tree = folderTree(['a', 'a/b', 'a/b/c', 'a/d', 'e', 'e/f/g']);
const shown = (toggled) => visibleRows(tree, toggled).map((r) => `${r.depth}:${r.node.rel}${r.kids ? (r.open ? '-' : '+') : ''}`);

test('rows follow the open folders: top level open until closed, deeper closed until opened', () => {
  const cases = [
    [[], ['0:a-', '1:a/b+', '1:a/d', '0:e-', '1:e/f+']],
    [['a'], ['0:a+', '0:e-', '1:e/f+']],
    [['a/b'], ['0:a-', '1:a/b-', '2:a/b/c', '1:a/d', '0:e-', '1:e/f+']],
    // A deeper folder opened under a closed one stays hidden and keeps its state.
    [['a', 'a/b'], ['0:a+', '0:e-', '1:e/f+']],
  ];
  for (const [toggled, want] of cases) assert.deepEqual(shown(new Set(toggled)), want, toggled.join(','));
  assert.deepEqual(visibleRows(folderTree([]), new Set()), []);
});

test('revealing a folder opens what is above it and nothing else', () => {
  const cases = [
    [[], 'a/b/c', ['a/b']],
    [['a'], 'a/b/c', ['a/b']],
    [['a', 'e'], 'e/f/g', ['a', 'e/f']],
    [[], 'a', []],
  ];
  for (const [toggled, rel, want] of cases) {
    const next = reveal(new Set(toggled), rel);
    assert.deepEqual([...next].sort(), want.sort(), rel);
    assert.ok(shown(next).some((r) => r.includes(`:${rel}`)), rel);
  }
  const open = new Set(['a/b']);
  assert.equal(reveal(open, 'a/b/c'), open, 'unchanged set when already in view');
  assert.equal(reveal(open, ''), open);
  assert.deepEqual([...toggle(toggle(open, 'e'), 'e')], ['a/b']);
});

test('a wide tree lists every open row once', () => {
  const paths = ['mail', '诗'];
  for (let i = 0; i < 2334; i++) paths.push(`${i % 2 ? 'mail' : '诗'}/f${i}`);
  const rows = visibleRows(folderTree(paths), new Set());
  assert.equal(rows.length, 2336);
});
