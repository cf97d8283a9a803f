import { test } from 'node:test';
import assert from 'node:assert/strict';
import { errorText } from '../../../frontend/src/bridge/client.js';
import { countsById } from '../../../frontend/src/state/library.js';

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
