// The save queue against a scripted write_note whose answers come back when
// the test says, in any order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SaveQueue, DELETED_REFUSAL } from '../../../frontend/src/save/queue.js';
import { TextSnapshot } from '../../../frontend/src/save/snapshot.js';

// Manual timers and a write whose calls wait for resolve/reject by the test.
function harness(options = {}) {
  const timers = new Map();
  let nextTimer = 1;
  const calls = [];
  const states = [];
  const queue = new SaveQueue({
    delay: 100,
    retryDelays: [10, 20],
    ...options,
    timers: {
      setTimeout: (f, ms) => { const id = nextTimer++; timers.set(id, { f, ms }); return id; },
      clearTimeout: (id) => timers.delete(id),
    },
    write: (path, text) => new Promise((resolve, reject) => calls.push({ path, text, resolve, reject })),
    onState: (path, state, error) => states.push([path, state, error ?? null]),
  });
  const fire = () => { const all = [...timers.entries()]; timers.clear(); for (const [, t] of all) t.f(); };
  const tick = () => new Promise((r) => setImmediate(r));
  return { queue, calls, states, timers, fire, tick };
}

test('one save per note in flight; the next one sends the latest text', async () => {
  const h = harness();
  h.queue.schedule('a.md', 'one');
  h.fire();
  await h.tick();
  assert.equal(h.calls.length, 1);
  h.queue.schedule('a.md', 'two');
  h.queue.schedule('a.md', 'three');
  h.fire();
  await h.tick();
  assert.equal(h.calls.length, 1, 'no second write while the first is in flight');
  h.calls[0].resolve();
  await h.tick();
  assert.deepEqual(h.calls.map((c) => c.text), ['one', 'three'], 'coalesced to the newest text');
  h.calls[1].resolve();
  await h.tick();
  assert.equal(h.queue.hasUnsaved('a.md'), false);
});

test('snapshots of the editor are joined only when their save starts, each at most once', async () => {
  const h = harness();
  const joins = [];
  const snap = (text) => new TextSnapshot(() => { joins.push(text); return text; }, text.length);
  h.queue.schedule('a.md', snap('k'));
  h.queue.schedule('a.md', snap('ke'));
  h.queue.schedule('a.md', snap('key'));
  assert.deepEqual(joins, [], 'typing joins nothing');
  h.fire();
  await h.tick();
  assert.deepEqual(joins, ['key']);
  h.calls[0].reject('磁盘已满');
  await h.tick();
  h.fire();
  await h.tick();
  assert.deepEqual(h.calls.map((c) => c.text), ['key', 'key'], 'the retry sends the same text');
  assert.deepEqual(joins, ['key'], 'and joins it no second time');
  h.calls[1].resolve();
  await h.tick();
});

test('a schedule captures path and text: switching notes never writes one note\'s text to another', async () => {
  const h = harness();
  h.queue.schedule('a.md', 'text of A');
  h.queue.schedule('b.md', 'text of B');
  const flushed = h.queue.flush();
  await h.tick();
  assert.deepEqual(h.calls.map((c) => [c.path, c.text]).sort(), [['a.md', 'text of A'], ['b.md', 'text of B']]);
  // Answers in reverse order.
  h.calls[1].resolve();
  h.calls[0].resolve();
  await flushed;
});

test('flush writes at once and resolves only after the newest text is on disk', async () => {
  const h = harness();
  h.queue.schedule('a.md', 'v1');
  let done = false;
  const flushed = h.queue.flush('a.md').then(() => (done = true));
  await h.tick();
  assert.equal(h.calls.length, 1, 'no wait for the delay');
  h.queue.schedule('a.md', 'v2');
  h.calls[0].resolve();
  await h.tick();
  assert.equal(done, false, 'v2 still to write');
  assert.equal(h.calls[1].text, 'v2');
  h.calls[1].resolve();
  await flushed;
  assert.equal(done, true);
  await h.queue.flush('nothing.md');
});

test('a failed save keeps the text, is never reported saved, and retries with back-off', async () => {
  const h = harness();
  h.queue.schedule('a.md', 'keep me');
  const flushed = h.queue.flush('a.md');
  await h.tick();
  h.calls[0].reject('写入失败 (os error 28)');
  await assert.rejects(flushed, (e) => e === '写入失败 (os error 28)');
  assert.ok(h.states.some(([, st, err]) => st === 'failed' && err === '写入失败 (os error 28)'));
  assert.ok(!h.states.some(([, st]) => st === 'saved'));
  assert.equal(h.queue.hasUnsaved('a.md'), true);
  assert.deepEqual([...h.timers.values()].map((t) => t.ms), [10], 'first back-off');
  h.fire();
  await h.tick();
  assert.equal(h.calls[1].text, 'keep me');
  h.calls[1].reject('again');
  await h.tick();
  assert.deepEqual([...h.timers.values()].map((t) => t.ms), [20], 'longer back-off');
  // A newer edit during the failures wins the retry.
  h.queue.schedule('a.md', 'newer', 0);
  h.fire();
  await h.tick();
  assert.equal(h.calls[2].text, 'newer');
  h.calls[2].resolve();
  await h.tick();
  assert.equal(h.states.at(-1)[1], 'saved');
});

test('the deleted-note refusal and a hold stop autosave for that note only', async () => {
  const h = harness();
  h.queue.schedule('gone.md', 'old edit');
  h.queue.schedule('other.md', 'fine');
  h.fire();
  await h.tick();
  h.calls.find((c) => c.path === 'gone.md').reject(DELETED_REFUSAL);
  h.calls.find((c) => c.path === 'other.md').resolve();
  await h.tick();
  assert.equal(h.queue.isStopped('gone.md'), true);
  h.queue.schedule('gone.md', 'more');
  h.fire();
  await h.tick();
  assert.equal(h.calls.filter((c) => c.path === 'gone.md').length, 1, 'no write after the refusal');
  await h.queue.flush();

  h.queue.schedule('held.md', 'x');
  h.fire();
  await h.tick();
  h.calls.at(-1).reject({ hold: true, message: 'held' });
  await h.tick();
  assert.equal(h.queue.isStopped('held.md'), true);
  h.queue.discard('held.md');
  assert.equal(h.queue.isStopped('held.md'), false);
});
