// Search as you type against a scripted search whose answers come back when
// the test says, in any order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSearchRunner } from '../../../frontend/src/state/search_runner.js';

function harness() {
  const calls = [];
  const shown = [];
  let scope = 'lib-a';
  const runner = createSearchRunner({
    run: (query) => new Promise((resolve, reject) => calls.push({ query, resolve, reject })),
    show: (hits) => shown.push(['hits', hits]),
    showError: (e) => shown.push(['error', e.message]),
    clear: () => shown.push(['clear']),
    scope: () => scope,
  });
  const tick = () => new Promise((r) => setImmediate(r));
  return { runner, calls, shown, tick, switchScope: (to) => { scope = to; } };
}

test('keys typed during a search leave only the latest query, and only its answer is shown', async () => {
  const h = harness();
  for (const q of ['t', 'th', 'the', 'the q']) h.runner.search(q);
  assert.deepEqual(h.calls.map((c) => c.query), ['t']);
  h.calls[0].resolve(['t-hits']);
  await h.tick();
  assert.deepEqual(h.shown, [], 'the answer for "t" is stale');
  assert.deepEqual(h.calls.map((c) => c.query), ['t', 'the q']);
  h.calls[1].resolve(['the-q-hits']);
  await h.tick();
  assert.deepEqual(h.shown, [['hits', ['the-q-hits']]]);
});

test('an answer that comes back after a newer query, a cleared box or a switched library is dropped', async () => {
  const cases = [
    { label: 'a newer key', after: (h) => h.runner.search('ab'), shown: [] },
    { label: 'a cleared box', after: (h) => h.runner.search('  '), shown: [['clear']] },
    { label: 'a switched library', after: (h) => h.switchScope('lib-b'), shown: [] },
  ];
  for (const c of cases) {
    for (const outcome of ['resolve', 'reject']) {
      const h = harness();
      h.runner.search('a');
      c.after(h);
      if (outcome === 'resolve') h.calls[0].resolve(['old']);
      else h.calls[0].reject(new Error('搜索失败'));
      await h.tick();
      assert.deepEqual(h.shown, c.shown, `${c.label}, ${outcome}`);
    }
  }
});

test('a failed search shows its error, and the next one runs', async () => {
  const h = harness();
  h.runner.search('x'.repeat(300));
  h.calls[0].reject(new Error('搜索失败: 搜索内容过长，最多 256 个字符'));
  await h.tick();
  assert.deepEqual(h.shown, [['error', '搜索失败: 搜索内容过长，最多 256 个字符']]);
  h.runner.search('money');
  assert.equal(h.calls.length, 2);
  h.calls[1].resolve(['m']);
  await h.tick();
  assert.deepEqual(h.shown.at(-1), ['hits', ['m']]);
});
