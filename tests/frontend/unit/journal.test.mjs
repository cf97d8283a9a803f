import { test } from 'node:test';
import assert from 'node:assert/strict';
import { latestDrafts, planDraft } from '../../../frontend/src/save/journal.js';
import { textHash } from '../../../frontend/src/save/hash.js';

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
