// End-to-end run of the front end in the real dev-build desktop program under
// Xvfb, driven through WebKitWebDriver: node run.mjs --program PATH --shots DIR
// Each scenario starts its own driver and program (killed after 120 s, or the time it asks for, at the
// latest) on one temporary home with its own notes folder.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Driver } from './webdriver.mjs';
import { docx } from './docx.mjs';
import { syncScenarios } from './sync.mjs';
import { aiScenarios } from './ai.mjs';

const arg = (name) => {
  const i = process.argv.indexOf(name);
  return i < 0 ? undefined : process.argv[i + 1];
};
const program = arg('--program');
const shots = arg('--shots') ?? path.join(os.tmpdir(), 'quillora-shots');
const only = arg('--only');
let driverBinary;
try {
  driverBinary = execFileSync('sh', ['-c', 'command -v WebKitWebDriver'], { encoding: 'utf8' }).trim();
} catch {
  console.log('SKIP: WebKitWebDriver is not installed');
  process.exit(0);
}
if (!process.env.DISPLAY) {
  console.log('SKIP: no X display (run under xvfb-run -a dbus-run-session)');
  process.exit(0);
}

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-e2e-'));
const home = path.join(base, 'home');
const runtime = path.join(base, 'run');
for (const d of [home, path.join(base, 'data'), path.join(base, 'config')]) fs.mkdirSync(d, { recursive: true });
fs.mkdirSync(runtime, { mode: 0o700 });
fs.mkdirSync(shots, { recursive: true });
const notes = path.join(home, 'Documents', 'Quillora');
fs.mkdirSync(path.join(notes, '工作'), { recursive: true });
fs.mkdirSync(path.join(notes, '学习'), { recursive: true });
fs.mkdirSync(path.join(notes, '归档'), { recursive: true });
// The folder dialog's answers (the driver cannot reach a native dialog).
const dialogAnswers = path.join(base, 'dialog-answers');
const otherRoot = path.join(base, 'other-root');
fs.mkdirSync(otherRoot);
fs.writeFileSync(path.join(otherRoot, 'other.md'), '# Other root\n');
const env = {
  ...process.env, QUILLORA_AUTOMATION_DIALOG: dialogAnswers, HOME: home, XDG_DATA_HOME: path.join(base, 'data'), XDG_CONFIG_HOME: path.join(base, 'config'),
  XDG_RUNTIME_DIR: runtime, LANG: 'zh_CN.UTF-8', ASAN_OPTIONS: 'detect_leaks=0',
};

