// The front end on a 20,000-note library, in the real desktop program driven
// through WebKitWebDriver under Xvfb:
//   xvfb-run -a dbus-run-session -- node bench/frontend_bench.mjs \
//     --program build/release/bin/Quillora --corpus /tmp/quillora-corpus-20k [--dist build/release/frontend-dist] [--only-sync]
// --only-sync runs the sync view's phase alone (with the entry script and the first index);
// --only-search the search-as-you-type phases alone.
// The corpus is copied to a temporary notes folder with a 1 KB and a 1 MB
// note added. Each figure is printed beside its floor, measured in the same run.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver } from '../tests/frontend/e2e/webdriver.mjs';
import { PROVIDER_KEY, startProvider } from '../tests/frontend/e2e/ai_provider.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i < 0 ? fallback : process.argv[i + 1];
};
const program = path.resolve(arg('--program', 'build/release/bin/Quillora'));
const corpus = arg('--corpus', '/tmp/quillora-corpus-20k');
const onlySync = process.argv.includes('--only-sync');
const onlySearch = process.argv.includes('--only-search');
const dist = arg('--dist', path.join(path.dirname(path.dirname(program)), 'frontend-dist'));
const driverBinary = execFileSync('sh', ['-c', 'command -v WebKitWebDriver'], { encoding: 'utf8' }).trim();

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-fbench-'));
const home = path.join(base, 'home');
const notes = path.join(home, 'Documents', 'Quillora');
fs.mkdirSync(path.dirname(notes), { recursive: true });
fs.mkdirSync(path.join(base, 'run'), { mode: 0o700 });
execFileSync('cp', ['-r', corpus, notes]);
const line = 'the quick brown fox jumps over the lazy dog, 明月几时有，把酒问青天。\n';
fs.writeFileSync(path.join(notes, 'bench-small.md'), '# bench-small\n' + line.repeat(Math.ceil(1024 / line.length)));
fs.writeFileSync(path.join(notes, 'bench-big.md'), '# bench-big\n' + line.repeat(Math.ceil((1 << 20) / Buffer.byteLength(line))));
const total = execFileSync('sh', ['-c', `find '${notes}' -name '*.md' | wc -l`], { encoding: 'utf8' }).trim();
const env = {
  ...process.env, HOME: home, XDG_DATA_HOME: path.join(base, 'data'), XDG_CONFIG_HOME: path.join(base, 'config'),
  XDG_RUNTIME_DIR: path.join(base, 'run'), ASAN_OPTIONS: 'detect_leaks=0',
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const PAGE = `const q = async (cmd, payload = {}) => { const r = JSON.parse(await window.webkit.messageHandlers.quillora.postMessage({ cmd, payload })); if ('error' in r) throw r.error; return r.ok; };
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const stats = (xs) => { const s = [...xs].sort((a, b) => a - b); return { median: s[Math.floor(s.length / 2)], p95: s[Math.floor(s.length * 0.95)], max: s.at(-1) }; };`;
const load = () => execFileSync('sh', ['-c', 'cut -d" " -f1-3 /proc/loadavg'], { encoding: 'utf8' }).trim();
const out = [];
const typed = {}; // the 20,000-note typing figures, for the one-note ratio
const report = (name, figure, floor, target) => {
  const row = `${name}: ${figure}${floor ? ` (floor ${floor})` : ''}${target ? `, target ${target}` : ''}; load ${load()}`;
  out.push(row);
  console.log(row);
};

// Every process under rootPid, deepest last.
function descendants(rootPid) {
  const kids = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const st = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const ppid = Number(st.slice(st.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(e));
    } catch {}
  }
  const out = [];
  const walk = (p) => (kids.get(p) ?? []).forEach((c) => { out.push(c); walk(c); });
  walk(rootPid);
  return out;
}
// Ends a driver and the program it started, also when the session did not end it.
async function endWindow(drv) {
  await drv.deleteSession().catch(() => {});
  const left = descendants(drv.child.pid);
  drv.stop();
  for (const pid of left) {
    try { process.kill(pid, 'SIGKILL'); } catch {}
  }
}

