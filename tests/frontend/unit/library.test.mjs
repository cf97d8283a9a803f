import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText } from '../../../frontend/src/bridge/client.js';
import { clickSelection, countsById, extractTasks, localDay, pushRecent, setTask } from '../../../frontend/src/state/library.js';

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
