import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { plainError } from '../../bridge/errors.js';
import { INTERVALS, LOG_PAGE, TARGETS, actionWord, healthWords, logPage, progressText, resultSummary, roundFailed, statusWord, webdavUrlProblem } from './model.js';
import * as st from './state.js';
import { Conflicts } from './Conflicts.jsx';
import { SignIn } from './SignIn.jsx';
import { SecretField } from './SecretField.jsx';
import { useTask } from './hooks.js';

const Err = ({ text, name }) => text ? <p class="error-text" role="alert" data-error={name}>{plainError(text)}</p> : null;

function Card({ title, children, name, extra }) {
  return (
    <section class="card sync-card" data-sync-card={name}>
      <div class="sync-card-head"><h3>{title}</h3>{extra}</div>
      {children}
    </section>
  );
}

function WebdavSettings() {
  const s = st.settings.value;
  const [url, setUrl] = useState(s.webdav.url);
  const [user, setUser] = useState(s.webdav.user);
  const [message, setMessage] = useState('');
  const problem = url ? webdavUrlProblem(url) : '';
  const dirty = url !== s.webdav.url || user !== s.webdav.user;
  const save = (e) => {
    e.preventDefault();
    if (webdavUrlProblem(url)) { setMessage(webdavUrlProblem(url)); return; }
    st.updateSettings({ webdav: { url: url.trim(), user } });
    setMessage('');
  };
  return (
    <>
      <form onSubmit={save} class="sync-form">
        <label class="row sync-field"><span class="sync-label">地址</span>
          <input value={url} onInput={(e) => setUrl(e.currentTarget.value)} placeholder="https://dav.example.com/notes/" data-webdav-url class="wide" /></label>
        <label class="row sync-field"><span class="sync-label">用户名</span>
          <input value={user} onInput={(e) => setUser(e.currentTarget.value)} autocomplete="off" data-webdav-user /></label>
        <div class="row">
          <span class="sync-label" />
          <button type="submit" class="small" disabled={!dirty} data-action="save-webdav">保存设置</button>
          {!dirty && s.webdav.url && <span class="muted small-text">设置已保存</span>}
        </div>
        <Err text={message || problem} name="webdav-url" />
      </form>
      <SecretField provider="webdav" label="密码" name="webdav-password" />
    </>
  );
}

function HealthReport({ r }) {
  const flag = (ok, label) => <li class={ok ? 'ok' : 'bad'}>{ok ? '✓' : '✗'} {label}</li>;
  return (
    <div class={`sync-report ${r.ok ? 'ok' : 'bad'}`} data-health={r.ok ? 'ok' : 'failed'}>
      <p class="sync-report-message" data-health-message>{healthWords(plainError(r.message))}</p>
      <ul class="sync-flags">
        {flag(r.can_create_dirs, '创建目录')}{flag(r.can_upload, '上传')}{flag(r.can_download, '下载校验')}{flag(r.can_delete, '删除')}
      </ul>
      <p class="muted small-text">云端目录 {r.remote_root} · {r.remote_item_count} 项 · 设备 {r.device_id}</p>
    </div>
  );
}

