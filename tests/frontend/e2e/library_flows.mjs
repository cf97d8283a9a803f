// More library flows through the real window: the selection on a change of
// notes folder, order within a folder, copy and reveal, Shift and Ctrl+A
// selection, recolour and delete of a tag, the lock's password and recovery
// code, the support page against a stand-in site, and (on a library of its
// own) backup and rebuild of the database and its folder shown.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import assert from 'node:assert/strict';
import { Driver } from './webdriver.mjs';
import { pageHelpers } from './page_helpers.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Files under `dir` (recursively) whose name passes `test`.
function findFiles(dir, test) {
  return fs.readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && test(e.name)).map((e) => path.join(e.parentPath ?? e.path, e.name));
}

const sql = (db, query) => execFileSync('sqlite3', [db, query], { encoding: 'utf8' }).trim();

export async function libraryFlows(h) {
  const { scenario, until, sleep, shot, openAndWait, notes, env, base, dialogAnswers, otherRoot, opened } = h;
  const { page, write, read, exists, click, press, view, folder, choose, confirmAll } = pageHelpers(h);
  const listed = (d) => page(d, 'return rows().map((b) => b.dataset.path.split("/").pop());');
  const bulkCount = (d) => page(d, 'const t = document.querySelector("[data-bulk-bar] strong")?.textContent; return t ? parseInt(t.replace(/\\D+/g, "")) : 0;');
  const settingsButton = async (d, label) => {
    await view(d, 'settings');
    await until(`the button ${label}`, () => page(d, `const b = [...document.querySelectorAll(".settings button")].find((x) => x.textContent.startsWith(arguments[0]));
      if (!b || b.disabled) return false; b.click(); return true;`, label));
  };
  // Typed into a field through the driver: what was there is replaced.
  const fill = async (d, css, text) => d.type(await until(css, () => d.find(css)), `\ue009a\ue009${text}`);
  const row = (d, name) => until(`row ${name}`, () => page(d, 'const r = rows().find((b) => b.dataset.path.endsWith("/" + arguments[0])); if (!r) return null; r.scrollIntoView({ block: "nearest" }); return true;', name)
    .then((ok) => ok && d.find(`.note-row[data-path$='/${name}']`)));
  // A click on an element with Shift held, as the window's input.
  const shiftClick = (d, element) => d.call('POST', '/actions', { actions: [
    { type: 'key', id: 'keys', actions: [{ type: 'keyDown', value: '\ue008' }, { type: 'pause' }, { type: 'pause' }, { type: 'pause' }, { type: 'keyUp', value: '\ue008' }] },
    { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pause' },
      { type: 'pointerMove', origin: { [ELEMENT]: element }, x: 0, y: 0 }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }, { type: 'pause' }] },
  ] }).finally(() => d.call('DELETE', '/actions').catch(() => {}));
  const opens = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n') : []);

  for (const name of ['甲', '乙', '丙']) write(`次序/${name}.md`, `# ${name}\n\n${name}的正文\n`);
  for (let i = 1; i <= 4; i++) write(`范围/范围${i}.md`, `# 范围${i}\n`);
  write('范围去处/说明.md', '# 说明\n');
  write('换库/留下甲.md', '# 留下甲\n');
  write('换库/留下乙.md', '# 留下乙\n');
  write('换库/删去.md', '# 删去\n');

  // A selection made before a change of notes folder is gone in the other
  // folder and when the first one comes back; so is the search.
  await scenario('library-root-switch-selection', async (d) => {
    await confirmAll(d);
    await until('the search index ready', () => page(d, 'return (await q("search_notes", { query: "周报" })).length > 0;'), 60000);
    await view(d, 'search');
    await d.type(await until('search box', () => d.find('[data-search-input]')), '周报');
    await until('hits', () => page(d, 'return document.querySelectorAll(".result").length > 0;'));
    await view(d, 'notes');
    await folder(d, '换库');
    await until('three rows', () => listed(d).then((l) => l.length === 3));
    await page(d, `for (const r of rows().filter((b) => /留下[甲乙]\\.md$/.test(b.dataset.path))) r.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }));
      return true;`);
    await until('two picked', () => bulkCount(d).then((n) => n === 2));
    fs.writeFileSync(dialogAnswers, otherRoot + '\n');
    await settingsButton(d, '更换笔记目录');
    await until('the other root listed', () => page(d, 'return rows().length === 1;'), 20000);
    assert.equal(await bulkCount(d), 0, 'no selection carried into the other notes folder');
    await view(d, 'search');
    const search = await until('the search view', () => page(d, 'const i = document.querySelector("[data-search-input]"); return i && { value: i.value, hits: document.querySelectorAll(".result").length };'));
    assert.deepEqual(search, { value: '', hits: 0 });
    await settingsButton(d, '回退');
    await until('back on the first root', () => page(d, 'return rows().length > 3;'), 20000);
    await folder(d, '换库');
    await until('three rows', () => listed(d).then((l) => l.length === 3));
    assert.equal(await bulkCount(d), 0, 'the old selection did not come back');
    await page(d, `rows().find((b) => b.dataset.path.endsWith('/删去.md')).dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })); return true;`);
    await until('one picked', () => bulkCount(d).then((n) => n === 1));
    await press(d, '[data-bulk=delete]');
    await until('the one note trashed', () => !exists('换库/删去.md'));
    await sleep(500);
    assert.ok(exists('换库/留下甲.md') && exists('换库/留下乙.md'), 'the notes picked before the switch stay');
  });

  // Order within a folder, copy and reveal from the note's properties.
  await scenario('library-order-copy-reveal', async (d) => {
    await view(d, 'notes');
    await folder(d, '次序');
    const three = await until('the folder indexed', () => page(d, `const r = await q('list_notes', { dirPath: arguments[0] });
      return r.length === 3 && r.every((n) => !String(n.id).startsWith('disk-')) && r;`, path.join(notes, '次序')), 30000);
    const before = three.map((n) => n.title);
    await openAndWait(d, `次序/${before[2]}.md`);
    await press(d, '[data-action=note-props]');
    await press(d, '[data-action=order-up]');
    const expected = [before[0], before[2], before[1]];
    await until('the order stored', () => page(d, 'return (await q("list_notes", { dirPath: arguments[0] })).map((n) => n.title);', path.join(notes, '次序'))
      .then((t) => JSON.stringify(t) === JSON.stringify(expected)));
    await until('the list in that order', () => listed(d).then((l) => JSON.stringify(l) === JSON.stringify(expected.map((t) => `${t}.md`))));
    await press(d, '[data-action=order-up]');
    await until('first now', () => listed(d).then((l) => l[0] === `${before[2]}.md`));
    const orders = await page(d, 'return (await q("list_notes", { dirPath: arguments[0] })).map((n) => [n.title, n.note_order]);', path.join(notes, '次序'));
    assert.deepEqual(orders.map((o) => o[0]), [before[2], before[0], before[1]]);
    assert.ok(orders[0][1] < orders[1][1] && orders[1][1] < orders[2][1], JSON.stringify(orders));
    await shot(d, 'note-properties.png');

    const moved = before[2];
    await press(d, '[data-action=copy-note]');
    await until('the copy on disk and opened', () => exists(`次序/${moved} 副本.md`) && read(`次序/${moved} 副本.md`) === read(`次序/${moved}.md`)
      && page(d, 'return document.querySelector(".note-heading h1")?.title?.endsWith(arguments[0]);', `/次序/${moved} 副本.md`));
    await until('the copy indexed', () => page(d, 'return (await q("list_notes", { dirPath: arguments[0] })).some((n) => n.file_path.endsWith(arguments[1]));',
      path.join(notes, '次序'), `/${moved} 副本.md`));

    await press(d, '[data-action=note-props]');
    await press(d, '[data-action=reveal-note]');
    const uri = encodeURIComponent(`${moved} 副本.md`).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
    await until('shown in the file manager', () => opens().some((l) => l.startsWith('dbus-send ') && l.includes('ShowItems') && l.includes(`/%E6%AC%A1%E5%BA%8F/${uri}`)));
  });

  // Shift takes a range from the last plain click; Ctrl+A takes the whole list.
  await scenario('library-range-and-all', async (d) => {
    await view(d, 'notes');
    await folder(d, '范围');
    await until('four indexed', () => page(d, 'return (await q("list_notes", { dirPath: arguments[0] })).filter((n) => !String(n.id).startsWith("disk-")).length === 4;', path.join(notes, '范围')), 30000);
    await until('four rows', () => listed(d).then((l) => l.length === 4));
    const order = await listed(d);
    await d.click(await row(d, order[0]));
    await until('the first opened', () => page(d, 'return document.querySelector(".note-heading h1")?.title?.endsWith("/" + arguments[0]);', order[0]));
    await shiftClick(d, await row(d, order[2]));
    await until('three in the range', () => bulkCount(d).then((n) => n === 3));
    const picked = await page(d, 'return rows().filter((b) => b.classList.contains("picked")).map((b) => b.dataset.path.split("/").pop());');
    assert.deepEqual(picked, order.slice(0, 3));
    await choose(d, '[data-bulk=move]', '范围去处');
    await until('the range moved on disk', () => order.slice(0, 3).every((n) => exists(`范围去处/${n}`) && !exists(`范围/${n}`)) && exists(`范围/${order[3]}`));
    // A tag made in the tag panel; back in the folder with the rest and one
    // more, Ctrl+A on the list takes all.
    write('范围/范围5.md', '# 范围5\n');
    await view(d, 'tags');
    await d.type(await until('new tag field', () => d.find('[aria-label=新标签名称]')), '全选标签\ue007');
    const tag = await until('the tag made', () => page(d, 'return (await q("get_tags")).find((t) => t.name === "全选标签");'));
    await view(d, 'notes');
    await folder(d, '范围');
    await until('two rows', () => listed(d).then((l) => l.length === 2), 20000);
    await d.type(await row(d, order[3]), '\ue009a\ue009');
    await until('all picked', () => bulkCount(d).then((n) => n === 2));
    await shot(d, 'select-all.png');
    await choose(d, '[data-bulk=tag]', String(tag.id));
    const tagged = await until('both tagged', () => page(d, 'const r = await q("get_notes_by_tag", { tagId: arguments[0] }); return r.length === 2 && r.map((n) => n.file_path.split("/").pop()).sort();', tag.id));
    assert.deepEqual(tagged, [order[3], '范围5.md'].sort());
  });


  // A tag recoloured, then deleted: in the database, in its portable file and on the notes.
  await scenario('library-tag-colour-delete', async (d) => {
    await confirmAll(d);
    const tagDir = path.join(notes, '_quillora_library', 'tags');
    const tagFile = (name) => findFiles(tagDir, (f) => f.endsWith('.json')).map((f) => [f, JSON.parse(fs.readFileSync(f, 'utf8'))]).find(([, t]) => t.name === name);
    const tag = await page(d, 'return (await q("get_tags")).find((t) => t.name === "全选标签");');
    assert.ok(tag, 'the tag of the previous scenario');
    await view(d, 'tags');
    await until('its row', () => page(d, 'return !!document.querySelector(`[data-tag-id="${arguments[0]}"]`);', tag.id));
    await page(d, `const c = document.querySelector('[data-tag-id="' + arguments[0] + '"] [data-tag-color]');
      c.value = '#c0392b'; c.dispatchEvent(new Event('input', { bubbles: true })); return true;`, tag.id);
    await press(d, `[data-tag-id='${tag.id}'] [data-action=save-tag]`);
    await until('recoloured in the database', () => page(d, 'return (await q("get_tags")).find((t) => t.id === arguments[0])?.color === "#c0392b";', tag.id));
    await until('recoloured in its file', () => tagFile('全选标签')?.[1].color === '#c0392b');
    await until('the sidebar dot', () => page(d, `return [...document.querySelectorAll('.tag-row')].some((r) => r.textContent.includes('全选标签')
      && getComputedStyle(r.querySelector('.dot')).backgroundColor === 'rgb(192, 57, 43)');`));
    await shot(d, 'tag-recoloured.png');
    const file = tagFile('全选标签')[0];
    await press(d, `[data-tag-id='${tag.id}'] [data-action=delete-tag]`);
    await until('deleted in the database', () => page(d, 'return !(await q("get_tags")).some((t) => t.id === arguments[0]);', tag.id));
    assert.deepEqual(await page(d, 'return await q("get_notes_by_tag", { tagId: arguments[0] });', tag.id), []);
    await until('its file gone', () => !fs.existsSync(file) || JSON.parse(fs.readFileSync(file, 'utf8')).deleted);
    await until('gone from the page', () => page(d, 'return !document.querySelector(`[data-tag-id="${arguments[0]}"]`) && ![...document.querySelectorAll(".tag-row")].some((r) => r.textContent.includes("全选标签"));', tag.id));
  });

  // The lock: turned on, its password changed, a new recovery code, recovery
  // from the lock screen with that code, the code recovery gives shown once.
  await scenario('library-lock-credentials', async (d) => {
    const lockFile = () => findFiles(path.join(base, 'data'), (f) => f === 'app-lock-v1.json')[0];
    const stored = () => { const f = lockFile(); return f ? JSON.parse(fs.readFileSync(f, 'utf8')) : null; };
    const hashes = () => { const s = stored(); const c = s?.credentials ?? s; return [c?.password_hash ?? c?.passwordHash, c?.recovery_hash ?? c?.recoveryHash]; };
    const codeIn = (css) => page(d, 'return (document.querySelector(arguments[0])?.textContent.match(/[0-9A-F]{8}(-[0-9A-F]{8}){3}/) ?? [])[0] ?? null;', css);
    await view(d, 'settings');
    await fill(d, '[aria-label=应用锁密码]', 'first pass 1\ue007');
    const first = await until('the first recovery code', () => codeIn('[data-recovery-code]'));
    const [p1, r1] = await until('the lock stored', () => { const x = hashes(); return x[0] && x; });
    assert.match(p1, /^\$argon2id\$/);
    await fill(d, '[data-lock-current]', 'first pass 1');
    await fill(d, '[data-lock-new]', 'second pass 2\ue007');
    await until('password changed', () => page(d, 'return document.querySelector("[data-lock-credentials] [role=status]")?.textContent === "密码已更改";'));
    const [p2, r2] = hashes();
    assert.ok(p2 !== p1 && r2 === r1, 'a new password hash, the recovery hash kept');
    await fill(d, '[data-lock-current]', 'second pass 2');
    await press(d, '[data-action=replace-recovery]');
    const second = await until('a new recovery code', () => codeIn('[data-recovery-code]').then((c) => c !== first && c));
    assert.equal(await page(d, 'return document.querySelectorAll("[data-recovery-code]").length;'), 1, 'only the code in force is shown');
    const [p3, r3] = hashes();
    assert.ok(p3 === p2 && r3 !== r2, 'a new recovery hash, the password hash kept');
    const leaked = await page(d, 'return [...document.querySelectorAll("input")].some((i) => /pass [12]/.test(i.value));');
    assert.equal(leaked, false, 'no password left in a field');
    await shot(d, 'lock-settings.png');

    await settingsButton(d, '立即锁定');
    await until('locked', () => page(d, 'return !!document.querySelector("[data-lock-password]");'));
    await press(d, '[data-action=toggle-recovery]');
    await fill(d, '[data-lock-recovery]', first.toLowerCase());
    await fill(d, '[data-lock-password]', 'third pass 3\ue007');
    await until('the replaced code refused', () => page(d, 'return !!document.querySelector("[data-lock-error]") && !document.querySelector("[data-lock-password]").disabled;'));
    assert.equal(hashes()[1], r3);
    await fill(d, '[data-lock-recovery]', second.replaceAll('-', ' '));
    await fill(d, '[data-lock-password]', 'third pass 3\ue007');
    await until('unlocked', () => page(d, 'return !document.documentElement.hasAttribute("data-ql-app-lock") && !!document.querySelector(".sidebar");'), 20000);
    const third = await until('the code recovery made, shown', () => codeIn('.notices'));
    assert.ok(third !== first && third !== second);
    const [p4, r4] = hashes();
    assert.ok(p4 !== p3 && r4 !== r3, 'recovery set a new password and a new code');
    await shot(d, 'lock-recovered.png');
    // The new password opens the lock; the lock is turned off again.
    await settingsButton(d, '立即锁定');
    await until('locked again', () => page(d, 'return !!document.querySelector("[data-lock-password]");'));
    await fill(d, '[data-lock-password]', 'third pass 3\ue007');
    await until('unlocked again', () => page(d, 'return !document.documentElement.hasAttribute("data-ql-app-lock") && !!document.querySelector(".sidebar");'), 20000);
    await view(d, 'settings');
    await fill(d, '.settings [aria-label=当前密码]', 'third pass 3\ue007');
    await until('the lock off', () => page(d, 'return !!document.querySelector("[aria-label=应用锁密码]");'));
    assert.equal(hashes()[0], undefined, 'no password kept once the lock is off');
  });

  // The support page against a stand-in site on 127.0.0.1.
  const asked = [];
  let answer = 'good';
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  const site = http.createServer((req, res) => {
    asked.push({ url: req.url, agent: req.headers['user-agent'] });
    const origin = `http://127.0.0.1:${site.address().port}`;
    if (req.url === '/?quillora_support=1' && answer === 'good') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ schemaVersion: 1, qrUrl: `${origin}/qr.png`, supporterCount: 4321, supportersUrl: `${origin}/supporters`,
        refundUrl: `${origin}/refund`, updatedAt: '2026-12-01' }));
    } else if (req.url === '/qr.png') {
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(png);
    } else {
      res.writeHead(503);
      res.end();
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  env.QUILLORA_AUTOMATION_SUPPORT = `http://127.0.0.1:${site.address().port}`;
  await scenario('library-support', async (d) => {
    await view(d, 'settings');
    await until('the support section', () => page(d, 'const s = document.querySelector("[data-settings-support]"); s?.scrollIntoView(); return !!s;'));
    await press(d, '[data-action=support-load]');
    await until('the support details', () => page(d, 'return document.querySelector("[data-support-config]")?.textContent.includes("4321");'), 10000);
    const img = await until('the code image', () => page(d, 'const i = document.querySelector(".support-qr"); return i?.complete && i.naturalWidth > 0 && i.src.slice(0, 22);'));
    assert.equal(img, 'data:image/png;base64,');
    assert.deepEqual(asked.map((a) => a.url), ['/?quillora_support=1', '/qr.png']);
    assert.ok(asked.every((a) => a.agent === 'Quillora/1.0 Support'), JSON.stringify(asked));
    await page(d, 'document.querySelector("[data-settings-support]").scrollIntoView(); return true;');
    await shot(d, 'support.png');
    // The site failing: its text, and no details shown as if fetched.
    answer = 'down';
    await press(d, '[data-action=support-load]');
    const said = await until('the refusal', () => page(d, 'return document.querySelector("[data-settings-support] .error-text")?.textContent;'), 10000);
    assert.match(said, /^公益支持信息请求失败：/);
    assert.equal(await page(d, 'return !!document.querySelector("[data-support-config]");'), false);
  });
  delete env.QUILLORA_AUTOMATION_SUPPORT;
  site.close();

  await databaseCare(h, page, until, shot);
}

