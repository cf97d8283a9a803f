import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { Editor } from '../editor/Editor.jsx';
import { Preview } from '../preview/Preview.jsx';
import * as s from '../../state/store.js';
import { openNote, refreshTags, renameCurrent, resolveConflict, saveNow, trashCurrent } from '../../state/controller.js';
import { RenameField } from '../common/RenameField.jsx';
import { documentAttachments } from '../../markdown/attachments.js';
import { sizeOf, textOf } from '../../save/snapshot.js';
import { NoteProps, NoteTagsEditor } from '../library/NoteProps.jsx';
import { backlinkSources } from './backlinks.js';
import { Attachments } from '../library/Attachments.jsx';
import { lazy, Suspense } from 'preact/compat';

const Assistant = lazy(() => import('../assistant/Assistant.jsx').then((m) => ({ default: m.Assistant })));

const SAVE_LABEL = {
  idle: '已保存', saved: '已保存', pending: '正在编辑…', 'saved-partly': '正在保存…', failed: '保存失败，稍后重试',
  stopped: '已停止自动保存', held: '已暂停自动保存',
};

function SaveBadge() {
  const st = s.saveState.value;
  const bad = ['failed', 'stopped', 'held'].includes(st.state);
  return (
    <span class={`save-badge ${bad ? 'bad' : st.state === 'pending' ? 'busy' : ''}`} data-save-state={st.state}
      title={st.error || ''} role="status">
      {SAVE_LABEL[st.state] ?? st.state}{st.error && bad ? `：${st.error}` : ''}
    </span>
  );
}

function ConflictBanner() {
  const c = s.conflict.value;
  if (!c || c.path !== s.current.value?.path) return null;
  return (
    <div class="conflict" role="alert" data-conflict>
      <div class="conflict-head">
        <strong>此笔记已在别处修改</strong>
        <span class="muted">自动保存已暂停。请选择要保留的版本。</span>
        <button type="button" class="primary small" onClick={() => resolveConflict(true)}>保留我的版本</button>
        <button type="button" class="small" onClick={() => resolveConflict(false)}>使用磁盘上的版本</button>
      </div>
      <div class="conflict-body">
        <div><h4>我的版本</h4><pre>{c.mine}</pre></div>
        <div><h4>磁盘上的版本</h4><pre>{c.disk}</pre></div>
      </div>
    </div>
  );
}

// The note's own DOCX, PPTX, XLSX and PDF attachments, each of which can become
// a note of its own through the document import view. The list follows the
// text a moment after typing stops.
function DocumentAttachments({ note }) {
  const text = s.previewText.value;
  const [found, setFound] = useState([]);
  useEffect(() => {
    const timer = setTimeout(() => setFound(documentAttachments(textOf(text))), sizeOf(text) > 200000 ? 1500 : 300);
    return () => clearTimeout(timer);
  }, [text]);
  if (!found.length || note.readOnly) return null;
  const convert = (a) => {
    s.documentSource.value = { name: a.name, source: { kind: 'attachment', notePath: note.path, resourcePath: a.resourcePath } };
    s.view.value = 'docimport';
  };
  return (
    <div class="attachments-line" aria-label="文档附件">
      <span class="muted">文档附件</span>
      {found.map((a) => (
        <span class="chip" key={a.resourcePath} title={a.resourcePath}>
          <span class="file-kind">{a.format.toUpperCase()}</span>{a.name}
          <button type="button" class="link-button" onClick={() => convert(a)} data-action="convert-attachment">转换为笔记</button>
        </span>
      ))}
    </div>
  );
}

