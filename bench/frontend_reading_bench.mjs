// Text recognition and the PDF reader in the real desktop program, driven
// through WebKitWebDriver under Xvfb, on a small library of its own:
//   xvfb-run -a dbus-run-session -- node bench/frontend_reading_bench.mjs \
//     --program build/release/bin/Quillora [--dist build/release/frontend-dist]
// Figures: recognition of a 1,000 × 1,400 px page in the window beside the
// same engine and data under Node on the same image; the longest frame gap
// of the window while it recognises; page 1 of a 100-page PDF in the reader.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Driver } from '../tests/frontend/e2e/webdriver.mjs';
import { textPdf } from '../tests/frontend/e2e/export.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i < 0 ? fallback : process.argv[i + 1];
};
const program = path.resolve(arg('--program', 'build/release/bin/Quillora'));
const dist = arg('--dist', path.join(path.dirname(path.dirname(program)), 'frontend-dist'));
const driverBinary = execFileSync('sh', ['-c', 'command -v WebKitWebDriver'], { encoding: 'utf8' }).trim();

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-rbench-'));
const home = path.join(base, 'home');
const notes = path.join(home, 'Documents', 'Quillora');
fs.mkdirSync(path.join(notes, 'assets'), { recursive: true });
fs.mkdirSync(path.join(base, 'run'), { mode: 0o700 });
fs.writeFileSync(path.join(notes, '基准.md'), '# 基准\n\n![页](assets/page.png)\n\n[书](assets/book.pdf)\n');
fs.writeFileSync(path.join(notes, 'assets', 'book.pdf'), textPdf(Array.from({ length: 100 }, (_, i) => `Book page ${i + 1}`)));
const env = {
  ...process.env, HOME: home, XDG_DATA_HOME: path.join(base, 'data'), XDG_CONFIG_HOME: path.join(base, 'config'),
  XDG_RUNTIME_DIR: path.join(base, 'run'), ASAN_OPTIONS: 'detect_leaks=0', LANG: 'zh_CN.UTF-8',
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PAGE = `const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const until = async (f, ms = 120000) => { const end = performance.now() + ms; for (;;) { const v = f(); if (v) return v; if (performance.now() > end) throw new Error('timed out'); await frame(); } };
  const press = async (css) => (await until(() => { const b = document.querySelector(css); return b && !b.disabled && b; })).click();`;
const load = () => execFileSync('sh', ['-c', 'cut -d" " -f1-3 /proc/loadavg'], { encoding: 'utf8' }).trim();
const report = (name, figure, floor, target) =>
  console.log(`${name}: ${figure}${floor ? ` (floor ${floor})` : ''}${target ? `, target ${target}` : ''}; load ${load()}`);

const d = await Driver.start({ driver: driverBinary, env, limitMs: 900000, callTimeoutMs: 300000 });
try {
  await d.newSession(program, []);
  await d.call('POST', '/timeouts', { script: 300000 });
  // The page, drawn by the web view with its CJK fonts.
  const png = Buffer.from(await d.run(PAGE + `const c = document.createElement('canvas'); c.width = 1000; c.height = 1400;
    const g = c.getContext('2d'); g.fillStyle = '#fff'; g.fillRect(0, 0, 1000, 1400); g.fillStyle = '#111'; g.font = '30px "Noto Sans CJK SC", sans-serif';
    const words = ['the quick brown fox jumps over the lazy dog', '明月几时有，把酒问青天。不知天上宫阙，今夕是何年。', 'recognition of a scanned page 1234'];
    for (let i = 0; i < 34; i++) g.fillText(words[i % 3], 50, 60 + i * 39);
    return c.toDataURL('image/png').split(',')[1];`), 'base64');
  fs.writeFileSync(path.join(notes, 'assets', 'page.png'), png);
  await d.run(PAGE + `await until(() => [...document.querySelectorAll('.note-row')].find((r) => r.dataset.path.endsWith('/基准.md')))?.click?.();
    [...document.querySelectorAll('.note-row')].find((r) => r.dataset.path.endsWith('/基准.md')).click();
    await until(() => document.querySelector('.cm-content')); return true;`);
  // Paused, so the background run leaves the page to the timed runs.
  await d.run(PAGE + `await press("[data-view='panel:ocr']"); await press('[data-action=ocr-pause]'); await until(() => document.querySelector('[data-ocr-phase=paused]')); return true;`);

  const reader = await d.run(PAGE + `await press("[data-view='panel:reader']");
    await until(() => { const c = document.querySelector("[data-reader-open='book.pdf']"); if (!c) document.querySelector('[data-action=reader-refresh]')?.click(); return c; }, 60000);
    const t = performance.now(); document.querySelector("[data-reader-open='book.pdf']").click();
    await until(() => document.querySelector('.pdf-page.drawn')); return performance.now() - t;`);
  if (typeof reader !== 'number') throw new Error(`reader: ${JSON.stringify(reader)}`);
  report('PDF reader: page 1 of a 100-page PDF drawn', `${reader.toFixed(0)} ms`, null, '≤ 1000 ms');

  const windowOcr = await d.run(PAGE + `await press("[data-reader-open='page.png']");
    const times = []; let gap = 0;
    for (let i = 0; i < 2; i++) {
      let last = performance.now(), watching = true;
      const watch = () => { const now = performance.now(); if (i === 1) gap = Math.max(gap, now - last); last = now; if (watching) requestAnimationFrame(watch); };
      requestAnimationFrame(watch);
      const t = performance.now();
      await press('[data-action=recognise-now]');
      await until(() => document.querySelector('[data-action=recognise-now]')?.disabled, 5000).catch(() => {});
      await until(() => !document.querySelector('[data-action=recognise-now]')?.disabled, 240000);
      times.push(performance.now() - t);
      watching = false;
    }
    return { first: times[0], second: times[1], gap, text: document.querySelector('[data-ocr-text]')?.textContent.slice(0, 80) };`);

  // The same engine, core and language data under Node on the same image.
  const require = createRequire(path.join(here, '../frontend/package.json'));
  const { createWorker } = require('tesseract.js');
  const worker = await createWorker(['eng', 'chi_sim'], 1, { langPath: path.join(dist, 'ocr'), gzip: true, cacheMethod: 'none' });
  await worker.recognize(png);
  const t = performance.now();
  await worker.recognize(png);
  const node = performance.now() - t;
  await worker.terminate();
  report('recognition of a 1000×1400 page in the window (second run, with read and save)', `${windowOcr.second.toFixed(0)} ms`,
    `Node ${node.toFixed(0)} ms`, '≤ 1.5× floor');
  report('first recognition in the window (engine and data loaded)', `${windowOcr.first.toFixed(0)} ms`, null, null);
  report('longest frame gap of the window while it recognises', `${windowOcr.gap.toFixed(0)} ms`, null, '≤ 50 ms');
  console.log(`recognised: ${JSON.stringify(windowOcr.text)}`);
} catch (e) {
  console.error('bench stopped:', e);
  process.exitCode = 1;
} finally {
  await d.deleteSession().catch(() => {});
  d.stop();
  fs.rmSync(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 500 });
}
