import { test } from 'node:test';
import assert from 'node:assert/strict';
import { backlinkSources } from '../../../frontend/src/views/app/backlinks.js';

test('each linking note is listed once, where its newest link puts it, with its number of links', () => {
  const row = (id, title) => ({ source_note_id: id, source_title: title, source_file_path: `/n/${title}.md`, context: '' });
  const links = [row('b', 'Beta'), row('a', 'Alpha'), row('b', 'Beta'), row('c', '周报'), row('b', 'Beta'), row('a', 'Alpha')];
  assert.deepEqual(backlinkSources(links), [
    { id: 'b', title: 'Beta', path: '/n/Beta.md', count: 3 },
    { id: 'a', title: 'Alpha', path: '/n/Alpha.md', count: 2 },
    { id: 'c', title: '周报', path: '/n/周报.md', count: 1 },
  ]);
  assert.deepEqual(backlinkSources([]), []);
});
