// Scenarios of the library views: the faults a new user met, multi-select
// with bulk actions, tags, home, table view, attachments and database care.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';

export async function libraryScenarios(h) {
  const { scenario, page, until, sleep, shot, openAndWait, typeInEditor, notes, descendants } = h;
  const write = (rel, text) => { fs.mkdirSync(path.dirname(path.join(notes, rel)), { recursive: true }); fs.writeFileSync(path.join(notes, rel), text); };
  const read = (rel) => fs.readFileSync(path.join(notes, rel), 'utf8');
  const click = (d, css) => page(d, 'const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', css);
  const view = (d, id) => until(`view ${id}`, () => click(d, `[data-view=${id}]`));

  write('库/任务.md', '# 任务\n\n- [ ] 写周报\n- [x] 买菜\n\n```js\nconst x = 1;\n```\n');
  write('库/冲突.md', '# 冲突\n');
  for (let i = 1; i <= 5; i++) write(`库/批量${i}.md`, `# 批量${i}\n`);

  await scenario('library-faults', async (d) => {
    await openAndWait(d, '库/任务.md');
    await until('task boxes and highlighted code', () => page(d, `const p = document.querySelector('.preview');
      return p.querySelectorAll('.task-box').length === 2 && !p.textContent.includes('[ ]') && !!p.querySelector('pre code .hljs-keyword');`));
    // A rename onto an existing name shows the text without the kind.
    await click(d, '[data-action=rename-note]');
    const field = await until('name field', () => d.find('[data-rename]'));
    await d.type(field, '\ue009a\ue009冲突\ue007');
    const refusal = await until('refusal', () => page(d, 'return document.querySelector(".rename-field .error-text")?.textContent;'));
    assert.ok(!/\[(conflict|validation|io|database)\]/.test(refusal), refusal);
    await typeInEditor(d, '\ue00c');
    // Three tags holding 3, 1 and 1 notes show those counts.
    await page(d, `const paths = rows().map((r) => r.dataset.path).filter((p) => /批量[1-5]\\.md$/.test(p));
      const a = await q('create_tag', { name: '三篇', color: '#4f6bed' }), b = await q('create_tag', { name: '一篇甲', color: '#2f8a55' }), c = await q('create_tag', { name: '一篇乙', color: '#b7791f' });
      await q('bulk_add_tag', { filePaths: paths.slice(0, 3), tagId: a.id }); await q('bulk_add_tag', { filePaths: paths.slice(3, 4), tagId: b.id });
      await q('bulk_add_tag', { filePaths: paths.slice(4, 5), tagId: c.id }); return true;`);
    await view(d, 'tags');
    await view(d, 'notes');
    const counts = await until('tag counts', () => page(d, `const out = {}; for (const r of document.querySelectorAll('.tag-row')) out[r.textContent.replace(/\\d+$/, '')] = r.querySelector('.count').textContent;
      return out['三篇'] && out;`));
    assert.deepEqual([counts['三篇'], counts['一篇甲'], counts['一篇乙']], ['3', '1', '1']);
    // CJK hits are marked in the snippets.
    await view(d, 'search');
    await d.type(await until('search box', () => d.find('[data-search-input]')), '周报');
    await until('a marked CJK hit', () => page(d, 'return [...document.querySelectorAll(".result mark")].some((m) => m.textContent === "周报");'));
  });

  await scenario('library-crash-journal', async (d) => {
    write('库/崩溃.md', '# 崩溃\n');
    await openAndWait(d, '库/崩溃.md');
    const web = descendants(d.child.pid).filter((p) => p.comm.startsWith('WebKitWebProces'));
    await typeInEditor(d, '\ue009\ue010\ue009K4Z9');
    for (const p of web) process.kill(p.pid, 'SIGKILL');
    await until('every painted key restored', () => read('库/崩溃.md') === '# 崩溃\nK4Z9', 30000);
  });

  await scenario('library-lock', async (d) => {
    await openAndWait(d, '库/冲突.md');
    await page(d, 'await q("app_lock_auth", { action: { kind: "enable", password: "correct horse 2" } }); return true;');
    await typeInEditor(d, '\ue009l\ue009');
    await until('locked', () => page(d, 'return !!document.querySelector("[data-lock-password]");'));
    for (let i = 0; i < 5; i++) {
      await d.type(await d.find('[data-lock-password]'), `wrong ${i}\ue007`);
      await until('answer', () => page(d, 'return !!document.querySelector("[data-lock-error]");'));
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
    await view(d, 'notes');
    // Ctrl-click five notes, move them to 工作.
    const picked = await page(d, `const r = rows().filter((b) => /批量[1-5]\\.md$/.test(b.dataset.path));
      r.forEach((b) => b.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true }))); return r.length;`);
    assert.equal(picked, 5);
    await until('bulk bar', () => page(d, 'return document.querySelector("[data-bulk-bar]")?.textContent.includes("已选 5 篇");'));
    await shot(d, 'multi-select.png');
    await page(d, 'const s = document.querySelector("[data-bulk=move]"); s.value = "工作"; s.dispatchEvent(new Event("change", { bubbles: true })); return true;');
    await until('moved on disk', () => [1, 2, 3, 4, 5].every((i) => fs.existsSync(path.join(notes, `工作/批量${i}.md`))));
    await page(d, `const r = rows().filter((b) => /工作\\/批量[12]\\.md$/.test(b.dataset.path));
      r.forEach((b) => b.dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })));
      const s = document.querySelector("[data-bulk=copy]"); s.value = "学习"; s.dispatchEvent(new Event("change", { bubbles: true })); return true;`);
    await until('copied', () => fs.existsSync(path.join(notes, '学习/批量1.md')) && fs.existsSync(path.join(notes, '学习/批量2.md')));
    // Tag management: rename and merge.
    await view(d, 'tags');
    await until('tag rows', () => page(d, 'return document.querySelectorAll("[data-tag-name]").length >= 3;'));
    await shot(d, 'tag-management.png');
    await view(d, 'home');
    await until('home', () => page(d, 'return !!document.querySelector("[data-home-counts]");'));
    await shot(d, 'home.png');
    await view(d, 'table');
    await until('table', () => page(d, 'return !!document.querySelector("[data-db-table]");'));
    await shot(d, 'table-view.png');
    await view(d, 'settings');
    await until('maintenance report', () => click(d, '[data-action=db-check]').then(() => page(d, 'return !!document.querySelector("[data-maintenance-report]");')), 30000);
    await shot(d, 'database-settings.png');
  });
}
