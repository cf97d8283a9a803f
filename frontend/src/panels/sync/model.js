// Pure logic of the sync panel: the settings the page keeps (never a
// password or a token), the arguments each command takes from them, and the
// texts shown for results and reports.
import { diffLines } from 'diff';

export const SETTINGS_KEY = 'ql-sync-settings';
export const TARGETS = [
  { id: 'webdav', label: 'WebDAV' },
  { id: 'onedrive', label: 'OneDrive' },
  { id: 'baidu', label: '百度网盘' },
];
export const INTERVALS = [
  { seconds: 0, label: '仅在文件变化时' },
  { seconds: 60, label: '每 1 分钟' },
  { seconds: 300, label: '每 5 分钟' },
  { seconds: 900, label: '每 15 分钟' },
  { seconds: 3600, label: '每小时' },
];

const DEFAULTS = {
  target: 'webdav',
  webdav: { url: '', user: '' },
  onedrive: { cloud: 'global', rootMode: 'appFolder', clientId: '' },
  baidu: { clientId: '' },
  watch: false,
  interval: 0,
};

const text = (v, fallback = '') => (typeof v === 'string' ? v : fallback);

// Settings from stored JSON text; whatever is missing or malformed falls back.
export function parseSettings(raw) {
  let v = {};
  try {
    v = JSON.parse(raw ?? '{}') ?? {};
  } catch {
    v = {};
  }
  if (typeof v !== 'object' || Array.isArray(v)) v = {};
  const target = TARGETS.some((t) => t.id === v.target) ? v.target : DEFAULTS.target;
  const interval = Number.isSafeInteger(v.interval) && v.interval >= 0 ? v.interval : 0;
  return {
    target,
    webdav: { url: text(v.webdav?.url), user: text(v.webdav?.user) },
    onedrive: {
      cloud: text(v.onedrive?.cloud, 'global') || 'global',
      rootMode: text(v.onedrive?.rootMode, 'appFolder') || 'appFolder',
      clientId: text(v.onedrive?.clientId),
    },
    baidu: { clientId: text(v.baidu?.clientId) },
    watch: v.watch === true,
    interval,
  };
}

// Only the known fields are written: a secret never reaches page storage.
export const serializeSettings = (s) => JSON.stringify(parseSettings(JSON.stringify(s)));

export function loadSettings(storage = globalThis.localStorage) {
  return parseSettings(storage?.getItem(SETTINGS_KEY));
}
export function saveSettings(settings, storage = globalThis.localStorage) {
  storage?.setItem(SETTINGS_KEY, serializeSettings(settings));
}

