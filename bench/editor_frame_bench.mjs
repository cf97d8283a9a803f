// Key to painted frame in the real desktop program, driven through
// WebKitWebDriver under Xvfb, in a 1 KB note (the floor), a 1 MiB note of
// Markdown sections and a 1 MiB note of one paragraph, typing at the start
// and at the end of each:
//   xvfb-run -a dbus-run-session -- node bench/editor_frame_bench.mjs --program build/release/bin/Quillora
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver } from '../tests/frontend/e2e/webdriver.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i < 0 ? fallback : process.argv[i + 1];
};
const program = path.resolve(arg('--program', 'build/release/bin/Quillora'));
const driverBinary = execFileSync('sh', ['-c', 'command -v WebKitWebDriver'], { encoding: 'utf8' }).trim();

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-framebench-'));
const home = path.join(base, 'home');
const notes = path.join(home, 'Documents', 'Quillora');
fs.mkdirSync(notes, { recursive: true });
fs.mkdirSync(path.join(base, 'run'), { mode: 0o700 });
const fill = (head, unit, size) => {
  let out = head;
  while (Buffer.byteLength(out) < size) out += unit;
  return out;
};
const line = 'the quick brown fox jumps over the lazy dog, 明月几时有，把酒问青天。\n';
const section = '## Heading\n\nSome *text* with **bold**, a [[link]] and `code`, 明月几时有。\n\n- one\n- two\n\n> quote\n\n```js\nlet x = 1;\n```\n\n';
fs.writeFileSync(path.join(notes, 'frame-small.md'), fill('# frame-small\n', line, 1024));
fs.writeFileSync(path.join(notes, 'frame-sections.md'), fill('# frame-sections\n\n', section, 1 << 20));
fs.writeFileSync(path.join(notes, 'frame-paragraph.md'), fill('# frame-paragraph\n', line, 1 << 20));
const env = {
  ...process.env, HOME: home, XDG_DATA_HOME: path.join(base, 'data'), XDG_CONFIG_HOME: path.join(base, 'config'),
  XDG_RUNTIME_DIR: path.join(base, 'run'), ASAN_OPTIONS: 'detect_leaks=0',
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Opens the note, puts the cursor at its start or end, types 80 characters
// (a pause every 20) and gives each key's time to the next painted frame.
const TYPING = `
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const stats = (xs) => { const s = [...xs].sort((a, b) => a - b); return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)] }; };
  const [name, place] = arguments;
  [...document.querySelectorAll('.note-row')].find((b) => b.dataset.path.endsWith('/' + name)).click();
  for (let i = 0; i < 200 && !(document.querySelector('.cm-content[contenteditable="true"]') && document.querySelector('.cm-content').textContent.includes(name.replace('.md', ''))); i++)
    await new Promise((r) => setTimeout(r, 50));
  await new Promise((r) => setTimeout(r, 1500));
  const content = document.querySelector('.cm-content');
  const scroller = document.querySelector('.cm-scroller');
  content.focus();
  if (place === 'end') {
    for (let i = 0; i < 10; i++) { scroller.scrollTop = scroller.scrollHeight; await frame(); }
    await new Promise((r) => setTimeout(r, 1500));
    const lines = content.querySelectorAll('.cm-line');
    const last = lines[lines.length - 2];
    const range = document.createRange();
    range.selectNodeContents(last);
    range.collapse(false);
    const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);
  } else {
    const range = document.createRange();
    range.selectNodeContents(content.querySelector('.cm-line'));
    range.collapse(false);
    const sel = getSelection(); sel.removeAllRanges(); sel.addRange(range);
  }
  await frame(); await new Promise((r) => setTimeout(r, 500));
  const lat = [];
  for (let i = 0; i < 80; i++) {
    const t = performance.now();
    document.execCommand('insertText', false, 'x');
    await frame();
    lat.push(performance.now() - t);
    await new Promise((r) => setTimeout(r, i % 20 === 19 ? 900 : 35));
  }
  // The typed run is on screen, where the cursor was put.
  const shown = [...content.querySelectorAll('.cm-line')].some((l) => l.textContent.includes('x'.repeat(20)));
  return { ...stats(lat), shown, top: scroller.scrollTop };`;

const d = await Driver.start({ driver: driverBinary, env, limitMs: 600000, callTimeoutMs: 120000 });
try {
  await d.newSession(program, []);
  while (!(await d.run('return document.querySelectorAll(".note-row").length >= 3;').catch(() => false))) await sleep(100);
  for (const name of ['frame-small.md', 'frame-sections.md', 'frame-paragraph.md']) {
    for (const place of ['start', 'end']) {
      const r = await d.run(TYPING, name, place);
      if (r?.__error) throw new Error(r.__error);
      console.log(`${name}, typing at the ${place}: key to frame median ${r.median.toFixed(1)} ms, p95 ${r.p95.toFixed(1)} ms` +
        ` (typed run on screen: ${r.shown}, scrolled to ${Math.round(r.top)} px)`);
    }
  }
} finally {
  await d.deleteSession().catch(() => {});
  d.stop();
  fs.rmSync(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 500 });
}