const big = Array.from({ length: 16000 }, (_, i) => `第 ${i} 行：the quick brown fox jumps over the lazy dog ${'·'.repeat(i % 7)}`).join('\r\n') + '\r\n';
const files = {
  '欢迎使用.md': '# 欢迎使用 Quillora\n\n这是你的第一篇笔记。试试 **加粗**、`代码` 和 [[周报]]。\n\n- 左侧是笔记库与标签\n- 中间是笔记列表\n- 右侧是编辑器与预览\n\n行内公式 $e^{i\\pi}+1=0$，以及：\n\n$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n',
  '周报.md': '# 周报\n\n本周完成：\n\n1. 前端界面\n2. 保存队列\n\n> 下周继续。\n',
  '工作/项目计划.md': '# 项目计划\n\n| 阶段 | 时间 |\n|---|---|\n| 设计 | 一周 |\n| 实现 | 两周 |\n',
  '学习/读书笔记.md': '# 读书笔记\n\n关于 [[项目计划]] 的想法。\n',
  'crlf.md': '# CRLF\r\nline one\r\nline two\r\n',
  'mixed.md': '# Mixed\r\nA\nB\rC\r\n',
  'bom.md': '\uFEFF# BOM\n\u00A0nbsp\ttab  \n',
  'big.md': big,
  'a.md': '# Note A\n',
  'b.md': '# Note B\n',
  'outside.md': '# Outside\nfirst\n',
  'crash.md': '# Crash\n',
  'close.md': '# Close\n',
  'lockme.md': '# Lock me\n',
  'root.md': '# Root\n',
  'rename.md': '# Rename\nkept\n',
  'attach.md': '# 附件\n',
  '归档/存档.md': '# 存档\n',
  'hostile.md': '# Hostile 恶意\n\nzebrafish <script>window.__pwned = 1</script>\n\n<img src="x" onerror="window.__pwned = 2">\n\n[click](javascript:window.__pwned=3) <a href="https://example.org" onclick="window.__pwned=4">web</a>\n\n<iframe src="https://example.org"></iframe><form action="https://example.org"><input name="q"></form>\n\n<div style="position:fixed;inset:0;background:red">overlay</div> <b onmouseover="window.__pwned=5">bold</b> <base href="https://example.org/"> <meta http-equiv="refresh" content="0;url=https://example.org">\n',
  'math.md': '# Math\n\n$x^2 + y^2 = z^2$ and $$\\sum_{k=1}^n k = \\frac{n(n+1)}{2}$$\n\nPrice $5 and $6.\n',
};
for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(notes, name), text);
const read = (name) => fs.readFileSync(path.join(notes, name), 'utf8');
const N = Object.keys(files).length;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// Page-side helpers, given to every script.
const PAGE = `
  const q = async (cmd, payload = {}) => { const r = JSON.parse(await window.webkit.messageHandlers.quillora.postMessage({ cmd, payload })); if ('error' in r) throw r.error; return r.ok; };
  const rows = () => [...document.querySelectorAll('.note-row')];
  const openNote = (p) => { const row = rows().find((b) => b.dataset.path.endsWith('/' + p)); if (!row) return false; row.click(); return true; };
`;
const page = (d, body, ...args) => d.run(PAGE + body, ...args);
// In WebKitWebDriver a modifier key toggles: the second one releases it.
const END = '\ue009\ue010\ue009'; // Ctrl+End
const SAVE = '\ue009s\ue009'; // Ctrl+S

async function openAndWait(d, name) {
  await until(`row of ${name}`, () => page(d, 'return openNote(arguments[0]);', name));
  await until(`editor of ${name}`, () => page(d, `return document.querySelector('.note-heading h1')?.title?.endsWith('/' + arguments[0]) && !!document.querySelector('.cm-content[contenteditable="true"]');`, name));
  // The mode is kept in the page's storage, which the engine writes out on
  // its own time: a scenario that ended in the preview mode may leave it for
  // the next start. The editor is shown before anything is typed into it.
  await page(d, `if (document.querySelector('.noteview.mode-preview')) [...document.querySelectorAll('.segmented [role=radio]')].find((b) => b.textContent === '分栏').click(); return true;`);
  await until(`editor of ${name} shown`, () => page(d, `return document.querySelector('.cm-content')?.offsetParent != null;`));
}

async function typeInEditor(d, text) {
  const el = await d.find('.cm-content');
  await d.type(el, text);
}

async function scenario(name, body, { limitMs = 120000 } = {}) {
  if (only && !only.split(',').includes(name)) return;
  const started = Date.now();
  const d = await Driver.start({ driver: driverBinary, env, limitMs });
  try {
    await d.newSession(program, []);
    await until('the note list', () => page(d, 'return rows().length;').then((n) => n >= N), 30000);
    await body(d);
    console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    console.log(`not ok - ${name}: ${e.stack ?? e}`);
    fs.writeFileSync(path.join(shots, `failed-${name}.log`), d.log.join(''));
    try {
      fs.writeFileSync(path.join(shots, `failed-${name}.png`), await d.screenshot());
    } catch {}
    process.exitCode = 1;
  } finally {
    await endProgram(d);
  }
}

async function shot(d, file) {
  await sleep(400);
  fs.writeFileSync(path.join(shots, file), await d.screenshot());
}

// Ends the session and the program with everything it started: a program the
// session did not end (its window answered nothing more) would keep the
// single-instance lock from the next scenario.
async function endProgram(d) {
  await d.deleteSession();
  const left = descendants(d.child.pid);
  d.stop();
  for (const p of left) {
    try { process.kill(p.pid, 'SIGKILL'); } catch {}
  }
}

