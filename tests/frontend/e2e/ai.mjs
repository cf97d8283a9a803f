// AI scenarios: the AI panel and the assistant of the real window against
// the stand-in provider on 127.0.0.1, on a library of their own.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Driver } from './webdriver.mjs';
import { PROVIDER_KEY, SLOW_FRAGMENTS, SUMMARY, startProvider } from './ai_provider.mjs';

const NOTE = '# 周报\n\n本周完成：前端界面与保存队列。\n';

export async function aiScenarios(h) {
  const wanted = (name) => !h.only || h.only.split(',').includes(name);
  if (wanted('ai')) {
    await aiSession(h, 'ai', (notes) => {
      fs.writeFileSync(path.join(notes, '周报.md'), NOTE);
      fs.writeFileSync(path.join(notes, '想法.md'), '# 想法\n\n随手记。\n');
    }, (d, peer, notes) => run(h, d, peer, path.join(notes, '周报.md')));
  }
  const more = await import('./ai_kb.mjs');
  for (const [name, body] of Object.entries(more.SCENARIOS)) {
    if (wanted(name)) await aiSession(h, name, body.notes, (d, peer, notes) => body.run(h, d, peer, notes));
  }
}

// One window on a library of its own, against a fresh stand-in provider.
export async function aiSession(h, name, writeNotes, body) {
  const root = path.join(h.base, name);
  const home = path.join(root, 'home');
  const notes = path.join(home, 'Documents', 'Quillora');
  for (const d of [notes, path.join(root, 'data'), path.join(root, 'config')]) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(path.join(root, 'run'), { mode: 0o700 });
  const count = writeNotes(notes) ?? 2;
  const env = { ...h.baseEnv, HOME: home, XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_RUNTIME_DIR: path.join(root, 'run') };
  delete env.DEEPSEEK_API_KEY;
  const peer = await startProvider();
  const started = Date.now();
  const d = await Driver.start({ driver: h.driverBinary, env, limitMs: 150000 });
  try {
    await d.newSession(h.program, []);
    await h.until('the window ready', () => h.page(d, 'return rows().length >= arguments[0] && !!document.querySelector("[data-view=\'panel:ai\']");', Math.min(count, 5)), 30000);
    await body(d, peer, notes);
    console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    console.log(`not ok - ${name}: ${e.stack ?? e}`);
    fs.writeFileSync(path.join(h.shots, `failed-${name}.log`), d.log.join(''));
    try { fs.writeFileSync(path.join(h.shots, `failed-${name}.png`), await d.screenshot()); } catch {}
    process.exitCode = 1;
  } finally {
    await h.endProgram(d);
    peer.stop();
  }
}

