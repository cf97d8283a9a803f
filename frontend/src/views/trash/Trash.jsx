import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { formatTime } from '../common/format.js';
import * as s from '../../state/store.js';
import { refreshFolders, refreshNotes } from '../../state/controller.js';

export function Trash() {
  const [entries, setEntries] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  const load = () => cmd.listTrashed().then((e) => { setEntries(e); setError(''); }, (e) => setError(errorText(e)));
  useEffect(() => { load(); }, []);
  const act = async (id, fn) => {
    setBusy(id);
    try {
      await fn();
      await load();
      refreshNotes();
      refreshFolders();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy('');
    }
  };
  return (
    <section class="page trash" aria-label="回收站">
      <header class="page-head">
        <h2>回收站</h2>
        <button type="button" class="danger" disabled={!entries?.length}
          onClick={() => window.confirm('清空回收站？此操作无法撤销。') && act('*', () => cmd.emptyTrash(s.notesRoot.value))}>清空回收站</button>
      </header>
      {error && <p class="error-text" role="alert">{error}</p>}
      {entries === null && !error && <p class="muted">正在加载…</p>}
      {entries?.length === 0 && <div class="empty"><p>回收站是空的</p></div>}
      <ul class="trash-list">
        {(entries ?? []).map((e) => (
          <li key={e.id} class="trash-row">
            <div>
              <span class="note-title">{e.kind === 'folder' || e.kind === 'directory' ? '文件夹 · ' : ''}{e.title}</span>
              <span class="note-meta">{s.relativeTo(s.notesRoot.value, e.original_path)} · 删除于 {formatTime(e.deleted_at)}</span>
            </div>
            <div class="row-actions">
              <button type="button" disabled={busy === e.id} onClick={() => act(e.id, () => cmd.restoreNote(e.id))} data-action="restore">恢复</button>
              <button type="button" class="ghost" disabled={busy === e.id}
                onClick={() => window.confirm(`彻底删除“${e.title}”？`) && act(e.id, () => cmd.permanentDelete(e.id, s.notesRoot.value))}>彻底删除</button>
            </div>
          </li>
        ))}
      </ul>
    </section>
  );
}
