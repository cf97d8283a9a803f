// Scenarios of export and import, mind maps, the attachment reader and text
// recognition, driven in the real window. The file dialogs answer through
// the automation dialog file; fixtures (PNG, JPEG-in-PDF, text PDF, OPML)
// are made here.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import assert from 'node:assert/strict';

// ---- fixture files ----
const CRC = Array.from({ length: 256 }, (_, n) => { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1; return c >>> 0; });
const crc32 = (buf) => { let c = 0xffffffff; for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
// A w×h PNG of two colour bands.
export function bandsPng(w, h) {
  const ihdr = Buffer.alloc(13); ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) raw.set(y < h / 2 ? [79, 107, 237] : [240, 180, 60], y * (w * 3 + 1) + 1 + x * 3);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
function pdfOf(objects) {
  const parts = [Buffer.from('%PDF-1.4\n')];
  const offsets = [];
  let at = parts[0].length;
  objects.forEach((o, i) => {
    offsets.push(at);
    const b = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`), Buffer.isBuffer(o) ? o : Buffer.from(o), Buffer.from('\nendobj\n')]);
    parts.push(b); at += b.length;
  });
  const xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`).join('')}`;
  parts.push(Buffer.from(`${xref}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${at}\n%%EOF\n`));
  return Buffer.concat(parts);
}
const stream = (dict, data) => Buffer.concat([Buffer.from(`<< ${dict} /Length ${data.length} >>\nstream\n`), data, Buffer.from('\nendstream')]);
// One page holding only a JPEG: a scanned page without a text layer.
export function scannedPdf(jpeg, w, h) {
  const pw = (w * 72) / 150, ph = (h * 72) / 150;
  return pdfOf(['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${pw} ${ph}] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>`,
    stream('', Buffer.from(`q ${pw} 0 0 ${ph} 0 0 cm /Im0 Do Q`)),
    stream(`/Type /XObject /Subtype /Image /Width ${w} /Height ${h} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode`, jpeg)]);
}
// Pages of Helvetica text: a PDF with a text layer.
export function textPdf(lines) {
  const n = lines.length;
  const objs = ['<< /Type /Catalog /Pages 2 0 R >>', `<< /Type /Pages /Kids [${lines.map((_, i) => `${4 + 2 * i} 0 R`).join(' ')}] /Count ${n} >>`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'];
  lines.forEach((t, i) => {
    objs.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + 2 * i} 0 R >>`);
    objs.push(stream('', Buffer.from(`BT /F1 28 Tf 72 720 Td (${t}) Tj ET`)));
  });
  return pdfOf(objs);
}

export async function exportScenarios(h) {
  const { scenario, until, sleep, shot, openAndWait, typeInEditor, notes, base, dialogAnswers } = h;
  const page = async (d, body, ...args) => {
    const r = await h.page(d, body, ...args);
    if (r && typeof r === 'object' && '__error' in r) throw new Error(`in the page: ${r.__error}`);
    return r;
  };
  const write = (rel, data) => { fs.mkdirSync(path.dirname(path.join(notes, rel)), { recursive: true }); fs.writeFileSync(path.join(notes, rel), data); };
  const click = (d, css) => page(d, 'const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', css);
  const press = (d, css, what = css) => until(what, () => click(d, css));
  const panel = (d, id) => press(d, `[data-view='panel:${id}']`, `the ${id} panel`);
  // The folder tree shows only the rows in its view: scroll it until the folder's row is there.
  const folder = async (d, rel) => {
    await until(`folder ${rel} in the tree`, () => page(d, `const folderCss = "[data-folder='" + arguments[0] + "']";
      const folderRow = document.querySelector(folderCss);
      if (folderRow) { folderRow.scrollIntoView({ block: 'nearest' }); return true; }
      const folderTree = document.querySelector('.virtual-list.tree');
      if (!folderTree) return false;
      folderTree.scrollTop = folderTree.scrollTop + folderTree.clientHeight >= folderTree.scrollHeight ? 0 : folderTree.scrollTop + folderTree.clientHeight / 2;
      folderTree.dispatchEvent(new Event('scroll'));
      return false;`, rel));
    return press(d, `[data-folder='${rel}']`, `folder ${rel}`);
  };
  const answer = (...paths) => fs.writeFileSync(dialogAnswers, paths.map((p) => p + '\n').join(''));
  const outcome = (d, scope = '') => until('the outcome', () => page(d, `const o = document.querySelector(arguments[0] + ' [data-export-outcome]');
    return o && { kind: o.dataset.exportOutcome, text: o.textContent, paths: [...o.querySelectorAll('[data-saved-path]')].map((c) => c.textContent) };`, scope), 90000);
  const settingsButton = async (d, label) => {
    await press(d, '[data-view=settings]');
    await until(`the button ${label}`, () => page(d, `const b = [...document.querySelectorAll('.settings button')].find((x) => x.textContent.startsWith(arguments[0]));
      if (!b || b.disabled) return false; b.click(); return true;`, label));
  };
  const darkShot = async (d, file) => {
    await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
    await shot(d, file);
    await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
  };
  const out = (name) => { const dir = path.join(base, name); fs.mkdirSync(dir, { recursive: true }); return dir; };

  write('导出/assets/pic.png', bandsPng(160, 90));
  write('导出/报告.md', '# 季度报告\n\n中文段落：墨舟导出测试，包含表格、代码和公式。\n\n| 项目 | 数量 |\n|---|---|\n| 苹果 | 42 |\n\n'
    + '```js\nconst answer = 42;\n```\n\n$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n\n![示意图](assets/pic.png)\n\n参见 [[周报]]。\n\n- [ ] 待办\n- [x] 已办\n');
  write('导出/恶意.md', fs.readFileSync(path.join(notes, 'hostile.md')));
  for (let i = 1; i <= 20; i++) write(`归档导出/第${String(i).padStart(2, '0')}篇.md`, `# 第 ${i} 篇\n\n内容 ${i} ${'文字'.repeat(i)}\n`);
  write('归档导出/assets/att.png', bandsPng(20, 20));
  fs.appendFileSync(path.join(notes, '归档导出/第01篇.md'), '\n![附件](assets/att.png)\n');
  write('识别/扫描件.md', '# 扫描件\n\n![文字图](assets/words.png)\n\n[扫描页](assets/scan.pdf)\n\n[手册](assets/manual.pdf)\n');

  await scenario('export-pdf-html', async (d) => {
    await folder(d, '导出');
    await openAndWait(d, '导出/报告.md');
    await press(d, '[data-action=note-export]');
    await until('the note as scope', () => page(d, 'return document.querySelector("[data-export-scope=note]")?.checked;'));
    await press(d, '[data-action=pdf-preview]');
    await until('the first page drawn', () => page(d, 'return Number(document.querySelector("[data-pdf-preview]")?.dataset.pdfPreview) >= 1;'), 90000);
    await shot(d, 'export-dialog.png');
    await page(d, 'document.querySelector("[data-pdf-preview]").scrollIntoView(); return true;');
    await shot(d, 'pdf-preview.png');
    const pdfDir = out('pdf-out');
    answer(pdfDir);
    await press(d, '[data-action=export-pdf]');
    const o = await outcome(d);
    assert.equal(o.kind, 'done', o.text);
    const file = path.join(pdfDir, '报告.pdf');
    assert.deepEqual(o.paths, [file]);
    const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
    assert.match(info, /Page size:\s+595(\.\d+)? x 84[12](\.\d+)? pts \(A4\)/, info);
    const text = execFileSync('pdftotext', ['-layout', file, '-'], { encoding: 'utf8' });
    for (const want of ['季度报告', '墨舟导出测试', '苹果', '42', 'const answer']) assert.ok(text.includes(want), `${want} in ${text}`);
    const images = execFileSync('pdfimages', ['-list', file], { encoding: 'utf8' });
    assert.ok(images.split('\n').length > 3, `the picture is in the PDF: ${images}`);
    await press(d, '[data-action=export-bundle]');
    const bundle = await until('the bundle', () => page(d, 'const o = document.querySelector("[data-export-outcome]"); return o && o.textContent.includes("发布包") && o.querySelector("[data-saved-path]")?.textContent;'), 60000);
    const meta = JSON.parse(fs.readFileSync(path.join(bundle, 'meta.json'), 'utf8'));
    assert.ok(meta.sourceNotePath.endsWith('/导出/报告.md'), JSON.stringify(meta));
    const page0 = fs.readFileSync(path.join(bundle, 'index.html'), 'utf8');
    assert.ok(page0.includes('墨舟导出测试') && page0.includes('data:image/png;base64,'), 'the bundle page carries the text and the picture');

    // The note as an HTML page: rendered as the preview renders it, the picture inline.
    const pageDir = out('html-page');
    answer(pageDir);
    await press(d, '[data-action=export-html]');
    const o1 = await until('the page exported', () => fs.existsSync(path.join(pageDir, '报告.html')) && outcome(d), 60000);
    assert.equal(o1.kind, 'done', o1.text);
    const exported = fs.readFileSync(path.join(pageDir, '报告.html'), 'utf8');
    const body = exported.slice(exported.indexOf('<body>'));
    for (const want of ['<h1>季度报告</h1>', '<table>', '<math', 'src="data:image/png;base64,', '>周报</span>', '☐ 待办', '☑ 已办']) assert.ok(body.includes(want), `${want} in ${body.slice(0, 400)}`);
    for (const markdown of ['# 季度', '$$', '![示意图]', '[[周报]]', '| 项目']) assert.ok(!body.includes(markdown), `no Markdown ${markdown}`);
    // The page as a reader opens it, laid over the window for the screenshot.
    await page(d, `const doc = new DOMParser().parseFromString(arguments[0], 'text/html');
      const host = document.createElement('div');
      host.id = 'exported-page';
      host.style.cssText = 'position:fixed;inset:0;z-index:99999;overflow:auto;background:#fff';
      const root = host.attachShadow({ mode: 'open' });
      const sheet = new CSSStyleSheet();
      sheet.replaceSync([...doc.querySelectorAll('style')].map((s) => s.textContent).join('\\n').replaceAll('body{', ':host>div{'));
      root.adoptedStyleSheets = [sheet];
      const div = document.createElement('div');
      div.innerHTML = doc.body.innerHTML;
      root.append(div);
      document.body.append(host);
      return true;`, exported);
    await shot(d, 'export-html-page.png');
    await page(d, 'document.getElementById("exported-page").remove(); return true;');

    // The hostile note as HTML: nothing in it runs when the page is opened.
    await press(d, "[data-view='notes']");
    await folder(d, '导出');
    await openAndWait(d, '导出/恶意.md');
    await press(d, '[data-action=note-export]');
    const htmlDir = out('html-out');
    answer(htmlDir);
    await until('the hostile note as scope', () => page(d, 'return document.querySelector("[data-export-scope=note]")?.parentElement.textContent.toLowerCase().includes("恶意");'));
    await press(d, '[data-action=export-html]');
    const o2 = await outcome(d);
    assert.equal(o2.kind, 'done', o2.text);
    const html = fs.readFileSync(path.join(htmlDir, '恶意.html'), 'utf8');
    assert.ok(html.includes('zebrafish'));
    assert.ok(!/<script/i.test(html) && !/<[^>]+\son[a-z]+\s*=/i.test(html) && !/=\s*["']?\s*javascript:/i.test(html), html);
  });

  await scenario('export-archive-roundtrip', async (d) => {
    await folder(d, '归档导出');
    await until('the folder listed', () => page(d, 'return rows().length > 0 && rows().every((r) => r.dataset.path.includes("/归档导出/"));'));
    await d.type(await d.find('.note-row'), '\ue009a\ue009');
    await until('all 20 selected', () => page(d, 'return document.querySelector("[data-bulk-bar] strong")?.textContent === "已选 20 篇";'));
    await press(d, '[data-bulk=export-more]');
    await until('the selection as scope', () => page(d, 'const r = document.querySelector("[data-export-scope=selection]"); return r?.checked && r.parentElement.textContent.includes("20");'));
    await page(d, 'const x = document.querySelector(".chosen-notes"); x.open = true; x.dispatchEvent(new Event("toggle")); return true;');
    const preview = await until('the previews', () => page(d, 'const t = document.querySelector("[data-note-preview=\'第01篇\']")?.textContent; return t !== "…" && t;'));
    assert.ok(preview.includes('内容 1 文字'), preview);
    const saved = path.join(out('archive-out'), '笔记归档.zip');
    answer(saved);
    await press(d, '[data-action=export-archive]');
    const o = await outcome(d);
    assert.equal(o.kind, 'done', o.text);
    assert.deepEqual(o.paths, [saved]);
    assert.ok(o.text.includes('20 篇笔记') && o.text.includes('1 个附件'), o.text);
    const listing = execFileSync('bsdtar', ['-tf', saved], { encoding: 'utf8' }).trim().split('\n');
    assert.equal(listing.filter((n) => n.endsWith('.md')).length, 20, listing.join(' '));
    assert.ok(listing.includes('_quillora-export-manifest.json'));

    // Into an empty library, then back.
    const empty = out('empty-library');
    answer(empty);
    await settingsButton(d, '更换笔记目录');
    await until('switched to the empty library', () => page(d, 'return document.querySelector(".library-name")?.title?.endsWith("/empty-library");'), 20000);
    try {
      await importInto(d, saved, empty);
    } finally {
      await settingsButton(d, '回退');
      await until('back on the first library', () => page(d, 'return document.querySelector(".library-name")?.title?.endsWith("/Quillora");'), 20000);
    }
  });

  async function importInto(d, saved, empty) {
    await panel(d, 'export');
    answer(saved);
    await press(d, '[data-action=import-archive]');
    const r = await until('the import summary', () => page(d, `const o = document.querySelector('[data-export-card=import] [data-export-outcome]'); return o && { kind: o.dataset.exportOutcome, text: o.textContent };`), 60000);
    assert.equal(r.kind, 'done', r.text);
    assert.ok(r.text.includes('导入 20 篇笔记'), r.text);
    const [imported] = fs.readdirSync(empty).filter((n) => n.startsWith('导入-'));
    assert.ok(imported, fs.readdirSync(empty).join(' '));
    for (let i = 1; i <= 20; i++) {
      const rel = `归档导出/第${String(i).padStart(2, '0')}篇.md`;
      const back = path.join(empty, imported, rel);
      assert.ok(fs.existsSync(back), `${rel} imported: ${fs.readdirSync(path.join(empty, imported), { recursive: true }).join(' ')}; ${r.text}`);
      assert.ok(fs.readFileSync(back).equals(fs.readFileSync(path.join(notes, rel))), rel);
    }
    assert.ok(fs.readFileSync(path.join(empty, imported, '归档导出/assets/att.png')).equals(fs.readFileSync(path.join(notes, '归档导出/assets/att.png'))));
    await shot(d, 'import-summary.png');
    // The same file as a plain ZIP package: the layout below the notes root.
    answer(saved);
    await press(d, '[data-action=import-zip]');
    const z = await until('the ZIP summary', () => page(d, `const o = document.querySelector('[data-export-card=import] [data-export-outcome]'); return o && o.textContent.includes('导入 20') && !o.textContent.includes('位置：导入-') && o.textContent;`), 60000);
    assert.ok(fs.readFileSync(path.join(empty, '归档导出/第02篇.md')).equals(fs.readFileSync(path.join(notes, '归档导出/第02篇.md'))), z);
  }

  await scenario('mind-maps', async (d) => {
    await panel(d, 'mindmap');
    await d.type(await until('the title field', () => d.find('[data-mm-title]')), '旅行计划');
    await press(d, '[data-action=mm-create]');
    await until('the editor', () => page(d, 'return !!document.querySelector("[data-mindmap-open]") && document.querySelectorAll("[data-mm-node]").length === 1;'));
    const file = await page(d, 'return document.querySelector("[data-mindmap-open]").dataset.mindmapOpen;');
    assert.ok(file.endsWith('/思维导图/旅行计划.nmap'), file);
    for (const [action, text] of [['mm-child', '交通'], ['mm-sibling', '住宿'], ['mm-child', '酒店']]) {
      await press(d, `[data-action=${action}]`);
      const edit = await until('the node field', () => d.find('[data-mm-edit]'));
      await d.type(edit, '\ue009a\ue009' + text + '\ue007');
      await until(`${text} shown`, () => page(d, 'return !document.querySelector("[data-mm-edit]") && [...document.querySelectorAll("[data-mm-node]")].some((n) => n.dataset.mmNode === arguments[0]);', text));
    }
    await until('saved', () => page(d, 'return document.querySelector("[data-mm-save]")?.dataset.mmSave === "saved";'));
    await shot(d, 'mindmap.png');
    await darkShot(d, 'mindmap-dark.png');
    await press(d, '.mindmap-toolbar button');
    await press(d, "[data-mm-entry='旅行计划']");
    const shown = await until('the map again', () => page(d, 'const n = [...document.querySelectorAll("[data-mm-node]")].map((x) => x.dataset.mmNode); return n.length === 4 && n;'));
    const onDisk = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.equal(onDisk.format, 'quillora-mindmap');
    assert.deepEqual(onDisk.nodes.map((n) => n.text).sort(), [...shown].sort());
    const parent = (t) => { const n = onDisk.nodes.find((x) => x.text === t); const e = onDisk.edges.find((x) => x.to === n.id); return onDisk.nodes.find((x) => x.id === e?.from)?.text; };
    assert.deepEqual([parent('交通'), parent('住宿'), parent('酒店')], ['旅行计划', '旅行计划', '住宿']);

    const opml = path.join(base, '读书.opml');
    fs.writeFileSync(opml, '<?xml version="1.0"?><opml version="2.0"><head><title>读书清单</title></head><body>'
      + '<outline text="小说"><outline text="三体"/><outline text="活着"/></outline><outline text="历史"/></body></opml>');
    answer(opml);
    await press(d, '.mindmap-toolbar button');
    await press(d, '[data-action=mm-import]');
    const imported = await until('the imported map', () => page(d, 'const n = [...document.querySelectorAll("[data-mm-node]")].map((x) => x.dataset.mmNode); return n.includes("三体") && { n, file: document.querySelector("[data-mindmap-open]").dataset.mindmapOpen };'));
    assert.ok(imported.n.includes('活着') && imported.n.includes('历史'), imported.n.join(' '));
    assert.ok(fs.existsSync(imported.file) && imported.file.includes('/思维导图/'), imported.file);
  });

  await scenario('reader-and-recognition', async (d) => {
    // The pictures are drawn by the web view (its CJK fonts), then written as files.
    const draw = (words, type) => page(d, `const c = document.createElement('canvas'); c.width = 1000; c.height = 360;
      const g = c.getContext('2d'); g.fillStyle = '#fff'; g.fillRect(0, 0, c.width, c.height); g.fillStyle = '#000';
      g.font = '56px "Noto Sans CJK SC", sans-serif'; arguments[0].forEach((w, i) => g.fillText(w, 60, 120 + i * 110));
      return c.toDataURL(arguments[1], 0.95).split(',')[1];`, words, type);
    write('识别/assets/words.png', Buffer.from(await draw(['识别测试 中文文字', 'quokka lantern'], 'image/png'), 'base64'));
    write('识别/assets/scan.pdf', scannedPdf(Buffer.from(await draw(['扫描页面 档案', 'walrus harbour'], 'image/jpeg'), 'base64'), 1000, 360));
    write('识别/assets/manual.pdf', textPdf(Array.from({ length: 12 }, (_, i) => `Manual page ${i + 1}${i === 6 ? ' platypus' : ''}`)));

    await folder(d, '识别');
    await openAndWait(d, '识别/扫描件.md');
    await panel(d, 'reader');
    // The library index of a new note may still run: the list follows it.
    await until('the attachments listed', async () => (await click(d, "[data-reader-open='manual.pdf']")) || (await click(d, '[data-action=reader-refresh]') && false), 30000);
    await until('the reader', () => page(d, 'return Number(document.querySelector("[data-pdf-reader]")?.dataset.pdfReader) === 12 && !!document.querySelector(".pdf-page.drawn");'), 30000);
    await d.type(await d.find('[data-reader-find]'), 'platypus\ue007');
    const hits = await until('find in the PDF', () => page(d, `const e = document.querySelector('[data-reader-find-error]');
      if (e) return 'error: ' + e.textContent; return document.querySelector('[data-reader-hits]')?.dataset.readerHits;`)).catch(async (e) => {
      throw new Error(e.message + ' ' + JSON.stringify(await page(d, `const t = await (async () => { try { const m = await import(document.querySelector('script[type=module]').src); return 'ok'; } catch (x) { return String(x); } })();
        return { value: document.querySelector('[data-reader-find]')?.value, form: !!document.querySelector('[data-reader-find]')?.form, t };`)));
    });
    assert.equal(hits, '7');
    // The match is marked on its page, over its line, and scrolled into view.
    const mark = await until('the match marked', () => page(d, `const m = document.querySelector('[data-reader-match]');
      if (!m) return null;
      const r = m.getBoundingClientRect(), p = m.closest('.pdf-page').getBoundingClientRect(), view = document.querySelector('.pdf-pages').getBoundingClientRect();
      return { page: m.dataset.readerMatch, count: document.querySelectorAll('[data-reader-match]').length, sized: r.width > 10 && r.height > 4,
        onPage: r.left >= p.left && r.right <= p.right && r.top >= p.top && r.bottom <= p.bottom, inView: r.top >= view.top && r.bottom <= view.bottom };`));
    assert.deepEqual(mark, { page: '7', count: 1, sized: true, onPage: true, inView: true });
    await shot(d, 'pdf-reader.png');
    await darkShot(d, 'pdf-reader-dark.png');

    await panel(d, 'ocr');
    await press(d, '[data-action=ocr-now]');
    const status = await until('everything recognised', () => page(d, `const c = (k) => document.querySelector('[data-ocr-count=' + k + ']')?.textContent;
      const phase = document.querySelector('[data-ocr-phase]')?.dataset.ocrPhase;
      return c('pending') === '0' && phase === 'idle' && { failed: c('failed'), done: c('done') };`), 240000);
    assert.equal(status.failed, '0');
    assert.ok(Number(status.done) >= 2, status.done);
    await shot(d, 'recognition-status.png');
    await darkShot(d, 'recognition-status-dark.png');
    for (const word of ['quokka', 'walrus', 'platypus']) {
      await press(d, '[data-view=search]');
      const box = await until('search box', () => d.find('[data-search-input]'));
      await d.type(box, '\ue009a\ue009' + word);
      const hit = await until(`${word} found`, () => page(d, 'return [...document.querySelectorAll("[data-ocr-hit]")].map((h) => h.dataset.ocrHit).join(",");'), 20000);
      assert.ok(hit, word);
      // The count above the list counts every hit it shows.
      const count = await until(`${word} counted`, () => page(d, `const shown = document.querySelectorAll('.notelist.search .results > li').length;
        const text = document.querySelector('[data-search-count]')?.textContent;
        return shown > 0 && text === shown + ' 条结果' && text;`), 10000).catch(async (e) => {
        throw new Error(`${e.message}: ${await page(d, 'return document.querySelector("[data-search-count]")?.textContent + " / " + document.querySelectorAll(".notelist.search .results > li").length;')}`);
      });
      assert.notEqual(count, '0 条结果');
    }
    await shot(d, 'recognition-search.png');
    await panel(d, 'reader');
    await press(d, "[data-reader-open='words.png']");
    const text = await until('the recognised text', () => page(d, 'return document.querySelector("[data-ocr-text]")?.textContent;'), 30000);
    assert.ok(/quokka/i.test(text), text);
    console.log(`  recognised: ${JSON.stringify(text)}`);
  }, { limitMs: 330000 });
}
