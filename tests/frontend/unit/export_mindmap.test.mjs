import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bulkSummary, exportTargets, imageKind, imageType, importSummary, marginError, pdfRequest, FONT_PLACEHOLDER }
  from '../../../frontend/src/panels/export/model.js';
import { addChild, addSibling, childrenOf, neighbour, newDocument, parseDocument, removeNode, serialise, setText,
  toggleCollapsed, visible } from '../../../frontend/src/panels/mindmap/model.js';
import { createSaver } from '../../../frontend/src/panels/mindmap/saver.js';
import { tidy } from '../../../frontend/src/ocr/engine.js';

test('the PDF request carries the font placeholder and only values the back end accepts', () => {
  const r = pdfRequest('<p>x</p>', { paper: 'a5', landscape: true, cover: false, pageNumbers: true, marginMm: '18', longImages: 'weird' });
  assert.deepEqual(Object.keys(r), ['html', 'css', 'landscape', 'paper', 'cover', 'marginMm', 'verticalMarginMm', 'pageNumbers', 'longImages']);
  assert.equal(r.marginMm, 18);
  assert.equal(r.longImages, 'fit');
  assert.equal(r.paper, 'a5');
  assert.ok(r.css.includes(`url(${FONT_PLACEHOLDER})`) && r.css.includes('"Quil PDF Sans"'));
  for (const [v, ok] of [[12, true], [30, true], ['18', true], [11.99, false], [30.01, false], ['', false], ['abc', false]]) {
    assert.equal(marginError(v) === '', ok, String(v));
  }
});

test('image references, image bytes and export scopes', () => {
  const kinds = [['data:image/png;base64,AAA', 'inline'], ['https://h/x.png', 'web'], ['HTTP://h/x.png', 'web'], ['assets/a b.png', 'file'],
    ['../x.png', 'file'], ['javascript:alert(1)', 'refused'], ['file:///etc/passwd', 'refused'], ['//host/x.png', 'refused'], ['', 'refused']];
  for (const [src, kind] of kinds) assert.equal(imageKind(src), kind, src);
  const types = [[[0x89, 0x50, 0x4e, 0x47], 'image/png'], [[0xff, 0xd8, 0xff], 'image/jpeg'], [[0x47, 0x49, 0x46, 0x38], 'image/gif'],
    [[0x52, 0x49, 0x46, 0x46, 0, 0, 0, 0, 0x57, 0x45, 0x42, 0x50], 'image/webp'], [[0x42, 0x4d], 'image/bmp'], [[1, 2, 3], 'application/octet-stream']];
  for (const [bytes, type] of types) assert.equal(imageType(Uint8Array.from(bytes)), type);
  assert.deepEqual(exportTargets('note', '/n/a.md', ['/n/b.md']), ['/n/a.md']);
  assert.deepEqual(exportTargets('note', undefined, []), []);
  assert.deepEqual(exportTargets('selection', '/n/a.md', ['/n/b.md', '/n/c.md']), ['/n/b.md', '/n/c.md']);
  assert.equal(exportTargets('library', '/n/a.md', []), null);
});

test('result texts never call a failure done', () => {
  assert.equal(bulkSummary({ succeeded: ['a', 'b'], failed: [] }, ' PDF 文件'), '已导出 2 个 PDF 文件');
  assert.equal(bulkSummary({ succeeded: ['a'], failed: ['b: x'] }, ' PDF 文件'), '已导出 1 个 PDF 文件，1 个失败');
  assert.equal(bulkSummary({ succeeded: [], failed: ['b: x'] }, ' HTML 文件'), '1 个 HTML 文件导出失败');
  assert.equal(importSummary({ imported: 3, copiedAttachments: 2, skipped: 1, failed: [{ path: 'x', reason: 'y' }] }),
    '导入 3 篇笔记，附件 2 个，跳过 1 项，失败 1 项');
  assert.equal(importSummary({ imported: 0, copiedAttachments: 0, skipped: 0, failed: [] }), '导入 0 篇笔记');
});

test('mind-map edits keep the tree, the root and unknown members', () => {
  let doc = { ...newDocument('计划'), extra: { keep: true } };
  assert.equal(parseDocument(serialise(doc)).doc.title, '计划');
  const a = addChild(doc, doc.rootId, '一');
  const b = addSibling(a.doc, a.id, '二');
  const c = addChild(b.doc, a.id, '一.1');
  doc = c.doc;
  const kids = childrenOf(doc);
  assert.deepEqual(kids.get(doc.rootId).map((id) => doc.nodes.find((n) => n.id === id).text), ['一', '二']);
  assert.deepEqual(doc.extra, { keep: true });
  assert.equal(neighbour(doc, a.id, 'ArrowDown'), b.id);
  assert.equal(neighbour(doc, a.id, 'ArrowRight'), c.id);
  assert.equal(neighbour(doc, c.id, 'ArrowLeft'), a.id);
  const folded = toggleCollapsed(doc, a.id);
  assert.deepEqual(visible(folded).nodes.map((n) => n.text), ['计划', '一', '二']);
  const gone = removeNode(doc, a.id);
  assert.deepEqual(gone.doc.nodes.map((n) => n.text), ['计划', '二']);
  assert.equal(gone.doc.edges.length, 1);
  assert.equal(gone.id, doc.rootId);
  assert.equal(removeNode(doc, doc.rootId).doc, doc, 'the root stays');
  assert.equal(setText(doc, doc.rootId, '新计划').title, '新计划');
  const xs = new Set(doc.nodes.map((n) => `${n.x},${n.y}`));
  assert.equal(xs.size, doc.nodes.length, 'no two nodes share a place');
  for (const [text, error] of [['{', '思维导图文件不是有效的 JSON'], ['{"format":"x","version":1,"nodes":[],"edges":[],"rootId":"r"}', '不支持的思维导图格式'],
    ['{"format":"quillora-mindmap","version":2,"nodes":[],"edges":[],"rootId":"r"}', '不支持的思维导图格式']]) {
    assert.equal(parseDocument(text).error, error);
  }
});

test('map saves: one write in flight, the last text wins, a failure keeps it for the retry', async () => {
  const written = [];
  let release;
  let fail = false;
  const states = [];
  const saver = createSaver((t) => new Promise((res, rej) => { release = () => (fail ? rej('磁盘已满') : res()); written.push(t); }), (s) => states.push(s.state));
  saver.save('a');
  saver.save('b');
  saver.save('c');
  assert.deepEqual(written, ['a']);
  release();
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(written, ['a', 'c']);
  fail = true;
  release();
  await saver.flush();
  assert.equal(states.at(-1), 'failed');
  fail = false;
  const again = saver.retry();
  assert.deepEqual(written, ['a', 'c', 'c']);
  release();
  await again;
  assert.equal(states.at(-1), 'saved');
});

test('recognised text: blanks between Chinese characters go, other spacing stays', () => {
  const cases = [['中 文 识 别 test', '中文识别 test'], ['Hello  world \n\n\n\n下 一 段', 'Hello  world\n\n下一段'], ['  ', '']];
  for (const [raw, want] of cases) assert.equal(tidy(raw), want);
});
