// The table view of the library: searched, filtered, sorted and paged in the
// database; each row's status can be set in place.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { STATUS_LABEL } from '../../state/library.js';
import { formatTime } from '../../views/common/format.js';

const COLUMNS = [['title', '标题'], ['file_path', '位置'], ['word_count', '字数'], ['created_at', '创建'], ['updated_at', '修改']];
const PAGE_SIZE = 50;

// A note's path below the notes folder.
const inRoot = (root, path) => (path.startsWith(`${root.replace(/\/+$/, '')}/`) ? path.slice(root.replace(/\/+$/, '').length + 1) : path);

export function TablePanel({ ctx }) {
  const [query, setQuery] = useState('');
  const [filters, setFilters] = useState({ pinnedOnly: false, tagId: null, status: null, recentDays: null });
  const [sort, setSort] = useState({ key: 'updated_at', dir: 'desc' });
  const [page, setPage] = useState(1);
  const [result, setResult] = useState(null);
  const [error, setError] = useState('');
  const [rowErrors, setRowErrors] = useState({});
  const asked = useRef(0);
  const root = ctx.notesRoot();
  const load = async () => {
    const seq = ++asked.current;
    try {
      const r = await cmd.queryDatabase({ rootPath: root, query, sortKey: sort.key, sortDir: sort.dir, page, pageSize: PAGE_SIZE, ...filters });
      if (seq !== asked.current) return;
      setResult(r);
      setError('');
    } catch (e) {
      if (seq === asked.current) setError(errorText(e));
    }
  };
  useEffect(() => {
    const timer = setTimeout(load, 150);
    return () => clearTimeout(timer);
  }, [root, query, filters, sort, page]);
  useEffect(() => () => { asked.current++; }, []);
  const filter = (patch) => { setFilters({ ...filters, ...patch }); setPage(1); };
  const sortBy = (key) => { setSort(sort.key === key ? { key, dir: sort.dir === 'asc' ? 'desc' : 'asc' } : { key, dir: key === 'title' || key === 'file_path' ? 'asc' : 'desc' }); setPage(1); };
  const setStatus = async (row, status) => {
    setRowErrors({ ...rowErrors, [row.meta.id]: '' });
    try {
      await cmd.setDatabaseStatus(row.meta.id, status, root);
      load();
    } catch (e) {
      setRowErrors({ ...rowErrors, [row.meta.id]: errorText(e) });
    }
  };
  const pages = result ? Math.max(1, Math.ceil(result.total / result.pageSize)) : 1;
  return (
    <div class="table-view">
      <header class="page-head">
        <h2>表格视图</h2>
        {result && <span class="muted" data-table-totals>共 {result.totalNotes} 篇 · 置顶 {result.pinnedNotes} · {result.totalWords} 字 · 查询 {result.elapsedMs.toFixed(1)} ms</span>}
      </header>
      <div class="row table-filters">
        <input type="search" class="search-input" placeholder="搜索标题、路径、摘要、标签…" value={query} aria-label="搜索表格"
          onInput={(e) => { setQuery(e.currentTarget.value); setPage(1); }} data-table-search />
        <select aria-label="状态" value={filters.status ?? ''} onChange={(e) => filter({ status: e.currentTarget.value || null })} data-table-status>
          <option value="">全部状态</option>
          {Object.entries(STATUS_LABEL).map(([k, v]) => <option key={k} value={k}>{v}</option>)}
        </select>
        <select aria-label="标签" value={filters.tagId ?? ''} onChange={(e) => filter({ tagId: e.currentTarget.value ? Number(e.currentTarget.value) : null })} data-table-tag>
          <option value="">全部标签</option>
          {ctx.tags().map((t) => <option key={t.id} value={t.id}>{t.name}</option>)}
        </select>
        <select aria-label="时间" value={filters.recentDays ?? ''} onChange={(e) => filter({ recentDays: e.currentTarget.value ? Number(e.currentTarget.value) : null })} data-table-days>
          <option value="">任何时间</option>
          <option value="1">最近 1 天</option><option value="7">最近 7 天</option><option value="30">最近 30 天</option>
        </select>
        <label class="check"><input type="checkbox" checked={filters.pinnedOnly} onChange={(e) => filter({ pinnedOnly: e.currentTarget.checked })} data-table-pinned />只看置顶</label>
      </div>
      {error && <p class="error-text" role="alert">{error}</p>}
      {result && result.total === 0 && (
        <div class="empty"><p>{result.totalNotes === 0 ? '笔记库里还没有笔记。' : '没有符合条件的笔记，试试清除搜索或筛选。'}</p></div>
      )}
      {result && result.rows.length > 0 && (
        <div class="table-scroll">
          <table class="db-table" data-db-table>
            <thead>
              <tr>
                {COLUMNS.map(([key, label]) => (
                  <th key={key} aria-sort={sort.key === key ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}>
                    <button type="button" class="th-button" onClick={() => sortBy(key)} data-sort={key}>
                      {label}{sort.key === key ? (sort.dir === 'asc' ? ' ▲' : ' ▼') : ''}
                    </button>
                  </th>
                ))}
                <th>标签</th><th>状态</th>
              </tr>
            </thead>
            <tbody>
              {result.rows.map((row) => (
                <tr key={row.meta.id} data-row-path={row.meta.file_path}>
                  <td><button type="button" class="link-button" onClick={() => ctx.openNote(row.meta.file_path, row.meta.title)}>
                    {row.meta.is_pinned ? <span class="pin-badge">置顶</span> : null}{row.meta.title || '未命名笔记'}</button></td>
                  <td class="muted path-cell" title={row.meta.file_path}>{inRoot(root, row.meta.file_path)}</td>
                  <td class="num">{row.meta.word_count}</td>
                  <td class="muted">{formatTime(row.meta.created_at)}</td>
                  <td class="muted">{formatTime(row.meta.updated_at)}</td>
                  <td>{row.tags.map((t) => <span class="chip small" key={t.id}><span class="dot" style={{ backgroundColor: t.color || 'var(--accent)' }} />{t.name}</span>)}</td>
                  <td>
                    <select value={row.status} aria-label={`${row.meta.title} 的状态`} onChange={(e) => setStatus(row, e.currentTarget.value)} data-row-status>
                      {Object.entries(STATUS_LABEL).map(([k, v]) => <option key={k} value={k}>{v}</option>)}
                    </select>
                    {rowErrors[row.meta.id] && <span class="error-text" role="alert">{rowErrors[row.meta.id]}</span>}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {result && result.total > 0 && (
        <div class="row pager">
          <button type="button" class="small" disabled={page <= 1} onClick={() => setPage(page - 1)} data-page="prev">上一页</button>
          <span data-page-label>第 {result.page} / {pages} 页 · {result.total} 篇符合</span>
          <button type="button" class="small" disabled={page >= pages} onClick={() => setPage(page + 1)} data-page="next">下一页</button>
        </div>
      )}
    </div>
  );
}
