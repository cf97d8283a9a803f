// Background recognition of the library's images and PDF pages: one
// attachment at a time over list_ocr_resources, never while the person
// types, with a pause. Results, failures and "not needed" go to the back end
// through its three write commands; the state below feeds the status line.
import { signal } from '@preact/signals';
import * as cmd from '../bridge/commands.js';
import { errorText } from '../bridge/client.js';
import { base64ToBytes, openPdf, pageText, drawPage } from '../pdf/pdfjs.js';
import { ENGINE, recognise } from './engine.js';

export const PDF_TEXT_ENGINE = 'pdf-text-layer';
export const MAX_PDF_PAGES = 200;
const QUIET_MS = 1500;
const RESCAN_MS = 60000;

// phase: idle | scanning | working | paused | failed
export const ocrRun = signal({ phase: 'idle', current: '', page: '', done: 0, queued: 0, error: '' });
let context = null;
let generation = 0;
let timer = null;
let running = false;
let paused = false;
let lastKey = 0;
let stopListening = null;

if (typeof window !== 'undefined') {
  window.addEventListener('keydown', () => { lastKey = Date.now(); }, true);
}

// Texts this page recognised, by attachment and content hash, so a reader
// can show them; kept for the session, capped.
const texts = new Map();
const textKey = (r) => `${r.resource_path}\n${r.resource_hash}`;
function remember(r, text) {
  texts.set(textKey(r), text);
  if (texts.size > 200) texts.delete(texts.keys().next().value);
}
export const knownText = (r) => texts.get(textKey(r)) ?? null;

const set = (patch) => { ocrRun.value = { ...ocrRun.peek(), ...patch }; };

function glance() {
  if (!context) return;
  const r = ocrRun.peek();
  if (r.phase === 'working') context.setGlance(`${r.done}/${r.done + r.queued}`, 'info');
  else if (r.phase === 'failed') context.setGlance('!', 'error');
  else context.setGlance('');
}

export function schedule(ms = 0) {
  clearTimeout(timer);
  timer = setTimeout(() => { pass(); }, ms);
}

export function startRecognition(ctx) {
  context = ctx;
  generation++;
  stopListening?.();
  stopListening = ctx.listen('quillora-library-changed', () => schedule(3000));
  schedule(2000);
}

export function setPaused(value) {
  paused = value;
  set({ phase: value ? 'paused' : 'idle' });
  glance();
  if (!value) schedule(0);
}
export const isPaused = () => paused;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Waits until no key was pressed for a moment (and the page is visible).
async function quiet() {
  while (Date.now() - lastKey < QUIET_MS || document.hidden) await sleep(300);
}

export const needsRecognition = (r) => r.status === 'pending' && (r.resource_type === 'image' || r.resource_type === 'pdf');

async function pass() {
  if (running || paused || !context) return;
  const root = context.notesRoot();
  if (!root) return;
  const mine = generation;
  running = true;
  try {
    set({ phase: 'scanning', error: '' });
    const list = await cmd.listOcrResources(root);
    const todo = list.filter(needsRecognition);
    set({ phase: todo.length ? 'working' : 'idle', done: 0, queued: todo.length });
    glance();
    for (const r of todo) {
      if (paused || mine !== generation) return;
      await quiet();
      set({ current: r.resource_name, page: '' });
      await recogniseResource(r, root);
      set({ done: ocrRun.peek().done + 1, queued: ocrRun.peek().queued - 1 });
      glance();
      window.dispatchEvent(new CustomEvent('ql-ocr-changed'));
    }
    set({ phase: paused ? 'paused' : 'idle', current: '' });
  } catch (e) {
    set({ phase: 'failed', error: errorText(e), current: '' });
  } finally {
    running = false;
    glance();
    if (!paused && mine === generation) schedule(RESCAN_MS);
  }
}

function markOf(r) {
  return { noteId: r.note_id, notePath: r.note_path, resourcePath: r.resource_path, resourceHash: r.resource_hash, resourceType: r.resource_type };
}

function input(r, page, text, engine) {
  return { note_id: r.note_id, note_path: r.note_path, resource_path: r.resource_path, resource_hash: r.resource_hash,
    resource_type: r.resource_type, page_number: page, extracted_text: text, engine };
}

// Recognises one attachment and reports it; a failure is reported as the
// attachment's error, never thrown.
export async function recogniseResource(r, root) {
  const mark = markOf(r);
  try {
    const bytes = base64ToBytes(await cmd.readOcrResource(r.resource_path, root));
    if (r.resource_type === 'image') {
      const text = await recognise(new Blob([bytes]));
      await cmd.saveOcrResult(input(r, 1, text, ENGINE));
      remember(r, text);
      return;
    }
    const doc = await openPdf(bytes);
    try {
      const pages = Math.min(doc.numPages, MAX_PDF_PAGES);
      let recognised = 0;
      const all = [];
      for (let n = 1; n <= pages; n++) {
        set({ page: `${n}/${pages}` });
        const layer = (await pageText(doc, n)).trim();
        if (layer.length >= 8) {
          await cmd.saveOcrResult(input(r, n, layer, PDF_TEXT_ENGINE));
          all.push(layer);
          continue;
        }
        await quiet();
        const canvas = document.createElement('canvas');
        await drawPage(doc, n, canvas, 2 / (window.devicePixelRatio || 1));
        const text = await recognise(canvas);
        await cmd.saveOcrResult(input(r, n, text, ENGINE));
        all.push(text);
        recognised++;
      }
      remember(r, all.join('\n\n'));
      if (pages === 0) await cmd.saveOcrIgnored(mark, 'PDF 没有页面，无需识别');
      else if (!recognised && doc.numPages <= MAX_PDF_PAGES) await cmd.saveOcrIgnored(mark, 'PDF 自带文字层，无需识别');
    } finally {
      doc.destroy();
    }
  } catch (e) {
    try {
      await cmd.saveOcrError(mark, errorText(e));
    } catch (e2) {
      set({ error: errorText(e2) });
    }
  }
}
