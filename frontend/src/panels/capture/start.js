// Run once the library is open: drains the hand-over queue, in which the
// command line, links and the local API leave what the window should do, at
// once, whenever the window gets the focus back and every two seconds (a
// running window is told nothing else), and does it: clips the pages it
// names, refreshes the lists, opens the last note, shows a search.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { dailyNote, planActions } from './model.js';
import { clipping, clipsChanged, handedOver, queueError } from './state.js';

const POLL_MS = 2000;
let ctx = null;
let draining = false;
let timer = null;

async function runClip(c) {
  clipping.value = { url: c.url };
  try {
    const r = await cmd.clipWebPage({ url: c.url, dirPath: ctx.notesRoot(), title: c.title, selectedText: c.selectedText });
    handedOver.value = [{ kind: 'clip', path: r.file_path, title: r.title, at: Date.now() }, ...handedOver.peek()].slice(0, 30);
    return { path: r.file_path, title: r.title };
  } catch (e) {
    ctx.notify(`网页剪藏失败：${errorText(e)}`, 'error', 10000);
    return null;
  } finally {
    clipping.value = null;
  }
}

async function openDaily() {
  const d = dailyNote(new Date());
  const dir = `${ctx.notesRoot().replace(/\/+$/, '')}/${d.folder}`;
  const path = `${dir}/${d.title}.md`;
  const existing = await cmd.listNotesFast(dir).catch(() => []);
  if (existing.some((n) => n.file_path === path)) return { path, title: d.title };
  await cmd.ensureDirectory(dir);
  const made = await cmd.createNoteWithContent(dir, d.title, d.content);
  return { path: made?.file_path ?? path, title: d.title };
}

export async function drain() {
  if (draining || !ctx) return;
  draining = true;
  try {
    const plan = planActions(await cmd.consumeCliActions());
    queueError.value = '';
    const at = Date.now();
    if (plan.handed.length) handedOver.value = [...plan.handed.map((h) => ({ ...h, at })).reverse(), ...handedOver.peek()].slice(0, 30);
    let open = plan.open;
    for (const c of plan.clips) open = (await runClip(c)) ?? open;
    if (plan.daily) open = await openDaily().catch((e) => { ctx.notify(errorText(e), 'error'); return open; });
    if (plan.refresh || plan.clips.length || plan.daily) {
      clipsChanged.value += 1;
      await ctx.refreshLibrary();
    }
    if (open) await ctx.openNote(open.path, open.title);
    else if (plan.search !== null) ctx.showSearch(plan.search);
  } catch (e) {
    const text = errorText(e);
    // Said once, not at every poll.
    if (queueError.peek() !== text) ctx.notify(`未能读取命令行交给窗口的操作：${text}`, 'error');
    queueError.value = text;
  } finally {
    draining = false;
  }
}

export function start(context) {
  ctx = context;
  if (!timer) {
    window.addEventListener('focus', () => drain());
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') drain(); });
    timer = setInterval(() => drain(), POLL_MS);
  }
  drain();
}