// Backup and rebuild, and the data folder shown, on a library of its own:
// the rebuilt database starts empty and is filled again by a scan.
async function databaseCare(h, page, until, shot) {
  const name = 'library-database-care';
  if (h.only && !h.only.split(',').includes(name)) return;
  const root = path.join(h.base, name);
  const home = path.join(root, 'home');
  const notes = path.join(home, 'Documents', 'Quillora');
  const data = path.join(root, 'data');
  for (const dir of [notes, data, path.join(root, 'config')]) fs.mkdirSync(dir, { recursive: true });
  for (let i = 1; i <= 3; i++) fs.writeFileSync(path.join(notes, `保养${i}.md`), `# 保养${i}\n`);
  const env = { ...h.env, HOME: home, XDG_DATA_HOME: data, XDG_CONFIG_HOME: path.join(root, 'config') };
  const started = Date.now();
  const d = await Driver.start({ driver: h.driverBinary, env, limitMs: 120000 });
  try {
    await d.newSession(h.program, []);
    const click = (css) => until(css, () => page(d, 'const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', css));
    await until('three indexed', () => page(d, 'return (await q("list_notes", { dirPath: arguments[0] })).filter((n) => !String(n.id).startsWith("disk-")).length === 3;', notes), 30000);
    const id = await page(d, 'return (await q("list_notes", { dirPath: arguments[0] })).find((n) => n.title === "保养2").id;', notes);
    await page(d, 'await q("set_database_status", { noteId: arguments[0], status: "done", rootPath: arguments[1] }); return true;', id, notes);
    const db = findFiles(data, (f) => f === 'quillora.db').find((f) => !f.includes(`${path.sep}recovery${path.sep}`));
    assert.ok(db, 'the database file');
    await page(d, 'window.confirm = () => true; document.querySelector("[data-view=settings]").click(); return true;');
    await click('[data-action=db-rebuild]');
    const said = await until('the backup shown', () => page(d, 'return document.querySelector("[data-backup-path] .path-text")?.textContent;'), 20000);
    assert.ok(said.startsWith(path.join(path.dirname(db), 'recovery', 'database-')), said);
    const copy = path.join(said, path.basename(db));
    assert.ok(fs.existsSync(copy), `the old database copied: ${fs.readdirSync(said)}`);
    assert.match(sql(copy, `SELECT count(*) FROM notes;`), /^[1-9]/);
    const status = (file) => { try { return sql(file, `SELECT count(*) FROM notes WHERE json_extract(metadata, '$.database_status') = 'done';`); } catch (e) { return String(e.stderr ?? e); } };
    assert.equal(status(copy), '1', 'the backup keeps what the old database held');
    await until('rebuilt and filled again by the scan', () => page(d, 'return (await q("list_notes", { dirPath: arguments[0] })).filter((n) => !String(n.id).startsWith("disk-")).length === 3;', notes), 30000);
    assert.equal(status(db), '0', 'the rebuilt database starts over');
    await page(d, 'document.querySelector("[data-settings-database]").scrollIntoView(); return true;');
    await shot(d, 'database-rebuilt.png');
    await click('[data-action=db-reveal]');
    await until('the data folder handed to the opener', () => fs.existsSync(h.opened) && fs.readFileSync(h.opened, 'utf8').split('\n').includes(`xdg-open ${path.dirname(db)}`));
    console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (e) {
    console.log(`not ok - ${name}: ${e.stack ?? e}`);
    fs.writeFileSync(path.join(h.shots, `failed-${name}.log`), d.log.join(''));
    try { fs.writeFileSync(path.join(h.shots, `failed-${name}.png`), await d.screenshot()); } catch {}
    process.exitCode = 1;
  } finally {
    await h.endProgram(d);
  }
}