function Actions({ ctx }) {
  const health = useTask();
  const round = useTask();
  const [report, setReport] = useState(null);
  const [result, setResult] = useState(null);
  const running = st.running.value;
  const progress = st.status.value?.round_progress;
  const alive = health.alive;
  // While a round runs its persisted progress is read again now and then.
  useEffect(() => {
    if (!running) return undefined;
    const timer = setInterval(() => { if (alive.current) st.refreshStatus(ctx.notesRoot()).catch(() => {}); }, 700);
    return () => clearInterval(timer);
  }, [running]);
  // An error goes once what it was about works: new settings, a passed test.
  useEffect(() => { health.clear(); round.clear(); }, [st.settings.value]);
  const test = () => health.run(async (a) => {
    setReport(null);
    const r = await st.runHealthCheck(ctx.notesRoot());
    if (!a.current) return;
    setReport(r);
    if (r.ok) round.clear();
  });
  const sync = () => round.run(async (a) => {
    setResult(null);
    const r = await st.runRound(ctx.notesRoot());
    if (!a.current) return;
    setResult(r);
    await st.refreshStatus(ctx.notesRoot()).catch(() => {});
  });
  return (
    <Card title="连接与同步" name="actions">
      <div class="row">
        <button type="button" onClick={test} disabled={health.busy} data-action="health-check">{health.busy ? '正在测试…' : '测试连接'}</button>
        <button type="button" class="primary" onClick={sync} disabled={round.busy} data-action="sync-now">{round.busy ? '正在同步…' : '立即同步'}</button>
      </div>
      {health.busy && <div class="sync-busy"><div class="progress" /><span class="muted small-text">正在测试云端读写…</span></div>}
      <Err text={health.error} name="health" />
      {report && <HealthReport r={report} />}
      {(running || round.busy) && (
        <div class="sync-busy" data-sync-running>
          <div class={progress?.total ? 'bar' : 'progress'}>
            {progress?.total ? <span style={{ width: `${Math.min(100, (100 * progress.processed) / progress.total)}%` }} /> : null}
          </div>
          <span class="muted small-text">{progressText(running ? progress : null)}</span>
        </div>
      )}
      <Err text={round.error} name="round" />
      {result && (
        <div class={`sync-result${result.errors.length ? ' bad' : ''}`} data-sync-result={roundFailed(result) ? 'failed' : 'done'}>
          {!roundFailed(result) && <p>{result.conflicts ? `同步完成，${result.conflicts} 篇笔记有冲突，请在下方选择保留哪个版本（处理前不计为成功轮次）：` : '同步完成：'}{resultSummary(result)}</p>}
          {result.errors.length > 0 && <ul class="error-text sync-errors">{result.errors.map((e, i) => <li key={i}>{plainError(e)}</li>)}</ul>}
        </div>
      )}
    </Card>
  );
}

function Watcher({ ctx }) {
  const s = st.settings.value;
  const task = useTask();
  const apply = (patch) => task.run(async () => {
    st.updateSettings(patch);
    await st.applyWatcher(ctx.notesRoot());
    await cmd.appendSyncLog({ filePath: ctx.notesRoot(), backend: st.settings.value.target,
      action: st.settings.value.watch ? 'watch_start' : 'watch_stop', status: 'success' }).catch(() => {});
  });
  return (
    <Card title="自动同步" name="watcher">
      <div class="row">
        <label class="switch">
          <input type="checkbox" checked={s.watch} disabled={task.busy} onChange={(e) => apply({ watch: e.currentTarget.checked })} data-watch-toggle />
          文件变化后自动同步
        </label>
        <label class="row">间隔
          <select value={s.interval} disabled={task.busy} onChange={(e) => apply({ interval: Number(e.currentTarget.value) })} data-watch-interval>
            {INTERVALS.map((i) => <option key={i.seconds} value={i.seconds}>{i.label}</option>)}
          </select>
        </label>
        <span class={`small-text ${st.watching.value ? 'sync-on' : 'muted'}`} data-watch-state={st.watching.value ? 'on' : 'off'}>
          {st.watching.value ? '正在监听笔记目录' : '未开启'}</span>
      </div>
      <Err text={task.error || st.watchError.value} name="watch" />
    </Card>
  );
}

const COUNTS = [
  ['tracked_notes', '已同步笔记'], ['tracked_resources', '已同步附件'], ['successful_operations', '成功轮次'],
  ['failed_operations', '失败轮次'], ['pending_uploads', '待上传'], ['pending_deletes', '待删除'],
  ['pending_conflicts', '待处理冲突'], ['legacy_conflicts', '旧版冲突'],
];
const LEGACY_COUNTS = [
  ['tracked_files', '已跟踪文件'], ['successful_operations', '成功操作'], ['failed_operations', '失败操作'], ['pending_conflicts', '待处理冲突'],
];

