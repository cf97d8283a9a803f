// Note text to preview DOM: markdown-it renders (in a worker for the preview),
// DOMPurify sanitises before anything is inserted, then math is typeset into
// its placeholders with katex.render (DOM nodes, no markup strings) and note
// images are read through the back end as blob URLs.
import DOMPurify from 'dompurify';
import katex from 'katex';
import 'katex/dist/katex.min.css';
import { SANITIZE_CONFIG, linkKind } from './rules.js';
import { markdownToHtml } from './html.js';

const purify = DOMPurify(window);
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href');
    if (node.hasAttribute('data-wiki')) return;
    const kind = linkKind(href);
    if (kind === 'refused') node.removeAttribute('href');
    node.removeAttribute('target');
  }
  if (node.tagName === 'IMG') {
    const src = node.getAttribute('src');
    node.removeAttribute('src');
    if (src && linkKind(src) === 'relative') node.setAttribute('data-note-src', src);
  }
});

export function renderMarkdown(text) {
  return purify.sanitize(markdownToHtml(text), SANITIZE_CONFIG);
}

// The same, with markdown-it in a module worker; where no worker can start,
// the page renders itself. Answers carry their request's id.
let worker = null;
let nextId = 0;
const waiting = new Map();

function startWorker() {
  try {
    worker = new Worker(__MARKDOWN_WORKER_URL__, { type: 'module' });
  } catch {
    worker = false;
    return;
  }
  worker.onmessage = (e) => {
    const w = waiting.get(e.data.id);
    waiting.delete(e.data.id);
    if (!w) return;
    if ('error' in e.data) w.reject(e.data.error);
    else w.resolve(e.data.html);
  };
  worker.onerror = () => {
    worker.terminate();
    worker = false;
    for (const [id, w] of waiting) {
      waiting.delete(id);
      try {
        w.resolve(markdownToHtml(w.text));
      } catch (err) {
        w.reject(String(err?.message ?? err));
      }
    }
  };
}

export async function renderMarkdownOffThread(text) {
  if (worker === null) startWorker();
  if (!worker) return renderMarkdown(text);
  const id = ++nextId;
  const html = await new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject, text });
    worker.postMessage({ id, text });
  });
  return purify.sanitize(html, SANITIZE_CONFIG);
}

export function typesetMath(root) {
  for (const el of root.querySelectorAll('.ql-math[data-tex]')) {
    const tex = el.getAttribute('data-tex');
    try {
      katex.render(tex, el, { displayMode: el.classList.contains('ql-math-display'), throwOnError: true, trust: false,
        strict: 'ignore', maxExpand: 1000, maxSize: 50 });
    } catch (e) {
      el.textContent = tex;
      el.classList.add('ql-math-error');
      el.title = e?.message ?? String(e);
    }
  }
}

export function dataUrlToBlob(dataUrl) {
  const comma = dataUrl.indexOf(',');
  const header = dataUrl.slice(5, comma);
  const type = header.split(';')[0] || 'application/octet-stream';
  const body = dataUrl.slice(comma + 1);
  if (!header.includes(';base64')) return new Blob([decodeURIComponent(body)], { type });
  const bin = atob(body);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type });
}
