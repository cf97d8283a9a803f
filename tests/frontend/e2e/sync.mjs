// Sync scenarios: the sync panel of the real window against a real
// `rclone serve webdav` on 127.0.0.1 with a user and password. Two libraries
// (their own home, data and notes folders) take turns in the window, since
// one session bus holds one instance of the program.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Driver, freePort } from './webdriver.mjs';
import { startMicrosoftPeer } from './microsoft_peer.mjs';
import { startBaiduPeer } from './baidu_peer.mjs';

const USER = 'quill';
const PASSWORD = 'dav-secret-7';

async function startRclone(dir, sleep) {
  const port = await freePort();
  const work = fs.mkdtempSync(path.join(path.dirname(dir), 'rclone-'));
  const config = path.join(work, 'rclone.conf');
  fs.writeFileSync(config, '');
  const child = spawn('rclone', ['serve', 'webdav', '--config', config, '--cache-dir', path.join(work, 'cache'),
    '--addr', `127.0.0.1:${port}`, '--user', USER, '--pass', PASSWORD, '--dir-cache-time', '0s', dir],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  const log = [];
  child.stderr.on('data', (d) => log.push(String(d)));
  const killer = setTimeout(() => child.kill('SIGKILL'), 540000);
  const url = `http://127.0.0.1:${port}/`;
  const auth = 'Basic ' + Buffer.from(`${USER}:${PASSWORD}`).toString('base64');
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(url, { method: 'PROPFIND', headers: { Authorization: auth, Depth: '0' } });
      if (r.status === 207) return { url, stop: () => { clearTimeout(killer); child.kill('SIGKILL'); } };
    } catch {}
    await sleep(100);
  }
  child.kill('SIGKILL');
  throw new Error(`rclone serve webdav did not start: ${log.join('')}`);
}

