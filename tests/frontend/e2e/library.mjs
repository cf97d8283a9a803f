// Scenarios of the library views: the faults a new user met, multi-select
// with bulk actions, tags, home, table view, attachments and database care.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { pageHelpers } from './page_helpers.mjs';

export async function libraryScenarios(h) {
  const { scenario, until, sleep, shot, openAndWait, typeInEditor, notes, descendants, env, base, dialogAnswers, otherRoot } = h;
  const { page, write, read, exists, click, press, view, folder, choose, confirmAll } = pageHelpers(h);
  // Ctrl-click the rows whose path ends with one of `names`; answers how many.
  const pick = (d, names) => page(d, `const r = rows().filter((b) => arguments[0].some((n) => b.dataset.path.endsWith('/' + n)));
    r.forEach((b) => b.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }))); return r.length;`, names);
  const openIn = async (d, dir, rel) => { await view(d, 'notes'); await folder(d, dir); await openAndWait(d, rel); };
  const darkShot = async (d, file) => {
    await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
    await shot(d, file);
    await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
  };

  // The desktop's opener and file manager as stand-ins that write down what they were asked.
  const fakeBin = path.join(base, 'fake-bin');
  const opened = path.join(base, 'opened.log');
  fs.mkdirSync(fakeBin, { recursive: true });
  for (const name of ['xdg-open', 'dbus-send']) {
    fs.writeFileSync(path.join(fakeBin, name), `#!/bin/sh\necho "${name} $*" >> '${opened}'\n`, { mode: 0o755 });
  }
  env.PATH = `${fakeBin}:${env.PATH}`;
  const exported = path.join(base, 'exported');
  fs.mkdirSync(exported, { recursive: true });
  const answer = (p) => fs.writeFileSync(dialogAnswers, p + '\n');

  write('库/任务.md', '# 任务\n\n- [ ] 写周报\n- [x] 买菜\n\n```js\nconst x = 1;\n```\n');
  write('库/冲突.md', '# 冲突\n');
  write('库/附件库.md', '# 附件库\n');
  write('库/崩溃.md', '# 崩溃\n');
  write('库/步骤.md', '# 步骤\r\n第一行\r\n第二行');
  for (let i = 1; i <= 5; i++) write(`库/批量${i}.md`, `# 批量${i}\n`);
  const inserted = path.join(base, '摘录.txt');
  fs.writeFileSync(inserted, '摘录的第一行 QX7\n');

  await scenario('library-faults', async (d) => {
    await openIn(d, '库', '库/任务.md');
    await until('task boxes and highlighted code', () => page(d, `const p = document.querySelector('.preview');
      return p.querySelectorAll('.task-box').length === 2 && !p.textContent.includes('[ ]') && !!p.querySelector('pre code .hljs-keyword');`));
    // A rename onto an existing name shows the text without the kind.
    await press(d, '[data-action=rename-note]');
    const field = await until('name field', () => d.find('[data-rename]'));
    await d.type(field, '\ue009a\ue009冲突\ue007');
    const refusal = await until('refusal', () => page(d, 'return document.querySelector(".rename-field .error-text")?.textContent;'));
    assert.ok(!/\[(conflict|validation|io|database)\]/.test(refusal), refusal);
    await d.type(field, '\ue00c');
    // Three tags holding 3, 1 and 1 notes show those counts.
    await page(d, `const paths = rows().map((r) => r.dataset.path).filter((p) => /批量[1-5]\\.md$/.test(p)).sort();
      const t3 = await q('create_tag', { name: '三篇', color: '#4f6bed' }), t1 = await q('create_tag', { name: '一篇甲', color: '#2f8a55' }), t2 = await q('create_tag', { name: '一篇乙', color: '#b7791f' });
      await q('bulk_add_tag', { filePaths: paths.slice(0, 3), tagId: t3.id }); await q('bulk_add_tag', { filePaths: paths.slice(3, 4), tagId: t1.id });
      await q('bulk_add_tag', { filePaths: paths.slice(4, 5), tagId: t2.id }); return true;`);
    await view(d, 'tags');
    await until('the tags read again', () => page(d, 'return document.querySelectorAll("[data-tag-name]").length >= 3;'));
    await view(d, 'notes');
    const counts = await until('tag counts', () => page(d, `const out = {}; for (const r of document.querySelectorAll('.tag-row')) out[r.textContent.replace(/\\d+$/, '')] = r.querySelector('.count')?.textContent;
      return out['三篇'] && out;`));
    assert.deepEqual([counts['三篇'], counts['一篇甲'], counts['一篇乙']], ['3', '1', '1']);
    // CJK hits are marked in the snippets.
    await view(d, 'search');
    await d.type(await until('search box', () => d.find('[data-search-input]')), '周报');
    await until('a marked CJK hit', () => page(d, 'return [...document.querySelectorAll(".result mark")].some((m) => m.textContent === "周报");'));
  });

  await scenario('library-crash-journal', async (d) => {
    await openIn(d, '库', '库/崩溃.md');
    const web = descendants(d.child.pid).filter((p) => p.comm.startsWith('WebKitWebProces'));
    await typeInEditor(d, '\ue009\ue010\ue009K4Z9');
    // The kill comes once the last key is painted: two animation frames after it shows.
    await until('the last key painted', () => page(d, 'return document.querySelector(".cm-content")?.textContent.endsWith("K4Z9");'));
    await page(d, 'await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;');
    for (const p of web) process.kill(p.pid, 'SIGKILL');
    await until('every painted key restored', () => read('库/崩溃.md') === '# 崩溃\nK4Z9', 30000);
  });

  // Keys quicker than a save, after CR LF breaks: the draft is the text and the
  // edits since, and comes back as the file's bytes.
  await scenario('library-crash-journal-steps', async (d) => {
    await openIn(d, '库', '库/步骤.md');
    const web = descendants(d.child.pid).filter((p) => p.comm.startsWith('WebKitWebProces'));
    await typeInEditor(d, '\ue009\ue010\ue009');
    await page(d, `const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      for (const ch of '明月几时有abcdefghij') { document.execCommand('insertText', false, ch); await frame(); }
      for (let i = 0; i < 3; i++) { document.execCommand('delete'); await frame(); }
      await frame(); await frame(); return true;`);
    assert.equal(read('库/步骤.md'), '# 步骤\r\n第一行\r\n第二行', 'not saved yet when the web process goes');
    for (const p of web) process.kill(p.pid, 'SIGKILL');
    await until('the edits restored', () => read('库/步骤.md') === '# 步骤\r\n第一行\r\n第二行明月几时有abcdefg', 30000);
  });

  await scenario('library-lock', async (d) => {
    await openIn(d, '库', '库/冲突.md');
    await page(d, 'await q("app_lock_auth", { action: { kind: "enable", password: "correct horse 2" } }); return true;');
    await typeInEditor(d, '\ue009l\ue009');
    await until('locked', () => page(d, 'return !!document.querySelector("[data-lock-password]");'));
    for (let i = 0; i < 5; i++) {
      await until('the field ready', () => page(d, 'const f = document.querySelector("[data-lock-password]"); return f && !f.disabled && f.value === "";'));
      await d.type(await d.find('[data-lock-password]'), `wrong ${i}\ue007`);
      await until('answer', () => page(d, 'return !!document.querySelector("[data-lock-error]") && !document.querySelector("[data-lock-password]").disabled;'));
    }
    const first = await until('countdown', () => page(d, 'const b = document.querySelector("[data-action=unlock]"); return b.disabled && /秒后可重试/.test(b.textContent) && b.textContent;'));
    await sleep(2200);
    const later = await page(d, 'return document.querySelector("[data-action=unlock]").textContent;');
    assert.ok(parseInt(later) < parseInt(first), `${first} → ${later}`);
    await until('lockout over', () => page(d, 'return !/秒后/.test(document.querySelector("[data-action=unlock]").textContent);'), 30000);
    await d.type(await d.find('[data-lock-password]'), 'correct horse 2\ue007');
    await until('the note reopened', () => page(d, 'return document.querySelector(".note-heading h1")?.title?.endsWith("/库/冲突.md");'));
    await page(d, 'await q("app_lock_auth", { action: { kind: "disable", password: "correct horse 2" } }); return true;');
  });

  await scenario('library-bulk-tags-views', async (d) => {
    await confirmAll(d);
    await view(d, 'notes');
    await folder(d, '库');
    // Ctrl-click five notes with another open: the five alone are chosen. Move them to 工作.
    await openAndWait(d, '库/任务.md');
    const five = [1, 2, 3, 4, 5].map((i) => `库/批量${i}.md`);
    await until('five rows', () => page(d, 'return rows().filter((b) => /批量[1-5]\\.md$/.test(b.dataset.path)).length === 5;'));
    assert.equal(await pick(d, five), 5);
    await until('bulk bar', () => page(d, 'return document.querySelector("[data-bulk-bar]")?.textContent.includes("已选 5 篇");'));
    await shot(d, 'multi-select.png');
    await darkShot(d, 'multi-select-dark.png');
    await choose(d, '[data-bulk=move]', '工作');
    await until('moved on disk', () => [1, 2, 3, 4, 5].every((i) => exists(`工作/批量${i}.md`) && !exists(`库/批量${i}.md`)));
    await folder(d, '工作');
    await until('the moved notes listed', () => page(d, 'return rows().filter((b) => /工作\\/批量[1-5]\\.md$/.test(b.dataset.path)).length === 5;'));
    // Copy two.
    assert.equal(await pick(d, ['工作/批量1.md', '工作/批量2.md']), 2);
    await choose(d, '[data-bulk=copy]', '学习');
    await until('copied', () => exists('学习/批量1.md') && exists('学习/批量2.md') && exists('工作/批量1.md'));
    // Tag three: the tag is in the database and on the rows.
    await page(d, 'document.querySelector("[data-bulk-bar] .ghost:last-child")?.click(); return true;');
    await until('the selection cleared', () => page(d, 'return !document.querySelector("[data-bulk-bar]");'));
    await view(d, 'tags');
    await d.type(await until('new tag field', () => d.find('[aria-label=新标签名称]')), '批量标签\ue007');
    const tag = await until('the tag made', () => page(d, 'return (await q("get_tags")).find((t) => t.name === "批量标签");'));
    await until('the tag offered', () => page(d, 'return [...document.querySelectorAll(".tag-row")].some((r) => r.textContent.includes("批量标签"));'));
    await view(d, 'notes');
    await folder(d, '工作');
    await until('three rows', () => page(d, 'return rows().filter((b) => /工作\\/批量[3-5]\\.md$/.test(b.dataset.path)).length === 3;'));
    assert.equal(await pick(d, ['工作/批量3.md', '工作/批量4.md', '工作/批量5.md']), 3);
    await choose(d, '[data-bulk=tag]', String(tag.id));
    const tagged = await until('three tagged', () => page(d, 'const r = await q("get_notes_by_tag", { tagId: arguments[0] }); return r.length === 3 && r.map((n) => n.file_path.split("/").pop()).sort();', tag.id));
    assert.deepEqual(tagged, ['批量3.md', '批量4.md', '批量5.md']);
    await until('tag dots on the rows', () => page(d, 'return rows().filter((b) => b.querySelector("[data-note-tags]")?.dataset.noteTags.includes("批量标签")).length === 3;'));
    // Export the same three as HTML pages into a picked folder.
    answer(exported);
    await until('export offered', () => click(d, '[data-bulk=export]'));
    await until('three pages exported', () => ['批量3', '批量4', '批量5'].every((n) => fs.existsSync(path.join(exported, `${n}.html`))));
    // Delete one: it goes to the trash.
    await page(d, 'document.querySelector("[data-bulk-bar] .ghost:last-child")?.click(); return true;');
    await until('the selection cleared', () => page(d, 'return !document.querySelector("[data-bulk-bar]");'));
    assert.equal(await pick(d, ['工作/批量5.md']), 1);
    await until('one selected', () => page(d, 'return document.querySelector("[data-bulk-bar]")?.textContent.includes("已选 1 篇");'));
    await until('delete clicked', () => click(d, '[data-bulk=delete]'));
    await until('trashed on disk', () => !exists('工作/批量5.md') && exists('工作/批量4.md'));
    await view(d, 'trash');
    await until('in the trash', () => page(d, 'return [...document.querySelectorAll(".trash-row")].some((r) => r.textContent.includes("批量5"));'));

    // Tag management: rename 批量标签, then merge 三篇 into it.
    await view(d, 'tags');
    await until('tag rows', () => page(d, 'return document.querySelectorAll("[data-tag-name]").length >= 4;'));
    await shot(d, 'tag-management.png');
    await darkShot(d, 'tag-management-dark.png');
    const nameField = await d.find(`[data-tag-id='${tag.id}'] [data-tag-name]`);
    await d.type(nameField, '\ue009a\ue009已改名\ue007');
    await until('renamed in the list', () => page(d, 'return [...document.querySelectorAll("[data-tag-name]")].some((f) => f.value === "已改名");'));
    const tagFiles = () => fs.readdirSync(path.join(notes, '_quillora_library', 'tags')).map((f) => fs.readFileSync(path.join(notes, '_quillora_library', 'tags', f), 'utf8'));
    await until('the portable tag file renamed', () => tagFiles().some((t) => t.includes('已改名')) && !tagFiles().some((t) => t.includes('批量标签')));
    const source = await page(d, 'return (await q("get_tags")).find((t) => t.name === "三篇").id;');
    await choose(d, `[data-tag-id='${source}'] [data-tag-merge]`, String(tag.id));
    await until('merge clicked', () => click(d, `[data-tag-id='${source}'] [data-action=merge-tag]`));
    await until('merged', () => page(d, 'const t = await q("get_tags"); return !t.some((x) => x.name === "三篇") && t.some((x) => x.name === "已改名");'));
    const after = await page(d, 'return (await q("get_notes_by_tag", { tagId: arguments[0] })).map((n) => n.file_path);', tag.id);
    for (const n of [1, 2, 3, 4]) assert.ok(after.some((p) => p.endsWith(`/工作/批量${n}.md`)), `批量${n} carries the merged tag: ${after}`);
    await until('the merged tag gone from the page', () => page(d, 'return !document.querySelector(`[data-tag-id="${arguments[0]}"]`);', source));

    await view(d, 'settings');
    await until('maintenance report', () => click(d, '[data-action=db-check]').then(() => page(d, 'return !!document.querySelector("[data-maintenance-report]");')), 30000);
    const report = await page(d, 'return document.querySelector("[data-maintenance-report]").textContent;');
    assert.match(report, /完整性正常/);
    await page(d, 'document.querySelector("[data-settings-database]").scrollIntoView(); return true;');
    await shot(d, 'database-settings.png');
    await darkShot(d, 'database-settings-dark.png');
  });

  await scenario('library-home', async (d) => {
    await openIn(d, '库', '库/任务.md');
    await until('properties', () => click(d, '[data-action=note-props]'));
    await until('pin', () => click(d, '[data-action=pin-note]'));
    await until('pinned', () => page(d, 'return document.querySelector("[data-action=pin-note]")?.textContent === "取消置顶";'));
    await view(d, 'home');
    await until('the pinned note', () => page(d, 'return [...document.querySelectorAll("[data-home-pinned] .home-note")].some((b) => b.dataset.path.endsWith("/库/任务.md"));'));
    await until('today\'s task', () => page(d, 'const b = document.querySelector("[data-home-tasks] [data-task=\'任务:2\']"); return b && !b.checked;'));
    await until('the 字 counted', () => page(d, 'return /^\\d+$/.test(document.querySelector("[data-home-words]")?.textContent ?? "");'), 30000);
    await shot(d, 'home.png');
    await darkShot(d, 'home-dark.png');
    await until('task ticked', () => click(d, "[data-home-tasks] [data-task='任务:2']"));
    await until('written to the note', () => read('库/任务.md').startsWith('# 任务\n\n- [x] 写周报\n- [x] 买菜\n'));

    // 今日笔记 opens the day's note where the command line's "daily" keeps it, once a day.
    const now = new Date();
    const p2 = (n) => String(n).padStart(2, '0');
    const day = `${now.getFullYear()}-${p2(now.getMonth() + 1)}-${p2(now.getDate())}`;
    const daily = `Daily/${now.getFullYear()}/${p2(now.getMonth() + 1)}/${day}.md`;
    for (let i = 0; i < 2; i++) {
      await view(d, 'home');
      await until('今日笔记', () => click(d, '[data-action=today-note]'));
      await until('the daily note open', () => page(d, 'return document.querySelector(".note-heading h1")?.title?.endsWith("/" + arguments[0]);', daily), 20000);
    }
    assert.ok(exists(daily) && !exists(`${day}.md`) && !exists(`Daily/${now.getFullYear()}/${p2(now.getMonth() + 1)}/${day} (2).md`));
  });

  await scenario('library-attachments', async (d) => {
    await confirmAll(d);
    await openIn(d, '库', '库/附件库.md');
    const rel = await page(d, `return await q('save_note_binary_resource', { notePath: document.querySelector('.note-heading h1').title, fileName: '说明.txt', base64Data: arguments[0] });`,
      Buffer.from('第一行\n第二行\n').toString('base64'));
    await typeInEditor(d, '\ue009\ue010\ue009');
    await page(d, 'document.querySelector(".cm-content").focus(); document.execCommand("insertText", false, arguments[0]); return true;',
      `\n[说明](${rel.split('/').map(encodeURIComponent).join('/')})\n`);
    await until('saved with the link', () => read('库/附件库.md').includes(encodeURIComponent('说明.txt')), 10000);
    await until('attachments listed', () => click(d, '[data-action=toggle-attachments]'));
    await until('the attachment', () => page(d, 'return !!document.querySelector("[data-resource]");'));
    await press(d, '[data-action=preview-resource]');
    await until('text preview', () => page(d, 'return document.querySelector("[data-resource-preview]")?.textContent.includes("第二行");'));
    await press(d, '[data-action=open-resource]');
    await until('handed to the opener', () => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').split('\n').some((l) => l.startsWith('xdg-open ') && l.endsWith('/说明.txt')));
    await press(d, '[data-action=reveal-resource]');
    await until('shown in the file manager', () => /dbus-send .*ShowItems.*%E8%AF%B4%E6%98%8E\.txt/.test(fs.readFileSync(opened, 'utf8')));
    const copy = path.join(exported, '说明副本.txt');
    answer(copy);
    await press(d, '[data-action=save-resource-as]');
    await until('saved as', () => fs.existsSync(copy) && fs.readFileSync(copy, 'utf8') === '第一行\n第二行\n');
    // 添加附件… takes a file from the picker and links it at the cursor, its name as written.
    const pickedFile = path.join(base, '季度 报告(终).txt');
    fs.writeFileSync(pickedFile, '附件内容\n');
    answer(pickedFile);
    await typeInEditor(d, '\ue009\ue010\ue009');
    await press(d, '[data-action=add-attachment]');
    await until('linked as written', () => /\[季度 报告\(终\)\.txt\]\(assets\/[^)]*季度%20报告%28终%29[^)]*\.txt\)/.test(read('库/附件库.md')), 15000)
      .catch((e) => { throw new Error(`${e.message}: ${read('库/附件库.md')}`); });
    await shot(d, 'attachments.png');
    await darkShot(d, 'attachments-dark.png');
    await press(d, '[data-action=rename-resource]');
    await d.type(await until('name field', () => d.find('[data-resource-name]')), '\ue009a\ue009改名说明.txt\ue007');
    const dir = path.join(notes, '库', path.dirname(rel));
    await until('renamed on disk and in the note', () => fs.existsSync(path.join(dir, '改名说明.txt')) && !fs.existsSync(path.join(dir, '说明.txt'))
      && read('库/附件库.md').includes(encodeURIComponent('改名说明.txt')), 10000);
    await until('the renamed one listed', () => page(d, 'return [...document.querySelectorAll("[data-resource]")].some((r) => r.dataset.resource.endsWith("改名说明.txt"));'));
    await press(d, '[data-action=delete-resource]');
    await until('deleted', () => !fs.existsSync(path.join(dir, '改名说明.txt')));
    // A picture pasted twice is stored once, named after its content.
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    for (let i = 0; i < 2; i++) {
      await page(d, `const bin = atob(arguments[0]); const bytes = new Uint8Array(bin.length); for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
        const dt = new DataTransfer(); dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
        const e = new Event('paste', { bubbles: true, cancelable: true }); Object.defineProperty(e, 'clipboardData', { value: dt });
        document.querySelector('.cm-content').dispatchEvent(e); return true;`, png);
      await until('the picture linked', () => (read('库/附件库.md').match(/!\[图片\]\(assets\/[^)]+\/img-[0-9a-f]{16}\.png\)/g) ?? []).length === i + 1, 10000);
    }
    assert.equal(fs.readdirSync(dir).filter((f) => /^img-.*\.png$/.test(f)).length, 1);
    // Its annotation goes into a sidecar beside it.
    await until('annotate the picture', () => click(d, '[data-action=annotate-image]'), 10000);
    await d.type(await until('annotation field', () => d.find('[data-annotation]')), '流程图说明 QA1\ue007');
    await until('the sidecar written', () => fs.readdirSync(dir).some((f) => /^img-.*\.annotation\.json$/.test(f)
      && JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')).text === '流程图说明 QA1'));
    // A picked text file inserted at the cursor.
    answer(inserted);
    await until('properties', () => click(d, '[data-action=note-props]'));
    await until('insert', () => click(d, '[data-action=insert-text-file]'));
    await until('inserted and saved', () => read('库/附件库.md').includes('摘录的第一行 QX7'), 10000);
    await until('reindex', () => click(d, '[data-action=reindex-note]'));
    await until('reindexed', () => page(d, 'return [...document.querySelectorAll(".notice, .toast, [role=status]")].some((n) => n.textContent.includes("已更新这篇笔记的索引"));'));
  });

  await scenario('library-empty-graph', async (d) => {
    answer(otherRoot);
    await view(d, 'settings');
    await until('switch root', () => page(d, `const b = [...document.querySelectorAll(".settings button")].find((x) => x.textContent.startsWith("更换笔记目录"));
      if (!b) return false; b.click(); return true;`));
    await until('the other root listed', () => page(d, 'return rows().length === 1;'), 20000);
    await view(d, 'graph');
    const said = await until('the empty graph says what to do', () => page(d, 'return document.querySelector("[data-graph-empty]")?.textContent;'));
    assert.match(said, /\[\[笔记名称\]\]/);
    await shot(d, 'graph-empty.png');
    const png = path.join(exported, '图谱.png');
    answer(png);
    await until('save the drawing', () => click(d, '[data-action=save-graph]'));
    await until('a PNG on disk', () => fs.existsSync(png) && fs.readFileSync(png).subarray(0, 4).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47])));
    await view(d, 'settings');
    await until('roll back', () => page(d, `const b = [...document.querySelectorAll(".settings button")].find((x) => x.textContent.startsWith("回退"));
      if (!b) return false; b.click(); return true;`));
    await until('back on the first root', () => page(d, 'return rows().length > 1;'), 20000);
  });

  // 2,000 notes: the table view searches, sorts and pages them; a status set
  // in it is still there after a restart. The scenario waits for the index
  // in the page, not by opening the view again and again.
  for (let i = 0; i < 2000; i++) {
    const n = String(i).padStart(4, '0');
    write(`表格/表格 ${n}.md`, `# 表格 ${n}\n\n${'词 '.repeat(i % 37 + 1)}\n`);
  }
  await scenario('library-table-2000', async (d) => {
    await until('all indexed', () => page(d, `const r = await q('query_database', { request: { rootPath: '', query: '表格', sortKey: 'title', sortDir: 'asc', page: 1, pageSize: 1, pinnedOnly: false } });
      return r.total >= 2000;`).then((ok) => ok || sleep(1000)), 100000);
    await view(d, 'table');
    await until('the totals', () => page(d, 'const t = document.querySelector("[data-table-totals]")?.textContent ?? ""; return parseInt(t.slice(t.indexOf("共") + 1)) >= 2000;'), 20000);
    await shot(d, 'table-view.png');
    await darkShot(d, 'table-view-dark.png');
    await d.type(await d.find('[data-table-search]'), '表格 19');
    await until('100 found on two pages', () => page(d, 'return document.querySelector("[data-page-label]")?.textContent === "第 1 / 2 页 · 100 篇符合";'));
    const titles = () => page(d, 'return [...document.querySelectorAll("[data-db-table] tbody tr td:first-child")].map((c) => c.textContent);');
    await press(d, '[data-sort=title]');
    await until('title ascending', () => titles().then((t) => t.length === 50 && t[0] === '表格 1900' && t[49] === '表格 1949'));
    await press(d, '[data-sort=title]');
    await until('title descending', () => titles().then((t) => t[0] === '表格 1999'));
    await press(d, '[data-page=next]');
    await until('page two', () => titles().then((t) => t[0] === '表格 1949' && t.length === 50));
    await choose(d, "[data-row-path$='/表格 1949.md'] [data-row-status]", 'done');
    await until('status stored', () => page(d, `const r = await q('query_database', { request: { rootPath: '', query: '表格 1949', sortKey: 'title', sortDir: 'asc', page: 1, pageSize: 25, pinnedOnly: false, status: 'done' } });
      return r.total === 1;`));
    await choose(d, '[data-table-status]', 'done');
    await until('the status filter', () => titles().then((t) => t.length === 1 && t[0] === '表格 1949'));
  });
  await scenario('library-table-restart', async (d) => {
    await view(d, 'table');
    await choose(d, '[data-table-status]', 'done');
    await until('the status after a restart', () => page(d, 'return [...document.querySelectorAll("[data-db-table] tbody tr")].map((r) => r.dataset.rowPath.split("/").pop());')
      .then((t) => t.length === 1 && t[0] === '表格 1949.md'));
    const shown = await page(d, 'return document.querySelector("[data-db-table] [data-row-status]").value;');
    assert.equal(shown, 'done');
  });

  await (await import('./library_flows.mjs')).libraryFlows({ ...h, opened });
}
