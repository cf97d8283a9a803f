// The open note's properties: pin, place in its folder, status, copy,
// reveal in the file manager; and its tags chosen in one step.
import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { STATUS_LABEL, readerCount } from '../../state/library.js';
import { editorText, flushAll, insertInOpenNote, openNote, refreshNotes, refreshTags } from '../../state/controller.js';

// The note's status: the table query searched by its path, its own row taken.
async function statusOf(note) {
  const page = await cmd.queryDatabase({ rootPath: s.notesRoot.value, query: s.relativeTo(s.notesRoot.value, note.path),
    sortKey: 'updated_at', sortDir: 'desc', page: 1, pageSize: 100, pinnedOnly: false });
  return page.rows.find((r) => r.meta.id === note.id) ?? null;
}

export function NoteProps({ note, onClose }) {
  const [meta, setMeta] = useState(null);
  const [status, setStatus] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState('');
  useEffect(() => {
    let alive = true;
    cmd.getNoteMeta(note.id).then((m) => alive && setMeta(m), (e) => alive && setError(errorText(e)));
    statusOf(note).then((r) => alive && setStatus(r?.status ?? 'unset'), () => alive && setStatus('unset'));
    return () => { alive = false; };
  }, [note.id]);
  const act = async (label, fn) => {
    setBusy(label);
    setError('');
    try {
      await fn();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy('');
    }
  };
  const togglePin = () => act('pin', async () => {
    const fresh = await cmd.getNoteMeta(note.id);
    await cmd.updateNoteMeta(note.id, { ...fresh, is_pinned: !fresh.is_pinned });
    setMeta({ ...fresh, is_pinned: !fresh.is_pinned });
    refreshNotes();
  });
  // The list in view renumbered with the note one place up or down.
  const items = s.notes.value;
  const at = items.findIndex((n) => n.file_path === note.path);
  const canOrder = s.view.value === 'notes' && at >= 0 && items.length <= 500;
  const move = (delta) => act('order', async () => {
    const order = items.slice();
    const to = at + delta;
    if (to < 0 || to >= order.length) return;
    [order[at], order[to]] = [order[to], order[at]];
    for (let i = 0; i < order.length; i++) {
      if (order[i].note_order !== i && !String(order[i].id).startsWith('disk-')) await cmd.updateNoteOrder(order[i].id, i);
    }
    await refreshNotes();
  });
  const changeStatus = (value) => act('status', async () => {
    await cmd.setDatabaseStatus(note.id, value, s.notesRoot.value);
    setStatus(value);
  });
  const copy = () => act('copy', async () => {
    if (!(await flushAll())) return;
    const dir = note.path.slice(0, note.path.lastIndexOf('/'));
    const target = await cmd.portableNotePath(`${dir}/${note.title || '未命名笔记'} 副本`);
    const made = await cmd.copyNote(note.path, target);
    await refreshNotes();
    s.notify(`已复制为“${target.split('/').pop().replace(/\.md$/i, '')}”`);
    const path = made?.file_path ?? target;
    const item = s.notes.value.find((n) => n.file_path === path);
    if (item) openNote(item);
    onClose?.();
  });
  const reveal = () => act('reveal', () => cmd.revealInExplorer(note.path));
  const exportText = () => act('export', async () => {
    if (!(await flushAll())) return;
    const target = await cmd.pickSaveTarget(`${note.title || '未命名笔记'}.md`, ['md']);
    if (!target) return;
    await cmd.saveTextFile(target, await cmd.readNote(note.path));
    s.notify(`已导出到 ${target.path}`);
  });
  // A picked text file's content goes in at the cursor.
  const insertFile = () => act('insert', async () => {
    const picked = await cmd.pickImportFiles(['txt', 'md', 'markdown', 'csv', 'log'], '选择要插入的文本文件');
    if (!picked?.length) return;
    const text = await cmd.readTextFile(picked[0]);
    if (!insertInOpenNote(note.path, text)) throw new Error('笔记未打开或只读，无法插入');
    s.notify(`已插入 ${picked[0].path.split('/').pop()}`);
  });
  // The summary, topic tags and links of the note recomputed from its text now.
  const reindex = () => act('index', async () => {
    if (!(await flushAll())) return;
    const text = editorText(note.path) ?? await cmd.readNote(note.path);
    await cmd.indexNoteContent(note.path, text);
    setMeta(await cmd.getNoteMeta(note.id));
    s.notify('已更新这篇笔记的索引');
  });
  return (
    <div class="note-props" role="dialog" aria-label="笔记属性" data-note-props>
      <div class="row">
        <button type="button" class="small" disabled={!meta || !!busy} onClick={togglePin} data-action="pin-note">
          {meta?.is_pinned ? '取消置顶' : '置顶'}
        </button>
        <button type="button" class="small" disabled={!canOrder || at <= 0 || !!busy} onClick={() => move(-1)} data-action="order-up" title="在文件夹中上移">上移</button>
        <button type="button" class="small" disabled={!canOrder || at >= items.length - 1 || !!busy} onClick={() => move(1)} data-action="order-down" title="在文件夹中下移">下移</button>
        <label>状态
          <select value={status} disabled={!status || !!busy} onChange={(e) => changeStatus(e.currentTarget.value)} data-note-status>
            {Object.entries(STATUS_LABEL).map(([k, v]) => <option key={k} value={k}>{v}</option>)}
          </select>
        </label>
      </div>
      <div class="row">
        <button type="button" class="small" disabled={!!busy} onClick={copy} data-action="copy-note">复制笔记</button>
        <button type="button" class="small" disabled={!!busy} onClick={reveal} data-action="reveal-note">在文件管理器中显示</button>
        <button type="button" class="small" disabled={!!busy} onClick={exportText} data-action="export-note">导出 Markdown…</button>
        <button type="button" class="small" disabled={!!busy || note.readOnly} onClick={insertFile} data-action="insert-text-file">插入文本文件…</button>
        <button type="button" class="small" disabled={!!busy} onClick={reindex} data-action="reindex-note">重新索引</button>
        <button type="button" class="ghost small" onClick={onClose}>关闭</button>
      </div>
      {meta && <p class="muted small-text" data-reader-count>{editorText(note.path) === null ? meta.word_count : readerCount(editorText(note.path))} 字 · 创建于 {meta.created_at?.slice(0, 16).replace('T', ' ')}
        {meta.ai_summary ? ` · 摘要：${meta.ai_summary.slice(0, 80)}` : ''}</p>}
      {error && <p class="error-text" role="alert">{error}</p>}
    </div>
  );
}

