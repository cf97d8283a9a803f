// What the sync start module and the sync panel share while the page lives:
// the settings, the round in progress, the last result and the watcher.
import { signal } from '@preact/signals';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { loadSettings, sameRowsOr, saveSettings, tokenCalls, webdavCalls, webdavUrlProblem } from './model.js';

export const settings = signal(loadSettings());
export const running = signal(false);
export const lastResult = signal(null); // the last SyncResult of any round (events)
export const watching = signal(false);
export const watchError = signal('');
export const status = signal(null);

// The two lists the panel opens with, asked for as it mounts, before its
// first render: they then come ahead of the status commands in the back end's
// queue. Each is taken once; later loads ask again.
export const LOG_LIMIT = 200;
let early = {};
export function askLists() {
  early = { conflicts: cmd.listSyncConflicts(), logs: cmd.listSyncLogs(LOG_LIMIT) };
  // A list the panel never took (left at once) is not an unhandled failure.
  for (const p of Object.values(early)) p.catch(() => {});
}
// The lists last read, drawn at once when the panel opens again and replaced
// when the fresh answer differs; forgotten when the notes folder changes.
export const lastLists = { conflicts: null, logs: null };
export async function listOf(name) {
  const asked = early[name];
  early[name] = null;
  const rows = sameRowsOr(lastLists[name], await (asked ?? (name === 'conflicts' ? cmd.listSyncConflicts() : cmd.listSyncLogs(LOG_LIMIT))));
  lastLists[name] = rows;
  return rows;
}
export function forgetLists() {
  lastLists.conflicts = null;
  lastLists.logs = null;
}

export function updateSettings(patch) {
  settings.value = { ...settings.value, ...patch };
  saveSettings(settings.value);
}

const CALLS = {
  full_sync: cmd.fullSync, full_sync_webdav: cmd.fullSyncWebdav, full_sync_onedrive: cmd.fullSyncOnedrive,
  full_sync_baidu: cmd.fullSyncBaidu, sync_health_check_webdav: cmd.syncHealthCheckWebdav,
  sync_health_check_onedrive: cmd.syncHealthCheckOnedrive, sync_health_check_baidu: cmd.syncHealthCheckBaidu,
  start_file_watch: (a) => cmd.startFileWatch(a.localPath, a.nasPath), start_file_watch_webdav: cmd.startFileWatchWebdav,
  start_file_watch_onedrive: cmd.startFileWatchOnedrive, start_file_watch_baidu: cmd.startFileWatchBaidu,
  get_sync_v3_status: cmd.getSyncStatus,
};
const call = ([name, args]) => CALLS[name](args);

// The stored token of the chosen cloud target, or an error text to show.
async function tokenOf(s) {
  if (s.target === 'onedrive') {
    const t = await cmd.onedriveGetToken({ cloud: s.onedrive.cloud });
    if (!t?.access_token) throw '尚未登录 OneDrive，请先登录';
    if (!t.refresh_token || !s.onedrive.clientId) return t;
    // A stored access token carries no expiry: each use renews it first.
    const clientSecret = await cmd.getSyncClientSecret('onedrive');
    const fresh = await cmd.onedriveExchangeToken({ clientId: s.onedrive.clientId, clientSecret, refreshToken: t.refresh_token, cloud: s.onedrive.cloud });
    const kept = { access_token: fresh.access_token, refresh_token: fresh.refresh_token || t.refresh_token };
    await cmd.onedriveSaveToken({ accessToken: kept.access_token, refreshToken: kept.refresh_token, cloud: s.onedrive.cloud });
    return kept;
  }
  const t = await cmd.baiduGetToken();
  if (!t?.access_token) throw '尚未登录百度网盘，请先登录';
  const clientSecret = await cmd.getSyncClientSecret('baidu');
  return { ...t, clientSecret };
}

// The command calls for the current target, with its secret or token.
export async function callsFor(localPath, s = settings.value) {
  if (s.target === 'webdav') {
    const problem = webdavUrlProblem(s.webdav.url);
    if (problem) throw problem;
    return webdavCalls(s, localPath, await cmd.getSyncClientSecret('webdav'));
  }
  return tokenCalls(s, localPath, await tokenOf(s));
}

export const runRound = async (localPath) => call((await callsFor(localPath)).round);
export const runHealthCheck = async (localPath) => call((await callsFor(localPath)).health);

export async function refreshStatus(localPath) {
  const s = settings.value;
  const args = s.target === 'webdav'
    ? webdavCalls(s, localPath, '').status
    : ['get_sync_v3_status', s.target === 'onedrive' ? { backend: 'onedrive' } : { backend: 'baidu', localPath }];
  status.value = await call(args);
  return status.value;
}

// Starts the watcher of the configured target (or stops it when switched off).
export async function applyWatcher(localPath) {
  const s = settings.value;
  watchError.value = '';
  try {
    await cmd.setSyncInterval(s.interval);
    if (!s.watch) {
      await cmd.stopFileWatch();
      watching.value = false;
      return;
    }
    await call((await callsFor(localPath)).watch);
    watching.value = true;
  } catch (e) {
    watching.value = false;
    watchError.value = errorText(e);
    throw e;
  }
}