function Status({ ctx }) {
  const task = useTask();
  const [audit, setAudit] = useState([]);
  const status = st.status.value;
  const load = () => task.run(async (alive) => {
    const s = await st.refreshStatus(ctx.notesRoot());
    const rows = await cmd.listSyncAudit(30, s?.target_id ?? undefined);
    if (alive.current) setAudit(s && 'target_id' in s && !s.target_id ? [] : rows);
  });
  useEffect(() => { load(); }, [st.settings.value.target, st.lastResult.value]);
  const legacy = status && !('target_id' in status);
  return (
    <Card title="状态" name="status" extra={<button type="button" class="ghost small" onClick={load} disabled={task.busy}>刷新</button>}>
      <Err text={task.error} name="status" />
      {status && (
        <>
          <dl class="sync-counts" data-sync-status>
            {(legacy ? LEGACY_COUNTS : COUNTS).map(([k, label]) => <div key={k} data-count={k}><dt>{label}</dt><dd>{status[k] ?? 0}</dd></div>)}
          </dl>
          <p class="small-text muted">
            {status.running ? '同步进行中 · ' : ''}
            上次成功：{status.last_success_at ?? '还没有'} · 设备 {status.device_id}
            {!legacy && !status.target_id ? ' · 还没有与这个目标同步过，点「立即同步」开始' : ''}
          </p>
          {status.last_error && <p class="error-text" data-status-error>上次错误：{plainError(status.last_error)}</p>}
        </>
      )}
      <h4>最近事件</h4>
      {audit.length === 0
        ? <p class="muted small-text">还没有同步事件</p>
        : <ul class="sync-rows" data-audit>{audit.map((a) => (
            <li key={a.event_id}><span class={`tag ${a.status}`} data-status={a.status}>{statusWord(a.status)}</span><span>{actionWord(a.operation)}</span>
              <span class="path" title={a.rel_path}>{a.rel_path}</span><span class="muted">{a.created_at}</span>
              {a.error && <span class="error-text">{plainError(a.error)}</span>}</li>))}</ul>}
    </Card>
  );
}

function Logs() {
  const task = useTask();
  const [logs, setLogs] = useState(st.lastLists.logs); // the last read, until the fresh answer
  const [shown, setShown] = useState(LOG_PAGE);
  const [confirming, setConfirming] = useState(false);
  const load = () => task.run(async (alive) => {
    const rows = await st.listOf('logs');
    if (alive.current) { setLogs(rows); setShown(LOG_PAGE); }
  });
  const page = logs ? logPage(logs, shown) : null;
  useEffect(() => { load(); }, [st.lastResult.value]);
  const clear = () => task.run(async (alive) => {
    await cmd.clearSyncLogs();
    st.lastLists.logs = [];
    if (!alive.current) return;
    setConfirming(false);
    setLogs([]);
  });
  return (
    <Card title="同步日志" name="logs" extra={
      <span class="row-actions">
        <button type="button" class="ghost small" onClick={load} disabled={task.busy}>刷新</button>
        <button type="button" class="ghost small danger" onClick={() => setConfirming(true)} disabled={task.busy || !logs?.length} data-action="clear-logs">清空日志</button>
      </span>}>
      {confirming && (
        <div class="sync-confirm" role="alertdialog" aria-label="清空同步日志">
          <p>将删除全部同步日志（所有目标的记录），笔记和同步状态不受影响。</p>
          <div class="row"><button type="button" class="danger" onClick={clear} data-action="confirm-clear-logs">清空</button>
            <button type="button" onClick={() => setConfirming(false)}>取消</button></div>
        </div>
      )}
      <Err text={task.error} name="logs" />
      {logs && logs.length === 0 && <p class="muted small-text" data-logs-empty>没有日志。同步一次后这里会列出每个文件的上传和下载。</p>}
      {logs && logs.length > 0 && (
        <ul class="sync-rows" data-logs>{page.visible.map((l) => (
          <li key={l.id}><span class={`tag ${l.status}`} data-status={l.status}>{statusWord(l.status)}</span><span>{actionWord(l.action)}</span>
            <span class="path" title={l.file_path}>{l.file_path}</span><span class="muted">{l.created_at}</span>
            {l.error_message && <span class="error-text">{plainError(l.error_message)}</span>}</li>))}</ul>
      )}
      {page?.rest > 0 && (
        <button type="button" class="ghost small sync-more" onClick={() => setShown(shown + LOG_PAGE)} data-action="more-logs">
          显示更早的 {Math.min(LOG_PAGE, page.rest)} 条（还有 {page.rest} 条）</button>
      )}
    </Card>
  );
}

