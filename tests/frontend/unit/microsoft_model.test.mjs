import { test } from 'node:test';
import assert from 'node:assert/strict';
import { notebookTree, summaryText, toggleNotebook } from '../../../frontend/src/panels/microsoft/model.js';

test('the library answer as a tree, and a notebook checkbox over its sections', () => {
  const tree = notebookTree([
    { notebook: { id: 'nb-1', displayName: '旅行' }, sections: [{ id: 's1', displayName: '海边' }, { id: 's2', displayName: '' }] },
    { notebook: { id: '', displayName: '坏的' }, sections: [] },
    null,
    { notebook: { id: 'nb-2', displayName: '' } },
  ]);
  assert.deepEqual(tree, [
    { id: 'nb-1', name: '旅行', sections: [{ id: 's1', name: '海边' }, { id: 's2', name: '（未命名分区）' }] },
    { id: 'nb-2', name: '（未命名笔记本）', sections: [] },
  ]);
  assert.deepEqual(notebookTree('nope'), []);
  const nb = tree[0];
  const cases = [[[], ['s1', 's2']], [['s1'], ['s1', 's2']], [['s1', 's2', 'x'], ['x']]];
  for (const [before, after] of cases) assert.deepEqual([...toggleNotebook(new Set(before), nb)].sort(), after, before.join());
});

test('import summaries say what happened', () => {
  assert.equal(summaryText(null), '');
  assert.equal(summaryText({ scanned: 3, imported: 3, skipped: 0, copiedAttachments: 0, failed: [] }), '导入 3 篇（共 3 项）');
  assert.equal(summaryText({ scanned: 5, imported: 2, skipped: 1, copiedAttachments: 4, failed: [{ path: 'p', reason: 'r' }, { path: 'q', reason: 'r' }] }),
    '导入 2 篇，跳过 1 篇，附件 4 个，失败 2 项（共 5 项）');
});