// WebDAV address check before anything is sent: '' when usable.
export function webdavUrlProblem(url) {
  const u = url.trim();
  if (!u) return '请填写 WebDAV 地址';
  let parsed;
  try {
    parsed = new URL(u);
  } catch {
    return '地址格式不正确，应以 http:// 或 https:// 开头';
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return '地址格式不正确，应以 http:// 或 https:// 开头';
  return '';
}

// Whether the target has what a round needs (a token is looked up when used).
export function configured(settings) {
  if (settings.target === 'webdav') return !webdavUrlProblem(settings.webdav.url);
  return true;
}

// The WebDAV commands: credentials only in the address take the short names.
export function webdavCalls(settings, localPath, password) {
  const remoteUrl = settings.webdav.url.trim();
  const username = settings.webdav.user;
  const urlOnly = !username && !password;
  return {
    round: urlOnly ? ['full_sync', { localPath, remoteUrl, username: '', password: '' }]
      : ['full_sync_webdav', { localPath, remoteUrl, username, password }],
    health: ['sync_health_check_webdav', { remoteUrl, username, password }],
    watch: urlOnly ? ['start_file_watch', { localPath, nasPath: remoteUrl }]
      : ['start_file_watch_webdav', { localPath, nasPath: remoteUrl, username, password }],
    status: ['get_sync_v3_status', { backend: 'webdav', localPath, remoteUrl, username }],
  };
}

// The OneDrive and Baidu commands for an access token (and Baidu's refresh data).
export function tokenCalls(settings, localPath, token) {
  if (settings.target === 'onedrive') {
    const { cloud, rootMode } = settings.onedrive;
    const accessToken = token.access_token;
    return {
      round: ['full_sync_onedrive', { localPath, accessToken, cloud, rootMode }],
      health: ['sync_health_check_onedrive', { accessToken, cloud, rootMode }],
      watch: ['start_file_watch_onedrive', { localPath, accessToken, cloud, rootMode }],
      status: ['get_sync_v3_status', { backend: 'onedrive' }],
    };
  }
  const extra = {
    accessToken: token.access_token,
    clientId: settings.baidu.clientId || undefined,
    clientSecret: token.clientSecret || undefined,
    refreshToken: token.refresh_token || undefined,
  };
  return {
    round: ['full_sync_baidu', { localPath, ...extra }],
    health: ['sync_health_check_baidu', extra],
    watch: ['start_file_watch_baidu', { localPath, ...extra }],
    status: ['get_sync_v3_status', { backend: 'baidu', localPath }],
  };
}

export function resultSummary(r) {
  if (!r) return '';
  const parts = [`上传 ${r.uploaded}`, `下载 ${r.downloaded}`];
  if (r.deleted_remote) parts.push(`删除云端 ${r.deleted_remote}`);
  if (r.conflicts) parts.push(`冲突 ${r.conflicts}`);
  if (r.skipped) parts.push(`跳过 ${r.skipped}`);
  return parts.join('，');
}

// A round failed as a whole: no counts and one message.
export const roundFailed = (r) => !!r && r.errors?.length > 0 && !r.uploaded && !r.downloaded && !r.conflicts && !r.skipped && !r.deleted_remote;

export const PHASES = {
  migration: '迁移旧版同步数据', reconcile: '核对本地与云端', recovering: '恢复未完成的上传', remote: '读取云端变更',
};
export function progressText(p) {
  if (!p) return '正在同步…';
  const phase = PHASES[p.phase] ?? p.phase ?? '';
  const count = p.total ? `${p.processed}/${p.total}` : p.processed ? `${p.processed}` : '';
  return [phase, count, p.current_path ?? ''].filter(Boolean).join(' · ') || '正在同步…';
}

// The glance beside the sidebar entry.
export function glanceOf({ running, status, lastResult, watching }) {
  if (running) return { text: '同步中', kind: 'busy' };
  if (lastResult && lastResult.errors?.length) return { text: '出错', kind: 'error' };
  const pending = status ? (status.pending_conflicts ?? 0) + (status.legacy_conflicts ?? 0) : 0;
  if (pending) return { text: `${pending} 冲突`, kind: 'warn' };
  if (watching) return { text: '自动', kind: 'ok' };
  return null;
}

// Line diff of two texts for the conflict view: [{op: ' '|'-'|'+', text}],
// the lines both have kept in order. Very long texts fall back to a plain
// both-sides listing.
export function lineDiff(a, b, limit = 4000) {
  const x = (a ?? '').split('\n');
  const y = (b ?? '').split('\n');
  if (x.length * y.length > limit * limit) {
    return [...x.map((t) => ({ op: '-', text: t })), ...y.map((t) => ({ op: '+', text: t }))];
  }
  // Each side's lines end in a line feed here, so a last line with and without one compare alike.
  const out = [];
  for (const part of diffLines(`${x.join('\n')}\n`, `${y.join('\n')}\n`)) {
    const op = part.added ? '+' : part.removed ? '-' : ' ';
    const lines = part.value.split('\n');
    lines.pop();
    for (const text of lines) out.push({ op, text });
  }
  return out;
}

// Diffs of conflicts by id, kept while both texts stay the same: a conflict
// opened again, or listed again after a refresh, is not diffed again. The
// oldest entry goes once more than `max` are kept.
export function diffMemo(max = 64, diff = lineDiff) {
  const kept = new Map();
  return (id, a, b) => {
    const hit = kept.get(id);
    if (hit && hit.a === a && hit.b === b) return hit.lines;
    const lines = diff(a, b);
    kept.delete(id);
    kept.set(id, { a, b, lines });
    if (kept.size > max) kept.delete(kept.keys().next().value);
    return lines;
  };
}

// The log list shows `shown` rows, a page more on each request.
export const LOG_PAGE = 50;
export function logPage(rows, shown) {
  const visible = rows.slice(0, Math.max(0, shown));
  return { visible, rest: rows.length - visible.length };
}

// The rows last read when a fresh answer holds the same rows (field by field,
// in the same order), so an unchanged list draws nothing again; else the
// fresh rows.
export function sameRowsOr(last, fresh) {
  if (!Array.isArray(last) || !Array.isArray(fresh) || last.length !== fresh.length) return fresh;
  for (let i = 0; i < fresh.length; i++) {
    const a = last[i], b = fresh[i];
    if (a === b) continue;
    if (!a || !b || typeof a !== 'object' || typeof b !== 'object') return fresh;
    const keys = Object.keys(b);
    if (keys.length !== Object.keys(a).length) return fresh;
    for (const k of keys) if (a[k] !== b[k]) return fresh;
  }
  return last;
}

// Events and log rows named as a person would.
const STATUS_WORDS = { pending: '待完成', success: '成功', failed: '失败', error: '失败', skipped: '已跳过', conflict: '冲突' };
const ACTION_WORDS = {
  sync_round: '同步', upload: '上传', download: '下载', delete: '删除', delete_remote: '删除云端文件', delete_local: '删除本机文件',
  conflict: '冲突', watch_start: '开启自动同步', watch_stop: '关闭自动同步', health_check: '测试连接', reset: '重置同步',
  rename: '重命名', move: '移动',
};
export const statusWord = (s) => STATUS_WORDS[s] ?? s ?? '';
export const actionWord = (a) => ACTION_WORDS[a] ?? a ?? '';
// The self-test's report without the names of the machinery.
export const healthWords = (message) => String(message ?? '').replace(/\bmanifest\s*/gi, '');
