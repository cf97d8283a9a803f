// The bridge client against a scripted channel and fetch: a large answer
// comes as a path, is fetched once, and resolves as the text itself would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { invoke, invokeBytes, invokeText, LOST, replyText } from '../../../frontend/src/bridge/client.js';

// answers: command name -> the channel's reply text; files: path -> response (or a thrown error).
function harness(answers, files = {}) {
  const posted = [], fetched = [];
  globalThis.window = { webkit: { messageHandlers: { quillora: { postMessage: async (m) => { posted.push(m); return answers[m.cmd]; } } } } };
  globalThis.fetch = async (path, options) => {
    fetched.push([path, options]);
    const file = files[path];
    if (file instanceof Error) throw file;
    return new Response(file.body, { status: file.status });
  };
  return { posted, fetched };
}

const big = JSON.stringify({ ok: { nodes: [{ id: 'a.md', title: '墨舟 \u2028' }], edges: [['a.md', 'b.md']] } });

test('a fetched answer resolves as the same answer sent whole', async () => {
  const path = '/.reply/0123456789abcdef0123456789abcdef';
  const bytesAsText = async (...args) => {
    const reply = await invokeBytes(...args);
    return replyText(reply);
  };
  for (const call of [invoke, invokeText, bytesAsText]) {
    harness({ get_all_links: big });
    const whole = await call('get_all_links');
    const { posted, fetched } = harness({ get_all_links: JSON.stringify({ fetch: path }) }, { [path]: { body: big, status: 200 } });
    assert.deepEqual(await call('get_all_links', { n: 1 }), whole);
    assert.deepEqual(posted, [{ cmd: 'get_all_links', payload: { n: 1 }, fetch: true }]);
    assert.deepEqual(fetched, [[path, { cache: 'no-store' }]]);
  }
  // invokeBytes leaves a fetched answer as its UTF-8 bytes, and a whole one as its text.
  const path1 = '/.reply/00';
  harness({ get_all_links: JSON.stringify({ fetch: path1 }) }, { [path1]: { body: big, status: 200 } });
  const bytes = await invokeBytes('get_all_links');
  assert.ok(bytes instanceof ArrayBuffer);
  assert.deepEqual(new Uint8Array(bytes), new TextEncoder().encode(big));
  harness({ get_all_links: big });
  assert.equal(await invokeBytes('get_all_links'), big);
  // A fetched error is rejected with its text.
  const path2 = '/.reply/ffff';
  harness({ list_notes: JSON.stringify({ fetch: path2 }) }, { [path2]: { body: '{"error":"磁盘已满"}', status: 200 } });
  await assert.rejects(invoke('list_notes'), (e) => e === '磁盘已满');
});

test('answers sent whole are not fetched, whatever they hold', async () => {
  const cases = [
    ['{"ok":{"fetch":"/.reply/x"}}', { fetch: '/.reply/x' }],
    ['{"ok":"{\\"fetch\\":1}"}', '{"fetch":1}'],
    ['{"ok":null}', null],
  ];
  for (const [text, value] of cases) {
    const { fetched } = harness({ c: text });
    assert.deepEqual(await invoke('c'), value);
    assert.equal(await invokeText('c'), text);
    assert.equal(await invokeBytes('c'), text);
    assert.deepEqual(fetched, []);
  }
});

test('a fetch that fails or is refused rejects with one text', async () => {
  const path = '/.reply/gone';
  for (const file of [new TypeError('Load failed'), { body: '', status: 404 }]) {
    harness({ get_all_links: JSON.stringify({ fetch: path }) }, { [path]: file });
    await assert.rejects(invoke('get_all_links'), (e) => e === LOST);
    await assert.rejects(invokeText('get_all_links'), (e) => e === LOST);
    await assert.rejects(invokeBytes('get_all_links'), (e) => e === LOST);
  }
});