// Descendant processes of a pid, by walking /proc.
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push({ pid: Number(entry), comm });
    } catch {}
  }
  const out = [];
  const walk = (p) => (children.get(p) ?? []).forEach((c) => { out.push(c); walk(c.pid); });
  walk(pid);
  return out;
}

await scenario('startup-commands-views', async (d) => {
  // Every command the page calls is registered; the pickers, hiding and the
  // database retry are left out because they act at once.
  const used = (await import('../../../frontend/src/bridge/commands.js').catch(() => null))?.USED_COMMANDS;
  const names = used ?? [];
  assert.ok(names.length > 30);
  const skip = new Set(['pick_notes_root', 'pick_import_directory', 'hide_to_tray', 'retry_database_startup',
    'rollback_notes_root', 'app_lock_now', 'empty_trash', 'activate_notes_root',
    'backup_and_rebuild_database', 'reveal_database_directory', 'pick_export_directory', 'fetch_support_config']);
  const answers = await page(d, `const out = {}; for (const n of arguments[0]) { try { await q(n, { __probe: 1 }); out[n] = 'ok'; } catch (e) { out[n] = String(e); } } return out;`,
    names.filter((n) => !skip.has(n)));
  for (const [n, a] of Object.entries(answers)) assert.ok(!/^Command .* not found$/.test(a), `${n}: ${a}`);

  await openAndWait(d, '欢迎使用.md');
  await until('math in the preview', () => page(d, 'return document.querySelectorAll(".preview .katex").length >= 2;'));
  await shot(d, 'main-window.png');
  await page(d, 'document.querySelector("[data-view=search]").click(); return true;');
  const input = await until('search box', () => d.find('[data-search-input]'));
  await d.type(input, '笔记');
  await until('search results', () => page(d, 'return document.querySelectorAll(".result").length > 0;'));
  await shot(d, 'search.png');
  await page(d, 'document.querySelector("[data-view=graph]").click(); return true;');
  await until('the graph', () => page(d, 'return !!document.querySelector(".graph-canvas");'));
  // Drawn again the same after the view was left: its worker and data go with the view.
  const drawing = 'const c = document.querySelector(".graph-canvas"); return c?.dataset.settled !== undefined && document.querySelector(".graph .page-head .muted")?.textContent;';
  const drawn = await until('the graph settled', () => page(d, drawing), 20000);
  assert.match(drawn, /^\d+ 篇笔记 · \d+ 条链接$/);
  await shot(d, 'graph.png');
  await page(d, 'document.querySelector("[data-view=notes]").click(); return true;');
  await until('the note list', () => page(d, 'return !document.querySelector(".graph-canvas") && !!document.querySelector(".note-row");'));
  await page(d, 'document.querySelector("[data-view=graph]").click(); return true;');
  assert.equal(await until('the graph settled again', () => page(d, drawing), 20000), drawn);
  await page(d, 'document.querySelector("[data-view=settings]").click(); return true;');
  await until('settings', () => page(d, 'return !!document.querySelector(".settings .card");'));
  await shot(d, 'settings.png');
  await page(d, 'document.querySelector("[data-view=trash]").click(); return true;');
  await until('trash', () => page(d, 'return !!document.querySelector(".trash .empty, .trash-row");'));
  await shot(d, 'trash.png');
  await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); document.querySelector("[data-view=notes]").click(); return true;');
  await openAndWait(d, '周报.md');
  await shot(d, 'main-window-dark.png');
  await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
});

async function roundTrips(d, names) {
  for (const name of names) {
    const before = read(name);
    await openAndWait(d, name);
    await sleep(name === 'big.md' ? 1200 : 700);
    assert.equal(read(name), before, `${name}: opening writes nothing`);
    await typeInEditor(d, END + 'Z' + SAVE);
    await until(`${name} saved`, () => read(name) === before + 'Z', 10000).catch(async (e) => {
      throw new Error(`${e.message}; on disk ends ${JSON.stringify(read(name).slice(-30))}; page: ${JSON.stringify(await page(d, 'return [document.querySelector("[data-save-state]")?.dataset.saveState, document.querySelector("[data-save-state]")?.title];'))}`);
    });
  }
}