// PSS in MiB of every process under rootPid; `parts` gets it by process name,
// with its anonymous part: the shared libraries' share of the PSS moves with
// the other programs that map them, the anonymous part does not.
function pss(rootPid, parts = null) {
  let kb = 0;
  for (const c of descendants(rootPid)) {
    try {
      const rollup = fs.readFileSync(`/proc/${c}/smaps_rollup`, 'utf8');
      const m = /Pss:\s+(\d+)/.exec(rollup);
      if (m) kb += Number(m[1]);
      if (m && parts) {
        const name = fs.readFileSync(`/proc/${c}/comm`, 'utf8').trim();
        const part = (parts[name] ??= { pss: 0, anon: 0 });
        part.pss += Number(m[1]) / 1024;
        part.anon += Number(/Pss_Anon:\s+(\d+)/.exec(rollup)?.[1] ?? 0) / 1024;
      }
    } catch {}
  }
  return kb / 1024;
}
const pssText = (rootPid) => {
  const parts = {};
  const total = pss(rootPid, parts);
  const named = Object.entries(parts).filter(([name]) => name !== 'WebKitWebDriver')
    .map(([name, p]) => `${name} ${p.pss.toFixed(0)} (anonymous ${p.anon.toFixed(0)})`).join(', ');
  return `${total.toFixed(0)} MiB (${named})`;
};

// Opens a note (from the list, else through search), then 120 keys into it: key to frame.
const TYPING = PAGE + `
    const row = [...document.querySelectorAll('.note-row')].find((b) => b.dataset.path.endsWith('/' + arguments[0]));
    if (!row) {
      document.querySelector('[data-view=search]').click();
      await frame();
      const box = document.querySelector('[data-search-input]');
      box.value = arguments[0].replace('.md', ''); box.dispatchEvent(new Event('input', { bubbles: true }));
      for (let i = 0; i < 100 && !document.querySelector('.result'); i++) await new Promise((r) => setTimeout(r, 50));
      [...document.querySelectorAll('.result')].find((r) => r.textContent.includes(arguments[0].replace('.md', '')))?.click();
    } else row.click();
    for (let i = 0; i < 200 && !document.querySelector('.cm-content[contenteditable="true"]'); i++) await new Promise((r) => setTimeout(r, 50));
    await new Promise((r) => setTimeout(r, 1500));
    const content = document.querySelector('.cm-content');
    content.focus();
    const lat = []; let longest = 0, last = performance.now();
    const watch = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; if (watching) requestAnimationFrame(watch); };
    let watching = true; requestAnimationFrame(watch);
    for (let i = 0; i < 120; i++) {
      const t = performance.now();
      document.execCommand('insertText', false, 'x');
      await frame();
      lat.push(performance.now() - t);
      await new Promise((r) => setTimeout(r, i % 20 === 19 ? 900 : 35));
    }
    watching = false;
    return { ...stats(lat), longestFrameGap: longest };`;

const entry = /src="(\/assets\/index-[^"]+\.js)"/.exec(fs.readFileSync(path.join(dist, 'index.html'), 'utf8'))[1];
report('entry script', `${(fs.statSync(path.join(dist, entry)).size / 1024).toFixed(1)} KB`, null, '≤ 200 KB');

// The command line indexes the library first, so the window starts on an indexed
// database and the figures are not taken while the first index runs.
const cli = path.join(path.dirname(program), 'cli', 'quillora');
const indexStarted = Date.now();
execFileSync(cli, ['search', 'zzzz-none', '--notes-dir', notes], { env, stdio: ['ignore', 'ignore', 'inherit'] });
report('first index by the command line', `${((Date.now() - indexStarted) / 1000).toFixed(1)} s`, null, null);

