// The sidebar on a library of 2,004 folders: the folder tree scrolls in its
// own region, the menu, the tags and Settings stay in view at their height,
// only the rows in view are in the DOM, and a folder six levels down is
// reached by opening its parents; in the window at its smallest size the
// same parts and every command of a note's toolbar stay in view. Also shots
// of the sidebar on the small shared library, in both palettes.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Driver } from './webdriver.mjs';

const DEEP = '区域20/子目录099/层1/层2/层3/目标';

function bigLibrary(base) {
  const root = path.join(base, 'large-tree');
  const home = path.join(root, 'home');
  const runtime = path.join(root, 'run');
  const notes = path.join(home, 'Documents', 'Quillora');
  for (const d of [notes, path.join(root, 'data'), path.join(root, 'config')]) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  const pad = (n, w) => String(n).padStart(w, '0');
  for (let t = 1; t <= 20; t++) {
    for (let c = 1; c <= 99; c++) fs.mkdirSync(path.join(notes, `区域${pad(t, 2)}`, `子目录${pad(c, 3)}`), { recursive: true });
  }
  fs.mkdirSync(path.join(notes, DEEP), { recursive: true });
  fs.writeFileSync(path.join(notes, DEEP, '深处笔记.md'), '# 深处笔记\n\n在第六层文件夹里。\n');
  for (let i = 1; i <= 3; i++) fs.writeFileSync(path.join(notes, `笔记${i}.md`), `# 笔记${i}\n`);
  return {
    notes,
    env: { HOME: home, XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'), XDG_RUNTIME_DIR: runtime },
  };
}

// Where the sidebar's fixed parts are, and how many folder rows the DOM holds.
// A box is seen when the element itself is what the window shows at its centre.
const LAYOUT = `const box = (el) => { if (!el) return null; const r = el.getBoundingClientRect();
    const seen = el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    return { top: r.top, bottom: r.bottom, height: r.height, seen }; };
  return { view: window.innerHeight, settings: box(document.querySelector('.side-foot [data-view=settings]')),
    home: box(document.querySelector('.sidebar [data-view=home]')), tags: [...document.querySelectorAll('.tag-row')].map(box),
    rows: document.querySelectorAll('.tree-row').length, tree: box(document.querySelector('.virtual-list.tree')) };`;

function assertInView(layout, what) {
  const inView = (b) => b && b.seen && b.top >= 0 && b.bottom <= layout.view + 0.5 && b.height >= 24;
  assert.ok(inView(layout.home), `${what}: the menu in view at its height ${JSON.stringify(layout.home)}`);
  assert.ok(inView(layout.settings), `${what}: Settings in view ${JSON.stringify(layout.settings)} of ${layout.view}`);
  assert.ok(layout.tags.length >= 3 && layout.tags.every(inView), `${what}: the tags in view ${JSON.stringify(layout.tags)}`);
}

export async function largeTreeScenarios(h) {
  const { only, driverBinary, program, shots, baseEnv, base, page, until, shot, endProgram, scenario } = h;
  const click = (d, css) => page(d, 'const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', css);
  const darkShot = async (d, file) => {
    await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
    await shot(d, file);
    await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
  };

  await scenario('sidebar-small', async (d) => {
    await until('the tree', () => page(d, 'return document.querySelectorAll(".tree-row").length > 0;'));
    await shot(d, 'sidebar-small-light.png');
    await darkShot(d, 'sidebar-small-dark.png');
  });

  if (!only || only.split(',').includes('panels-in-view')) await panelsInView(h);
  if (only && !only.split(',').includes('large-tree')) return;
  const started = Date.now();
  const lib = bigLibrary(base);
  const d = await Driver.start({ driver: driverBinary, env: { ...baseEnv, ...lib.env }, limitMs: 150000 });
  try {
    await d.newSession(program, []);
    const folders = await until('the folder tree', () => page(d, 'return document.querySelector(".virtual-list.tree") && q("list_subdirs", { dirPath: arguments[0] }).then((r) => r.length);', lib.notes), 30000);
    assert.equal(folders, 2004);
    // Three tags, shown in the sidebar once the tag manager read them.
    await page(d, `for (const [name, color] of [['工作', '#4f6bed'], ['生活', '#2f8a55'], ['读书', '#b7791f']]) await q('create_tag', { name, color }); return true;`);
    await until('the tag manager', () => click(d, '[data-view=tags]'));
    await until('the tags in the sidebar', () => page(d, 'return document.querySelectorAll(".tag-row").length === 3;'));
    await until('the note list', () => click(d, '[data-view=notes]'));

    const first = await page(d, LAYOUT);
    assertInView(first, 'at the start');
    // 20 top-level folders open with 99 each: 2,000 rows, a screenful of them in the DOM.
    assert.ok(first.rows > 5 && first.rows < 80, `folder rows in the DOM: ${first.rows}`);
    await shot(d, 'sidebar-large-light.png');
    await darkShot(d, 'sidebar-large-dark.png');

    // Down to the last top-level folder's last child, then open the levels below it by hand.
    await until('the end of the tree', () => page(d, `const t = document.querySelector('.virtual-list.tree'); t.scrollTop = t.scrollHeight;
      t.dispatchEvent(new Event('scroll')); return !!document.querySelector("[data-folder='区域20/子目录099']");`));
    const parts = DEEP.split('/');
    for (let i = 2; i <= parts.length - 1; i++) {
      const rel = parts.slice(0, i).join('/');
      const child = parts.slice(0, i + 1).join('/');
      await until(`open ${rel}`, () => page(d, `const row = document.querySelector("[data-folder='" + arguments[0] + "']")?.closest('.tree-row');
        if (!row) return false; row.scrollIntoView({ block: 'nearest' }); if (row.getAttribute('aria-expanded') !== 'true') row.querySelector('.twisty').click(); return true;`, rel));
      await until(`${child} shown`, () => page(d, `const el = document.querySelector("[data-folder='" + arguments[0] + "']"); if (!el) return false; el.scrollIntoView({ block: 'nearest' }); return true;`, child));
    }
    await until('the deep folder listed', async () => (await click(d, `[data-folder='${DEEP}']`))
      && page(d, 'return rows().some((r) => r.dataset.path.endsWith("/深处笔记.md")) && document.querySelector(".pane-title h2")?.textContent === "目标";'));
    const deep = await page(d, LAYOUT + ';');
    assertInView(deep, 'with the deep folder open');
    assert.ok(await page(d, `return document.querySelector("[data-folder='${DEEP}']").closest('.tree-row').classList.contains('active');`));
    await shot(d, 'sidebar-large-deep.png');

    // Closing a folder by keyboard takes its rows out; the open state is kept when the library is read again.
    await page(d, `const b = document.querySelector("[data-folder='区域20/子目录099/层1']"); b.focus(); return true;`);
    await d.type(await d.find("[data-folder='区域20/子目录099/层1']"), '\ue012'); // ArrowLeft
    await until('层1 closed', () => page(d, `return !document.querySelector("[data-folder='${DEEP}']");`));
    fs.writeFileSync(path.join(lib.notes, '新来的.md'), '# 新来的\n');
    await until('the library read again', () => page(d, 'return rows().some((r) => r.dataset.path.endsWith("/新来的.md")) || (document.querySelector("[data-view=notes]").click(), false);'), 30000);
    await until('区域20/子目录099 still open', () => page(d, `const row = document.querySelector("[data-folder='区域20/子目录099']")?.closest('.tree-row');
      return row?.getAttribute('aria-expanded') === 'true' && document.querySelector("[data-folder='区域20/子目录099/层1']")?.closest('.tree-row').getAttribute('aria-expanded') === 'false';`));

    // The window at its smallest: the same parts in view, and every command of a note's toolbar inside the window.
    await d.call('POST', '/window/rect', { width: 960, height: 640 });
    await until('the window at 960 × 640', () => page(d, 'return innerWidth === 960 && innerHeight <= 640;'));
    assertInView(await page(d, LAYOUT), 'in a 960 × 640 window');
    await until('a note open', () => page(d, 'const r = document.querySelector(".note-row"); r?.click(); return !!document.querySelector(".note-toolbar [data-action=note-export]");'));
    const toolbar = await page(d, `return [...document.querySelectorAll('.note-toolbar h1, .note-toolbar button')].map((b) => { const r = b.getBoundingClientRect();
      return { text: b.textContent.trim(), left: r.left, right: r.right, seen: b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)) }; });`);
    for (const b of toolbar) assert.ok(b.seen && b.left >= 0 && b.right <= 960, `in the toolbar at 960 px: ${JSON.stringify(b)}`);
    assert.ok(toolbar.length >= 9, `the toolbar's title and commands: ${toolbar.map((b) => b.text)}`);
    await shot(d, 'sidebar-large-small-window.png');
    console.log(`ok - large-tree (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    console.log(`not ok - large-tree: ${e.stack ?? e}`);
    fs.writeFileSync(path.join(shots, 'failed-large-tree.log'), d.log.join(''));
    try { fs.writeFileSync(path.join(shots, 'failed-large-tree.png'), await d.screenshot()); } catch {}
    process.exitCode = 1;
  } finally {
    await endProgram(d);
  }
}

// Every entry of the sidebar (the menu, each panel, Settings) one click away
// and in view without scrolling, at 1280 × 720 and 1024 × 640, on a library
// of 50 folders and 30 tags; the folder tree and the tags scroll on their own.
const SIDEBAR = `const box = (el) => { const r = el.getBoundingClientRect();
    const seen = el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    return { id: el.dataset.view, top: r.top, bottom: r.bottom, height: r.height, seen }; };
  const bar = document.querySelector('.sidebar');
  return { view: window.innerHeight, scrolls: bar.scrollHeight > bar.clientHeight + 1,
    entries: [...document.querySelectorAll('.sidebar [data-view]')].map(box),
    tags: [...document.querySelectorAll('.tag-row')].slice(0, 1).map(box),
    folders: document.querySelectorAll('.tree-row').length };`;

async function panelsInView(h) {
  const { driverBinary, program, shots, baseEnv, base, page, until, shot, endProgram } = h;
  const root = path.join(base, 'panels-in-view');
  const home = path.join(root, 'home');
  const notes = path.join(home, 'Documents', 'Quillora');
  for (const d of [notes, path.join(root, 'data'), path.join(root, 'config')]) fs.mkdirSync(d, { recursive: true });
  fs.mkdirSync(path.join(root, 'run'), { mode: 0o700 });
  for (let i = 1; i <= 50; i++) fs.mkdirSync(path.join(notes, `项目${String(i).padStart(2, '0')}`));
  for (let i = 1; i <= 3; i++) fs.writeFileSync(path.join(notes, `笔记${i}.md`), `# 笔记${i}\n`);
  const env = { ...baseEnv, HOME: home, XDG_DATA_HOME: path.join(root, 'data'), XDG_CONFIG_HOME: path.join(root, 'config'), XDG_RUNTIME_DIR: path.join(root, 'run') };
  const started = Date.now();
  const d = await Driver.start({ driver: driverBinary, env, limitMs: 120000 });
  try {
    await d.newSession(program, []);
    await until('the folder tree', () => page(d, 'return document.querySelectorAll(".tree-row").length > 3;'), 30000);
    await page(d, 'for (let i = 1; i <= 30; i++) await q("create_tag", { name: "标签" + i, color: "#4f6bed" }); return true;');
    await until('the tag manager', () => page(d, 'document.querySelector("[data-view=tags]").click(); return true;'));
    await until('the tags in the sidebar', () => page(d, 'return document.querySelectorAll(".tag-row").length === 30;'));
    const panels = await page(d, 'return [...document.querySelectorAll(".sidebar [data-view^=\'panel:\']")].map((b) => b.dataset.view).filter((v) => !["panel:home", "panel:table"].includes(v));');
    assert.ok(panels.length >= 9, `the panels: ${panels}`);
    for (const [width, height] of [[1280, 720], [1024, 640]]) {
      await d.call('POST', '/window/rect', { width, height });
      await until(`the window at ${width} × ${height}`, () => page(d, 'return innerWidth === arguments[0] && innerHeight <= arguments[1];', width, height));
      // Each panel opened by one click, the whole sidebar in view each time.
      for (const id of panels) {
        await page(d, 'document.querySelector(`.sidebar [data-view="${arguments[0]}"]`).click(); return true;', id);
        await until(`${id} shown`, () => page(d, 'return !!document.querySelector(`.sidebar [data-view="${arguments[0]}"].active`);', id));
        const layout = await page(d, SIDEBAR);
        const what = `${width} × ${height}, ${id} open`;
        assert.ok(!layout.scrolls, `${what}: the sidebar does not scroll`);
        for (const b of layout.entries) assert.ok(b.seen && b.top >= 0 && b.bottom <= layout.view + 0.5 && b.height >= (b.id === "tags" ? 16 : 24), `${what}: ${JSON.stringify(b)}`);
        assert.ok(layout.tags.length === 1 && layout.tags[0].seen, `${what}: a tag in view ${JSON.stringify(layout.tags)}`);
        assert.ok(layout.folders >= 2, `${what}: folder rows ${layout.folders}`);
      }
      await page(d, 'document.querySelector(".sidebar [data-view=home]").click(); return true;');
      await until('home', () => page(d, 'return !!document.querySelector(".sidebar [data-view=home].active");'));
      // 字 as a reader counts them: three notes "# 笔记N", three each.
      assert.equal(await until('the 字 counted', () => page(d, 'const w = document.querySelector("[data-home-words]")?.textContent; return w !== "…" && w;')), '9');
      await shot(d, `window-${width}x${height}.png`);
    }
    console.log(`ok - panels-in-view (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    console.log(`not ok - panels-in-view: ${e.stack ?? e}`);
    fs.writeFileSync(path.join(shots, 'failed-panels-in-view.log'), d.log.join(''));
    try { fs.writeFileSync(path.join(shots, 'failed-panels-in-view.png'), await d.screenshot()); } catch {}
    process.exitCode = 1;
  } finally {
    await endProgram(d);
  }
}
