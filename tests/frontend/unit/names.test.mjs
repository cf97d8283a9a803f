import { test } from 'node:test';
import assert from 'node:assert/strict';
import { checkName } from '../../../frontend/src/state/names.js';

test('names typed for a rename are trimmed or refused with a reason', () => {
  const cases = [
    ['  周报 2026  ', { name: '周报 2026' }],
    ['a.b', { name: 'a.b' }],
    ['', { error: '笔记名称不能为空' }],
    ['   ', { error: '笔记名称不能为空' }],
    ['a/b', { error: '笔记名称不能包含 / 或 \\' }],
    ['..\\x', { error: '笔记名称不能包含 / 或 \\' }],
    ['..', { error: '笔记名称无效' }],
    ['.', { error: '笔记名称无效' }],
  ];
  for (const [typed, want] of cases) assert.deepEqual(checkName(typed, '笔记'), want, JSON.stringify(typed));
});