// The sync view's load: 1,000 log rows and 50 pending conflicts, each with both
// sides of a 40-line note that differ in every fifth line.
{
  const db = execFileSync('sh', ['-c', `find '${path.join(base, 'data')}' -name quillora.db | head -1`], { encoding: 'utf8' }).trim();
  const paths = execFileSync('sh', ['-c', `find '${notes}' -name '*.md' | sort | head -1000`], { encoding: 'utf8' }).trim().split('\n');
  const quote = (t) => `'${t.replaceAll("'", "''")}'`;
  const side = (i, who) => Array.from({ length: 40 }, (_, k) => (k % 5 === 0 ? `${who} 第 ${k} 行 ${i}` : `共同的第 ${k} 行：明月几时有`)).join('\n');
  const sql = ['BEGIN;',
    ...paths.map((p, i) => `INSERT INTO sync_log(file_path, action, status, error_message, backend) VALUES (${quote(p)}, ${quote(i % 2 ? 'upload' : 'download')}, ${quote(i % 10 ? 'success' : 'failed')}, ${i % 10 ? 'NULL' : quote('上传失败: HTTP 507')}, 'webdav');`),
    ...paths.slice(0, 50).map((p, i) => `INSERT INTO sync_conflicts(file_path, local_content, remote_content) VALUES (${quote(p)}, ${quote(side(i, '这台电脑'))}, ${quote(side(i, '云端'))});`),
    'COMMIT;'].join('\n');
  execFileSync('sqlite3', [db], { input: sql });
}

const d = await Driver.start({ driver: driverBinary, env, limitMs: 2400000, callTimeoutMs: 600000 });
// Search as you type: `word` typed a key every `gapMs`; painted is from the
// last key to the frame after the page's search for the whole word was
// answered, its list holding exactly what search_notes gives for that word.
const SEARCHING = PAGE + `
    const [word, gapMs] = arguments;
    const expected = (await q('search_notes', { query: word })).map((h) => h.title).join('\\n');
    document.querySelector('[data-view=search]').click();
    await frame();
    const box = document.querySelector('[data-search-input]');
    // The typing phase may have searched for its note: start from an empty box.
    box.value = ''; box.dispatchEvent(new Event('input', { bubbles: true }));
    await frame();
    // When the page's own search for the whole word is answered.
    const handler = window.webkit.messageHandlers.quillora;
    const post = handler.postMessage.bind(handler);
    let answered = 0;
    handler.postMessage = async (m) => {
      const r = await post(m);
      if (m.cmd === 'search_notes' && m.payload?.query === word) answered = performance.now();
      return r;
    };
    let t = 0;
    for (const ch of word) {
      if (t > 0) await new Promise((r) => setTimeout(r, gapMs));
      box.value += ch; box.dispatchEvent(new Event('input', { bubbles: true }));
      t = performance.now();
    }
    // Bounded: a list that never matches ends the phase after 60 s with what the pane said.
    const deadline = t + 60000;
    const label = () => document.querySelector('.pane-head .muted')?.textContent ?? '';
    const shown = () => [...document.querySelectorAll('.result:not(.ocr-result) .note-title')].map((e) => e.textContent).join('\\n');
    while ((answered === 0 || !label().endsWith('条结果') || shown() !== expected) && performance.now() < deadline) await frame();
    await frame();
    const painted = performance.now() - t;
    const timedOut = performance.now() >= deadline;
    handler.postMessage = post;
    const s0 = performance.now(); await q('search_notes', { query: word }); const bare = performance.now() - s0;
    return { painted, bare, timedOut, label: label(), results: document.querySelectorAll('.result').length };`;
