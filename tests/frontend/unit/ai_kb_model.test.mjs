import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  embeddingSummaryText, followStoredOptions, groupBySource, hitPlace, jobProgress, linkOptionsForm, pickedName, relativeTo,
  trendGeometry, yesterdayTitles,
} from '../../../frontend/src/panels/ai/kb_model.js';

test('texts of a build, a hit place and a relative path', () => {
  assert.equal(embeddingSummaryText({ embedded: 0, notes_updated: 0, status: 'up_to_date', total_notes: 3 }), '向量索引已是最新：共 3 篇笔记，无需更新。');
  assert.equal(embeddingSummaryText({ embedded: 7, notes_updated: 2, status: 'completed', total_notes: 3 }), '向量索引已更新：共 3 篇笔记，更新 2 篇，写入 7 个片段。');
  assert.equal(hitPlace({ heading: '背景', line: 3 }), '背景 / 第 3 行');
  assert.equal(hitPlace({ heading: null, line: 12 }), '第 12 行');
  const cases = [['/n', '/n/a/b.md', 'a/b.md'], ['/n/', '/n/b.md', 'b.md'], ['/n', '/nx/b.md', '/nx/b.md'], ['C:\\n', 'C:/n/b.md', 'b.md']];
  for (const [root, p, want] of cases) assert.equal(relativeTo(root, p), want, `${root} ${p}`);
});

test('the note the model picked is read from its reply', () => {
  const cases = [['发布清单', '发布清单'], ['  `工作/发布清单.md`\n因为……', '发布清单'], ['“发布清单”。', '发布清单'], ['a\\b\\c.MD', 'c'], ['', '']];
  for (const [reply, want] of cases) assert.equal(pickedName(reply), want, JSON.stringify(reply));
});

test('yesterday across a month and a year boundary', () => {
  assert.deepEqual(yesterdayTitles(new Date(2026, 0, 1, 8)), ['2025-12-31', '20251231', '2025年12月31日']);
  assert.deepEqual(yesterdayTitles(new Date(2026, 2, 1, 0, 5)), ['2026-02-28', '20260228', '2026年2月28日']);
});

test('the growth chart scales every series to the largest value; one day is a dot in the middle', () => {
  const rows = [{ snapshot_date: '2026-12-01', a: 0, b: 2 }, { snapshot_date: '2026-12-02', a: 4, b: 1 }];
  const g = trendGeometry(rows, ['a', 'b'], { width: 100, height: 60, pad: 10 });
  assert.equal(g.max, 4);
  assert.deepEqual(g.series, [[[10, 50], [90, 10]], [[10, 30], [90, 40]]]);
  const one = trendGeometry([{ snapshot_date: 'd', a: 0 }], ['a'], { width: 100, height: 60, pad: 10 });
  assert.deepEqual(one.series, [[[50, 50]]]);
  assert.equal(one.max, 1);
});

test('suggestions group by their source note in first-seen order; a job reports its progress', () => {
  const s = (id, src) => ({ id, source_path: src, source_title: src.toUpperCase() });
  const groups = groupBySource([s(1, 'a'), s(2, 'b'), s(3, 'a')]);
  assert.deepEqual(groups.map((g) => [g.path, g.title, g.items.map((x) => x.id)]), [['a', 'A', [1, 3]], ['b', 'B', [2]]]);
  assert.deepEqual(jobProgress({ source_count: 3, cursor: 1 }), { done: 1, total: 3, percent: 33 });
  assert.deepEqual(jobProgress({ source_count: 0, cursor: 0 }), { done: 0, total: 0, percent: 100 });
  assert.deepEqual(jobProgress({ source_count: 1, cursor: 5 }), { done: 1, total: 1, percent: 100 });
});

test('a reload of the link options keeps what the user edited and follows the rest', () => {
  const stored = { auto_enabled: false, excluded_paths: ['归档'], embedding_enabled: false, embedding_model: 'm1', request_limit: 3 };
  const reloaded = { ...stored, excluded_paths: ['归档', '草稿'], embedding_model: 'm2' };
  const cases = [
    // [what the user changed, the field, its value after the reload]
    [{}, 'auto_enabled', false],
    [{ auto_enabled: true }, 'auto_enabled', true],
    [{}, 'embedding_model', 'm2'],
    [{ embedding_model: 'mine' }, 'embedding_model', 'mine'],
    [{}, 'excluded', '归档\n草稿'],
    [{ excluded: '归档\n旧' }, 'excluded', '归档\n旧'],
    [{ request_limit: '7' }, 'request_limit', '7'],
  ];
  for (const [edits, field, value] of cases) {
    const form = { ...linkOptionsForm(stored), ...edits };
    assert.equal(followStoredOptions(form, stored, reloaded)[field], value, `${JSON.stringify(edits)} ${field}`);
  }
  // A save stores the form's values: the form then equals what came back.
  const edited = { ...linkOptionsForm(stored), auto_enabled: true };
  const saved = { ...stored, auto_enabled: true };
  assert.deepEqual(followStoredOptions(edited, stored, saved), linkOptionsForm(saved));
});