await scenario('byte-exact-small', (d) => roundTrips(d, ['crlf.md', 'mixed.md', 'bom.md']));
await scenario('byte-exact-1mb', async (d) => {
  await roundTrips(d, ['big.md']);
  // Beside the editor the long note is not rendered; the preview mode renders it.
  await until('the preview left out', () => page(d, 'return !!document.querySelector("[data-preview-skipped]") && !document.querySelector(".preview").childElementCount;'));
  await shot(d, 'note-long-split.png');
  await page(d, 'document.querySelector("[data-action=show-preview]").click(); return true;');
  await until('the preview mode renders it', () => page(d, 'return document.querySelector(".preview").textContent.includes("第 15999 行");'), 20000);
  await page(d, '[...document.querySelectorAll(".segmented [role=radio]")].find((b) => b.textContent === "分栏").click(); return true;');
  await until('split again', () => page(d, 'return !!document.querySelector(".mode-split [data-preview-skipped]");'));
});

await scenario('switch-note', async (d) => {
  // Type, then switch at once: the last keystroke lands in its own note only.
  await openAndWait(d, 'a.md');
  await typeInEditor(d, END + 'typed in A');
  await page(d, 'return openNote("b.md");');
  await until('a.md saved', () => read('a.md') === '# Note A\ntyped in A', 10000);
  await sleep(800);
  assert.equal(read('b.md'), '# Note B\n');
});

// Alt+↑ / Alt+↓ with the editor focused step to another note and edit none.
// (a.md has two lines or more: a moved line would show.)
await scenario('alt-step', async (d) => {
  const all = () => Object.fromEntries(Object.keys(files).map((f) => [f, read(f)]));
  const before = all();
  await openAndWait(d, 'a.md');
  await typeInEditor(d, END + ' X\ue00a\ue013\ue00a');
  await until('another note open', () => page(d, 'return !document.querySelector(".note-heading h1")?.title?.endsWith("/a.md") && !!document.querySelector(".cm-content[contenteditable=true]");'));
  await until('a.md saved', () => read('a.md') !== before['a.md'], 10000);
  await typeInEditor(d, '\ue00a\ue015\ue00a');
  await sleep(800);
  assert.deepEqual(all(), { ...before, 'a.md': before['a.md'] + ' X' });
});

await scenario('hidden-views', async (d) => {
  await openAndWait(d, 'b.md');
  const shown = () => page(d, 'return document.querySelector(".preview h1")?.textContent === "Note B";');
  const mode = (label) => page(d, `[...document.querySelectorAll('.segmented [role=radio]')].find((b) => b.textContent === arguments[0]).click(); return true;`, label);
  await until('the preview', shown);
  // Beside the editor alone the preview keeps no rendered note; shown again, it draws it.
  await mode('编辑');
  await until('the hidden preview emptied', () => page(d, 'return document.querySelector(".preview")?.childElementCount === 0;'));
  await mode('分栏');
  await until('the preview drawn again', shown);
  // Past the renderer's idle time its worker is gone; the next change is drawn all the same.
  await sleep(5500);
  await typeInEditor(d, END + 'kept');
  await until('the edit in the preview', () => page(d, 'return document.querySelector(".preview")?.textContent.includes("kept");'));
  // The editor goes with a view that has none: back, it holds the edits made before.
  await until('b.md saved', () => read('b.md') === '# Note B\nkept', 10000);
  await page(d, 'document.querySelector("[data-view=settings]").click(); return true;');
  await until('settings', () => page(d, 'return !!document.querySelector(".settings .card") && !document.querySelector(".cm-content");'));
  await page(d, 'document.querySelector("[data-view=notes]").click(); return true;');
  await until('the editor with the edit', () => page(d, 'return document.querySelector(".cm-content")?.textContent.endsWith("kept");'));
  await typeInEditor(d, END + '!');
  await until('b.md saved again', () => read('b.md') === '# Note B\nkept!', 10000);
});

