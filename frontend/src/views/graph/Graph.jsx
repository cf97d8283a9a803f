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
    let links = [];
    let alive = true;
    const styles = getComputedStyle(document.documentElement);
    const draw = () => {
      const c = canvas.current;
      if (!c || !positions) return;
      const ratio = window.devicePixelRatio || 1;
      const w = c.clientWidth, h = c.clientHeight;
      if (c.width !== w * ratio) { c.width = w * ratio; c.height = h * ratio; }
      const g = c.getContext('2d');
      g.setTransform(ratio, 0, 0, ratio, w / 2, h / 2);
      g.clearRect(-w / 2, -h / 2, w, h);
      g.strokeStyle = styles.getPropertyValue('--track').trim() || '#ccc';
      g.lineWidth = 1;
      g.beginPath();
      for (const [a, b] of links) {
        g.moveTo(positions[a * 2], positions[a * 2 + 1]);
        g.lineTo(positions[b * 2], positions[b * 2 + 1]);
      }
      g.stroke();
      g.fillStyle = styles.getPropertyValue('--accent').trim() || '#4f6bed';
      for (let i = 0; i < nodes.length; i++) {
        g.beginPath();
        g.arc(positions[i * 2], positions[i * 2 + 1], 3.5, 0, Math.PI * 2);
        g.fill();
      }
      if (nodes.length <= 300) {
        g.fillStyle = styles.getPropertyValue('--muted').trim() || '#666';
        g.font = '11px system-ui, sans-serif';
        for (let i = 0; i < nodes.length; i++) g.fillText(nodes[i].title, positions[i * 2] + 6, positions[i * 2 + 1] + 4);
      }
    };
    (async () => {
      try {
        const [all, pairs] = await Promise.all([cmd.listNotes(s.notesRoot.value), cmd.getAllLinks()]);
        if (!alive) return;
        nodes = all;
        const index = new Map(all.map((n, i) => [n.id, i]));
        const list = Array.isArray(pairs) ? pairs : (pairs?.edges ?? []);
        links = list.map((p) => [index.get(p.source_note_id ?? p.source ?? p[0]), index.get(p.target_note_id ?? p.target ?? p[1])])
          .filter(([a, b]) => a !== undefined && b !== undefined);
        setCount({ nodes: nodes.length, links: links.length });
        worker = new Worker(__GRAPH_WORKER_URL__, { type: 'module' });
        worker.onmessage = (e) => { positions = e.data.positions; requestAnimationFrame(draw); };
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
