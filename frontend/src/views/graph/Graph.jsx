// The link graph: notes as points, links as lines. A module worker reads the
// links, lays them out and draws into the canvas handed to it; the page only
// passes the answers, the canvas's size and clicks on.
import { useEffect, useRef, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../../state/store.js';
import { openNote } from '../../state/controller.js';
import { drawGraph } from '../../graph/draw.js';
import { takeGraphRead } from '../../graph/read.js';

export function Graph() {
  const canvas = useRef(null);
  const worker = useRef(null);
  const pngWaiter = useRef(null);
  const [error, setError] = useState('');
  const [count, setCount] = useState(null);
  useEffect(() => {
    const c = canvas.current;
    let nodes = [];
    let alive = true;
    // Drawn here only when the canvas cannot be handed to the worker.
    let local = null; // { positions, view, links, settled }
    let queued = false;
    const styles = getComputedStyle(document.documentElement);
    const colors = {
      link: styles.getPropertyValue('--muted').trim() || '#666',
      point: styles.getPropertyValue('--accent').trim() || '#4f6bed',
      label: styles.getPropertyValue('--muted').trim() || '#666',
    };
    const size = () => ({ w: c.clientWidth, h: c.clientHeight, ratio: window.devicePixelRatio || 1 });
    // How far the drawing is, for whoever watches it settle.
    const drawn = (settled) => {
      c.dataset.frames = String(Number(c.dataset.frames ?? 0) + 1);
      if (settled) c.dataset.settled = '';
    };
    const drawHere = () => {
      queued = false;
      if (!local?.positions || !local.links) return;
      const { w, h, ratio } = size();
      if (c.width !== Math.round(w * ratio)) { c.width = Math.round(w * ratio); c.height = Math.round(h * ratio); }
      drawGraph(c.getContext('2d'), { w, h, ratio, view: local.view, positions: local.positions, count: local.positions.length / 2,
        links: local.links, titles: local.titles, colors, hover: local.hover ?? -1 });
      drawn(local.settled);
    };
    const onMessage = (e) => {
      const m = e.data;
      if (!alive) return;
      if (m.type === 'error') setError(errorText(m.error));
      else if (m.type === 'links') {
        setCount({ nodes: m.nodes, links: m.links });
        if (m.pairs) local = { ...local, links: m.pairs, titles: m.titles };
      } else if (m.type === 'drawn') drawn(m.settled);
      else if (m.type === 'positions') {
        local = { ...local, positions: m.positions, view: m.view, settled: m.settled };
        if (!queued) { queued = true; requestAnimationFrame(drawHere); }
      } else if (m.type === 'hovered') {
        local = { ...local, hover: m.index };
        if (!queued) { queued = true; requestAnimationFrame(drawHere); }
      } else if (m.type === 'hit') {
        const note = m.note ?? nodes[m.index];
        if (m.index >= 0 && note) { s.view.value = 'notes'; openNote(note); }
      } else if (m.type === 'png') {
        pngWaiter.current?.(m);
        pngWaiter.current = null;
      }
    };
    // The worker was started with the read and is given the answers as they
    // come; it draws into the canvas, so the layout's slices and their drawing
    // never hold up the page.
    const { worker: w, listed, replies } = takeGraphRead();
    if (listed) nodes = listed;
    worker.current = w;
    w.onmessage = onMessage;
    const start = { type: 'start', colors, ...size() };
    if (typeof c.transferControlToOffscreen === 'function') {
      start.canvas = c.transferControlToOffscreen();
      c.dataset.offscreen = '';
      w.postMessage(start, [start.canvas]);
    } else {
      w.postMessage(start);
    }
    replies.catch((e) => { if (alive) setError(errorText(e)); });
    const resized = new ResizeObserver(() => worker.current?.postMessage({ type: 'size', ...size() }));
    resized.observe(c);
    const click = (e) => {
      const rect = c.getBoundingClientRect();
      worker.current?.postMessage({ type: 'hit', x: e.clientX - rect.left, y: e.clientY - rect.top });
    };
    c.addEventListener('click', click);
    // The hovered point's title shows even where it would overlap another.
    const hover = (e) => {
      const rect = c.getBoundingClientRect();
      worker.current?.postMessage({ type: 'hover', x: e.clientX - rect.left, y: e.clientY - rect.top });
    };
    c.addEventListener('mousemove', hover);
    return () => { alive = false; resized.disconnect(); worker.current?.terminate(); worker.current = null; };
  }, []);
  // The drawing as a PNG file on an opaque background of the page's colour.
  const [saveError, setSaveError] = useState('');
  const savePng = async () => {
    setSaveError('');
    try {
      const c = canvas.current;
      let background = getComputedStyle(c).backgroundColor || getComputedStyle(document.body).backgroundColor || '#fff';
      if (background === 'rgba(0, 0, 0, 0)') background = getComputedStyle(document.body).backgroundColor;
      let data;
      if (c.dataset.offscreen !== undefined) {
        // The worker holds the drawing.
        const m = await new Promise((resolve) => { pngWaiter.current = resolve; worker.current.postMessage({ type: 'png', background }); });
        if (m.error || !m.blob) throw m.error ?? '图谱还没有画出来';
        data = await new Promise((resolve, reject) => {
          const r = new FileReader();
          r.onload = () => resolve(r.result);
          r.onerror = () => reject(r.error);
          r.readAsDataURL(m.blob);
        });
      } else {
        const out = document.createElement('canvas');
        out.width = c.width;
        out.height = c.height;
        const g = out.getContext('2d');
        g.fillStyle = background;
        g.fillRect(0, 0, out.width, out.height);
        g.drawImage(c, 0, 0);
        data = out.toDataURL('image/png');
      }
      const target = await cmd.pickSaveTarget('关系图谱.png', ['png'], 'PNG 图片');
      if (!target) return;
      await cmd.saveBase64File(target, data);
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
