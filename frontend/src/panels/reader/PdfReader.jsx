// The PDF reader: pages drawn as they scroll into view, zoom, and find over
// the pages' text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge/client.js';
import { drawPage, openPdf, pageMatches, pageText } from '../../pdf/pdfjs.js';

export function PdfReader({ bytes, name }) {
  const [doc, setDoc] = useState(null);
  const [size, setSize] = useState(null);
  const [error, setError] = useState('');
  const [scale, setScale] = useState(1.2);
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState(null);
  const [at, setAt] = useState(1);
  const [findError, setFindError] = useState('');
  const [marks, setMarks] = useState(new Map()); // page -> [{x, y, w, h}] at scale 1, the matches' boxes
  const pages = useRef(null);
  const texts = useRef(new Map());

  useEffect(() => {
    let gone = false, opened = null;
    openPdf(bytes.slice()).then(async (d) => {
      opened = d;
      if (gone) return d.destroy();
      const first = (await d.getPage(1)).getViewport({ scale: 1 });
      if (gone) return;
      setSize({ w: first.width, h: first.height });
      setDoc(d);
    }, (e) => !gone && setError(errorText(e)));
    return () => { gone = true; opened?.destroy(); };
  }, [bytes]);

  useEffect(() => {
    if (!doc || !pages.current) return;
    const drawn = new Map();
    const shown = new Set();
    const io = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const n = Number(e.target.dataset.page);
        if (e.isIntersecting) shown.add(n); else shown.delete(n);
      }
      const top = [...shown].filter((n) => {
        const r = pages.current?.querySelector(`[data-page="${n}"]`)?.getBoundingClientRect();
        const box = pages.current?.getBoundingClientRect();
        return r && box && r.bottom > box.top + 40 && r.top < box.bottom;
      });
      if (top.length) setAt(Math.min(...top));
      for (const e of entries) {
        const n = Number(e.target.dataset.page);
        if (!e.isIntersecting || drawn.get(n) === scale) continue;
        drawn.set(n, scale);
        const canvas = e.target.querySelector('canvas');
        drawPage(doc, n, canvas, scale).then(() => e.target.classList.add('drawn'), (err) => { e.target.dataset.error = errorText(err); });
      }
    }, { root: pages.current, rootMargin: '400px 0px' });
    for (const el of pages.current.querySelectorAll('.pdf-page')) io.observe(el);
    return () => io.disconnect();
  }, [doc, scale]);

  const find = async (e) => {
    e.preventDefault();
    const q = query.trim().toLowerCase();
    if (!q || !doc) { setHits(null); setMarks(new Map()); return; }
    const found = [];
    const boxes = new Map();
    setFindError('');
    try {
      for (let n = 1; n <= doc.numPages; n++) {
        if (!texts.current.has(n)) texts.current.set(n, (await pageText(doc, n)).toLowerCase());
        if (!texts.current.get(n).includes(q)) continue;
        found.push(n);
        boxes.set(n, (await pageMatches(doc, n, q)).flat());
      }
    } catch (err) {
      setFindError(errorText(err));
      return;
    }
    setHits(found);
    setMarks(boxes);
    if (found.length) goTo(found[0]);
  };
  // Shows page n with its first match in view.
  const goTo = (n) => {
    const el = pages.current?.querySelector(`[data-page="${n}"]`);
    el?.scrollIntoView({ block: 'start' });
    requestAnimationFrame(() => el?.querySelector('.pdf-match')?.scrollIntoView({ block: 'center' }));
  };

  if (error) return <p class="error-text" role="alert" data-reader-error>{error}</p>;
  if (!doc || !size) return <p class="muted">正在打开 {name}…</p>;
  return (
    <div class="pdf-reader" data-pdf-reader={doc.numPages}>
      <div class="row reader-toolbar">
        <span class="muted" data-reader-at>第 {at} / {doc.numPages} 页</span>
        <button type="button" class="ghost small" aria-label="缩小" onClick={() => setScale(Math.max(0.5, scale / 1.2))}>－</button>
        <span class="muted">{Math.round(scale * 100)}%</span>
        <button type="button" class="ghost small" aria-label="放大" onClick={() => setScale(Math.min(4, scale * 1.2))}>＋</button>
        <form class="row" onSubmit={find}>
          <input type="search" value={query} placeholder="在 PDF 中查找" aria-label="在 PDF 中查找" onInput={(e) => setQuery(e.currentTarget.value)} data-reader-find />
          <button type="submit" class="small">查找</button>
        </form>
        {hits && (hits.length
          ? <span class="reader-hits" data-reader-hits={hits.join(',')}>见第 {hits.map((n) => <button type="button" class="link-button" key={n} onClick={() => goTo(n)}>{n}</button>)} 页</span>
          : <span class="muted" data-reader-hits="">没有找到</span>)}
        {findError && <span class="error-text" role="alert" data-reader-find-error>{findError}</span>}
      </div>
      <div class="pdf-pages" ref={pages}>
        {Array.from({ length: doc.numPages }, (_, i) => (
          <div class="pdf-page" key={i + 1} data-page={i + 1} style={{ width: `${Math.floor(size.w * scale)}px`, minHeight: `${Math.floor(size.h * scale)}px` }}>
            <canvas aria-label={`第 ${i + 1} 页`} />
            {marks.get(i + 1)?.map((b, j) => <span class="pdf-match" key={j} data-reader-match={i + 1}
              style={{ left: `${b.x * scale}px`, top: `${b.y * scale}px`, width: `${b.w * scale}px`, height: `${b.h * scale}px` }} />)}
          </div>
        ))}
      </div>
    </div>
  );
}