await scenario('hostile-and-math', async (d) => {
  await page(d, 'document.querySelector("[data-view=search]").click(); return true;');
  const input = await until('search box', () => d.find('[data-search-input]'));
  await d.type(input, 'zebrafish');
  await until('the hostile hit', () => page(d, 'return document.querySelectorAll(".result").length > 0;'));
  const inResults = await page(d, 'return { imgs: document.querySelectorAll(".results img, .results script").length, pwned: window.__pwned ?? null };');
  assert.deepEqual(inResults, { imgs: 0, pwned: null });
  await page(d, 'document.querySelector(".result").click(); return true;');
  await until('the hostile preview', () => page(d, 'return document.querySelector(".preview")?.textContent.includes("zebrafish");'));
  await sleep(500);
  const found = await page(d, `const p = document.querySelector('.preview');
    p.querySelector('b')?.dispatchEvent(new MouseEvent('mouseover', { bubbles: true }));
    return { bad: p.querySelectorAll('script, iframe, form, input, base, meta, link, style, [style], [onerror], [onclick], [onmouseover]').length,
      jsLinks: [...p.querySelectorAll('a')].filter((a) => /^\\s*javascript:/i.test(a.getAttribute('href') ?? '')).length,
      pwned: window.__pwned ?? null, base: document.baseURI };`);
  assert.deepEqual(found, { bad: 0, jsLinks: 0, pwned: null, base: 'quillora-app://app/index.html' });
  await page(d, 'document.querySelector("[data-view=notes]").click(); return true;');
  await openAndWait(d, 'math.md');
  const math = await until('math', () => page(d, 'const n = document.querySelectorAll(".preview .katex").length; return n >= 2 && { n, text: document.querySelector(".preview").textContent };'));
  assert.ok(math.text.includes('Price $5 and $6'));
});

await scenario('outside-edits-and-lock', async (d) => {
  await openAndWait(d, 'outside.md');
  fs.writeFileSync(path.join(notes, 'outside.md'), '# Outside\nchanged outside 1\n');
  await until('quiet reload', () => page(d, 'return document.querySelector(".cm-content").innerText.includes("changed outside 1");'), 20000);
  // The local edit and the other writer in one script: both land well inside
  // the autosave delay, however slow the driver is under load.
  await typeInEditor(d, END);
  await page(d, `document.querySelector('.cm-content').focus(); document.execCommand('insertText', false, 'mine');
    await q('write_note', { filePath: document.querySelector('.note-heading h1').title, content: '# Outside\\nchanged outside 2\\n' });
    return true;`);
  await until('both versions shown', () => page(d, 'return !!document.querySelector("[data-conflict]");'), 20000);
  await sleep(1500);
  assert.equal(read('outside.md'), '# Outside\nchanged outside 2\n', 'the outside edit is not overwritten');
  await shot(d, 'conflict.png');
  await page(d, '[...document.querySelectorAll("[data-conflict] button")][1].click(); return true;');

  await page(d, 'await q("app_lock_auth", { action: { kind: "enable", password: "correct horse 1" } }); return true;');
  await openAndWait(d, 'lockme.md');
  await typeInEditor(d, END + 'before lock\ue009l\ue009');
  await until('locked', () => page(d, 'return document.documentElement.hasAttribute("data-ql-app-lock") && !!document.querySelector("[data-lock-password]");'));
  assert.equal(read('lockme.md'), '# Lock me\nbefore lock', 'the last keystroke is on disk before the lock');
  const leaked = await page(d, 'return { editor: !!document.querySelector(".cm-content"), text: document.body.innerText.includes("before lock") };');
  assert.deepEqual(leaked, { editor: false, text: false });
  const box = await d.find('[data-lock-password]');
  await d.type(box, 'wrong password\ue007');
  const error = await until('refusal', () => page(d, 'return document.querySelector("[data-lock-error]")?.textContent;'));
  assert.ok(error.length > 0);
  await shot(d, 'lock.png');
  await d.type(await d.find('[data-lock-password]'), 'correct horse 1\ue007');
  await until('unlocked', () => page(d, 'return !document.documentElement.hasAttribute("data-ql-app-lock") && rows().length > 0;'));
  await page(d, 'await q("app_lock_auth", { action: { kind: "disable", password: "correct horse 1" } }); return true;');
});

