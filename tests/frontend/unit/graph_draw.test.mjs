// The graph's link indexes, its fitted view, the point under a click and what
// a drawing leaves out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawGraph, fitView, linkIndexes, pointAt, replyLinkIndexes, placeLabels } from '../../../frontend/src/graph/draw.js';

test('links become index pairs; ends that are not drawn are left out', () => {
  const ids = ['a', 'b', 'c'];
  const edges = [
    { source: 'a', target: 'b' },
    { source: 'c', target: 'zz' }, // not among the notes drawn
    { source: 'b', target: 'b' }, // a note that links to itself
    { source: 'c', target: 'a' },
  ];
  assert.deepEqual([...linkIndexes(ids, edges)], [0, 1, 1, 1, 2, 0]);
  assert.equal(linkIndexes([], edges).length, 0);
});

test('the answer text gives the pairs its parsed edges give, whatever the members hold', () => {
  const ids = ['a', 'b', 'c', 'd"q', '笔记'];
  const edges = [
    { source: 'a', target: 'b' }, { source: 'c', target: 'zz' }, { source: 'd"q', target: '笔记' }, { source: '笔记', target: 'a' },
  ];
  // Titles and paths that hold what an edge looks like in the text.
  const nodes = [
    { id: 'a', title: '{"source":"c","target":"a"}', file_path: '/n/{"source":"b","target":"c"}.md' },
    { id: 'b', title: '\\{"source":"b","target":"b"}', file_path: '/n/b.md' },
  ];
  const want = [...linkIndexes(ids, edges)];
  for (const text of [
    JSON.stringify({ ok: { nodes, edges } }),
    JSON.stringify({ ok: { edges, nodes } }),
    JSON.stringify({ ok: edges }),
    JSON.stringify({ ok: { nodes, edges } }, null, 2),
    JSON.stringify({ ok: { nodes, edges } }).replace(/笔记/g, '\\u7b14\\u8bb0'),
  ]) assert.deepEqual([...replyLinkIndexes(ids, text)], want, text);
  // Edges with members of their own are read whole.
  const wide = edges.map((e) => ({ kind: 'wiki', ...e }));
  assert.deepEqual([...replyLinkIndexes(ids, JSON.stringify({ ok: { edges: wide } }))], want);
  assert.deepEqual([...replyLinkIndexes(ids, JSON.stringify({ ok: { nodes: [], edges: [] } }))], []);
  assert.throws(() => replyLinkIndexes(ids, JSON.stringify({ error: '数据库已锁定' })), (e) => e === '数据库已锁定');
});

test('the view fits every point, is never enlarged past 1:1 and survives no points', () => {
  const spread = Float32Array.from([-1000, -200, 1000, 200, 0, 0]);
  const v = fitView(spread, 3, 532, 432);
  assert.ok(Math.abs(v.scale - 0.25) < 1e-9, String(v.scale)); // (532 - 2 × 16) / 2000
  assert.deepEqual([v.x, v.y], [0, 0]);
  const small = fitView(Float32Array.from([10, 10, 30, 50]), 2, 800, 600);
  assert.deepEqual(small, { scale: 1, x: 20, y: 30 });
  assert.deepEqual(fitView(new Float32Array(0), 0, 800, 600), { scale: 1, x: 0, y: 0 });
});

test('a click finds the nearest point within reach, through the same view as the drawing', () => {
  const positions = Float32Array.from([0, 0, 100, 0, -100, 40]);
  const view = { scale: 0.5, x: 0, y: 0 };
  // 400 × 300 canvas: the graph's origin is at (200, 150), 100 graph units are 50 pixels.
  assert.equal(pointAt(positions, 3, view, 400, 300, 251, 149), 1);
  assert.equal(pointAt(positions, 3, view, 400, 300, 150, 170), 2);
  assert.equal(pointAt(positions, 3, view, 400, 300, 200, 150), 0);
  assert.equal(pointAt(positions, 3, view, 400, 300, 225, 150), -1); // halfway between two points
});

// A context that records the path calls of a drawing.
function recorder() {
  const calls = { moveTo: [], lineTo: [], arc: [], rect: [], fillText: [] };
  const g = { setTransform() {}, clearRect() {}, beginPath() {}, stroke() {}, fill() {} };
  for (const name of Object.keys(calls)) g[name] = (...a) => calls[name].push(a);
  return { g, calls };
}

test('only links and points in the view are drawn; titles only when few points show', () => {
  // Points 0 and 1 in a 200 × 200 view at 1:1, point 2 far off to the right.
  const positions = Float32Array.from([0, 0, 50, 50, 5000, 0]);
  const links = Int32Array.from([0, 1, 1, 2, 2, 2]);
  const colors = { link: '#ccc', point: '#00f', label: '#666' };
  const { g, calls } = recorder();
  drawGraph(g, { w: 200, h: 200, ratio: 1, view: { scale: 1, x: 0, y: 0 }, positions, count: 3, links, titles: ['零', '一', '二'], colors });
  // 0–1 inside, 1–2 crosses the view, 2–2 lies wholly outside it.
  assert.equal(calls.lineTo.length, 2);
  assert.deepEqual(calls.arc.map((a) => [a[0], a[1]]), [[100, 100], [150, 150]]);
  assert.deepEqual(calls.fillText.map((a) => a[0]), ['零', '一']);

  // Shrunk far: small points are squares, and over 300 points in view carry no titles.
  const n = 400;
  const many = new Float32Array(n * 2).map((_, i) => (i % 2 ? 0 : i * 10));
  const wide = recorder();
  const view = fitView(many, n, 200, 200);
  drawGraph(wide.g, { w: 200, h: 200, ratio: 1, view, positions: many, count: n, links: new Int32Array(0), titles: new Array(n).fill('t'), colors });
  assert.equal(wide.calls.arc.length, 0);
  assert.equal(wide.calls.rect.length, n);
  assert.equal(wide.calls.fillText.length, 0);
});

test('titles that would overlap another title or point are left out; the hovered point shows its own', () => {
  // Three notes 6 px apart in a column, a fourth well below, a fifth just
  // right of the fourth (as two linked notes side by side): only the first of
  // the column and the fifth have room at 1:1.
  const positions = Float32Array.from([0, 0, 0, 6, 0, 12, 0, 80, 30, 80]);
  const titles = ['周报 2026-W50', '周报 2026-W51', '项目计划', '读书笔记', '欢迎使用'];
  const colors = { link: '#ccc', point: '#00f', label: '#666' };
  const draw = (hover) => {
    const { g, calls } = recorder();
    g.measureText = (t) => ({ width: t.length * 7 });
    drawGraph(g, { w: 300, h: 300, ratio: 1, view: { scale: 1, x: 0, y: 0 }, positions, count: 5, links: new Int32Array(0), titles, colors, hover });
    return calls.fillText.map((a) => a[0]);
  };
  assert.deepEqual(draw(-1), ['周报 2026-W50', '欢迎使用']);
  assert.deepEqual(draw(2), ['项目计划', '欢迎使用']);
  assert.deepEqual(draw(3), ['读书笔记', '周报 2026-W50']);
  // Far enough apart, every title shows.
  const spread = [[0, 0], [0, 40], [0, 80]];
  const place = placeLabels([0, 1, 2], titles, (i) => spread[i], (t) => t.length * 7);
  assert.deepEqual(place.map((p) => p.i), [0, 1, 2]);
});
