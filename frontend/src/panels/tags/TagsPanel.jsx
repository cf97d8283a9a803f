// Tag management: rename, recolour, delete, merge one tag into another.
import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';

function TagRow({ ctx, tag }) {
  const [name, setName] = useState(tag.name);
  const [color, setColor] = useState(tag.color || '#4f6bed');
  const [into, setInto] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const count = ctx.tagCounts()[tag.id] ?? 0;
  const act = async (fn) => {
    setBusy(true);
    setError('');
    try {
      await fn();
      await ctx.refreshTags();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const changed = name.trim() !== tag.name || color !== (tag.color || '#4f6bed');
  const target = ctx.tags().find((t) => String(t.id) === into);
  return (
    <li class="tag-manage-row" data-tag-id={tag.id}>
      <form class="row" onSubmit={(e) => { e.preventDefault(); if (changed) act(() => cmd.updateTag(tag.id, name.trim(), color)); }}>
        <input type="color" value={color} aria-label={`${tag.name} 的颜色`} onInput={(e) => setColor(e.currentTarget.value)} data-tag-color />
        <input value={name} aria-label={`${tag.name} 的名称`} maxLength={100} onInput={(e) => setName(e.currentTarget.value)} data-tag-name />
        <button type="button" class="link-button" onClick={() => ctx.showTag(tag)} title="查看带此标签的笔记">{count} 篇</button>
        <button type="submit" class="small" disabled={busy || !changed} data-action="save-tag">保存</button>
        <select value={into} aria-label={`把 ${tag.name} 合并到`} onChange={(e) => setInto(e.currentTarget.value)} data-tag-merge>
          <option value="">合并到…</option>
          {ctx.tags().filter((t) => t.id !== tag.id).map((t) => <option key={t.id} value={t.id}>{t.name}</option>)}
        </select>
        <button type="button" class="small" disabled={busy || !target} data-action="merge-tag"
          onClick={() => target && window.confirm(`把“${tag.name}”合并到“${target.name}”？“${tag.name}”的笔记都会带上“${target.name}”，“${tag.name}”随后删除。`)
            && act(() => cmd.mergeTags(tag.id, target.id))}>合并</button>
        <button type="button" class="ghost small danger-text" disabled={busy} data-action="delete-tag"
          onClick={() => window.confirm(`删除标签“${tag.name}”？笔记本身不会删除。`) && act(() => cmd.deleteTag(tag.id))}>删除</button>
      </form>
      {error && <p class="error-text" role="alert">{error}</p>}
    </li>
  );
}

export function TagsPanel({ ctx }) {
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  // Tags changed elsewhere (a sync, the command line) are read again on entry.
  useEffect(() => { ctx.refreshTags(); }, []);
  const create = async (e) => {
    e.preventDefault();
    setError('');
    try {
      await cmd.createTag(name.trim(), '#4f6bed');
      setName('');
      ctx.refreshTags();
    } catch (err) {
      setError(errorText(err));
    }
  };
  // Tag files edited outside (another device, a sync) are read into the database again.
  const reconcile = async () => {
    setError('');
    setNote('正在核对…');
    try {
      const changed = await cmd.reconcileLibraryMetadata(ctx.notesRoot());
      setNote(changed ? '已按笔记库中的标签文件更新' : '标签已是最新');
      ctx.refreshTags();
    } catch (err) {
      setNote('');
      setError(errorText(err));
    }
  };
  return (
    <div class="tags-page">
      <header class="page-head">
        <h2>标签</h2>
        <button type="button" class="ghost small" onClick={reconcile} data-action="reconcile-tags">从笔记库核对标签</button>
      </header>
      <form class="row card" onSubmit={create}>
        <input value={name} placeholder="新标签名称" aria-label="新标签名称" maxLength={100} onInput={(e) => setName(e.currentTarget.value)} />
        <button type="submit" class="primary small" disabled={!name.trim()}>新建标签</button>
        {note && <span class="muted">{note}</span>}
      </form>
      {error && <p class="error-text" role="alert">{error}</p>}
      {ctx.tags().length === 0 && <div class="empty"><p>还没有标签。在上面新建一个，或在笔记底部输入标签名添加。</p></div>}
      <ul class="tag-manage">{ctx.tags().map((t) => <TagRow key={`${t.id}:${t.name}:${t.color}`} ctx={ctx} tag={t} />)}</ul>
    </div>
  );
}
