// PDF documents through the bundled PDF library, which loads with its worker
// on first use. No evaluated code (the page policy has no unsafe-eval).
import { matchBoxes } from './find.js';

let lib = null;

// The library reads text through `for await` over a ReadableStream, which
// this web view's streams do not offer yet.
function streamIteration() {
  if (typeof ReadableStream === 'undefined' || ReadableStream.prototype[Symbol.asyncIterator]) return;
  ReadableStream.prototype[Symbol.asyncIterator] = async function* iterate() {
    const reader = this.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return;
        yield value;
      }
    } finally {
      reader.releaseLock();
    }
  };
}

export function pdfLib() {
  if (!lib) {
    streamIteration();
    lib = import('pdfjs-dist/build/pdf.min.mjs').then((m) => {
      m.GlobalWorkerOptions.workerSrc = __PDF_WORKER_URL__;
      return m;
    });
  }
  return lib;
}

export async function openPdf(bytes) {
  const m = await pdfLib();
  return m.getDocument({ data: bytes, isEvalSupported: false, enableXfa: false }).promise;
}

// Draws page n (from 1) into the canvas at the scale; returns the viewport.
export async function drawPage(doc, n, canvas, scale) {
  const page = await doc.getPage(n);
  const viewport = page.getViewport({ scale });
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.floor(viewport.width * ratio);
  canvas.height = Math.floor(viewport.height * ratio);
  canvas.style.width = `${Math.floor(viewport.width)}px`;
  canvas.style.height = `${Math.floor(viewport.height)}px`;
  const ctx = canvas.getContext('2d');
  await page.render({ canvasContext: ctx, viewport, transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined }).promise;
  return viewport;
}

// The page's own text layer as one string.
export async function pageText(doc, n) {
  const page = await doc.getPage(n);
  const content = await page.getTextContent();
  return content.items.map((i) => (i.str ?? '') + (i.hasEOL ? '\n' : '')).join('');
}

export function base64ToBytes(b64) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return bytes;
}

// The matches of `query` on page n as rectangles in CSS pixels at scale 1
// ({x, y, w, h}, from the page's top left), one list per match.
export async function pageMatches(doc, n, query) {
  const page = await doc.getPage(n);
  const viewport = page.getViewport({ scale: 1 });
  const content = await page.getTextContent();
  return matchBoxes(content.items, query).map((match) => match.map((box) => {
    const [x0, y0, x1, y1] = viewport.convertToViewportRectangle(box);
    return { x: Math.min(x0, x1), y: Math.min(y0, y1), w: Math.abs(x1 - x0), h: Math.abs(y1 - y0) };
  }));
}
