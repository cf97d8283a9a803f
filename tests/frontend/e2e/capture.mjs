// Capture scenarios: a web clip from a loopback site, the clip list, the
// local API of the program itself spoken to over HTTP with its pairing
// token, and a note the command-line program hands to the running window.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { PNG, startPageServer } from './page_server.mjs';
import { pageHelpers } from './page_helpers.mjs';

const API = 'http://127.0.0.1:8765';

// Markdown files under dir (relative paths), the program's own folders left out.
function notesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((rel) => rel.endsWith('.md') && !rel.split(path.sep).some((s) => s.startsWith('.')));
}
function filesUnder(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).map((rel) => path.join(dir, rel)).filter((f) => fs.statSync(f).isFile());
}

export async function captureScenarios(h) {
  const { scenario, until, sleep, shot, notes, env, program } = h;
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
  const openPanel = async (d, tab) => {
    await until('the capture panel', () => click(d, "[data-view='panel:capture']"));
    await until(`the ${tab} tab`, () => click(d, `[data-capture-tab=${tab}]`));
  };
  // A fresh library's first index holds the database in one transaction of
  // its own connection; other writers wait until it is done (else "database is locked").
  const indexed = (d) => until('the first index', () => page(d, 'return q("list_notes", { dirPath: arguments[0] }).then((r) => r.length >= 10);', notes), 60000);
  const openedPath = (d) => page(d, 'return document.querySelector(".note-heading h1")?.title ?? "";');

  await scenario('capture-clip', async (d) => {
    const site = await startPageServer();
    try {
      await indexed(d);
      await openPanel(d, 'clips');
      await until('the empty clip list', () => page(d, 'return !!document.querySelector("[data-clips-empty]");'));
      await shot(d, 'capture-clips-empty.png');

      // A page that is not there: the back end's text beside the form, no note.
      await field(d, '[data-clip-url]', `${site.base}/missing.html`);
      await press(d, '[data-action=clip]');
      const refused = await until('the refusal', () => page(d, 'return document.querySelector("[data-error=clip]")?.textContent;'), 30000);
      assert.match(refused, /404/, refused);
      assert.deepEqual(notesUnder(path.join(notes, '网页采集')), []);

      // The article into a folder of its own: note, images, opened.
      await field(d, '[data-clip-url]', site.url('潮汐的成因'));
      await field(d, '[data-clip-folder]', '剪藏/海洋');
      await field(d, '[data-clip-tags]', '海洋, 科普');
      await press(d, '[data-action=clip]');
      const folder = path.join(notes, '剪藏', '海洋');
      const [rel] = await until('the clip note on disk', () => notesUnder(folder).length === 1 && notesUnder(folder), 40000);
      const text = fs.readFileSync(path.join(folder, rel), 'utf8');
      for (const want of ['潮汐的成因', '形成潮差最大的大潮', site.url('潮汐的成因'), '海洋']) assert.ok(text.includes(want), `${want} in ${text}`);
      assert.ok(!text.includes('版权所有'), 'the footer is not clipped');
      const images = filesUnder(folder).filter((f) => f.endsWith('.png'));
      assert.ok(images.length === 2 && images.every((f) => fs.readFileSync(f).equals(PNG)), `images beside the note: ${images}`);
      assert.equal(text.split('](<assets/').length - 1, 2, text.slice(text.indexOf('大潮')));
      assert.ok(site.log.includes('/images/tide.png') && site.log.includes('/images/moon.png'), site.log.join(' '));
      const full = path.join(folder, rel);
      await until('the clip opened', async () => (await openedPath(d)) === full);

      // Back in the panel: the clip listed with its site and opened from the list.
      await openPanel(d, 'clips');
      const row = await until('the clip listed', () => page(d, 'return document.querySelector(`[data-clip="${arguments[0]}"]`)?.textContent;', full));
      assert.ok(row.includes('海洋手记') && row.includes('潮汐的成因'), row);
      await shot(d, 'capture-clips.png');
      await darkShot(d, 'capture-clips-dark.png');
      await press(d, '[data-action=reveal-extension]');
      await until('the extension folder answered', () => page(d, 'return document.querySelector("[data-error=extension]")?.textContent;'));
      await page(d, 'document.querySelector(`[data-clip="${arguments[0]}"] .capture-title`).click(); return true;', full);
      await until('opened from the list', async () => (await openedPath(d)) === full);
    } finally {
      await site.stop();
    }
  });

  // Links handed to the desktop program while its window runs: it queues
  // them and leaves; the window clips the page, shows the search and opens
  // the daily note.
  await scenario('capture-queue', async (d) => {
    const site = await startPageServer();
    const link = (href) => new Promise((resolve, reject) => execFile(program, [href], { env, timeout: 60000 },
      (e, out, err) => (e ? reject(new Error(`${href}: ${e.message}: ${err}`)) : resolve(out))));
    try {
      await indexed(d);
      const address = site.url('涌潮');
      await link(`quillora://clip?url=${encodeURIComponent(address)}&title=${encodeURIComponent('队列里的涌潮')}`);
      const clipped = await until('the queued clip opened', async () => {
        const opened = await openedPath(d);
        return opened.startsWith(path.join(notes, '网页采集') + '/') && opened;
      }, 40000);
      const text = fs.readFileSync(clipped, 'utf8');
      assert.ok(text.includes('队列里的涌潮') && text.includes(address) && text.includes('形成潮差最大的大潮'), text.slice(0, 300));
      assert.ok(site.log.some((l) => l.includes(encodeURIComponent('涌潮'))), `the window fetched the page: ${site.log.join(' ')}`);
      await until('the clip listed', () => page(d, 'return rows().some((r) => r.dataset.path === arguments[0]);', clipped));
      await openPanel(d, 'api');
      await until('the clip among the handed-over', () => page(d, 'return !!document.querySelector(`[data-handed="${arguments[0]}"]`);', clipped));
      await shot(d, 'capture-queue.png');

      await link(`quillora://search?q=${encodeURIComponent('潮差')}`);
      await until('the search shown', () => page(d, 'return document.querySelector("[data-search-input]")?.value === "潮差" && document.querySelectorAll(".result").length > 0;'), 20000);

      await link('quillora://daily');
      const now = new Date();
      const p2 = (n) => String(n).padStart(2, '0');
      const day = `${now.getFullYear()}-${p2(now.getMonth() + 1)}-${p2(now.getDate())}`;
      const daily = path.join(notes, 'Daily', String(now.getFullYear()), p2(now.getMonth() + 1), `${day}.md`);
      await until('the daily note opened', async () => (await openedPath(d)) === daily, 20000);
      assert.equal(fs.readFileSync(daily, 'utf8'), `# ${day}\n\n`);
    } finally {
      await site.stop();
    }
  });

  await scenario('capture-local-api', async (d) => {
    await indexed(d);
    await openPanel(d, 'api');
    await until('the status', () => page(d, 'return document.querySelector("[data-api-state]")?.dataset.apiState === "off";'));
    await press(d, '[data-action=toggle-api]');
    await until('the API on', () => page(d, 'return document.querySelector("[data-api-state]")?.dataset.apiState === "on";'));
    assert.ok(!(await page(d, 'return !!document.querySelector("[data-api-token]");')), 'the token is not on screen before it is asked for');
    await press(d, '[data-action=show-token]');
    const token = await until('the token', () => page(d, 'return document.querySelector("[data-api-token]")?.value;'));
    assert.match(token, /^[0-9a-f]{64}$/);

    // A clip posted as the browser extension does reaches the window through the queue.
    const posted = await fetch(`${API}/v1/clips`, {
      method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ url: 'https://example.org/tide-table', title: '扩展剪藏的潮汐表', tags: ['海洋'],
        capture: { kind: 'article', markdown: '## 潮汐表\n\n本周大潮在周三，潮高 4.2 米。' } }),
    });
    const answer = await posted.json();
    assert.equal(posted.status, 201, JSON.stringify(answer));
    const clipped = answer.clip.file_path;
    assert.ok(fs.readFileSync(clipped, 'utf8').includes('潮高 4.2 米'));
    await until('the clip handed over', () => page(d, 'return document.querySelector(`[data-handed="${arguments[0]}"]`)?.textContent;', clipped), 15000);
    await press(d, '[data-capture-tab=clips]');
    await until('the posted clip listed', () => page(d, 'return !!document.querySelector(`[data-clip="${arguments[0]}"]`);', clipped));
    await press(d, '[data-capture-tab=api]');

    // A new token after a confirmation: the old one is refused from then on.
    const health = (t) => fetch(`${API}/v1/health`, { headers: { Authorization: `Bearer ${t}` } }).then((r) => r.status);
    assert.equal(await health(token), 200);
    await until('the rotate button', () => click(d, '[data-action=rotate-token]'));
    await until('the confirmation', () => click(d, '[data-action=confirm-rotate]'));
    const rotated = await until('the new token', () => page(d, 'const v = document.querySelector("[data-api-token]")?.value; return v !== arguments[0] && v;', token));
    await until('the API restarted', () => page(d, 'return document.querySelector("[data-api-state]")?.dataset.apiState === "on";'));
    assert.equal(await health(token), 401);
    assert.equal(await health(rotated), 200);
    await shot(d, 'capture-local-api.png');
    await darkShot(d, 'capture-local-api-dark.png');
    await press(d, '[data-action=hide-token]');
    assert.ok(!(await page(d, 'return document.body.innerHTML.includes(arguments[0]);', rotated)), 'the token leaves the page when hidden');

    // `quillora new --open` while the window runs: the note is listed and opened.
    const cli = path.join(path.dirname(program), 'cli', 'quillora');
    await new Promise((resolve, reject) => execFile(cli, ['new', '命令行交来的笔记', '--content', '来自终端', '--notes-dir', notes, '--open'],
      { env, timeout: 30000 }, (e, out, err) => (e ? reject(new Error(`${e.message}: ${err}`)) : resolve(out))));
    const made = path.join(notes, '命令行交来的笔记.md');
    assert.ok(fs.existsSync(made));
    await until('the handed note opened', async () => (await openedPath(d)) === made, 20000);
    await until('the handed note listed', () => page(d, 'return rows().some((r) => r.dataset.path === arguments[0]);', made));

    await openPanel(d, 'api');
    await until('the handed note in the panel', () => page(d, 'return !!document.querySelector(`[data-handed="${arguments[0]}"]`);', made));
    await press(d, '[data-action=toggle-api]');
    await until('the API off', () => page(d, 'return document.querySelector("[data-api-state]")?.dataset.apiState === "off";'));
    await assert.rejects(fetch(`${API}/v1/health`));
    await sleep(100);
  });
}
