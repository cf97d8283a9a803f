// The link graph: notes as points, links as lines; the layout runs in a
// module worker and the canvas draws the positions it sends.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { openNote } from '../../state/controller.js';

export function Graph() {
  const canvas = useRef(null);
  const [error, setError] = useState('');
  const [count, setCount] = useState(null);
  useEffect(() => {
    let worker = null;
    let nodes = [];
    let positions = null;
    let links = new Int32Array(0); // [a, b, a, b, …] as node indexes
    let alive = true;
    let queued = false;
    let settled = false;
    const styles = getComputedStyle(document.documentElement);
    // Only what falls in the canvas is drawn: each kind in one path, filled or stroked once.
    const draw = () => {
      queued = false;
      const c = canvas.current;
      if (!c || !positions) return;
      const ratio = window.devicePixelRatio || 1;
      const w = c.clientWidth, h = c.clientHeight;
      if (c.width !== w * ratio) { c.width = w * ratio; c.height = h * ratio; }
      const g = c.getContext('2d');
      g.setTransform(ratio, 0, 0, ratio, w / 2, h / 2);
      g.clearRect(-w / 2, -h / 2, w, h);
      const hw = w / 2 + 8, hh = h / 2 + 8;
      g.strokeStyle = styles.getPropertyValue('--track').trim() || '#ccc';
      g.lineWidth = 1;
      g.beginPath();
      for (let k = 0; k < links.length; k += 2) {
        const ax = positions[links[k] * 2], ay = positions[links[k] * 2 + 1];
        const bx = positions[links[k + 1] * 2], by = positions[links[k + 1] * 2 + 1];
        if ((ax < -hw && bx < -hw) || (ax > hw && bx > hw) || (ay < -hh && by < -hh) || (ay > hh && by > hh)) continue;
        g.moveTo(ax, ay);
        g.lineTo(bx, by);
      }
      g.stroke();
      const seen = [];
      g.fillStyle = styles.getPropertyValue('--accent').trim() || '#4f6bed';
      g.beginPath();
      for (let i = 0; i < nodes.length; i++) {
        const x = positions[i * 2], y = positions[i * 2 + 1];
        if (x < -hw || x > hw || y < -hh || y > hh) continue;
        g.moveTo(x + 3.5, y);
        g.arc(x, y, 3.5, 0, Math.PI * 2);
        if (seen.length <= 300) seen.push(i);
      }
      g.fill();
      if (seen.length <= 300) {
        g.fillStyle = styles.getPropertyValue('--muted').trim() || '#666';
        g.font = '11px system-ui, sans-serif';
        for (const i of seen) g.fillText(nodes[i].title, positions[i * 2] + 6, positions[i * 2 + 1] + 4);
      }
      // How far the drawing is, for whoever watches it settle.
      c.dataset.frames = String(Number(c.dataset.frames ?? 0) + 1);
      if (settled) c.dataset.settled = '';
    };
    (async () => {
      try {
        // The whole library's list is the one shown already when the list is the library's.
        const listed = s.currentFolder.value === '' && !s.currentTag.value && !s.notesPartial.value && s.notes.value.length ? s.notes.value : null;
        const [all, pairs] = await Promise.all([listed ?? cmd.listNotes(s.notesRoot.value), cmd.getAllLinks()]);
        if (!alive) return;
        nodes = all;
        const index = new Map();
        for (let i = 0; i < all.length; i++) index.set(all[i].id, i);
        const list = Array.isArray(pairs) ? pairs : (pairs?.edges ?? []);
        const flat = [];
        for (const p of list) {
          const a = index.get(p.source_note_id ?? p.source ?? p[0]), b = index.get(p.target_note_id ?? p.target ?? p[1]);
          if (a !== undefined && b !== undefined) flat.push(a, b);
        }
        links = Int32Array.from(flat);
        setCount({ nodes: nodes.length, links: links.length / 2 });
        worker = new Worker(__GRAPH_WORKER_URL__, { type: 'module' });
        worker.onmessage = (e) => {
          positions = e.data.positions;
          settled = e.data.done;
          if (!queued) { queued = true; requestAnimationFrame(draw); }
        };
        worker.postMessage({ count: nodes.length, links });
      } catch (e) {
        setError(errorText(e));
      }
    })();
    const click = (e) => {
      if (!positions) return;
      const c = canvas.current;
      const rect = c.getBoundingClientRect();
      const x = e.clientX - rect.left - rect.width / 2, y = e.clientY - rect.top - rect.height / 2;
      let best = -1, bestD = 64;
      for (let i = 0; i < nodes.length; i++) {
        const d = (positions[i * 2] - x) ** 2 + (positions[i * 2 + 1] - y) ** 2;
        if (d < bestD) { bestD = d; best = i; }
      }
      if (best >= 0) { s.view.value = 'notes'; openNote(nodes[best]); }
    };
    canvas.current.addEventListener('click', click);
    return () => { alive = false; worker?.terminate(); };
  }, []);
  // The drawing as a PNG file on an opaque background of the page's colour.
  const [saveError, setSaveError] = useState('');
  const savePng = async () => {
    setSaveError('');
    try {
      const c = canvas.current;
      const out = document.createElement('canvas');
      out.width = c.width;
      out.height = c.height;
      const g = out.getContext('2d');
      g.fillStyle = getComputedStyle(c).backgroundColor || getComputedStyle(document.body).backgroundColor || '#fff';
      if (g.fillStyle === 'rgba(0, 0, 0, 0)') g.fillStyle = getComputedStyle(document.body).backgroundColor;
      g.fillRect(0, 0, out.width, out.height);
      g.drawImage(c, 0, 0);
      const target = await cmd.pickSaveTarget('关系图谱.png', ['png'], 'PNG 图片');
      if (!target) return;
      await cmd.saveBase64File(target, out.toDataURL('image/png'));
      s.notify(`已保存到 ${target.path}`);
    } catch (e) {
      setSaveError(errorText(e));
    }
  };
  return (
    <section class="page graph" aria-label="关系图谱">
      <header class="page-head"><h2>关系图谱</h2>{count && <span class="muted">{count.nodes} 篇笔记 · {count.links} 条链接</span>}
        {count && count.nodes > 0 && <button type="button" class="ghost small" onClick={savePng} data-action="save-graph">保存为图片…</button>}</header>
      {error && <p class="error-text" role="alert">{error}</p>}
      {saveError && <p class="error-text" role="alert">{saveError}</p>}
      {count && count.links === 0 && (
        <div class="empty graph-empty" data-graph-empty>
          <p>{count.nodes === 0 ? '笔记库里还没有笔记。' : '笔记之间还没有链接。'}</p>
          <p>在笔记中写 <code>[[笔记名称]]</code> 链接另一篇笔记，图谱就会画出它们的关系。</p>
        </div>
      )}
      <canvas ref={canvas} class="graph-canvas" aria-label="笔记关系图" />
    </section>
  );
}
