// The preview's rendering: markdown-it in a module worker, the result
// sanitised on the page, math typeset after. markdown-it (where no worker can
// start) and katex (for a note with math) are loaded on first use, so a note
// view without them keeps neither's code.
import 'katex/dist/katex.min.css';
import { sanitize, typesetWith } from './sanitize.js';

// A worker with nothing asked of it for IDLE_MS is ended: its heap grows
// with the largest note it rendered and is kept until the worker goes.
// Answers carry their request's id.
const IDLE_MS = 5000;
let worker = null;
let nextId = 0;
const waiting = new Map();
let idleTimer = 0;

const onPage = (text) => import('./html.js').then((m) => m.markdownToHtml(text));

function endIdleWorker() {
  idleTimer = 0;
  if (!worker || waiting.size) return;
  worker.terminate();
  worker = null;
}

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
    if (!waiting.size && !idleTimer) idleTimer = setTimeout(endIdleWorker, IDLE_MS);
    if (!w) return;
    if ('error' in e.data) w.reject(e.data.error);
    else w.resolve(e.data.html);
  };
  worker.onerror = () => {
    worker.terminate();
    worker = false;
    for (const [id, w] of waiting) {
      waiting.delete(id);
      onPage(w.text).then(w.resolve, (err) => w.reject(String(err?.message ?? err)));
    }
  };
}

export async function renderMarkdownOffThread(text) {
  if (worker === null) startWorker();
  if (!worker) return sanitize(await onPage(text));
  clearTimeout(idleTimer);
  idleTimer = 0;
  const id = ++nextId;
  const html = await new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject, text });
    worker.postMessage({ id, text });
  });
  return sanitize(html);
}

// Math is left as its source text while katex cannot be loaded.
let katexModule = null;
export async function typesetMath(root) {
  if (!root.querySelector('.ql-math[data-tex]')) return;
  katexModule ??= import('katex').then((m) => m.default, () => { katexModule = null; return null; });
  const katex = await katexModule;
  if (katex) typesetWith(katex, root);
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
