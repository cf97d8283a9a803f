// Pure parts of the export panel: the PDF request and its style sheet, the
// notes an export covers, the image kinds a note names, and the texts of
// results. No DOM and no commands here.
export const FONT_PLACEHOLDER = '__QUILLORA_PDF_FONT_DATA_URL__';

export const DEFAULT_PDF = { paper: 'a4', landscape: false, cover: false, pageNumbers: false, marginMm: 18, longImages: 'fit' };

export function pdfCss(options) {
  const pad = options.cover ? `padding:0 ${options.marginMm}mm;` : '';
  return `@font-face{font-family:"Quil PDF Sans";src:url(${FONT_PLACEHOLDER}) format("woff2");font-weight:400;}
html,body{margin:0;background:#fff;color:#1f2328;}
body{font-family:"Quil PDF Sans",sans-serif;font-size:11pt;line-height:1.65;word-wrap:break-word;}
.pdf-content{${pad}}
h1,h2,h3,h4{line-height:1.3;margin:1.1em 0 .5em;break-after:avoid;}
h1{font-size:20pt;}h2{font-size:16pt;}h3{font-size:13pt;}
p,ul,ol,blockquote,pre,table{margin:0 0 .8em;}
a{color:#2451c7;text-decoration:none;}
code{font-family:"Quil PDF Sans",monospace;background:#f1f3f5;padding:0 .25em;border-radius:3px;font-size:.92em;}
pre{background:#f4f5f7;border:1px solid #e1e4e8;border-radius:4px;padding:8px 10px;white-space:pre-wrap;word-break:break-word;}
pre code{background:none;padding:0;}
blockquote{border-left:3px solid #c9ced6;padding-left:10px;color:#555;}
table{border-collapse:collapse;width:100%;}
th,td{border:1px solid #c9ced6;padding:4px 8px;text-align:left;vertical-align:top;}
th{background:#f4f5f7;}
img{max-width:100%;}
.pdf-keep{break-inside:avoid;}
.pdf-missing{color:#a33;font-size:9pt;}
.publication-cover{height:100vh;display:flex;align-items:center;justify-content:center;text-align:center;break-after:page;}
.publication-cover .cover-text h1{font-size:28pt;margin:0 0 .4em;}
.publication-cover .cover-text p{color:#666;}
.ql-math-display{text-align:center;margin:.6em 0;}
li.task-item{list-style:none;margin-left:-1.2em;}
.task-box{display:inline-block;box-sizing:border-box;width:.85em;height:.85em;border:1.5px solid #57606a;border-radius:2px;margin-right:.45em;vertical-align:-.08em;}
.task-box.done{background:#57606a;box-shadow:inset 0 0 0 1.5px #fff;}
`;
}

export function pdfRequest(html, options) {
  return {
    html, css: pdfCss(options), landscape: !!options.landscape, paper: options.paper === 'a5' ? 'a5' : 'a4',
    cover: !!options.cover, marginMm: Number(options.marginMm), verticalMarginMm: null,
    pageNumbers: !!options.pageNumbers, longImages: options.longImages === 'split' ? 'split' : 'fit',
  };
}

// The page-side check the back end makes too, so the field can say it first.
export function marginError(value) {
  const n = Number(value);
  return Number.isFinite(n) && n >= 12 && n <= 30 ? '' : '页边距应在 12 至 30 毫米之间';
}

// What an image reference is: inline data, a web address or a file of the note.
export function imageKind(src) {
  const s = (src ?? '').trim();
  if (/^data:image\//i.test(s)) return 'inline';
  if (/^https?:\/\//i.test(s)) return 'web';
  if (!s || /^[a-z][a-z0-9+.-]*:/i.test(s) || s.startsWith('//')) return 'refused';
  return 'file';
}

// The image type of the first bytes, for a data URL.
export function imageType(bytes) {
  const b = bytes;
  if (b[0] === 0x89 && b[1] === 0x50 && b[2] === 0x4e && b[3] === 0x47) return 'image/png';
  if (b[0] === 0xff && b[1] === 0xd8) return 'image/jpeg';
  if (b[0] === 0x47 && b[1] === 0x49 && b[2] === 0x46) return 'image/gif';
  if (b[0] === 0x52 && b[1] === 0x49 && b[2] === 0x46 && b[3] === 0x46 && b[8] === 0x57 && b[9] === 0x45) return 'image/webp';
  if (b[0] === 0x42 && b[1] === 0x4d) return 'image/bmp';
  if (b[0] === 0x3c) return 'image/svg+xml';
  return 'application/octet-stream';
}

// The notes an export covers: the open note, the selection (in list order) or
// the whole library (null: the archive export's "everything").
export function exportTargets(scope, current, selection) {
  if (scope === 'library') return null;
  if (scope === 'selection') return selection;
  return current ? [current] : [];
}

// "已导出 2 个文件，1 个失败" and the like.
export function bulkSummary(result, what) {
  const ok = result.succeeded.length, bad = result.failed.length;
  if (!bad) return `已导出 ${ok} 个${what}`;
  return ok ? `已导出 ${ok} 个${what}，${bad} 个失败` : `${bad} 个${what}导出失败`;
}

export function importSummary(r) {
  const parts = [`导入 ${r.imported} 篇笔记`];
  if (r.copiedAttachments) parts.push(`附件 ${r.copiedAttachments} 个`);
  if (r.skipped) parts.push(`跳过 ${r.skipped} 项`);
  if (r.failed?.length) parts.push(`失败 ${r.failed.length} 项`);
  return parts.join('，');
}

export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// The folder of a saved file, for "open folder".
export const folderOf = (p) => p.replace(/[\\/][^\\/]*$/, '') || p;
