// A note as a self-contained HTML fragment for the PDF export and the
// publication bundle: the note's Markdown rendered and sanitised, math as
// MathML (the export page loads no math fonts), and every image put in as a
// data URL read through the back end (files of the note, web images the note
// names); an image that cannot be had becomes a visible marker and a warning.
import DOMPurify from 'dompurify';
import katex from 'katex';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { markdownToHtml } from '../../markdown/html.js';
import { SANITIZE_CONFIG, linkKind } from '../../markdown/rules.js';
import { imageKind, imageType } from './model.js';

const purify = DOMPurify(window);
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    if (linkKind(node.getAttribute('href')) === 'refused') node.removeAttribute('href');
    node.removeAttribute('target');
  }
  if (node.tagName === 'IMG') {
    const src = node.getAttribute('src');
    node.removeAttribute('src');
    if (src) node.setAttribute('data-export-src', src);
  }
});

function bytesToDataUrl(bytes) {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return `data:${imageType(bytes)};base64,${btoa(bin)}`;
}

async function imageData(notePath, src) {
  const kind = imageKind(src);
  if (kind === 'inline') return src;
  if (kind === 'web') return cmd.fetchExportNoteImage(notePath, src);
  if (kind === 'refused') throw '不支持的图片地址';
  const r = await cmd.readNoteImageDisplay(notePath, src);
  const bytes = r instanceof Uint8Array ? r : new Uint8Array(r?.bytes ?? r ?? []);
  return bytesToDataUrl(bytes);
}

// {html, warnings} of the note's text.
export async function exportFragment(notePath, text, { title, cover } = {}) {
  const box = document.createElement('div');
  box.className = 'pdf-content';
  box.append(purify.sanitize(markdownToHtml(text), SANITIZE_CONFIG));
  for (const el of box.querySelectorAll('.ql-math[data-tex]')) {
    const display = el.classList.contains('ql-math-display');
    if (display) el.classList.add('ql-math-block');
    try {
      katex.render(el.getAttribute('data-tex'), el, { displayMode: display, output: 'mathml', throwOnError: true,
        trust: false, strict: 'ignore', maxExpand: 1000, maxSize: 50 });
    } catch {
      el.textContent = el.getAttribute('data-tex');
    }
  }
  const warnings = [];
  for (const img of box.querySelectorAll('img[data-export-src]')) {
    const src = img.getAttribute('data-export-src');
    img.removeAttribute('data-export-src');
    try {
      img.setAttribute('src', await imageData(notePath, src));
    } catch (e) {
      const marker = document.createElement('span');
      marker.className = 'pdf-missing';
      marker.textContent = `［图片无法导出：${src}］`;
      img.replaceWith(marker);
      warnings.push(`图片无法导出：${src}（${errorText(e)}）`);
    }
  }
  let html = box.outerHTML;
  if (cover) {
    const c = document.createElement('section');
    c.className = 'publication-cover';
    const t = document.createElement('div');
    t.className = 'cover-text';
    const h = document.createElement('h1');
    h.textContent = title ?? '';
    const p = document.createElement('p');
    p.textContent = new Date().toLocaleDateString('zh-CN');
    t.append(h, p);
    c.append(t);
    html = c.outerHTML + html;
  }
  return { html, warnings };
}

// Notes as HTML pages in the picked folder: each rendered as the PDF export
// renders it (sanitised, math typeset, images inline), with wiki links as
// their text and task boxes as ☐ / ☑, so the page reads alike opened from disk.
// {succeeded, failed, warnings}: a note that could not be read or rendered is
// in failed as the back end lists its own.
export async function exportHtmlPages(paths, dir) {
  const sent = [], bodies = [], failed = [], warnings = [];
  for (const path of paths) {
    try {
      const { html, warnings: w } = await exportFragment(path, await cmd.readNote(path));
      sent.push(path);
      bodies.push(readableOffline(html));
      const title = path.split(/[\\/]/).pop().replace(/\.md$/i, '');
      for (const x of w) warnings.push(`${title}：${x}`);
    } catch (e) {
      failed.push(`${path}: ${errorText(e)}`);
    }
  }
  const r = sent.length ? await cmd.bulkExportHtml(sent, dir, bodies) : { succeeded: [], failed: [] };
  return { succeeded: r.succeeded, failed: [...failed, ...r.failed], warnings };
}

function readableOffline(html) {
  const box = document.createElement('div');
  box.innerHTML = html;
  for (const a of box.querySelectorAll('a.ql-wikilink')) {
    const span = document.createElement('span');
    span.className = 'ql-wikilink';
    span.textContent = a.textContent;
    a.replaceWith(span);
  }
  for (const b of box.querySelectorAll('.task-box')) b.replaceWith(b.classList.contains('done') ? '☑ ' : '☐ ');
  return box.innerHTML;
}

// A whole page for the publication bundle.
export function publishPage(title, fragment, css) {
  const esc = (s) => s.replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  return `<!DOCTYPE html><html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>${esc(title)}</title><style>${css}</style></head><body>${fragment}</body></html>`;
}
