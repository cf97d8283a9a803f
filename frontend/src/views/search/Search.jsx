import { useEffect, useRef } from 'preact/hooks';
import { Marked } from '../common/Marked.jsx';
import * as s from '../../state/store.js';
import { openNote, search } from '../../state/controller.js';
// ---- text recognised in images and PDF pages ----
import { useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { resultCountText } from './count.js';

// Text recognised in attachments that holds the query, asked for a moment
// after the last key.
function useAttachmentHits(query) {
  const [hits, setHits] = useState([]);
  const [error, setError] = useState('');
  useEffect(() => {
    const q = query.trim();
    setError('');
    if (!q) { setHits([]); return undefined; }
    let gone = false;
    const timer = setTimeout(() => cmd.searchOcrText(q).then((h) => !gone && setHits(h), (e) => !gone && setError(errorText(e))), 250);
    return () => { gone = true; clearTimeout(timer); };
  }, [query]);
  return { hits, error };
}

function AttachmentHits({ query, hits, error }) {
  if (!hits.length && !error) return null;
  return (
    <div class="attachment-hits" aria-label="附件中的文字">
      <h4 class="muted">图片与文档中的文字（{hits.length}）</h4>
      {error && <p class="error-text" role="alert">{error}</p>}
      <ul class="results">
        {hits.map((hit) => (
          <li key={`${hit.resource_path}:${hit.page_number}`}>
            <button type="button" class="result ocr-result" onClick={() => openNote({ file_path: hit.file_path, id: hit.note_id, title: hit.title })} data-ocr-hit={hit.resource_name}>
              <span class="note-title">{hit.resource_name}{hit.page_number > 1 || hit.resource_type === 'pdf' ? ` · 第 ${hit.page_number} 页` : ''}</span>
              <span class="snippet"><Marked text={hit.snippet} query={query} /></span>
              <span class="note-meta path">{hit.title}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
// ---- end of text recognised in images and PDF pages ----

export function Search() {
  const input = useRef(null);
  useEffect(() => input.current?.focus(), []);
  const results = s.searchResults.value;
  const attachments = useAttachmentHits(s.searchQuery.value);
  const cur = s.current.value?.path;
  return (
    <section class="notelist search" aria-label="搜索">
      <header class="pane-head column">
        <input ref={input} type="search" class="search-input" placeholder="搜索笔记内容…" value={s.searchQuery.value}
          aria-label="搜索" onInput={(e) => search(e.currentTarget.value)} data-search-input />
        <span class="muted" data-search-count>{resultCountText(s.searchQuery.value, results.length, attachments.hits.length)}</span>
      </header>
      {s.searchError.value && <p class="error-text" role="alert">{s.searchError.value}</p>}
      <AttachmentHits query={s.searchQuery.value} {...attachments} />
      <ul class="results">
        {results.map((hit) => (
          <li key={hit.file_path}>
            <button type="button" class={`result${hit.file_path === cur ? ' selected' : ''}`} onClick={() => openNote(hit)}>
              <span class="note-title">{hit.title}</span>
              <span class="snippet"><Marked text={hit.snippet} query={s.searchQuery.value} /></span>
              <span class="note-meta path">{s.relativeTo(s.notesRoot.value, hit.file_path)}</span>
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