const searchPhases = async () => {
  for (const [word, gapMs] of [['moonlight', 60], ['the quick brown fox', 400]]) {
    const searching = await d.run(SEARCHING, word, gapMs);
    report(`search as you type, "${word}" a key every ${gapMs} ms: painted after the last key`,
      searching.timedOut ? `no matching results within 60 s (pane: "${searching.label}", ${searching.results} results)` : `${searching.painted.toFixed(0)} ms`,
      `bare search_notes ${searching.bare.toFixed(0)} ms`, '≤ 150 ms');
  }
};
try {
  const launched = Date.now();
  await d.newSession(program, []);
  // First note rows: from the launch, and on the page's own clock.
  while (!(await d.run('return document.querySelectorAll(".note-row").length > 0;').catch(() => false))) await sleep(25);
  const firstRows = Date.now() - launched;
  const pageClock = await d.run('return performance.now();');
  report('first note rows after start', `${firstRows} ms from the launch, ${pageClock.toFixed(0)} ms on the page's clock (an upper bound: polled)`, null, '≤ 1 s');
  // Some phases run for minutes on a dev build.
  await d.call('POST', '/timeouts', { script: 600000 });
  // The first start indexes the whole library; the list is complete when the job is.
  const started = Date.now();
  while (true) {
    const n = await d.run(PAGE + 'return document.querySelector(".pane-title .muted")?.textContent ?? "";').catch((e) => String(e));
    if (n === `${total} 篇笔记`) break;
    if (Date.now() - started > 400000) throw new Error(`library not listed: ${n}`);
    await sleep(1000);
  }
  if (onlySearch) await searchPhases();
  phases: {
  if (onlySearch) break phases;
  if (!onlySync) {
  const listing = await d.run(PAGE + `
    const root = await q('activate_notes_root');
    const bare = [], painted = [];
    for (let i = 0; i < 5; i++) {
      let t = performance.now();
      JSON.parse(await window.webkit.messageHandlers.quillora.postMessage({ cmd: 'list_notes', payload: { dirPath: root } }));
      bare.push(performance.now() - t);
      document.querySelector('.tree-label')?.click();
      await new Promise((r) => setTimeout(r, 300));
      t = performance.now();
      document.querySelector('[data-view=notes]').click();
      while (document.querySelector('.pane-title .muted')?.textContent !== arguments[0] + ' 篇笔记' || !document.querySelector('.note-row')) await frame();
      await frame();
      painted.push(performance.now() - t);
    }
    return { bare: stats(bare), painted: stats(painted) };`, total);
  report('note list painted (median of 5)', `${listing.painted.median.toFixed(0)} ms`, `bare list_notes transfer ${listing.bare.median.toFixed(0)} ms`, '≤ 2× floor and < 1500 ms');
  }

  // The sync view opened from the note list, to its first frame with the 50
  // conflicts and the log rows; the first opening also loads the panel's code.
  // Opened twice six times: 300 ms after the note list was shown (its own
  // list_notes may still be in flight and land while the sync view draws),
  // and once no command of the page was in flight.
  // Taken before the typing phases, which may run past their limit.
  const syncView = await d.run(PAGE + `
    const handler = window.webkit.messageHandlers.quillora;
    const post = handler.postMessage.bind(handler);
    let inFlight = 0;
    handler.postMessage = async (m) => { inFlight++; try { return await post(m); } finally { inFlight--; } };
    const open = async (settled) => {
      const xs = [];
      for (let i = 0; i < 6; i++) {
        document.querySelector('[data-view=notes]').click();
        await frame(); await frame();
        while (settled && (inFlight > 0 || !document.querySelector('.note-row'))) await frame();
        await new Promise((r) => setTimeout(r, 300));
        const t = performance.now();
        document.querySelector('[data-view="panel:sync"]').click();
        while (document.querySelectorAll('[data-conflict-path]').length < 50 || !document.querySelector('[data-logs] li')) await frame();
        await frame();
        xs.push(performance.now() - t);
      }
      return xs;
    };
    const xs = await open(false);
    const ys = await open(true);
    handler.postMessage = post;
    const bare = [];
    for (let i = 0; i < 5; i++) {
      const t = performance.now();
      await Promise.all([q('list_sync_conflicts'), q('list_sync_logs', { limit: 200 })]);
      bare.push(performance.now() - t);
    }
    return { first: xs[0], ...stats(xs.slice(1)), settled: stats(ys.slice(1)), bare: stats(bare).median, logs: document.querySelectorAll('[data-logs] li').length };`);
  const floor = `bare list_sync_conflicts + list_sync_logs ${syncView.bare.toFixed(0)} ms`;
  report(`sync view painted with 50 conflicts and ${syncView.logs} log rows shown (median of 5 after the first)`,
    `${syncView.median.toFixed(0)} ms, max ${syncView.max.toFixed(0)} ms, first opening ${syncView.first.toFixed(0)} ms`, floor, '≤ 300 ms');
  report('sync view painted, opened once no command of the page was in flight (median of 5)',
    `${syncView.settled.median.toFixed(0)} ms, max ${syncView.settled.max.toFixed(0)} ms`, floor, '≤ 300 ms');

  if (!onlySync) { // the phases after the sync view's

  // The folder tree: a top-level folder with its children opened, click to painted frame.
  const treeOpen = await d.run(PAGE + `
    const top = document.querySelector('.tree-row[aria-level="1"]');
    const rel = top.querySelector('[data-folder]').dataset.folder;
    const row = () => document.querySelector("[data-folder='" + rel + "']").closest('.tree-row');
    const xs = [];
    for (let i = 0; i < 10; i++) {
      const t = performance.now();
      row().querySelector('.twisty').click();
      await frame();
      xs.push(performance.now() - t);
      await new Promise((r) => setTimeout(r, 100));
    }
    if (row().getAttribute('aria-expanded') !== 'true') row().querySelector('.twisty').click();
    return { ...stats(xs), folders: (await q('list_subdirs', { dirPath: await q('activate_notes_root') })).length, rows: document.querySelectorAll('.tree-row').length, elements: document.querySelector('.sidebar').querySelectorAll('*').length };`);
  report(`folder tree of ${treeOpen.folders} folders: a top-level folder opened or closed, click to frame (10 times)`,
    `median ${treeOpen.median.toFixed(1)} ms, max ${treeOpen.max.toFixed(1)} ms; ${treeOpen.rows} folder rows and ${treeOpen.elements} elements in the sidebar's DOM`, null, '≤ 100 ms');

  const typing = (name) => d.run(TYPING, name);
  // The paint floor of this display: a one-word text change to its frame.
  const paint = await d.run(PAGE + `
    const el = document.querySelector('.app-title'); const was = el.textContent; const xs = [];
    for (let i = 0; i < 40; i++) { const t = performance.now(); el.textContent = was + ' ' + i; await frame(); xs.push(performance.now() - t); await new Promise((r) => setTimeout(r, 35)); }
    el.textContent = was; return stats(xs);`);
  report('paint floor: a text change to its frame', `median ${paint.median.toFixed(1)} ms, p95 ${paint.p95.toFixed(1)} ms`);
  const small = await typing('bench-small.md');
  const bigT = await typing('bench-big.md');
  typed.small = small;
  typed.big = bigT;
  report('typing, 1 KB note: keystroke to frame', `median ${small.median.toFixed(1)} ms, p95 ${small.p95.toFixed(1)} ms`, null, 'median ≤ 16 ms, p95 ≤ 33 ms');
  report('typing, 1 MB note: keystroke to frame', `median ${bigT.median.toFixed(1)} ms, p95 ${bigT.p95.toFixed(1)} ms, longest frame gap while saving ${bigT.longestFrameGap.toFixed(0)} ms`,
    `1 KB note median ${small.median.toFixed(1)} ms`, 'median ≤ 16 ms, p95 ≤ 33 ms, no gap over 100 ms');

  await searchPhases();

  const graph = await d.run(PAGE + `
    let longest = 0, last = performance.now(), watching = true;
    const watch = () => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; if (watching) requestAnimationFrame(watch); };
    requestAnimationFrame(watch);
    const t = performance.now();
    document.querySelector('[data-view=graph]').click();
    const canvas = () => document.querySelector('.graph-canvas');
    while (!(Number(canvas()?.dataset.frames) > 0)) await frame();
    const first = performance.now() - t;
    while (canvas()?.dataset.settled === undefined && performance.now() - t < 120000) await frame();
    watching = false;
    return { first, settled: performance.now() - t, longest, frames: Number(canvas().dataset.frames), count: document.querySelector('.graph .page-head .muted')?.textContent };`);
  report(`graph (${graph.count}): first frame, settled, longest frame gap`, `first frame ${graph.first.toFixed(0)} ms, settled after ${graph.settled.toFixed(0)} ms in ${graph.frames} drawings, longest frame gap ${graph.longest.toFixed(0)} ms`,
    null, 'first frame ≤ 1 s, no gap over 100 ms');
  await sleep(2000);
  report('PSS with the list, a 1 MB note and the graph', pssText(d.child.pid), null, '≤ 450 MiB');
  await d.run(PAGE + `document.querySelector('[data-view=notes]').click(); await frame(); return true;`);
  const before = pss(d.child.pid);
  await d.run(PAGE + `
    const rows = () => [...document.querySelectorAll('.note-row')];
    for (let i = 0; i < 100; i++) { rows()[i % Math.min(10, rows().length)].click(); await new Promise((r) => setTimeout(r, 120)); }
    return true;`);
  await sleep(2000);
  report('PSS growth over 100 note switches', `${(pss(d.child.pid) - before).toFixed(1)} MiB`, null, '≤ 20 MiB');

  // ---- AI: a streamed piece to its paint, and the chat panel opened on 100 saved conversations ----
  const provider = await startProvider();
  try {
    const streamed = await d.run(PAGE + `
      await q('set_api_key', { key: arguments[1] });
      const until = async (f) => { for (let i = 0; i < 600 && !f(); i++) await new Promise((r) => setTimeout(r, 50)); return f(); };
      document.querySelector('[data-view="panel:ai"]').click();
      await until(() => document.querySelector('[data-ai-tab=settings]'));
      document.querySelector('[data-ai-tab=settings]').click();
      await until(() => document.querySelector('[data-ai-base-url]'));
      const set = (css, v) => { const e = document.querySelector(css); e.value = v; e.dispatchEvent(new Event('input', { bubbles: true })); };
      set('[data-ai-base-url]', arguments[0] + '/v1');
      await frame();
      document.querySelector('[data-action=ai-save-endpoint]').click();
      document.querySelector('[data-ai-tab=chat]').click();
      await until(() => document.querySelector('[data-ai-input]'));
      set('[data-ai-input]', '请慢慢回答');
      await frame();
      // Registered before the panel's own listener: the time each piece arrives in the page.
      const lat = []; let n = 0;
      const onPiece = (e) => {
        if (e.detail?.event !== 'ai-stream-chunk') return;
        const want = '片段' + (++n); const t = performance.now();
        const check = () => {
          const el = document.querySelector('[data-ai-msg=assistant]:last-child [data-ai-answer]');
          if (el && el.textContent.includes(want)) lat.push(performance.now() - t); else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      };
      window.addEventListener('quillora:event', onPiece);
      document.querySelector('[data-action=ai-send]').click();
      await until(() => document.querySelector('[data-ai-state=done]') || document.querySelector('[data-ai-error=chat]'));
      window.removeEventListener('quillora:event', onPiece);
      return { ...stats(lat), count: lat.length, error: document.querySelector('[data-ai-error=chat]')?.textContent };`, provider.url, PROVIDER_KEY);
    if (streamed.error) throw new Error(streamed.error);
    report(`chat: a streamed piece to its paint (${streamed.count} pieces)`, `median ${streamed.median.toFixed(1)} ms, max ${streamed.max.toFixed(1)} ms`, null, '≤ 50 ms');
    const opening = await d.run(PAGE + `
      for (let i = 0; i < 100; i++) {
        await q('save_ai_conversation', { title: '对话 ' + i, messages: JSON.stringify([{ role: 'user', content: '问题 ' + i }, { role: 'assistant', content: '回答 ' + i }]) });
      }
      const xs = [];
      for (let i = 0; i < 5; i++) {
        document.querySelector('[data-view=notes]').click();
        await frame(); await frame();
        sessionStorage.setItem('ql-ai-tab', 'chat');
        const t = performance.now();
        document.querySelector('[data-view="panel:ai"]').click();
        while (document.querySelectorAll('[data-ai-conv]').length < 100) await frame();
        xs.push(performance.now() - t);
      }
      const bare = [];
      for (let i = 0; i < 5; i++) { const t = performance.now(); await q('list_ai_conversations', { limit: 100 }); bare.push(performance.now() - t); }
      return { ...stats(xs), bare: stats(bare).median };`);
    report('chat panel painted with 100 saved conversations (median of 5)', `${opening.median.toFixed(0)} ms, max ${opening.max.toFixed(0)} ms`,
      `bare list_ai_conversations ${opening.bare.toFixed(0)} ms`, '≤ 300 ms');
  } finally {
    provider.stop();
  }
  } // the phases after the sync view's
  } // phases
} catch (e) {
  console.error('bench stopped:', e);
  process.exitCode = 1;
} finally {
  await endWindow(d);
  // The program may still be writing while it closes.
  fs.rmSync(base, { recursive: true, force: true, maxRetries: 10, retryDelay: 500 });
}

