// The controller's pure parts: the notes' base texts, the journal's batches,
// the library's change set, the idle clock and the paths of moved notes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createNoteTexts } from '../../../frontend/src/state/note_texts.js';
import { createJournalBatch } from '../../../frontend/src/state/journal_batch.js';
import { createChangeSet } from '../../../frontend/src/state/change_set.js';
import { createIdleClock } from '../../../frontend/src/state/idle_clock.js';
import { parseRecent, pathAfterFolderRename, recentAfterOpen, relinkText } from '../../../frontend/src/state/note_paths.js';
import { textHash } from '../../../frontend/src/save/hash.js';

test('base texts are bounded: past the limit the least recently used note goes, kept notes stay', () => {
  const kept = new Set(['/n/open.md']);
  const texts = createNoteTexts({ limit: 3, keep: (p) => kept.has(p) });
  texts.set('/n/open.md', '# 打开的笔记\n');
  for (let i = 0; i < 10; i++) texts.set(`/n/${i}.md`, `# 第 ${i} 篇\n${'正文 '.repeat(1000)}`);
  assert.equal(texts.size, 3);
  assert.deepEqual(texts.paths(), ['/n/open.md', '/n/8.md', '/n/9.md']);
  assert.equal(texts.get('/n/open.md'), '# 打开的笔记\n');
  // Reading a note again makes it the most recent.
  texts.set('/n/8.md', 'again');
  texts.set('/n/x.md', 'x');
  assert.deepEqual(texts.paths(), ['/n/open.md', '/n/8.md', '/n/x.md']);
});

test('a note deleted, trashed or moved takes its base text and hash with it', () => {
  let hashed = 0;
  const texts = createNoteTexts({ hash: (t) => (hashed++, textHash(t)) });
  texts.set('/n/a.md', 'alpha');
  texts.set('/n/b.md', 'beta');
  assert.equal(texts.hash('/n/a.md'), textHash('alpha'));
  assert.equal(texts.hash('/n/a.md'), textHash('alpha'));
  assert.equal(hashed, 1, 'the hash is taken once per text');
  texts.move('/n/a.md', '/n/sub/a.md');
  assert.equal(texts.has('/n/a.md'), false);
  assert.equal(texts.get('/n/sub/a.md'), 'alpha');
  assert.equal(texts.hash('/n/sub/a.md'), textHash('alpha'));
  assert.equal(hashed, 1, 'the moved note keeps its hash');
  texts.forget('/n/b.md');
  assert.equal(texts.has('/n/b.md'), false);
  assert.equal(texts.hash('/n/b.md'), textHash(''), 'a forgotten note has no base');
  texts.set('/n/sub/a.md', 'alpha 2');
  assert.equal(texts.hash('/n/sub/a.md'), textHash('alpha 2'), 'a new text is hashed again');
  assert.deepEqual(texts.paths(), ['/n/sub/a.md']);
});

test('journal batches: one task of one note is one record, another note sends the gathered first', () => {
  const records = [];
  const deferred = [];
  const batch = createJournalBatch((path, values) => records.push([path, values]), (fn) => deferred.push(fn));
  batch.add('/n/a.md', 'a1');
  batch.add('/n/a.md', 'a2');
  batch.add('/n/b.md', 'b1');
  assert.deepEqual(records, [['/n/a.md', ['a1', 'a2']]]);
  for (const fn of deferred) fn();
  assert.deepEqual(records, [['/n/a.md', ['a1', 'a2']], ['/n/b.md', ['b1']]]);
});

test('the change set gathers paths until taken; an event without paths asks for everything', () => {
  const set = createChangeSet();
  set.add({ paths: ['/n/a.md', '/n/b.md'] });
  set.add({ paths: ['/n/a.md'] });
  assert.deepEqual([...set.take().paths], ['/n/a.md', '/n/b.md']);
  assert.deepEqual(set.take(), { paths: new Set(), all: false });
  set.add({});
  assert.equal(set.take().all, true);
});

test('the idle lock is due only when enabled, unlocked, ready and idle long enough', () => {
  let now = 0;
  const clock = createIdleClock(() => now);
  const on = { enabled: true, locked: false, options: { idleMinutes: 5 } };
  now = 5 * 60000 - 1;
  assert.equal(clock.due(on, 'ready'), false);
  now = 5 * 60000;
  const cases = [
    [on, 'ready', true],
    [on, 'starting', false],
    [{ ...on, enabled: false }, 'ready', false],
    [{ ...on, locked: true }, 'ready', false],
    [{ ...on, options: { idleMinutes: 0 } }, 'ready', false],
    [null, 'ready', false],
  ];
  for (const [status, phase, due] of cases) assert.equal(clock.due(status, phase), due, JSON.stringify([status, phase]));
  clock.touch();
  assert.equal(clock.due(on, 'ready'), false);
});

test('paths and links of moved notes', () => {
  assert.equal(pathAfterFolderRename('/r/工作/计划.md', '/r/工作', '/r/项目'), '/r/项目/计划.md');
  assert.equal(pathAfterFolderRename('/r/工作区/计划.md', '/r/工作', '/r/项目'), null);
  const from = 'assets/图 1.png';
  const text = `![a](${from}) ![b](assets/%E5%9B%BE%201.png) ![c](<${from}>) <img src="${from}">`;
  assert.equal(relinkText(text, from, 'assets/图表.png'),
    '![a](assets/%E5%9B%BE%E8%A1%A8.png) ![b](assets/%E5%9B%BE%E8%A1%A8.png) ![c](<assets/图表.png>) <img src="assets/图表.png">');
  assert.deepEqual(parseRecent('not json'), []);
  assert.deepEqual(parseRecent('["a", 3, "b"]'), ['a', 'b']);
  assert.equal(recentAfterOpen('["a","b"]', 'disk-1'), null);
  assert.equal(recentAfterOpen('["a","b"]', 'b'), '["b","a"]');
});
