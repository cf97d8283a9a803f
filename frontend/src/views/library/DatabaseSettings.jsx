// Settings of the library's care: database check and compaction, backup and
// rebuild, the data folder; the scan job and the knowledge index with rebuild;
// the lock's password, recovery code and recovery.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { refreshNotes, refreshTags } from '../../state/controller.js';

const PHASE = { discovering: '正在查找文件', indexing: '正在索引', cancelling: '正在停止', completed: '已完成', cancelled: '已停止', error: '出错' };
const mb = (n) => `${(n / 1048576).toFixed(2)} MB`;

function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  return alive;
}

// Runs one long step: its label is shown with a bar while it runs; its
// answer is dropped when the settings were left meanwhile.
function useStep() {
  const alive = useAlive();
  const [running, setRunning] = useState('');
  const [error, setError] = useState('');
  const run = async (label, fn, done) => {
    setRunning(label);
    setError('');
    try {
      const r = await fn();
      if (alive.current) done?.(r);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setRunning('');
    }
  };
  return { running, error, run };
}

function Busy({ label }) {
  return label ? <div class="progress-line"><span>{label}…</span><div class="bar indeterminate"><div /></div></div> : null;
}

export function DatabaseSection() {
  const { running, error, run } = useStep();
  const [report, setReport] = useState(null);
  const [backup, setBackup] = useState('');
  return (
    <section class="card" aria-label="数据库" data-settings-database>
      <h3>数据库</h3>
      <div class="row">
        <button type="button" disabled={!!running} onClick={() => run('正在检查数据库', () => cmd.runDatabaseMaintenance(true, false), setReport)} data-action="db-check">检查数据库</button>
        <button type="button" disabled={!!running} onClick={() => run('正在检查并压缩数据库', () => cmd.runDatabaseMaintenance(true, true), setReport)} data-action="db-compact">检查并压缩</button>
        <button type="button" class="ghost" disabled={!!running} data-action="db-rebuild"
          onClick={() => window.confirm('先备份当前数据库，再重新建立？笔记文件不受影响，索引会重新扫描。') &&
            run('正在备份并重建数据库', cmd.backupAndRebuildDatabase, (path) => { setBackup(path); refreshNotes(); refreshTags(); cmd.startScanAndIndex(s.notesRoot.value).catch(() => {}); })}>备份并重建…</button>
        <button type="button" class="ghost" onClick={() => run('', cmd.revealDatabaseDirectory)} data-action="db-reveal">打开数据文件夹</button>
      </div>
      <Busy label={running} />
      {report && (
        <dl class="keys maintenance-report" data-maintenance-report>
          <dt>完整性</dt><dd>{report.integrityOk ? '正常' : '未通过'}{report.checked ? '' : '（未检查）'}{report.deferred ? '（已推迟）' : ''}</dd>
          <dt>数据库大小</dt><dd>{mb(report.databaseBytes)}{report.compacted ? ` → ${mb(report.databaseBytesAfter)}` : ''}</dd>
          <dt>日志文件</dt><dd>{mb(report.walBytesBefore)} → {mb(report.walBytesAfter)}</dd>
          <dt>空闲页</dt><dd>{report.freePages} / {report.totalPages}</dd>
          <dt>压缩</dt><dd>{report.compacted ? '已压缩' : '未压缩'}</dd>
          {report.message && <><dt>说明</dt><dd>{report.message}</dd></>}
        </dl>
      )}
      {backup && <p class="muted" data-backup-path>已备份到 <span class="path-text">{backup}</span>，数据库已重建。</p>}
      {error && <p class="error-text" role="alert">{error}</p>}
    </section>
  );
}

export function IndexStatusSection() {
  const { running, error, run } = useStep();
  const [knowledge, setKnowledge] = useState(null);
  const [job, setJob] = useState(null);
  const [scanned, setScanned] = useState(null);
  const root = s.notesRoot.value;
  const load = () => {
    run('', () => cmd.getKnowledgeIndexStatus(root), setKnowledge);
    cmd.getScanIndexStatus().then(setJob, () => setJob(null));
  };
  useEffect(load, [root]);
  return (
    <section class="card" aria-label="索引状态" data-settings-index-status>
      <h3>索引状态</h3>
      {knowledge && (
        <p class="muted" data-knowledge-status>已索引 {knowledge.indexed_count} 篇，共 {knowledge.total_words} 字；自动摘要 {knowledge.auto_summary_count} 篇，自动标签 {knowledge.auto_tag_count} 篇
          {knowledge.last_indexed_at ? `；最近一次 ${knowledge.last_indexed_at.replace('T', ' ').slice(0, 19)}` : ''}</p>
      )}
      {job && <p class="muted small-text" data-scan-status>后台扫描：{PHASE[job.phase] ?? job.phase}
        {job.phase === 'indexing' ? ` ${job.processedFiles}/${job.totalFiles}` : ''}{`，已找到 ${job.discoveredFiles} 个文件，重新索引 ${job.indexedFiles} 篇`}
        {job.message ? `（${job.message}）` : ''}</p>}
      <div class="row">
        <button type="button" disabled={!!running} onClick={() => run('正在扫描笔记库', () => cmd.scanAndIndex(root), (r) => { setScanned(r); load(); refreshNotes(); })} data-action="scan-now">立即扫描</button>
        <button type="button" disabled={!!running} onClick={() => run('正在重建知识索引', () => cmd.rebuildKnowledgeIndex(root), (r) => { setKnowledge(r); refreshNotes(); })} data-action="rebuild-knowledge">重建知识索引</button>
        <button type="button" class="ghost" disabled={!!running} onClick={load}>刷新</button>
      </div>
      <Busy label={running} />
      {scanned && <p class="muted">已扫描 {scanned.total_files} 个文件，索引 {scanned.indexed_count} 篇</p>}
      {error && <p class="error-text" role="alert">{error}</p>}
    </section>
  );
}

// Password change, a new recovery code; the code is handed to `onCode`, which
// shows it once in place of any earlier one (it is never kept).
export function LockCredentials({ onCode }) {
  const st = s.lockStatus.value;
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [message, setMessage] = useState('');
  const [error, setError] = useState('');
  if (!st?.enabled) return null;
  const act = async (action, done) => {
    setError('');
    setMessage('');
    try {
      const r = await cmd.appLockAuth(action);
      s.lockStatus.value = r.status;
      setCurrent('');
      setNext('');
      if (r.recoveryCode) onCode(r.recoveryCode);
      setMessage(done);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div class="lock-credentials" data-lock-credentials>
      <form class="row" onSubmit={(e) => { e.preventDefault(); act({ kind: 'changePassword', password: current, newPassword: next }, '密码已更改'); }}>
        <input type="password" placeholder="当前密码" value={current} autocomplete="current-password" aria-label="当前密码（更改密码）" onInput={(e) => setCurrent(e.currentTarget.value)} data-lock-current />
        <input type="password" placeholder="新密码（至少 8 位）" value={next} autocomplete="new-password" aria-label="新密码" onInput={(e) => setNext(e.currentTarget.value)} data-lock-new />
        <button type="submit" disabled={!current || !next} data-action="change-password">更改密码</button>
        <button type="button" class="ghost" disabled={!current} onClick={() => act({ kind: 'replaceRecoveryCode', password: current }, '已生成新的恢复码，旧的恢复码不再有效')} data-action="replace-recovery">生成新的恢复码</button>
      </form>
      {message && <p class="muted" role="status">{message}</p>}
      {error && <p class="error-text" role="alert">{error}</p>}
    </div>
  );
}