function Reset({ ctx }) {
  const task = useTask();
  const [confirming, setConfirming] = useState(false);
  const [done, setDone] = useState(false);
  const targetId = st.status.value?.target_id;
  const reset = () => task.run(async (alive) => {
    setDone(false);
    try {
      await cmd.resetSyncTarget(targetId);
    } catch (e) {
      // A refused reset may still have stopped the watcher.
      if (st.settings.value.watch) st.applyWatcher(ctx.notesRoot()).catch(() => {});
      throw e;
    }
    await cmd.appendSyncLog({ filePath: ctx.notesRoot(), backend: st.settings.value.target, action: 'reset', status: 'success' }).catch(() => {});
    if (!alive.current) return;
    setConfirming(false);
    setDone(true);
    await st.refreshStatus(ctx.notesRoot()).catch(() => {});
  });
  return (
    <Card title="重建同步状态" name="reset">
      <p class="muted small-text">同步记录与云端不一致时使用：清除这个目标的同步基线，下次同步重新核对全部文件。</p>
      {!confirming && <button type="button" class="danger" onClick={() => setConfirming(true)} disabled={task.busy} data-action="reset">重建同步状态…</button>}
      {confirming && (
        <div class="sync-confirm" role="alertdialog" aria-label="确认重建同步状态">
          <p>将删除这个同步目标记录的每个文件的同步基线（{st.status.value?.tracked_files ?? 0} 个文件，删除前留有备份），并停止自动同步。
            笔记文件、云端文件、日志和冲突记录不会被删除；下次同步会重新比较两边的全部文件。</p>
          <div class="row"><button type="button" class="danger" onClick={reset} disabled={task.busy} data-action="confirm-reset">确认重建</button>
            <button type="button" onClick={() => setConfirming(false)}>取消</button></div>
        </div>
      )}
      {!targetId && <p class="muted small-text">还没有同步过这个目标，无需重建。</p>}
      {done && <p class="sync-on small-text" data-reset-done>已重建，下次同步会重新核对全部文件。</p>}
      <Err text={task.error} name="reset" />
    </Card>
  );
}

function TargetPicker() {
  const t = st.settings.value.target;
  return (
    <div class="row segmented" role="radiogroup" aria-label="同步目标">
      {TARGETS.map((x) => (
        <button key={x.id} type="button" role="radio" aria-checked={t === x.id} class={t === x.id ? 'on' : ''}
          onClick={() => st.updateSettings({ target: x.id })} data-target={x.id}>{x.label}</button>
      ))}
    </div>
  );
}

function Glance() {
  const s = st.status.value;
  const r = st.lastResult.value;
  const label = TARGETS.find((x) => x.id === st.settings.value.target)?.label;
  const pending = (s?.pending_conflicts ?? 0) + (s?.legacy_conflicts ?? 0);
  return (
    <p class="muted sync-glance" data-sync-glance>
      目标 {label} · {st.running.value ? '正在同步' : s?.last_success_at ? `上次成功 ${s.last_success_at}` : '还没有成功同步过'}
      {st.watching.value ? ' · 自动同步已开启' : ''}
      {pending ? ` · ${pending} 个冲突待处理` : ''}
      {r?.errors?.length ? ' · 上一轮有错误' : ''}
    </p>
  );
}

export function SyncPanel({ ctx }) {
  const target = st.settings.value.target;
  return (
    <div class="sync-panel">
      <header class="page-head"><div><h2>同步</h2><Glance /></div></header>
      <Card title="同步目标" name="settings">
        <TargetPicker />
        {target === 'webdav' && <WebdavSettings key="webdav" />}
        {target !== 'webdav' && <SignIn key={target} provider={target} />}
      </Card>
      <Actions ctx={ctx} />
      <Conflicts ctx={ctx} />
      <Watcher ctx={ctx} />
      <Status ctx={ctx} />
      <Logs />
      <Reset ctx={ctx} />
    </div>
  );
}