async function run(h, d, peer, notePath) {
  const { page, until, sleep, shot } = h;
  const click = (css) => until(`a click on ${css}`, () => page(d, 'const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', css));
  const text = (css) => page(d, 'return document.querySelector(arguments[0])?.textContent ?? null;', css);
  const field = async (css, value) => {
    await page(d, 'const e = document.querySelector(arguments[0]); e.focus(); e.select?.(); return true;', css);
    await d.type(await d.find(css), '\ue009a\ue009' + value);
  };
  const openPanel = async (tab) => {
    await click('[data-view="panel:ai"]');
    await click(`[data-ai-tab=${tab}]`);
    await until(`the ${tab} tab`, () => page(d, 'return !!document.querySelector(`[data-ai-card=${arguments[0]}]`);', tab));
  };

  // Settings: address and model; without a key the provider refuses, and its text is shown.
  await openPanel('settings');
  await until('the key shown as not set', () => text('[data-ai-key=unset]'));
  await field('[data-ai-base-url]', `${peer.url}/v1`);
  await field('[data-ai-model]', 'e2e-model');
  await click('[data-action=ai-save-endpoint]');
  await click('[data-action=ai-test]');
  const refused = await until('the refusal', () => text('[data-ai-error=test]'));
  assert.equal(refused, 'AI服务返回错误 (401 Unauthorized): {"error":{"message":"Incorrect API key provided"}}');

  // The key goes to the credential store and never comes back into the page.
  await field('[data-ai-key-input]', PROVIDER_KEY);
  await click('[data-action=ai-save-key]');
  await until('the key shown as saved', () => text('[data-ai-key=set]'));
  assert.equal(await page(d, 'return document.documentElement.outerHTML.includes(arguments[0]) || [...document.querySelectorAll("input")].some((i) => i.value.includes(arguments[0]));', PROVIDER_KEY), false);
  await click('[data-action=ai-test]');
  assert.equal(await until('the connection answer', () => text('[data-ai-test=ok]')), '连接成功：OK');
  const asked = peer.requests.at(-1);
  assert.equal(asked.auth, `Bearer ${PROVIDER_KEY}`);
  assert.equal(asked.body.model, 'e2e-model');
  await shot(d, 'ai-settings.png');

  // The assistant: a summary is a proposal until accepted; accepting writes the file once, Ctrl+Z takes it back.
  await click('[data-view=notes]');
  await h.openAndWait(d, '周报.md');
  await click('[data-action=ai-menu]');
  await click('[data-ai-action=summarize]');
  await until('the proposal', () => page(d, 'return document.querySelector("[data-ai-proposal=ready] [data-ai-result]")?.textContent.includes("第一要点：前端界面");'));
  await shot(d, 'ai-proposal.png');
  await sleep(300);
  assert.equal(fs.readFileSync(notePath, 'utf8'), NOTE, 'nothing written before accepting');
  const expected = `# 周报\n\n## 摘要\n\n${SUMMARY}\n\n本周完成：前端界面与保存队列。\n`;
  const before = fs.statSync(notePath);
  const states = new Set();
  await click('[data-action=ai-accept]');
  const end = Date.now() + 2500;
  while (Date.now() < end) {
    const st = fs.statSync(notePath);
    if (st.mtimeMs !== before.mtimeMs || st.ino !== before.ino) states.add(`${st.ino}:${st.mtimeMs}:${fs.readFileSync(notePath, 'utf8')}`);
    await sleep(20);
  }
  assert.equal(fs.readFileSync(notePath, 'utf8'), expected);
  assert.equal(states.size, 1, `one write: ${[...states].join(' | ')}`);
  await d.type(await d.find('.cm-content'), '\ue009z\ue009');
  await until('undone on disk', () => fs.readFileSync(notePath, 'utf8') === NOTE, 10000);

  // Chat: an answer whose provider keeps the connection open after [DONE] ends at [DONE].
  await openPanel('chat');
  await field('[data-ai-input]', '你好');
  await click('[data-action=ai-send]');
  await until('the answer', () => page(d, 'return document.querySelector("[data-ai-msg=assistant][data-ai-state=done]")?.textContent;'), 10000);
  assert.equal((await text('[data-ai-state=done] [data-ai-answer]')).trim(), '你好，这是流式回答。');
  assert.equal(await page(d, 'return document.querySelector("[data-ai-state=done] [data-ai-answer] strong")?.textContent;'), '你好');

  // A slow answer shows in pieces; after the stop nothing more appears.
  await field('[data-ai-input]', '请慢慢回答');
  await click('[data-action=ai-send]');
  await until('a few pieces', () => page(d, 'return document.querySelector("[data-ai-state=streaming] [data-ai-answer]")?.textContent.includes("片段3");'), 15000);
  await shot(d, 'ai-chat-stream.png');
  await click('[data-action=ai-stop]');
  const kept = await until('the stopped answer', () => page(d, 'return document.querySelector("[data-ai-state=stopped] [data-ai-answer]")?.textContent;'));
  assert.ok(peer.slow.sent < SLOW_FRAGMENTS, 'stopped in the middle');
  // The stop ends the transfer: the provider sees the connection go, long
  // before its last fragment, and a new question can be sent at once.
  await until('the transfer ended', () => peer.slow.dropped, 3000);
  assert.ok(!peer.slow.finished);
  await field('[data-ai-input]', '你好');
  await until('send enabled', () => page(d, 'const b = document.querySelector("[data-action=ai-send]"); return !!b && !b.disabled && !document.querySelector(".ai-compose").textContent.includes("仍在结束中");'), 3000);
  await click('[data-action=ai-send]');
  await until('the next answer', () => page(d, 'return document.querySelectorAll("[data-ai-msg=assistant][data-ai-state=done]").length === 2;'), 10000);
  assert.equal((await text('[data-ai-msg=assistant][data-ai-state=done]:last-child [data-ai-answer]')).trim(), '你好，这是流式回答。');
  assert.equal(await page(d, 'return document.querySelector("[data-ai-state=stopped] [data-ai-answer]")?.textContent;'), kept);
  assert.ok(!kept.includes(`片段${SLOW_FRAGMENTS}`));
  assert.ok(await text('[data-ai-stopped]'));
  await shot(d, 'ai-chat-stopped.png');

  // While a stopped answer still ends, its hint is read whole, in a small
  // window too. (The answer of the stopped call is held back in the page
  // until the hint was measured.)
  const rect = await d.call('GET', '/window/rect');
  // (The channel is kept referenced, so that the same object, wrapped here, serves every call.)
  await page(d, `const channel = window.__heldChannel = window.webkit.messageHandlers.quillora;
    const send = channel.postMessage.bind(channel);
    Object.defineProperty(channel, 'postMessage', { configurable: true, writable: true, value: (m) => {
      const reply = send(m);
      if (m.cmd !== 'ai_chat_stream') return reply;
      return new Promise((resolve, reject) => { window.__releaseChat = () => reply.then(resolve, reject); });
    } });
    return channel.postMessage !== send;`);
  for (const [width, height] of [[1024, 640], [960, 560]]) {
    await d.call('POST', '/window/rect', { width, height });
    await field('[data-ai-input]', '请慢慢回答');
    await click('[data-action=ai-send]');
    await until('a piece of the slow answer', () => page(d, 'return document.querySelector("[data-ai-state=streaming] [data-ai-answer]")?.textContent.includes("片段2");'), 15000);
    await click('[data-action=ai-stop]');
    const hint = await until('the ending hint', () => page(d, `const el = document.querySelector('[data-ai-ending]');
      if (!el) return null;
      const r = el.getBoundingClientRect(), box = el.closest('.ai-talk').getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { held: typeof window.__releaseChat, text: el.textContent, whole: el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1,
        inside: r.left >= box.left - 1 && r.right <= box.right + 1 && r.top >= box.top - 1 && r.bottom <= box.bottom + 1,
        visible: !!at && (at === el || el.contains(at)), rect: [r.left, r.top, r.width, r.height].map(Math.round), box: [box.left, box.top, box.width, box.height].map(Math.round) };`))
      .catch(async (e) => {
        throw new Error(`${e.message}: ${await page(d, 'return [...document.querySelectorAll("[data-ai-msg]")].map((m) => m.dataset.aiState).join(",") + " | " + typeof window.__releaseChat + " | " + document.querySelector(".ai-compose").innerText;')}`);
      });
    fs.writeFileSync(path.join(h.shots, `ai-chat-ending-${width}.png`), await d.screenshot());
    console.log(`  ending hint at ${width}×${height}: ${JSON.stringify(hint)}`);
    const { rect: _at, box: _in, ...seen } = hint;
    assert.deepEqual(seen, { held: 'function', text: '上一个回答仍在结束中…', whole: true, inside: true, visible: true });
    await page(d, 'window.__releaseChat(); delete window.__releaseChat; return true;');
    await until('the stopped answer ended', () => page(d, 'return !document.querySelector("[data-ai-ending]");'), 20000);
  }
  await page(d, 'delete window.__heldChannel.postMessage; delete window.__heldChannel; return true;');
  await d.call('POST', '/window/rect', { width: rect.width, height: rect.height });

  // A provider error is shown as its text.
  await field('[data-ai-input]', '这次请出错');
  await click('[data-action=ai-send]');
  assert.equal(await until('the chat error', () => text('[data-ai-error=chat]')), 'AI服务返回错误 (503 Service Unavailable): provider overloaded');

  // The conversation was saved; it reopens from the list and can be deleted.
  // (stored once the failed answer has been saved too)
  await until('the saved conversation', () => page(d, 'return document.querySelectorAll("[data-ai-conv]").length === 1 && q("list_ai_conversations", { limit: 10 }).then((l) => l.length === 1 && l[0].messages.includes("这次请出错"));'));
  await click('[data-action=ai-new-chat]');
  await until('an empty chat', () => page(d, 'return !document.querySelector("[data-ai-msg]");'));
  await click('[data-ai-conv]');
  await until('the conversation reopened', () => page(d, 'return document.querySelectorAll("[data-ai-msg=user]").length === 6 && !!document.querySelector("[data-ai-stopped]");'));
  await click('[data-action=ai-delete-chat]');
  await click('[data-action=ai-confirm-delete]');
  await until('the conversation deleted', () => page(d, 'return document.querySelectorAll("[data-ai-conv]").length === 0 && !document.querySelector("[data-ai-msg]");'));

  // Without streaming the whole answer comes at once.
  await click('[data-ai-streamed]');
  await field('[data-ai-input]', '你好');
  await click('[data-action=ai-send]');
  assert.equal((await until('the whole answer', () => text('[data-ai-state=done] [data-ai-answer]'), 10000)).trim(), '好的');
  assert.ok(!peer.requests.at(-1).body.stream);
}
