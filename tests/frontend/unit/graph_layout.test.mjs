// The typed-array force layout: linked points settle near the link distance,
// unlinked ones drift apart, points on one spot are parted, and no size of
// graph leaves a point without a finite position.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ForceLayout } from '../../../frontend/src/graph/layout.js';

const run = (count, links, ticks, options) => {
  const layout = new ForceLayout(count, Int32Array.from(links), options);
  for (let i = 0; i < ticks; i++) layout.tick();
  return layout.positions();
};
const gap = (p, a, b) => Math.hypot(p[2 * a] - p[2 * b], p[2 * a + 1] - p[2 * b + 1]);

test('linked points end near the link distance, apart from the unlinked ones', () => {
  // Two triangles and a point of their own.
  const p = run(7, [0, 1, 1, 2, 2, 0, 3, 4, 4, 5, 5, 3], 300, { charge: -40 });
  for (const [a, b] of [[0, 1], [1, 2], [3, 4], [4, 5]]) assert.ok(gap(p, a, b) > 20 && gap(p, a, b) < 80, `${a}-${b}: ${gap(p, a, b)}`);
  const centre = (ids) => [0, 1].map((d) => ids.reduce((s, i) => s + p[2 * i + d], 0) / ids.length);
  const [x1, y1] = centre([0, 1, 2]), [x2, y2] = centre([3, 4, 5]);
  assert.ok(Math.hypot(x1 - x2, y1 - y2) > gap(p, 0, 1), 'the triangles are apart');
  // The mean stays at the origin.
  assert.ok(Math.abs(centre([0, 1, 2, 3, 4, 5, 6])[0]) < 1e-6);
});

test('points on one spot are parted; sizes from none to many stay finite', () => {
  const layout = new ForceLayout(4, new Int32Array(0), { charge: -8, radius: 5 });
  layout.x.fill(3);
  layout.y.fill(3);
  for (let i = 0; i < 50; i++) layout.tick();
  const p = layout.positions();
  for (let a = 0; a < 4; a++) for (let b = a + 1; b < 4; b++) assert.ok(gap(p, a, b) > 1, `${a}-${b}: ${gap(p, a, b)}`);
  for (const [count, links] of [[0, []], [1, [0, 0]], [2, [0, 1, 0, 1]], [3000, Array.from({ length: 6000 }, (_, i) => (i * 7919) % 3000)]]) {
    const q = run(count, links, 20, { charge: count > 2000 ? -8 : -40 });
    assert.equal(q.length, count * 2);
    assert.ok(q.every(Number.isFinite), `${count} points`);
  }
});