// Every tag as a box; saving gives the note exactly the ticked ones.
export function NoteTagsEditor({ noteId, current, onDone }) {
  const [ticked, setTicked] = useState(() => new Set(current.map((t) => t.id)));
  const [error, setError] = useState('');
  const save = async () => {
    setError('');
    try {
      await cmd.setNoteTags(noteId, [...ticked]);
      refreshTags();
      onDone(true);
    } catch (e) {
      setError(errorText(e));
    }
  };
  return (
    <div class="note-tags-editor" data-note-tags-editor>
      {s.tags.value.length === 0 && <span class="muted">还没有标签：在“＋ 标签”中输入名称新建</span>}
      {s.tags.value.map((t) => (
        <label class="check" key={t.id}>
          <input type="checkbox" checked={ticked.has(t.id)} onChange={(e) => {
            const next = new Set(ticked);
            if (e.currentTarget.checked) next.add(t.id); else next.delete(t.id);
            setTicked(next);
          }} /><span class="dot" style={{ backgroundColor: t.color || 'var(--accent)' }} />{t.name}
        </label>
      ))}
      <button type="button" class="primary small" onClick={save} data-action="save-note-tags">保存标签</button>
      <button type="button" class="ghost small" onClick={() => onDone(false)}>取消</button>
      {error && <span class="error-text" role="alert">{error}</span>}
    </div>
  );
}