function NoteFooter() {
  const note = s.current.value;
  const [noteTags, setNoteTags] = useState([]);
  const [links, setLinks] = useState([]);
  const [error, setError] = useState('');
  const [adding, setAdding] = useState('');
  const [editing, setEditing] = useState(false);
  const id = note?.id;
  const load = () => {
    if (!id) { setNoteTags([]); setLinks([]); return; }
    cmd.getNoteTags(id).then(setNoteTags, (e) => setError(errorText(e)));
    cmd.getBacklinks(id).then(setLinks, () => setLinks([]));
  };
  useEffect(load, [id]);
  useEffect(() => {
    window.addEventListener('ql-note-tags-changed', load);
    return () => window.removeEventListener('ql-note-tags-changed', load);
  }, [id]);
  if (!note || !id) return null;
  const addTag = async (e) => {
    e.preventDefault();
    const name = adding.trim();
    if (!name) return;
    try {
      let tag = s.tags.value.find((t) => t.name === name);
      if (!tag) tag = await cmd.createTag(name, '#4f6bed');
      await cmd.addNoteTag(id, tag.id);
      setAdding('');
      load();
      refreshTags();
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <footer class="note-foot">
      <div class="tags-line" aria-label="标签">
        {noteTags.map((t) => (
          <span class="chip" key={t.id}><span class="dot" style={{ backgroundColor: t.color || 'var(--accent)' }} />{t.name}
            <button type="button" aria-label={`移除标签 ${t.name}`} onClick={() => cmd.removeNoteTag(id, t.id).then(() => { load(); refreshTags(); }, (e) => setError(errorText(e)))}>×</button>
          </span>
        ))}
        <form onSubmit={addTag}><input class="tag-input" placeholder="＋ 标签" value={adding} aria-label="添加标签"
          onInput={(e) => setAdding(e.currentTarget.value)} /></form>
        <button type="button" class="ghost tiny" onClick={() => setEditing(!editing)} data-action="edit-note-tags">编辑标签</button>
        {error && <span class="error-text">{error}</span>}
      </div>
      {editing && <NoteTagsEditor key={id} noteId={id} current={noteTags} onDone={(saved) => { setEditing(false); if (saved) load(); }} />}
      <DocumentAttachments key={note.path} note={note} />
      <Attachments key={`a:${note.path}`} note={note} />
      {links.length > 0 && (
        <div class="backlinks" aria-label="反向链接">
          <span class="muted">反向链接</span>
          {backlinkSources(links).map((l) => (
            <button type="button" class="link-chip" key={l.id} data-links={l.count}
              title={l.count > 1 ? `${l.count} 处链接` : undefined}
              onClick={() => openNote({ file_path: l.path, id: l.id, title: l.title })}>
              {l.title}{l.count > 1 && <span class="muted"> ×{l.count}</span>}
            </button>
          ))}
        </div>
      )}
    </footer>
  );
}

export function NoteView() {
  const note = s.current.value;
  const mode = s.editorMode.value;
  const setMode = s.setEditorMode;
  const [renaming, setRenaming] = useState(false);
  const [props, setProps] = useState(false);
  const canRename = note && !note.readOnly && !note.loading;
  return (
    <section class={`noteview mode-${mode}${note ? '' : ' no-note'}`} aria-label="笔记">
      <header class="note-toolbar">
        <div class="note-heading">
          {renaming && canRename
            ? <RenameField key={note.path} value={note.title || ''} label="笔记名称" onApply={renameCurrent} onDone={() => setRenaming(false)} />
            : <h1 title={note?.path} onDblClick={() => canRename && setRenaming(true)}>{note ? note.title || '未命名笔记' : ''}</h1>}
          {note && !note.readOnly && <SaveBadge />}
          {note?.readOnly && note.error && <span class="save-badge bad" role="alert">{note.error}（只读）</span>}
        </div>
        {note && (
          <div class="toolbar-actions">
            <div class="segmented" role="radiogroup" aria-label="视图">
              {[['edit', '编辑'], ['split', '分栏'], ['preview', '预览']].map(([id, label]) => (
                <button type="button" key={id} role="radio" aria-checked={mode === id} class={mode === id ? 'on' : ''} onClick={() => setMode(id)}>{label}</button>
              ))}
            </div>
            <Suspense fallback={null}><Assistant /></Suspense>
            <button type="button" class="ghost small" onClick={saveNow} title="立即保存 (Ctrl+S)">保存</button>
            <button type="button" class="ghost small" onClick={() => setRenaming(true)} disabled={!canRename} title="重命名（也可双击标题）" data-action="rename-note">重命名</button>
            <button type="button" class="ghost small" onClick={trashCurrent} title="移到回收站" data-action="trash-note">删除</button>
            <button type="button" class="ghost small" onClick={() => setProps(!props)} disabled={!note.id || String(note.id).startsWith('disk-') || note.loading}
              aria-expanded={props} title="置顶、排序、状态、复制、在文件管理器中显示" data-action="note-props">属性</button>
            {/* ---- export ---- */}
            <button type="button" class="ghost small" onClick={() => (s.view.value = 'panel:export')} title="导出为 PDF、HTML、笔记归档或发布包" data-action="note-export">导出…</button>
          </div>
        )}
      </header>
      {props && note?.id && <NoteProps key={note.path} note={note} onClose={() => setProps(false)} />}
      <ConflictBanner />
      <div class="note-body">
        <div class="pane editor-pane"><Editor /></div>
        <div class="pane preview-pane"><Preview /></div>
      </div>
      {!note && (
        <div class="no-note-hint">
          <div class="hint-logo" aria-hidden="true">墨舟</div>
          <p>选择一篇笔记，或按 <kbd>Ctrl</kbd>+<kbd>N</kbd> 新建</p>
        </div>
      )}
      <NoteFooter />
    </section>
  );
}