// The same run's baseline: a library of the 1 KB note alone.
if (!process.exitCode && !onlySync && !onlySearch) {
  const one = fs.mkdtempSync(path.join(os.tmpdir(), 'quillora-fbench-one-'));
  const oneHome = path.join(one, 'home');
  const oneNotes = path.join(oneHome, 'Documents', 'Quillora');
  fs.mkdirSync(oneNotes, { recursive: true });
  fs.mkdirSync(path.join(one, 'run'), { mode: 0o700 });
  fs.writeFileSync(path.join(oneNotes, 'bench-small.md'), '# bench-small\n' + line.repeat(Math.ceil(1024 / line.length)));
  const oneEnv = { ...env, HOME: oneHome, XDG_DATA_HOME: path.join(one, 'data'), XDG_CONFIG_HOME: path.join(one, 'config'), XDG_RUNTIME_DIR: path.join(one, 'run') };
  const o = await Driver.start({ driver: driverBinary, env: oneEnv, limitMs: 300000, callTimeoutMs: 120000 });
  try {
    await o.newSession(program, []);
    while (!(await o.run('return document.querySelectorAll(".note-row").length > 0;').catch(() => false))) await sleep(100);
    const t = await o.run(TYPING, 'bench-small.md');
    report('one-note library, typing in the 1 KB note: keystroke to frame', `median ${t.median.toFixed(1)} ms, p95 ${t.p95.toFixed(1)} ms`);
    report('one-note library: ratios of the 20,000-note figures to this median', `1 KB note ${(typed.small.median / t.median).toFixed(2)}×, 1 MB note ${(typed.big.median / t.median).toFixed(2)}×`, null, '≤ 1.3×');
    await sleep(2000);
    report('PSS of a one-note library with its note open', pssText(o.child.pid), null, '≤ 250 MiB');
  } catch (e) {
    console.error('one-note run stopped:', e);
    process.exitCode = 1;
  } finally {
    await endWindow(o);
    fs.rmSync(one, { recursive: true, force: true, maxRetries: 10, retryDelay: 500 });
  }
}
console.log(out.join('\n'));