await scenario('crash', async (d) => {
  await openAndWait(d, 'crash.md');
  const web = descendants(d.child.pid).filter((p) => p.comm.startsWith('WebKitWebProces'));
  assert.ok(web.length > 0, 'a web process to kill');
  // One key: typing through the driver is slow enough for a save to start between keys.
  await typeInEditor(d, END + 'X');
  await sleep(150);
  assert.equal(read('crash.md'), '# Crash\n', 'not saved yet when the web process goes');
  for (const p of web) process.kill(p.pid, 'SIGKILL');
  await until('draft restored and saved', () => read('crash.md') === '# Crash\nX', 30000);
});

// The web process killed 0–100 ms after the last key, 30 times: every key is
// in the draft journal by then, so each restart restores and saves it. The
// driver's session ends with the page: one kill per program.
async function crashLoop() {
  if (only && !only.split(',').includes('crash-loop')) return;
  const started = Date.now();
  const lost = [];
  for (let i = 0; i < 30 && Date.now() - started < 600000; i++) {
    const d = await Driver.start({ driver: driverBinary, env, limitMs: 90000 });
    try {
      await d.newSession(program, []);
      await until('the note list', () => page(d, 'return rows().length;').then((n) => n >= N), 30000);
      await openAndWait(d, 'crash.md');
      const before = read('crash.md');
      const web = descendants(d.child.pid).filter((p) => p.comm.startsWith('WebKitWebProces'));
      const typed = ` k${String(i).padStart(2, '0')}abcdefg`;
      await typeInEditor(d, END + typed);
      // The last key is on screen (the page has it), then 0–100 ms pass.
      await until(`the last key of kill ${i} shown`, () => page(d, 'const t = document.querySelector(".cm-content").textContent; return t.endsWith(arguments[0]) || JSON.stringify(t.slice(-40));', typed.trimStart())
        .then((r) => r === true || Promise.reject(r)), 5000);
      await sleep(Math.round((i * 100) / 29));
      for (const p of web) process.kill(p.pid, 'SIGKILL');
      const want = before + typed;
      await until(`kill ${i} restored`, () => read('crash.md') === want, 15000).catch(() => lost.push({ i, want, got: read('crash.md') }));
    } finally {
      await endProgram(d);
    }
  }
  assert.deepEqual(lost, []);
  console.log(`ok - crash-loop: 30 kills (${((Date.now() - started) / 1000).toFixed(1)} s)`);
}
await crashLoop().catch((e) => {
  console.log(`not ok - crash-loop: ${e.stack ?? e}`);
  process.exitCode = 1;
});

// Close right after typing: the window goes only once the save answered.
await scenario('close', async (d) => {
  await openAndWait(d, 'close.md');
  await typeInEditor(d, END + 'last words');
  // The click comes after the script answered: the window it closes answers nothing more.
  await page(d, 'setTimeout(() => document.querySelector(".window-buttons .close").click(), 50); return true;');
  await until('saved before closing', () => read('close.md') === '# Close\nlast words', 10000);
});

