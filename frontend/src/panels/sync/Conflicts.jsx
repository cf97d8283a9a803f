import { useEffect, useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { diffMemo } from './model.js';
import * as st from './state.js';

// Conflicts settled in this session, for restoring the side given up.
const settled = signal([]);

// Line diffs by conflict, computed when a conflict is opened.
const diffOf = diffMemo();

const LABEL = { keep_local: '保留了这台电脑的版本', keep_remote: '保留了另一台设备的版本' };

function Side({ title, lines, op, missing }) {
  return (
    <div class="sync-conflict-side">
      <div class="sync-conflict-side-head">{title}</div>
      {missing
        ? <p class="muted small-text">{missing}</p>
        : <pre>{lines.filter((l) => l.op === ' ' || l.op === op).map((l, i) => (
            <div key={i} class={l.op === ' ' ? '' : `changed ${op === '-' ? 'local' : 'remote'}`}>{l.text || ' '}</div>))}</pre>}
    </div>
  );
}

function ConflictItem({ c, busy, act, first }) {
  // Only an opened conflict is diffed and drawn side by side; the first one opens by itself.
  const [open, setOpen] = useState(first);
  const localMissing = c.local_content === null || c.local_present === false ? '这台电脑上已删除' : '';
  const remoteMissing = c.remote_content === null || c.remote_present === false ? '云端已删除' : '';
  const diff = open ? diffOf(c.id, c.local_content ?? '', c.remote_content ?? '') : null;
  return (
    <li class="sync-conflict" data-conflict-id={c.id} data-conflict-path={c.file_path}>
      <div class="sync-conflict-head"><strong class="path" title={c.file_path}>{c.file_path}</strong>
        <span class="muted small-text">发现于 {c.created_at}{c.remote_versions > 1 ? ` · 其他设备有 ${c.remote_versions} 个版本` : ''}</span></div>
      {open && (
        <div class="sync-conflict-sides">
          <Side title="这台电脑的版本" lines={diff} op="-" missing={localMissing} />
          <Side title={`另一台设备的版本（同步时间 ${c.created_at || '未知'}）`} lines={diff} op="+" missing={remoteMissing} />
        </div>
      )}
      <div class="row">
        <button type="button" class="ghost" aria-expanded={open} onClick={() => setOpen(!open)} data-action="toggle-diff">
          {open ? '收起对比' : '对比两个版本'}</button>
        <button type="button" disabled={busy} onClick={() => act(c, 'keep_local')} data-action="keep-local">保留这台电脑的版本</button>
        <button type="button" disabled={busy} onClick={() => act(c, 'keep_remote')} data-action="keep-remote">保留另一台设备的版本</button>
        <button type="button" disabled={busy || !!localMissing || !!remoteMissing} onClick={() => act(c, 'keep_both')} data-action="keep-both"
          title="保留这台电脑的版本，另一台设备的版本另存为一篇新笔记">两者都保留</button>
      </div>
    </li>
  );
}

export function Conflicts({ ctx }) {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  // The list last read shows at once; its buttons wait for the fresh one.
  const [list, setList] = useState(st.lastLists.conflicts);
  const [fresh, setFresh] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const load = async () => {
    try {
      const rows = await st.listOf('conflicts');
      if (alive.current) { setList(rows); setFresh(true); setError(''); }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };
  useEffect(() => { load(); }, [st.lastResult.value]);
  const act = async (c, choice) => {
    setBusy(true);
    setError('');
    const root = ctx.notesRoot();
    try {
      const resolution = choice === 'keep_both' ? 'keep_local' : choice;
      const r = await cmd.resolveSyncConflict(c.id, resolution, root);
      let restored = null;
      if (choice === 'keep_both') restored = await cmd.restoreDiscardedSyncConflict(c.id, root);
      settled.value = [{ id: c.id, file_path: c.file_path, resolution, backup: r.backup_path, restored }, ...settled.value];
      if (restored) ctx.refreshLibrary();
      st.refreshStatus(root).catch(() => {});
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
      await load();
    }
  };
  const restore = async (item) => {
    setBusy(true);
    setError('');
    try {
      const restored = await cmd.restoreDiscardedSyncConflict(item.id, ctx.notesRoot());
      settled.value = settled.value.map((x) => (x === item ? { ...x, restored } : x));
      ctx.refreshLibrary();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return (
    <section class="card sync-card" data-sync-card="conflicts">
      <div class="sync-card-head"><h3>冲突{list?.length ? `（${list.length}）` : ''}</h3></div>
      {error && <p class="error-text" role="alert" data-error="conflicts">{error}</p>}
      {list && list.length === 0 && <p class="muted small-text" data-conflicts-empty>没有待处理的冲突。两边都改过同一篇笔记时，会在这里让你选择保留哪个版本。</p>}
      {list && list.length > 0 && <ul class="sync-conflicts">{list.map((c, i) => <ConflictItem key={c.id} c={c} busy={busy || !fresh} act={act} first={i === 0} />)}</ul>}
      {settled.value.length > 0 && (
        <>
          <h4>已处理（下次同步时生效）</h4>
          <ul class="sync-rows" data-settled>{settled.value.map((x) => (
            <li key={x.id}><span class="path" title={x.file_path}>{x.file_path}</span><span>{LABEL[x.resolution]}</span>
              {x.restored
                ? <span class="sync-on small-text" data-restored={x.restored.file_path}>{x.resolution === 'keep_local' ? '另一台设备的版本' : '这台电脑原来的版本'}已另存为「{x.restored.title}」</span>
                : <button type="button" class="small" disabled={busy} onClick={() => restore(x)} data-action="restore-discarded">恢复被舍弃的版本</button>}
            </li>))}</ul>
        </>
      )}
    </section>
  );
}
