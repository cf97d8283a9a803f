// What can be done with the selected notes: shown above the list while notes
// are selected with Ctrl or Shift (a plain click selects nothing).
import * as s from '../../state/store.js';
import { bulkBusy, bulkErrors, clearSelection, copyTo, exportSelected, moveTo, selected, tagSelected, trashSelected } from './selection.js';

function FolderPick({ label, action, onPick }) {
  return (
    <select aria-label={label} data-bulk={action} value="" disabled={!!bulkBusy.value}
      onChange={(e) => { const v = e.currentTarget.value; e.currentTarget.value = ''; if (v !== '') onPick(v === '/' ? '' : v); }}>
      <option value="">{label}…</option>
      <option value="/">全部笔记（根目录）</option>
      {s.folders.value.map((f) => <option key={f} value={f}>{f}</option>)}
    </select>
  );
}

export function BulkBar() {
  const n = selected.value.size;
  if (!n && !bulkErrors.value.length) return null;
  return (
    <div class="bulk-bar" role="toolbar" aria-label="批量操作" data-bulk-bar>
      <div class="row">
        <strong>已选 {n} 篇</strong>
        <FolderPick label="移动到" action="move" onPick={(rel) => moveTo(rel)} />
        <FolderPick label="复制到" action="copy" onPick={(rel) => copyTo(rel)} />
        <select aria-label="添加标签" data-bulk="tag" value="" disabled={!!bulkBusy.value || !s.tags.value.length}
          onChange={(e) => { const t = s.tags.value.find((x) => String(x.id) === e.currentTarget.value); e.currentTarget.value = ''; if (t) tagSelected(t); }}>
          <option value="">{s.tags.value.length ? '添加标签…' : '还没有标签'}</option>
          {s.tags.value.map((t) => <option key={t.id} value={t.id}>{t.name}</option>)}
        </select>
        <button type="button" class="ghost small" disabled={!!bulkBusy.value || !n} onClick={() => exportSelected()} data-bulk="export">导出 HTML…</button>
        {/* ---- export ---- */}
        <button type="button" class="ghost small" disabled={!!bulkBusy.value || !n} onClick={() => (s.view.value = 'panel:export')} data-bulk="export-more">PDF / 归档…</button>
        <button type="button" class="ghost small danger-text" disabled={!!bulkBusy.value || !n} onClick={() => trashSelected()} data-bulk="delete">删除</button>
        <button type="button" class="ghost small" onClick={clearSelection}>取消选择</button>
      </div>
      {bulkBusy.value && <div class="progress-line"><span>{bulkBusy.value}…</span><div class="bar indeterminate"><div /></div></div>}
      {bulkErrors.value.map((e) => <p class="error-text" role="alert" key={e}>{e}</p>)}
    </div>
  );
}

// Drag data of note rows: the selection when the dragged row is in it.
export const DRAG_TYPE = 'application/x-quillora-notes';
export function dragPaths(path) {
  const set = selected.value;
  return set.has(path) && set.size > 1 ? [...set] : [path];
}