// Renaming from the page moves the file and keeps its text; a refused name says why.
await scenario('rename-and-documents', async (d) => {
  const exists = (rel) => fs.existsSync(path.join(notes, rel));
  await openAndWait(d, 'rename.md');
  await page(d, 'document.querySelector("[data-action=rename-note]").click(); return true;');
  let field = await until('the note name field', () => d.find('[data-rename]'));
  await d.type(field, '\ue009a\ue009a/b\ue007');
  await until('the refusal shown', () => page(d, 'return document.querySelector(".rename-field .error-text")?.textContent;'));
  assert.ok(exists('rename.md'), 'a refused name moves nothing');
  await d.type(field, '\ue009a\ue009改名 后\ue007');
  await until('the note renamed', () => exists('改名 后.md') && !exists('rename.md'));
  assert.match(read('改名 后.md'), /kept\n$/);
  await until('the heading follows', () => page(d, 'return document.querySelector(".note-heading h1")?.title?.endsWith("/改名 后.md");'));
  await typeInEditor(d, END + 'after');
  await until('saved under the new name', () => read('改名 后.md').endsWith('after'), 10000);
  assert.ok(!exists('rename.md'), 'no save re-creates the old name');

  await page(d, 'document.querySelector("[data-folder=\'归档\']").closest(".tree-row").querySelector("[data-action=rename-folder]").click(); return true;');
  field = await until('the folder name field', () => d.find('[data-rename]'));
  await d.type(field, '\ue009a\ue009归档 2026\ue007');
  await until('the folder renamed', () => exists('归档 2026/存档.md') && !exists('归档'));
  await until('the tree follows', () => page(d, 'return !!document.querySelector("[data-folder=\'归档 2026\']");'));

  await page(d, 'document.querySelector("[data-view=settings]").click(); return true;');
  await until('the import section', () => page(d, 'const b = document.querySelector(".settings [data-view=docimport]"); if (!b) return false; b.click(); return true;'));
  const state = await until('the converter checked', () => page(d, `const e = document.querySelector(".docimport .error-text");
    if (e) return "missing: " + e.textContent;
    const b = document.querySelector("[data-action=pick-document]"); return b && !b.disabled ? "ready" : false;`));
  assert.ok(!/not found/.test(state), state);
  await shot(d, 'document-import.png');
});

// A picked document and a note's own attachment each go through the preview
// to a committed note that is on disk, in the list and opened.
const report = path.join(base, 'docs', '季度报告.docx');
fs.mkdirSync(path.dirname(report));
fs.writeFileSync(report, docx(['季度报告', '本季度收入增长 12%。', 'Revenue <grew> & stayed.']));

async function commitPreview(d, rel) {
  await until('the preview', () => page(d, 'return document.querySelector("[data-doc-preview] .doc-preview")?.textContent.includes("本季度收入增长");'), 60000);
  const shown = await page(d, 'return document.querySelector("[data-doc-preview] .doc-preview").textContent;');
  assert.ok(shown.includes('Revenue <grew> & stayed.'), shown);
  await page(d, 'document.querySelector("[data-doc-preview] button[type=submit]").click(); return true;');
  await until(`${rel} on disk`, () => fs.existsSync(path.join(notes, rel)) && read(rel).includes('本季度收入增长 12%。'), 30000);
  const resources = fs.readdirSync(path.join(notes, path.dirname(rel), 'assets'), { recursive: true });
  assert.ok(resources.some((f) => f.endsWith('original.docx')), `the document is kept beside the note: ${resources}`);
  await until(`${rel} listed and opened`, () => page(d, `return rows().some((r) => r.dataset.path.endsWith('/' + arguments[0]))
    && document.querySelector('.note-heading h1')?.title?.endsWith('/' + arguments[0]);`, rel));
}

await scenario('document-import-commit', async (d) => {
  fs.writeFileSync(dialogAnswers, report + '\n');
  await page(d, 'document.querySelector("[data-view=settings]").click(); return true;');
  await until('the import section', () => page(d, 'const b = document.querySelector(".settings [data-view=docimport]"); if (!b) return false; b.click(); return true;'));
  await until('the pick button', () => page(d, 'const b = document.querySelector("[data-action=pick-document]"); if (!b || b.disabled) return false; b.click(); return true;'));
  await until('the preview shown', () => page(d, 'return !!document.querySelector("[data-doc-preview] .doc-preview")?.textContent;'), 60000);
  await shot(d, 'document-preview.png');
  await commitPreview(d, '文档导入/季度报告.md');
  await shot(d, 'document-committed.png');

  // The same document as an attachment of a note, linked the way the editor links it.
  await page(d, 'document.querySelector("[data-view=notes]").click(); return true;');
  await openAndWait(d, 'attach.md');
  const attached = await page(d, `const picked = await q('pick_import_files', { extensions: ['docx'], title: '附件' });
    return await q('save_note_attachment', { notePath: document.querySelector('.note-heading h1').title, sourcePath: picked[0].path, sourceGrant: picked[0].grant });`);
  assert.match(attached, /^assets\/.+\.docx$/);
  await typeInEditor(d, END);
  await page(d, 'document.querySelector(".cm-content").focus(); document.execCommand("insertText", false, arguments[0]); return true;',
    `\n[季度报告](${attached.split('/').map(encodeURIComponent).join('/')})`);
  await until('attach.md saved', () => read('attach.md').includes('[季度报告](assets/'), 10000);
  await until('the attachment offered', () => page(d, 'return document.querySelector("[data-action=convert-attachment]")?.closest(".chip")?.textContent;'));
  await shot(d, 'attachment.png');
  await page(d, 'document.querySelector("[data-action=convert-attachment]").click(); return true;');
  await until('a title proposed', () => page(d, 'return !!document.querySelector("[aria-label=笔记标题]")?.value;'), 60000);
  await d.type(await d.find('[aria-label=笔记标题]'), '\ue009a\ue009附件转换');
  await commitPreview(d, '文档导入/附件转换.md');
});

