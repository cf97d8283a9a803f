// The graph worker builds once the surface, the notes and the links have all
// come, in whatever order the page sends them.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const surface = { type: 'start', colors: {}, w: 200, h: 100, ratio: 1 };
const notes = { type: 'notes', ids: ['a', 'b', 'c'], titles: ['A', 'B', 'C'] };
const links = { type: 'links', reply: JSON.stringify({ ok: [{ source: 'a', target: 'b' }, { source: 'c', target: 'zz' }] }) };
const list = { type: 'list', reply: JSON.stringify({ ok: [{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }] }) };

let copies = 0;
// A fresh copy of the worker's module fed `messages`; what it posted back.
async function run(messages) {
  const posted = [];
  globalThis.self = { postMessage: (m) => posted.push(m) };
  await import(`../../../frontend/src/graph/worker.js?copy=${copies++}`);
  const onmessage = globalThis.self.onmessage;
  const seen = [];
  for (const m of messages) {
    await onmessage({ data: m });
    seen.push(posted.filter((p) => p.type === 'links').length);
  }
  // The layout runs on in timers that post to the global `self`: let it settle first.
  for (let i = 0; i < 200 && !posted.some((p) => p.settled || p.type === 'error'); i++) await new Promise((r) => setTimeout(r, 10));
  return { posted, seen };
}

test('the graph is built once, when the last of surface, notes and links comes', async () => {
  for (const order of [[surface, notes, links], [links, notes, surface], [notes, links, surface], [surface, links, notes]]) {
    const { posted, seen } = await run(order);
    assert.deepEqual(seen, [0, 0, 1], order.map((m) => m.type).join(','));
    const built = posted.find((p) => p.type === 'links');
    assert.deepEqual({ nodes: built.nodes, links: built.links, pairs: [...built.pairs] }, { nodes: 3, links: 1, pairs: [0, 1] });
    assert.equal(posted.filter((p) => p.type === 'positions').at(0).positions.length, 6);
  }
});

test('without notes from the page the listing is read; a failed answer is reported', async () => {
  const listed = await run([links, surface, list]);
  assert.deepEqual(listed.seen, [0, 0, 1]);
  assert.equal(listed.posted.find((p) => p.type === 'links').nodes, 2);
  const failed = await run([surface, notes, { type: 'links', reply: JSON.stringify({ error: '数据库已锁定' }) }]);
  assert.deepEqual(failed.posted, [{ type: 'error', error: '数据库已锁定' }]);
});

test('answers handed over as UTF-8 bytes are read as their text is', async () => {
  const bytes = (m) => ({ type: m.type, reply: new TextEncoder().encode(m.reply).buffer });
  const named = { type: 'list', reply: JSON.stringify({ ok: [{ id: 'a', title: '墨舟 \u2028' }, { id: 'b', title: 'B' }] }) };
  const { posted } = await run([surface, bytes(named), bytes(links)]);
  const built = posted.find((p) => p.type === 'links');
  assert.deepEqual({ nodes: built.nodes, pairs: [...built.pairs], titles: built.titles }, { nodes: 2, pairs: [0, 1], titles: ['墨舟 \u2028', 'B'] });
  const failed = await run([surface, notes, bytes({ type: 'links', reply: JSON.stringify({ error: '数据库已锁定' }) })]);
  assert.deepEqual(failed.posted, [{ type: 'error', error: '数据库已锁定' }]);
});

// A stand-in for the handed-over canvas: a 2D context that takes every call.
const canvas = () => {
  const g = new Proxy({}, { get: (t, k) => (k in t ? t[k] : () => {}), set: (t, k, v) => { t[k] = v; return true; } });
  return { width: 0, height: 0, getContext: () => g };
};

test('notes joined by NUL are read as the arrays are; an empty title keeps its place', async () => {
  const joined = { type: 'notes', count: 3, ids: 'a\0b\0c', titles: 'A\0\0C' };
  const { posted } = await run([{ ...surface, canvas: canvas() }, joined, links]);
  assert.deepEqual(posted.find((p) => p.type === 'links'), { type: 'links', nodes: 3, links: 1, pairs: null, titles: null });
  const one = await run([surface, { type: 'notes', count: 1, ids: 'a', titles: '' }, links]);
  assert.equal(one.posted.find((p) => p.type === 'links').nodes, 1);
});
