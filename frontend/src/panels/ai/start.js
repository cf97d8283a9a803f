// Run once the library is open: when the library's link options allow it,
// a note saved and then left alone for a few seconds is analysed on its own
// (one request; the back end turns the job down past its hourly limit or
// when the note has not changed since its last analysis).
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { endpoint, linkOptions } from './settings.js';

const AUTO_PAUSE_MS = 4000;
// Another link request is running (a job of the link review): this save is left out.
const BUSY = '已有一次关联请求正在执行，请稍候';
const timers = new Map();
let listening = false;

export async function start(ctx) {
  linkOptions.value = null;
  if (!listening) {
    listening = true;
    ctx.onNoteSaved((path) => {
      if (!linkOptions.peek()?.auto_enabled) return;
      clearTimeout(timers.get(path));
      timers.set(path, setTimeout(() => {
        timers.delete(path);
        analyse(ctx, path);
      }, AUTO_PAUSE_MS));
    });
  }
  try {
    linkOptions.value = (await cmd.aiLinkDashboard()).options;
  } catch (e) {
    ctx.notify(`关联设置读取失败：${errorText(e)}`, 'error');
  }
}

async function analyse(ctx, path) {
  const title = path.split('/').pop().replace(/\.md$/i, '');
  try {
    const { model, baseUrl } = endpoint();
    const job = await cmd.aiLinkCreateJob({ scopePath: path, expectedRoot: ctx.notesRoot(), model, baseUrl, automatic: true });
    if (!job) return;
    let j = job.status === 'ready' ? await cmd.aiLinkControl(job.id, 'resume', 0) : job;
    while (j.status === 'running') j = await cmd.aiLinkStep(j.id, endpoint());
    if (j.status === 'failed') ctx.notify(`「${title}」自动关联分析失败：${j.error}`, 'error');
    else if (j.suggestions.length) {
      ctx.notify(`「${title}」有 ${j.suggestions.length} 条关联建议，可在 AI → 关联中查看`);
      ctx.setGlance(`${j.suggestions.length} 条关联`, 'info');
    }
  } catch (e) {
    const text = errorText(e);
    if (text !== BUSY) ctx.notify(`「${title}」自动关联分析：${text}`, 'error');
  }
}