// One library: its own home with a notes folder, data and config.
function library(base, name) {
  const root = path.join(base, name);
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  const notes = path.join(home, 'Documents', 'Quillora');
  for (const d of [notes, path.join(root, 'data'), path.join(root, 'config')]) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  return {
    notes,
    env: { HOME: home, XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'), XDG_RUNTIME_DIR: runtime },
  };
}

// Files of a notes folder (relative path -> bytes), the program's own folders left out.
function tree(dir) {
  const out = new Map();
  for (const rel of fs.readdirSync(dir, { recursive: true })) {
    if (rel.split(path.sep).some((s) => s.startsWith('.'))) continue;
    const full = path.join(dir, rel);
    if (fs.statSync(full).isFile()) out.set(rel, fs.readFileSync(full));
  }
  return out;
}

// Whether any file under dir holds the text.
function holds(dir, text) {
  for (const rel of fs.readdirSync(dir, { recursive: true })) {
    const full = path.join(dir, rel);
    try {
      if (fs.statSync(full).isFile() && fs.readFileSync(full).includes(text)) return true;
    } catch {}
  }
  return false;
}

// A 2x2 PNG, bytes fixed.
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000020000000208020000fdd49a730000001649444154789c63f8cfc0f01f0418c1f41f0003fe01ff4ac21a9d0000000049454e44ae426082', 'hex');

export async function syncScenarios(h) {
  const { only } = h;
  h = { ...h, windowOn: (lib, label, body) => windowOn(h, lib, label, body) };
  if (!only || only.split(',').includes('sync-webdav')) await webdavScenario(h);
  if (!only || only.split(',').includes('sync-onedrive')) await onedriveScenario(h);
  if (!only || only.split(',').includes('sync-baidu')) await baiduScenario(h);
}

// One window on a library: body(d) runs once the sync panel is open.
async function windowOn(h, lib, label, body) {
  const { driverBinary, program, shots, baseEnv, page, until } = h;
  const started = Date.now();
  const d = await Driver.start({ driver: driverBinary, env: { ...baseEnv, ...lib.env }, limitMs: 150000 });
  try {
    await d.newSession(program, []);
    await until('the window ready', () => page(d, 'return !!document.querySelector(".sidebar [data-view=\'panel:sync\']");'), 30000);
    await page(d, 'document.querySelector("[data-view=\'panel:sync\']").click(); return true;');
    await until('the sync panel', () => page(d, 'return !!document.querySelector("[data-sync-card=settings]");'));
    await body(d);
    console.log(`ok - ${label} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    const file = label.replace(/[^a-z0-9]+/gi, '-');
    fs.writeFileSync(path.join(shots, `failed-${file}.log`), d.log.join(''));
    try { fs.writeFileSync(path.join(shots, `failed-${file}.png`), await d.screenshot()); } catch {}
    throw e;
  } finally {
    await h.endProgram(d);
  }
}

const clickIn = (page) => (d, css) => page(d, `const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;`, css);
// A click that waits for its control to be there and enabled.
const pressIn = (page, until) => { const click = clickIn(page); return (d, css) => until(`a click on ${css}`, () => click(d, css)); };
const fieldIn = (page) => async (d, css, text) => {
  await page(d, 'const e = document.querySelector(arguments[0]); e.focus(); e.select?.(); return true;', css);
  await d.type(await d.find(css), '\ue009a\ue009' + text);
};

async function onedriveScenario(h) {
  const { base, page, until, shot } = h;
  const click = clickIn(page);
  const press = pressIn(page, until);
  const field = fieldIn(page);
  const peer = await startMicrosoftPeer();
  const c = library(base, 'sync-c');
  c.env.QUILLORA_AUTOMATION_IDENTITY = peer.identity;
  c.env.QUILLORA_AUTOMATION_GRAPH = peer.graph;
  fs.writeFileSync(path.join(c.notes, '云端笔记.md'), '# 云端笔记\n\nonedrive-marker-17\n');
  // The older layout: a folder "Quillora" under the drive root.
  const legacy = { 'root/Quillora/旧笔记.md': Buffer.from('# 旧笔记\n\n根目录里的旧文件\n'), 'root/Quillora/旧资料/pic.png': PNG };
  for (const [p, bytes] of Object.entries(legacy)) peer.addFile(p, bytes);
  try {
    await windowOn(h, c, 'sync-onedrive', async (d) => {
      await press(d, '[data-target=onedrive]');
      await until('the sign-in form', () => page(d, 'return !!document.querySelector("[data-token-state=none]");'));
      await field(d, '[data-client-id=onedrive]', 'client-e2e');
      await press(d, '[data-action=save-client-id-onedrive]');
      await until('the sign-in button', () => click(d, '[data-action=sign-in-onedrive]'));
      const code = await until('the user code', () => page(d, 'return document.querySelector("[data-user-code]")?.textContent;'));
      assert.equal(code, 'QLR-4821');
      await shot(d, 'sync-onedrive-code.png');
      await until('signed in', () => page(d, 'return !!document.querySelector("[data-token-state=signed-in]");'), 30000);
      assert.ok(peer.polls() >= 2, 'polled until authorized');
      await press(d, '[data-action=sync-now]');
      const outcome = await until('the round result', () => page(d, `const r = document.querySelector('[data-sync-result]'); return !document.querySelector('[data-action=sync-now]').disabled && r && { kind: r.dataset.syncResult, text: r.textContent };`), 90000);
      assert.equal(outcome.kind, 'done', outcome.text);
      assert.ok(peer.files().some(([, bytes]) => bytes.includes('onedrive-marker-17')), `the note reached the drive: ${peer.files().map(([p]) => p)}`);
      await shot(d, 'sync-onedrive.png');

      // The App Folder copy: the old folder's files arrive beside the synced
      // note, the old folder stays; a second run skips what is there.
      const drive = () => new Map(peer.files().map(([p, bytes]) => [p, bytes]));
      await press(d, '[data-action=migrate-app-folder]');
      const copied = await until('the copy summary', () => page(d, 'return document.querySelector("[data-migration]")?.textContent;'), 60000);
      assert.match(copied, /已复制 2 个，跳过 0 个/, copied);
      for (const [p, bytes] of Object.entries(legacy)) {
        assert.ok(drive().get(p.replace('root/Quillora/', 'approot/'))?.equals(bytes), `${p} copied byte-equal`);
        assert.ok(drive().get(p)?.equals(bytes), `${p} left in place`);
      }
      await page(d, 'document.querySelector("[data-migration]").scrollIntoView({ block: "center" }); return true;');
      await shot(d, 'sync-onedrive-app-folder.png');
      await until('the copy button again', () => click(d, '[data-action=migrate-app-folder]'));
      const again = await until('the second summary', () => page(d, 'const t = document.querySelector("[data-migration]")?.textContent; return t !== arguments[0] && t;', copied), 60000);
      assert.match(again, /已复制 0 个，跳过 2 个/, again);
      await press(d, '[data-action=sign-out-onedrive]');
      await until('signed out', () => page(d, 'return !!document.querySelector("[data-token-state=none]");'));
    });
  } finally {
    await peer.stop();
  }
}

// Baidu netdisk: the client secret sealed, the device-code sign-in, a token
// refresh (the double then refuses the first token), a self-test and a round
// whose files arrive at the double, and the sign-out.
async function baiduScenario(h) {
  const { base, page, until, shot } = h;
  const click = clickIn(page);
  const press = pressIn(page, until);
  const field = fieldIn(page);
  const client = { clientId: 'bd-app-key-e2e', clientSecret: 'bd-app-secret-e2e' };
  const peer = await startBaiduPeer(path.join(base, 'baidu-peer'), client);
  const e = library(base, 'sync-e');
  e.env.QUILLORA_AUTOMATION_BAIDU = peer.host;
  e.env.QUILLORA_AUTOMATION_CA = peer.ca;
  fs.mkdirSync(path.join(e.notes, '网盘', 'assets'), { recursive: true });
  fs.writeFileSync(path.join(e.notes, '网盘', '百度笔记.md'), '# 百度笔记\n\nbaidu-marker-23\n\n![图](assets/pic.png)\n');
  fs.writeFileSync(path.join(e.notes, '网盘', 'assets', 'pic.png'), PNG);
  try {
    await windowOn(h, e, 'sync-baidu', async (d) => {
      await press(d, '[data-target=baidu]');
      await until('the sign-in form', () => page(d, 'return !!document.querySelector("[data-signin=baidu] [data-token-state=none]");'));
      await field(d, '[data-client-id=baidu]', client.clientId);
      await press(d, '[data-action=save-client-id-baidu]');
      await until('the secret field', () => page(d, 'return !!document.querySelector("[data-secret=baidu-client-secret]");'));
      await field(d, '[data-secret=baidu-client-secret]', client.clientSecret);
      await press(d, '[data-action=save-baidu-client-secret]');
      await until('the secret saved', () => page(d, 'return !!document.querySelector("[data-secret-saved=baidu-client-secret]");'));
      await until('the sign-in button', () => click(d, '[data-action=sign-in-baidu]'));
      const code = await until('the user code', () => page(d, 'return document.querySelector("[data-user-code]")?.textContent;'));
      assert.equal(code, 'bd7k2m');
      await shot(d, 'sync-baidu-code.png');
      await until('signed in', () => page(d, 'return !!document.querySelector("[data-token-state=signed-in]");'), 30000);
      assert.ok(peer.polls() >= 2, 'polled until authorized');
      await press(d, '[data-action=refresh-baidu]');
      await until('refreshed', () => page(d, 'return document.querySelector("[data-signin-note]")?.textContent === "已刷新授权";'), 30000);
      assert.equal(peer.issued(), 2, 'a second token issued by the refresh');
      const leak = await page(d, 'return [document.body.innerHTML, [...document.querySelectorAll("input")].map((i) => i.value).join(" "), JSON.stringify(localStorage)].join(" ");');
      for (const secret of [client.clientSecret, 'bat-1', 'bat-2', 'brt-2']) assert.ok(!leak.includes(secret), `${secret} is not in the page`);

      await press(d, '[data-action=health-check]');
      const report = await until('the self-test report', () => page(d, 'const r = document.querySelector("[data-health]"); return r && { kind: r.dataset.health, text: r.textContent };'), 60000);
      assert.equal(report.kind, 'ok', report.text);
      await until('the sync button', () => click(d, '[data-action=sync-now]'));
      const outcome = await until('the round result', () => page(d, `const r = document.querySelector('[data-sync-result]'); return !document.querySelector('[data-action=sync-now]').disabled && r && { kind: r.dataset.syncResult, text: r.textContent };`), 90000);
      assert.equal(outcome.kind, 'done', outcome.text);
      assert.ok(!/失败|错误/.test(outcome.text), outcome.text);
      const at = peer.files().filter(([p]) => p.startsWith('/apps/Quillora/'));
      assert.ok(at.some(([, bytes]) => bytes.includes('baidu-marker-23')), `the note reached the netdisk: ${at.map(([p]) => p)}`);
      assert.ok(at.some(([, bytes]) => bytes.equals(PNG)), 'the picture reached the netdisk byte-equal');
      await shot(d, 'sync-baidu.png');
      await press(d, '[data-action=sign-out-baidu]');
      await until('signed out', () => page(d, 'return !!document.querySelector("[data-signin=baidu] [data-token-state=none]");'));
    });
  } finally {
    await peer.stop();
  }
}

async function webdavScenario(h) {
  const { base, page, until, sleep, shot, openAndWait, typeInEditor } = h;
  const served = path.join(base, 'served');
  fs.mkdirSync(served);
  const dav = await startRclone(served, sleep);
  const a = library(base, 'sync-a');
  const b = library(base, 'sync-b');
  fs.mkdirSync(path.join(a.notes, '同步', 'assets'), { recursive: true });
  for (let i = 0; i < 50; i++) fs.writeFileSync(path.join(a.notes, '同步', `笔记 ${String(i).padStart(2, '0')}.md`), `# 笔记 ${i}\n\n同步内容 ${i}\r\n第二行 ${'·'.repeat(i % 5)}\n`);
  fs.writeFileSync(path.join(a.notes, '同步', 'assets', 'pic.png'), PNG);
  fs.writeFileSync(path.join(a.notes, '同步', '带图.md'), '# 带图\n\n![图](assets/pic.png)\n');

  const click = clickIn(page);
  const press = pressIn(page, until);
  const field = fieldIn(page);
  const windowOn = (lib, label, body) => h.windowOn(lib, `sync-webdav: ${label}`, body);
  async function configure(d, password) {
    await press(d, '[data-target=webdav]');
    await field(d, '[data-webdav-url]', dav.url);
    await field(d, '[data-webdav-user]', USER);
    await until('settings saved', () => click(d, '[data-action=save-webdav]'));
    await setPassword(d, password);
  }
  async function setPassword(d, password) {
    // Only a saved password has a replace button; a new one shows its field at once.
    await click(d, '[data-action=replace-webdav-password]');
    await until('the password field', () => page(d, 'return !!document.querySelector("[data-secret=webdav-password]");'));
    await field(d, '[data-secret=webdav-password]', password);
    await press(d, '[data-action=save-webdav-password]');
    await until('the password saved', () => page(d, 'return !!document.querySelector("[data-secret-saved=webdav-password]");'));
    const leak = await page(d, `const inputs = [...document.querySelectorAll('input')].map((i) => i.value).join('\\n');
      return [document.body.innerHTML.includes(arguments[0]), inputs.includes(arguments[0]), JSON.stringify(localStorage).includes(arguments[0])];`, password);
    assert.deepEqual(leak, [false, false, false], 'the saved password is nowhere in the page');
  }
  async function syncNow(d) {
    await until('the sync button', () => click(d, '[data-action=sync-now]'));
    const outcome = await until('the round result', () => page(d, `const r = document.querySelector('[data-sync-result]');
      const busy = document.querySelector('[data-action=sync-now]')?.disabled; return !busy && r && { kind: r.dataset.syncResult, text: r.textContent };`), 120000);
    assert.equal(outcome.kind, 'done', outcome.text);
    assert.ok(!/失败|错误/.test(outcome.text), outcome.text);
    return outcome.text;
  }

  try {
    await windowOn(a, 'first library', async (d) => {
      // A tag on a note: its portable tag file travels with the round.
      await until('a note to tag', () => page(d, `const m = (await q('get_all_note_meta', {})).find((x) => x.file_path.endsWith('/同步/笔记 01.md'));
        if (!m) return false; const t = await q('create_tag', { name: '同步标签', color: '#2f8a55' });
        await q('set_note_tags', { noteId: m.id, tagIds: [t.id ?? t] }); return true;`), 30000);
      await shot(d, 'sync-empty.png');
      await configure(d, PASSWORD);
      await press(d, '[data-action=health-check]');
      const report = await until('the self-test report', () => page(d, 'const r = document.querySelector("[data-health]"); return r && { kind: r.dataset.health, text: r.textContent };'), 60000);
      assert.equal(report.kind, 'ok', report.text);
      await shot(d, 'sync-settings.png');

      await press(d, '[data-action=sync-now]');
      // The round's progress, from the started event, while it runs.
      const seen = await until('the round running', () => page(d, 'return !!document.querySelector("[data-sync-running]") || !!document.querySelector("[data-sync-result]");'), 30000);
      if (seen && await page(d, 'return !!document.querySelector("[data-sync-running]");')) await shot(d, 'sync-running.png');
      const outcome = await until('the round result', () => page(d, `const r = document.querySelector('[data-sync-result]'); return !document.querySelector('[data-action=sync-now]').disabled && r && r.textContent;`), 120000);
      assert.match(outcome, /上传 5[2-9]|上传 [6-9]\d/, outcome);
      const notes = await until('the status counts', () => page(d, 'const n = document.querySelector("[data-count=tracked_notes] dd"); return n && Number(n.textContent) >= 51 && n.textContent;'));
      assert.ok(Number(notes) >= 51);
      await until('log rows', () => page(d, 'return document.querySelectorAll("[data-logs] li").length > 0;'));
      await page(d, 'document.querySelector("[data-sync-card=status]").scrollIntoView(); return true;');
      await shot(d, 'sync-status.png');

      // A wrong password: the server's refusal, as its text.
      await setPassword(d, 'wrong-password');
      await press(d, '[data-action=health-check]');
      const refused = await until('the refusal', () => page(d, 'const r = document.querySelector("[data-health=failed]"); return r && r.textContent;'), 60000);
      assert.match(refused, /用户名或密码错误/, refused);
      await page(d, 'document.querySelector("[data-sync-card=actions]").scrollIntoView(); return true;');
      await shot(d, 'sync-refused.png');
      await setPassword(d, PASSWORD);

      // Clearing the log empties the list.
      await press(d, '[data-action=clear-logs]');
      await until('the clear confirmation', () => click(d, '[data-action=confirm-clear-logs]'));
      await until('the logs emptied', () => page(d, 'return !!document.querySelector("[data-logs-empty]");'));

      // The watcher on (timed rounds every minute): a saved note reaches rclone's folder.
      await page(d, 'const s = document.querySelector("[data-watch-interval]"); s.value = "60"; s.dispatchEvent(new Event("change", { bubbles: true })); return true;');
      await until('the watcher applied', () => page(d, 'return !document.querySelector("[data-watch-interval]").disabled;'));
      await press(d, '[data-watch-toggle]');
      await until('the watcher on', () => page(d, 'return !!document.querySelector("[data-watch-state=on]");'));
      await page(d, 'document.querySelector("[data-view=notes]").click(); return true;');
      await openAndWait(d, '同步/笔记 03.md');
      await typeInEditor(d, '\ue009\ue010\ue009watched-marker-41\ue009s\ue009');
      await until('the note saved', () => fs.readFileSync(path.join(a.notes, '同步', '笔记 03.md'), 'utf8').includes('watched-marker-41'), 10000);
      const saved = Date.now();
      await until('the save at the server', () => holds(served, 'watched-marker-41'), 75000);
      assert.ok(Date.now() - saved < 65000, 'within the interval');
      // The note's bytes reach the server before the round records them, and
      // the round began before they did: the window stays until no round runs.
      await page(d, 'document.querySelector("[data-view=\'panel:sync\']").click(); return true;');
      await until('the watched round finished', () => page(d, 'return !!document.querySelector("[data-sync-card=actions]") && !document.querySelector("[data-sync-running]");'), 60000);
    });

    await windowOn(b, 'second library', async (d) => {
      await configure(d, PASSWORD);
      await syncNow(d);
      const want = tree(a.notes);
      const differing = () => { const got = tree(b.notes); return [...want].filter(([rel, bytes]) => !got.get(rel)?.equals(bytes)).map(([rel]) => rel); };
      await until('the second library filled', () => differing().length === 0, 30000).catch(() => {});
      const got = tree(b.notes);
      const show = (bytes) => (bytes === undefined ? 'missing' : JSON.stringify(String(bytes)));
      for (const rel of differing()) assert.fail(`${rel} arrived byte-equal: here ${show(got.get(rel))}, first library ${show(want.get(rel))}`);
      await until('the note list shows them', () => page(d, 'return !!document.querySelector("[data-folder=\'同步\']");'));
      // The tag that came with the round is in the sidebar, the tag manager never opened.
      await until('the synced tag in the sidebar', () => page(d, 'return [...document.querySelectorAll(".tag-row")].some((r) => r.textContent.includes("同步标签"));'), 10000);
      // This side's edit of a note, synced first.
      fs.writeFileSync(path.join(b.notes, '同步', '笔记 07.md'), '# 笔记 7\n\n第二台电脑改的\n');
      await syncNow(d);
    });

    fs.writeFileSync(path.join(a.notes, '同步', '笔记 07.md'), '# 笔记 7\n\n第一台电脑改的\n');
    await windowOn(a, 'conflict and reset', async (d) => {
      // The page started the watcher of the configured target by itself.
      await until('the watcher restarted', () => page(d, 'return !!document.querySelector("[data-watch-state=on]");'), 20000);
      await press(d, '[data-watch-toggle]');
      await until('the watcher off', () => page(d, 'return !!document.querySelector("[data-watch-state=off]") && !document.querySelector("[data-watch-toggle]").disabled;'));
      await syncNow(d).catch(() => {});
      const listed = await until('the conflict listed', () => page(d, `const c = document.querySelector('[data-conflict-path$="笔记 07.md"]');
        return c && c.textContent;`), 60000);
      assert.ok(listed.includes('第一台电脑改的') && listed.includes('第二台电脑改的'), listed);
      await page(d, 'document.querySelector("[data-sync-card=conflicts]").scrollIntoView(); return true;');
      await shot(d, 'sync-conflict.png');
      await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
      await shot(d, 'sync-conflict-dark.png');
      await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
      await press(d, '[data-conflict-path$="笔记 07.md"] [data-action=keep-both]');
      const restored = await until('the other side kept as a note', () => page(d, 'return document.querySelector("[data-restored]")?.dataset.restored;'));
      assert.equal(fs.readFileSync(path.join(a.notes, '同步', '笔记 07.md'), 'utf8'), '# 笔记 7\n\n第一台电脑改的\n');
      assert.equal(fs.readFileSync(restored, 'utf8'), '# 笔记 7\n\n第二台电脑改的\n');
      assert.match(path.basename(restored), /^笔记 07 \(云端旧版本-\d{8}-\d{6}\)\.md$/);

      // Reset: the confirmation says what goes, then the target's baselines are gone.
      await press(d, '[data-action=reset]');
      const says = await until('the reset confirmation', () => page(d, 'return document.querySelector("[data-sync-card=reset] .sync-confirm")?.textContent;'));
      assert.match(says, /同步基线/);
      await press(d, '[data-action=confirm-reset]');
      await until('the reset done', () => page(d, 'return !!document.querySelector("[data-reset-done]");'), 30000);
      await until('the state emptied', () => page(d, 'return document.querySelector("[data-count=tracked_notes] dd")?.textContent === "0";'));
      await page(d, 'document.querySelector("[data-sync-card=reset]").scrollIntoView(); return true;');
      await shot(d, 'sync-reset.png');
    });
  } finally {
    dav.stop();
  }
}
