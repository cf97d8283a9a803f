import { test } from 'node:test';
import assert from 'node:assert/strict';
import { documentAttachments } from '../../../frontend/src/markdown/attachments.js';

const paths = (text) => documentAttachments(text).map((a) => a.resourcePath);

test('document attachments of a note: links, angle brackets and attachment elements, in order, once each', () => {
  const cases = [
    ['[报告](assets/n-1a2b/%E5%AD%A3%E5%BA%A6.docx)', ['assets/n-1a2b/季度.docx']],
    ['[deck](<assets/n-1a2b/my deck.PPTX>)', ['assets/n-1a2b/my deck.PPTX']],
    ['[t](assets/n/t.xlsx "table") and ![p](assets/n/scan.pdf)', ['assets/n/t.xlsx', 'assets/n/scan.pdf']],
    ['<div data-quillora-attachment data-src="assets/d/original.docx" data-name="a.docx"></div>', ['assets/d/original.docx']],
    ['[a](assets/n/a.docx?v=2#top) [again](assets/n/a.docx)', ['assets/n/a.docx']],
    ['<a src="assets/n/a&amp;b.pdf">', ['assets/n/a&b.pdf']],
    ['[win](assets\\n\\w.docx)', ['assets/n/w.docx']],
  ];
  for (const [text, expected] of cases) assert.deepEqual(paths(text), expected, text);
});

test('what is not a convertible attachment of the note is left out', () => {
  const cases = [
    '[web](https://example.org/assets/a.docx)',
    '<img src="data:application/pdf;base64,AAAA">',
    '[old](assets/n/a.doc) [pic](assets/n/a.png) [note](other.md)',
    '[outside](docs/a.docx) [Assets](Assets/n/a.docx)',
    '[bad](assets/n/%FF.docx) [nul](assets/n/a%00.pdf)',
    '[anchor](#assets/a.docx)',
    '',
  ];
  for (const text of cases) assert.deepEqual(paths(text), [], text);
});

test('each attachment says its name and format; an attachment element names its file', () => {
  assert.deepEqual(documentAttachments('[x](assets/n/Plan.XLSX)'), [{ resourcePath: 'assets/n/Plan.XLSX', name: 'Plan.XLSX', format: 'xlsx' }]);
  const element = '<div data-quillora-attachment="true" data-src="assets/报告-1a/original.docx" data-name="季度&amp;报告.docx" data-kind="file"></div>';
  assert.deepEqual(documentAttachments(element), [{ resourcePath: 'assets/报告-1a/original.docx', name: '季度&报告.docx', format: 'docx' }]);
});

test('a note lists every file of its resource folder that it links, once, in order', async () => {
  const { noteResources } = await import('../../../frontend/src/markdown/attachments.js');
  const text = '![图](assets/img-1.png) [数据](assets/%E6%95%B0%E6%8D%AE.csv "t")\n'
    + '[again](assets/img-1.png) [web](https://example.org/a.txt) [other](notes/a.md) [<b>](<assets/a b.txt>)\n'
    + '<img src="assets/x/pic.jpg"> [noext](assets/README)';
  assert.deepEqual(noteResources(text), [
    { resourcePath: 'assets/img-1.png', name: 'img-1.png', ext: 'png' },
    { resourcePath: 'assets/数据.csv', name: '数据.csv', ext: 'csv' },
    { resourcePath: 'assets/a b.txt', name: 'a b.txt', ext: 'txt' },
    { resourcePath: 'assets/x/pic.jpg', name: 'pic.jpg', ext: 'jpg' },
  ]);
  assert.deepEqual(noteResources(''), []);
});