// Type, then switch the notes folder at once: the keystroke lands first.
async function settingsButton(d, label) {
  await page(d, 'document.querySelector("[data-view=settings]").click(); return true;');
  await until(`the button ${label}`, () => page(d, `const b = [...document.querySelectorAll(".settings button")].find((x) => x.textContent.startsWith(arguments[0]));
    if (!b) return false; b.click(); return true;`, label));
}

await scenario('switch-root', async (d) => {
  fs.writeFileSync(dialogAnswers, otherRoot + '\n');
  await openAndWait(d, 'root.md');
  await typeInEditor(d, END + 'before switch');
  await settingsButton(d, '更换笔记目录');
  await until('the other root listed', () => page(d, 'return rows().length === 1 && rows()[0].dataset.path.endsWith("/other.md");'), 20000);
  assert.equal(read('root.md'), '# Root\nbefore switch');
  await shot(d, 'other-root.png');
  await settingsButton(d, '回退');
  await until('back on the first root', () => page(d, 'return rows().length >= arguments[0];', N), 20000);
});

// ---- Sync: the sync panel against rclone serve webdav ----
await syncScenarios({ only, driverBinary, program, shots, baseEnv: env, base, page, until, sleep, shot, descendants, endProgram, openAndWait, typeInEditor })
  .catch((e) => { console.log(`not ok - sync: ${e.stack ?? e}`); process.exitCode = 1; });

// ---- Library: home, table, bulk actions, tags, attachments, database care ----
await (await import('./library.mjs')).libraryScenarios({ scenario, page, until, sleep, shot, openAndWait, typeInEditor, notes, descendants,
  env, base, dialogAnswers, otherRoot, only, driverBinary, program, shots, endProgram });

// ---- AI: the AI panel and the assistant against a stand-in provider ----
await aiScenarios({ only, driverBinary, program, shots, baseEnv: env, base, page, until, sleep, shot, descendants, endProgram, openAndWait })
  .catch((e) => { console.log(`not ok - ai: ${e.stack ?? e}`); process.exitCode = 1; });

// ---- Export and import, mind maps, reader, text recognition ----
await (await import('./export.mjs')).exportScenarios({ scenario, page, until, sleep, shot, openAndWait, typeInEditor, notes, base, dialogAnswers });
// ---- Capture, WeChat and Microsoft: clips, the local API and queue, chat archives, inboxes, imports, Outlook notes ----
await (await import('./capture.mjs')).captureScenarios({ scenario, page, until, sleep, shot, notes, env, program });
await (await import('./wechat.mjs')).wechatScenarios({ scenario, page, until, shot, notes, env, base, program, dialogAnswers });
await (await import('./microsoft.mjs')).microsoftScenarios({ scenario, page, until, shot, notes, env, base, openAndWait, typeInEditor });
// ---- folder tree: the sidebar on 2,004 folders ----
await (await import('./large_tree.mjs')).largeTreeScenarios({ only, driverBinary, program, shots, baseEnv: env, base, page, until, shot, endProgram, scenario });

// QUILLORA_E2E_KEEP=1 keeps the libraries, logs and databases of the run for a look.
if (!process.env.QUILLORA_E2E_KEEP) fs.rmSync(base, { recursive: true, force: true });
console.log(process.exitCode ? 'FAILED' : 'all scenarios passed');

