import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText } from '../../../frontend/src/bridge/client.js';
import {
  changedRows, clickSelection, countsById, extractTasks, localDay, pushRecent, setTask, withRow, readerCount } from '../../../frontend/src/state/library.js';

test('tag counts arrive as [tagId, count] pairs and are read by id', () => {
  assert.deepEqual(countsById([[3, 1], [1, 3], [2, 1]]), { 1: 3, 2: 1, 3: 1 });
  assert.deepEqual(countsById([]), {});
  assert.deepEqual(countsById(null), {});
  assert.deepEqual(countsById({ 5: 2 }), { 5: 2 }, 'a map stays a map');
});

test('error texts are shown without the kind appended for programs', () => {
  const cases = [
    ['目标位置已存在同名笔记 [conflict]', '目标位置已存在同名笔记'],
    ['标签名称不能为空且最多 100 字；颜色须为十六进制颜色 [validation]', '标签名称不能为空且最多 100 字；颜色须为十六进制颜色'],
    ['数据库操作失败: Query returned no rows [database]', '数据库操作失败: Query returned no rows'],
    ['磁盘空间不足 [storage_full]', '磁盘空间不足'],
    ['名称 [草稿]', '名称 [草稿]'],
    ['[conflict] first', '[conflict] first'],
    [{ message: '写入失败 [io]' }, '写入失败'],
  ];
  for (const [error, text] of cases) assert.equal(errorText(error), text, JSON.stringify(error));
});

test('clicks on the note list select one, toggle with Ctrl, and take a range with Shift', () => {
  const items = ['a', 'b', 'c', 'd', 'e'].map((file_path) => ({ file_path }));
  const set = (...k) => new Set(k);
  const cases = [
    [set(), null, 2, {}, { selected: set('c'), anchor: 2 }],
    [set('a', 'b'), 0, 3, {}, { selected: set('d'), anchor: 3 }],
    [set('a'), 0, 2, { ctrl: true }, { selected: set('a', 'c'), anchor: 2 }],
    [set('a', 'c'), 2, 2, { ctrl: true }, { selected: set('a'), anchor: 2 }],
    [set('b'), 1, 3, { shift: true }, { selected: set('b', 'c', 'd'), anchor: 1 }],
    [set('b'), 3, 0, { shift: true }, { selected: set('a', 'b', 'c', 'd'), anchor: 3 }],
    [set('e'), 1, 2, { shift: true, ctrl: true }, { selected: set('b', 'c', 'e'), anchor: 1 }],
    [set(), null, 4, { shift: true }, { selected: set('e'), anchor: 4 }],
  ];
  for (const [selected, anchor, index, mods, want] of cases)
    assert.deepEqual(clickSelection(items, selected, anchor, index, mods), want, JSON.stringify([[...selected], anchor, index, mods]));
});

test('task items are found outside code fences and toggled in place, line endings kept', () => {
  const text = '# 计划\r\n- [ ] 写周报\r\n  * [x] 已完成\r\n1. [ ] 第三\r\n```\n- [ ] 代码里\n```\n- [y] 不是\n- [ ]\n';
  assert.deepEqual(extractTasks(text), [
    { line: 1, done: false, text: '写周报' },
    { line: 2, done: true, text: '已完成' },
    { line: 3, done: false, text: '第三' },
    { line: 8, done: false, text: '' },
  ]);
  assert.equal(setTask(text, 1, true), text.replace('- [ ] 写周报', '- [x] 写周报'));
  assert.equal(setTask(text, 2, false), text.replace('* [x] 已完成', '* [ ] 已完成'));
  assert.equal(setTask(text, 0, true), null, 'a heading is no task');
  assert.equal(setTask(text, 99, true), null);
  assert.deepEqual(extractTasks(''), []);
});

test('recent notes: newest first, no repeats, capped', () => {
  assert.deepEqual(pushRecent(['a', 'b', 'c'], 'b'), ['b', 'a', 'c']);
  assert.deepEqual(pushRecent(['a', 'b'], 'c', 2), ['c', 'a']);
  assert.deepEqual(pushRecent(['a'], null), ['a']);
  assert.equal(localDay(new Date(2026, 0, 5)), '2026-01-05');
});

test('a watcher batch reads again only the listed rows it changed, or the whole list', () => {
  const items = [
    { id: 'a', file_path: '/n/w/a.md' }, { id: 'b', file_path: '/n/w/b.md' }, { id: 'disk-1', file_path: '/n/w/c.md' },
  ];
  const cases = [
    [['/n/w/b.md'], '/n/w/', { rows: [1] }],
    [['/n/w/a.md', '/n/w/b.md'], '/n/w/', { rows: [0, 1] }],
    [['/n/x/other.md'], '/n/w/', { rows: [] }], // outside the listed folder
    [['/n/w/new.md'], '/n/w/', null], // a note the list may gain
    [['/n/w/c.md'], '/n/w/', null], // listed from disk, not yet indexed
    [['/n/w/sub'], '/n/w/', null], // a folder
    [['/n/w/a.md', '/n/w/pic.png'], '/n/w/', null],
    [['/n/x/other.md'], null, null], // a tag's list may gain any note
    [['/n/w/a.md'], null, { rows: [0] }],
    [[], '/n/w/', { rows: [] }],
  ];
  for (const [paths, under, want] of cases) assert.deepEqual(changedRows(items, paths, under), want, `${paths} ${under}`);
});

test('a row read again keeps the list order', () => {
  const row = (id, order, updated, pinned = false) => ({ id, title: id, file_path: `/n/${id}.md`, note_order: order, updated_at: updated, created_at: '', is_pinned: pinned });
  const items = [row('a', 1, '2026-01-03'), row('b', 2, '2026-01-02'), row('c', 2, '2026-01-01')];
  const meta = (over) => ({ title: 'T', created_at: '', updated_at: '2026-01-01', is_pinned: false, ...over });
  const cases = [
    [1, meta({ updated_at: '2026-01-05' }), ['a', 'b', 'c'], 'T'],
    [2, meta({ updated_at: '2026-01-05' }), ['a', 'c', 'b'], 'T'], // a later change goes first among equal orders
    [2, meta({ is_pinned: true }), ['c', 'a', 'b'], 'T'],
  ];
  for (const [at, m, order, title] of cases) {
    const next = withRow(items, at, m);
    assert.deepEqual(next.map((n) => n.id), order);
    assert.equal(next.find((n) => n.id === items[at].id).title, title);
    assert.equal(next.find((n) => n.id === items[at].id).note_order, items[at].note_order);
  }
  assert.equal(items[1].title, 'b', 'the old list is left as it was');
});

test('字数 as a Chinese reader counts: each CJK character one, each word of another script one', () => {
  const cases = [
    ['今天天气很好，我们去公园散步吧。', 14],
    ['# 周报 2026-W50', 4],
    ['中文English混合123', 6],
    ['Quillora 墨舟 is great', 5],
    ["don't stop", 2],
    ['カタカナ 한국어', 7],
    ['**加粗** 和 `代码`', 5],
    ['', 0],
  ];
  for (const [text, n] of cases) assert.equal(readerCount(text), n, text);
});
