// WeChat scenarios: a chat archive of 1,000 messages and 20 pictures through
// preview and commit, a second one cancelled with nothing written; an
// archive the share target put into the share inbox taken in; pairing with a
// loopback collection server, pulling its two items and taking one in.
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { PNG } from './page_server.mjs';
import { chatArchive, startCollectionPeer } from './wechat_peers.mjs';
import { pageHelpers } from './page_helpers.mjs';

const filesUnder = (dir) => (fs.existsSync(dir)
  ? fs.readdirSync(dir, { recursive: true }).map((rel) => path.join(dir, rel)).filter((f) => fs.statSync(f).isFile()) : []);

export async function wechatScenarios(h) {
  const { scenario, until, shot, notes, env, base, program, dialogAnswers } = h;
  const { page, click, press } = pageHelpers(h);
  const field = async (d, css, text) => {
    await until(css, () => page(d, 'const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.focus(); e.select?.(); return true;', css));
    await d.type(await d.find(css), '\ue009a\ue009' + text);
  };
  const darkShot = async (d, file) => {
    await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
    await shot(d, file);
    await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
  };
  const openTab = async (d, tab) => {
    await until('the WeChat panel', () => click(d, "[data-view='panel:wechat']"));
    await until(`the ${tab} tab`, () => click(d, `[data-wechat-tab=${tab}]`));
  };
  // A fresh library's first index holds the database in one transaction of
  // its own connection; commits wait until it is done (else "database is locked").
  const indexed = (d) => until('the first index', () => page(d, 'return q("list_notes", { dirPath: arguments[0] }).then((r) => r.length >= 10);', notes), 60000);
  const openedPath = (d) => page(d, 'return document.querySelector(".note-heading h1")?.title ?? "";');
  const archives = path.join(base, 'chats');
  fs.mkdirSync(archives, { recursive: true });
  const big = path.join(archives, '林海.zip');
  fs.writeFileSync(big, chatArchive({ other: '林海', count: 1000, images: 20, png: PNG }));
  const second = path.join(archives, '王芳.zip');
  fs.writeFileSync(second, chatArchive({ other: '王芳', count: 300, images: 2, png: PNG }));
  const small = path.join(archives, '李娜.zip');
  fs.writeFileSync(small, chatArchive({ other: '李娜', count: 30, images: 2, png: PNG }));
  // Large enough that its commit (every picture copied and flushed) is still running when the cancel comes.
  const third = path.join(archives, '赵磊.zip');
  fs.writeFileSync(third, chatArchive({ other: '赵磊', count: 200, images: 120, png: Buffer.concat([PNG, Buffer.alloc(32 * 1024)]) }));
  const shared = path.join(archives, '周末聚会.zip');
  fs.writeFileSync(shared, chatArchive({ other: '阿杰', count: 40, png: PNG }));

  await scenario('wechat-chat-import', async (d) => {
    fs.writeFileSync(dialogAnswers, big + '\n');
    await indexed(d);
    await openTab(d, 'chat');
    await until('the pick button', () => click(d, '[data-action=pick-chat]'));
    await until('the preview', () => page(d, 'return document.querySelector("[data-preview-messages]")?.textContent === "1000";'), 60000);
    assert.equal(await page(d, 'return document.querySelector("[data-preview-attachments]").textContent;'), '20');
    const shown = await page(d, 'return document.querySelector(".wechat-transcript").textContent;');
    assert.ok(shown.includes('第 1 条消息'), shown.slice(0, 200));
    await shot(d, 'wechat-chat-preview.png');
    await darkShot(d, 'wechat-chat-preview-dark.png');
    await press(d, '[data-action=commit-chat]');
    const note = await until('the chat committed', () => page(d, 'return document.querySelector("[data-chat-done]")?.dataset.chatDone;'), 60000);
    assert.ok(note.startsWith(path.join(notes, '微信聊天', '林海', '2024-03') + '/'), note);
    const text = fs.readFileSync(note, 'utf8');
    assert.ok(text.includes('第 1000 条消息'), 'the last message is in the note');
    const media = filesUnder(path.join(path.dirname(note), 'assets')).filter((f) => f.endsWith('.png'));
    assert.equal(media.length, 20, media.join('\n'));
    await until('the imported note listed', () => page(d, 'return !!document.querySelector(`[data-imported="${arguments[0]}"]`);', note));
    await shot(d, 'wechat-chat-done.png');
    await page(d, 'document.querySelector(`[data-imported="${arguments[0]}"] button`).click(); return true;', note);
    await until('the imported note opened', async () => (await openedPath(d)) === note, 20000);

    // The second archive is cancelled before its commit: nothing of it is written.
    fs.writeFileSync(dialogAnswers, second + '\n');
    await openTab(d, 'chat');
    await until('the pick button again', () => click(d, '[data-action=pick-chat]'));
    await until('the cancel button', () => click(d, '[data-action=cancel-chat]'), 60000);
    await until('the cancellation said', () => page(d, 'return !!document.querySelector("[data-chat-cancelled]");'));
    await new Promise((r) => setTimeout(r, 1500));
    assert.ok(!fs.existsSync(path.join(notes, '微信聊天', '王芳')), 'nothing of the cancelled archive is written');
    assert.ok(!(await page(d, 'return !!document.querySelector("[data-error=prepare-chat], [data-error=commit-chat]");')), 'a cancel is no error');
  });

  // A second archive cancelled while its commit runs: nothing of it stays,
  // in the folder or the database, and the first import is untouched.
  await scenario('wechat-chat-cancel', async (d) => {
    fs.writeFileSync(dialogAnswers, small + '\n');
    await indexed(d);
    await openTab(d, 'chat');
    await until('the pick button', () => click(d, '[data-action=pick-chat]'));
    await until('the first preview', () => page(d, 'return document.querySelector("[data-preview-messages]")?.textContent === "30";'), 60000);
    await press(d, '[data-action=commit-chat]');
    const note = await until('the first committed', () => page(d, 'return document.querySelector("[data-chat-done]")?.dataset.chatDone;'), 60000);
    const firstFiles = () => new Map(filesUnder(path.dirname(note)).map((f) => [f, fs.readFileSync(f)]));
    const before = firstFiles();
    fs.writeFileSync(dialogAnswers, third + '\n');
    await until('the pick button again', () => click(d, '[data-action=pick-chat]'));
    await until('the second preview', () => page(d, 'return document.querySelector("[data-preview-attachments]")?.textContent === "120";'), 90000);
    const cancelledDuringCommit = await page(d, `document.querySelector('[data-action=commit-chat]').click();
      for (let i = 0; i < 400 && !document.querySelector('[data-chat-preview] .wechat-busy'); i++) await new Promise((r) => setTimeout(r, 5));
      const busy = !!document.querySelector('[data-chat-preview] .wechat-busy');
      document.querySelector('[data-chat-preview] [data-action=cancel-chat]').click();
      return busy;`);
    assert.ok(cancelledDuringCommit, 'the cancel came while the commit ran');
    // The commit may be past its last check when the cancel reaches it: then
    // the page says the import was done, never that nothing was written.
    const outcome = await until('the commit answered', () => page(d, `
      if (document.querySelector('[data-chat-cancelled]')) return 'cancelled';
      return document.querySelector('[data-chat-done]') ? 'done' : false;`), 60000);
    await shot(d, 'wechat-chat-cancelled.png');
    const zhao = path.join(notes, '微信聊天', '赵磊');
    const db = filesUnder(env.XDG_DATA_HOME).find((f) => path.basename(f) === 'quillora.db');
    const rowsOf = (like) => execFileSync('sqlite3', [db, `SELECT count(*) FROM notes WHERE file_path LIKE '${like}'`], { encoding: 'utf8' }).trim();
    assert.equal(rowsOf('%/李娜/%'), '1', 'the first import is in the database');
    if (outcome === 'cancelled') {
      await new Promise((r) => setTimeout(r, 2500));
      assert.deepEqual(filesUnder(zhao), [], 'nothing of the cancelled commit is on disk');
      assert.ok(!fs.existsSync(zhao), 'not even its folders');
      assert.equal(rowsOf('%/赵磊/%'), '0', 'no note of the cancelled commit in the database');
    } else {
      const done = await page(d, 'return document.querySelector("[data-chat-done]").dataset.chatDone;');
      assert.ok(fs.existsSync(done) && done.startsWith(zhao + '/'), done);
      assert.ok((await page(d, 'return document.querySelector("[data-chat-done]").textContent;')).includes('取消到达时导入已经完成'));
      assert.equal(rowsOf('%/赵磊/%'), '1', 'the finished commit is in the database');
    }
    const after = firstFiles();
    assert.deepEqual([...after.keys()].sort(), [...before.keys()].sort(), 'the first import keeps its files');
    for (const [f, bytes] of before) assert.ok(after.get(f).equals(bytes), `${f} unchanged`);
  });

  const peerDir = path.join(base, 'collection');
  const peer = await startCollectionPeer(peerDir, { pageSize: 1 });
  env.QUILLORA_AUTOMATION_CA = peer.ca;
  peer.items.push(
    { id: 'item-1', url: 'https://mp.example.com/s/tide', title: '潮汐与月亮', description: '为什么每天涨两次潮', kind: 'link', tags: ['海洋'],
      attachments: [{ id: 'a1', fileName: '潮位.png', contentType: 'image/png', size: PNG.length }], receivedAt: '2026-12-15T08:30:00Z' },
    { id: 'item-2', url: 'https://mp.example.com/s/rain', title: '雨季出行提醒', kind: 'link', receivedAt: '2026-12-15T09:00:00Z' },
  );
  peer.addAttachment('item-1', 'a1', 'image/png', PNG);

  try {
    await scenario('wechat-inbox', async (d) => {
      // An archive the share target put into the share inbox.
      const target = path.join(path.dirname(program), 'share-target', 'QuilloraShareTarget');
      await new Promise((resolve, reject) => execFile(target, [shared], { env, timeout: 30000 },
        (e, out, err) => (e ? reject(new Error(`${e.message}: ${err}`)) : resolve(out))));
      await indexed(d);
      await openTab(d, 'share');
      await until('the shared archive listed', () => click(d, '[data-action=reload-share]') && page(d, 'return !!document.querySelector("[data-share-item] [data-action=take-share]");'));
      await until('the native share status', () => page(d, 'return !!document.querySelector("[data-native-share]");'));
      await shot(d, 'wechat-share-inbox.png');
      await press(d, '[data-share-item] [data-action=take-share]');
      await until('the shared preview', () => page(d, 'return document.querySelector("[data-preview-messages]")?.textContent === "40";'), 60000);
      await press(d, '[data-action=commit-chat]');
      const taken = await until('the shared archive imported', () => page(d, 'return document.querySelector("[data-chat-done]")?.dataset.chatDone;'), 60000);
      assert.ok(fs.readFileSync(taken, 'utf8').includes('第 40 条消息'));
      await until('the inbox emptied', () => page(d, 'return !!document.querySelector("[data-share-empty]");'), 20000);

      // Pairing with the collection server, then its two items.
      await openTab(d, 'collect');
      await field(d, '[data-inbox-server]', peer.url);
      await field(d, '[data-inbox-device]', '书房电脑');
      await press(d, '[data-action=pair-inbox]');
      await until('the pairing code', () => page(d, 'return document.querySelector("[data-pairing-code]")?.dataset.pairingCode === "483920";'), 20000);
      assert.equal(peer.deviceName(), '书房电脑');
      await until('the status', () => page(d, 'return document.querySelector("[data-inbox-pending]")?.textContent === "2";'), 20000);
      // A pairing code for the mini program, asked with the binding's token.
      await press(d, '[data-action=device-pair]');
      await until('the device pairing code', () => page(d, 'return document.querySelector("[data-pairing-code]")?.dataset.pairingCode === "D-483920";'), 20000);
      assert.ok(peer.log.includes('POST /v1/device/pairings'), peer.log.join(' '));
      await shot(d, 'wechat-device-pairing.png');
      // The server hands one item a page: the second comes with the cursor of the first.
      await press(d, '[data-action=pull-inbox]');
      await until('one item pulled', () => page(d, 'return document.querySelectorAll("[data-inbox-item]").length === 1 && !!document.querySelector("[data-action=pull-more]");'), 20000);
      await press(d, '[data-action=pull-more]');
      await until('two items pulled', () => page(d, 'return document.querySelectorAll("[data-inbox-item]").length === 2 && !document.querySelector("[data-action=pull-more]");'), 20000);
      assert.deepEqual(await page(d, 'return [...document.querySelectorAll("[data-inbox-item]")].map((e) => e.dataset.inboxItem);'), ['item-1', 'item-2']);
      assert.deepEqual(peer.log.filter((l) => l.startsWith('GET /v1/inbox')).length, 2, 'two pages asked');
      await shot(d, 'wechat-collection.png');
      await darkShot(d, 'wechat-collection-dark.png');
      await press(d, '[data-inbox-item="item-1"] [data-action=take-inbox]');
      const kept = await until('the item taken in', () => page(d, 'return document.querySelector("[data-inbox-taken]")?.dataset.inboxTaken;'), 30000);
      const note = fs.readFileSync(kept, 'utf8');
      assert.ok(note.includes('潮汐与月亮') && note.includes('https://mp.example.com/s/tide') && note.includes('![潮位.png](assets/'), note);
      const stored = filesUnder(path.join(path.dirname(kept), 'assets')).filter((f) => fs.readFileSync(f).equals(PNG));
      assert.equal(stored.length, 1, 'the attachment beside the note');
      assert.deepEqual(peer.items.map((i) => i.id), ['item-2'], 'the taken item is acknowledged at the server');
      await until('one item left', () => page(d, 'return document.querySelectorAll("[data-inbox-item]").length === 1;'));

      // Unbinding revokes the token at the server.
      await press(d, '[data-action=unbind-inbox]');
      await until('the unbind confirmation', () => click(d, '[data-action=confirm-unbind]'));
      await until('unbound', () => peer.tokens.size === 0 && page(d, 'return !document.querySelector("[data-wechat-card=inbox]");'), 20000);
    });
  } finally {
    delete env.QUILLORA_AUTOMATION_CA;
    await peer.stop();
  }
}
