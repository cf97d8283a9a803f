// The link graph off the page's thread: this worker reads get_all_links'
// answer (and the listing's, when the page sent no notes), runs the force
// layout in slices of about 120 ms and draws each slice's positions into the
// canvas the page handed over, so neither the layout nor the drawing holds up
// the page. Without a handed-over canvas the positions go to the page, which
// draws them.
import { decodeReply, replyText } from '../bridge/client.js';
import { drawGraph, fitView, pointAt, replyLinkIndexes } from './draw.js';
import { ForceLayout } from './layout.js';

// Ticks between two drawings: the page is never held up, so a slice is long
// enough that drawing every point stays a small share of the layout's time.
const SLICE_MS = 120;

// { count, links, titles, rows (the listing, when it came here), layout, positions, canvas, g, w, h, ratio, colors, view, settled }
let graph = null;

function show() {
  const positions = graph.layout.positions(graph.positions);
  graph.positions = positions;
  graph.view = fitView(positions, graph.count, graph.w, graph.h);
  if (graph.g) {
    const { canvas, w, h, ratio } = graph;
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    drawGraph(graph.g, graph);
    self.postMessage({ type: 'drawn', settled: graph.settled });
  } else {
    const copy = positions.slice();
    self.postMessage({ type: 'positions', positions: copy, view: graph.view, settled: graph.settled }, [copy.buffer]);
  }
}

// What has come so far: the canvas (or none), its size and the colours (sent
// as the view opens); the notes' ids and titles, or the listing's text; the
// links' text. The graph is built once all three are here.
let surface = null;
const got = { ids: null, titles: null, listReply: null, linksReply: null };

// The notes' ids and titles come as arrays or, cheaper to pass, joined by NUL.
const listOf = (v, count) => (typeof v !== 'string' ? v : count === 0 ? [] : v.split('\0'));

function buildWhenReady() {
  if (graph || !surface || got.linksReply === null || (got.ids === null && got.listReply === null)) return;
  let { ids, titles } = got;
  const { canvas, w, h, ratio, colors } = surface;
  let links, rows = null;
  // The answers' texts are dropped as soon as they are read.
  try {
    if (got.listReply !== null) {
      rows = decodeReply(replyText(got.listReply));
      got.listReply = null;
      ids = rows.map((r) => r.id);
      titles = rows.map((r) => r.title);
    }
    links = replyLinkIndexes(ids, replyText(got.linksReply));
  } catch (error) {
    self.postMessage({ type: 'error', error });
    return;
  } finally {
    got.listReply = got.linksReply = null;
  }
  const count = ids.length;
  self.postMessage({ type: 'links', nodes: count, links: links.length / 2, pairs: canvas ? null : links.slice(), titles: canvas ? null : titles });
  // The layout places the points (a spiral) as it is made: that is the first drawing.
  const layout = new ForceLayout(count, links, { charge: count > 2000 ? -8 : -40, radius: 5 });
  graph = { count, links, titles, rows, layout, positions: null, canvas, g: canvas ? canvas.getContext('2d') : null, w, h, ratio, colors, settled: false };
  const ticks = count > 5000 ? 60 : 200;
  let ticked = 0;
  show();
  const slice = () => {
    const until = performance.now() + SLICE_MS;
    while (ticked < ticks && performance.now() < until) { layout.tick(); ticked++; }
    graph.settled = ticked >= ticks;
    show();
    if (!graph.settled) setTimeout(slice, 0);
  };
  setTimeout(slice, 0);
}

async function png(background) {
  const { canvas } = graph;
  const out = new OffscreenCanvas(canvas.width, canvas.height);
  const g = out.getContext('2d');
  g.fillStyle = background;
  g.fillRect(0, 0, out.width, out.height);
  g.drawImage(canvas, 0, 0);
  return out.convertToBlob({ type: 'image/png' });
}

self.onmessage = async (e) => {
  const m = e.data;
  if (m.type === 'start') {
    surface = m;
    buildWhenReady();
  } else if (m.type === 'notes') {
    got.ids = listOf(m.ids, m.count);
    got.titles = listOf(m.titles, m.count);
    buildWhenReady();
  } else if (m.type === 'list' || m.type === 'links') {
    got[m.type === 'list' ? 'listReply' : 'linksReply'] = m.reply;
    buildWhenReady();
  } else if (m.type === 'size') {
    Object.assign(surface ?? {}, { w: m.w, h: m.h, ratio: m.ratio });
    if (graph) {
      Object.assign(graph, { w: m.w, h: m.h, ratio: m.ratio });
      show();
    }
  } else if (m.type === 'hit') {
    const index = graph?.positions ? pointAt(graph.positions, graph.count, graph.view, graph.w, graph.h, m.x, m.y) : -1;
    self.postMessage({ type: 'hit', index, note: index >= 0 ? (graph.rows?.[index] ?? null) : null });
  } else if (m.type === 'hover') {
    const index = graph?.positions ? pointAt(graph.positions, graph.count, graph.view, graph.w, graph.h, m.x, m.y) : -1;
    if (graph && index !== (graph.hover ?? -1)) {
      graph.hover = index;
      if (graph.g) drawGraph(graph.g, graph);
      else self.postMessage({ type: 'hovered', index });
    }
  } else if (m.type === 'png') {
    try {
      self.postMessage({ type: 'png', blob: graph?.canvas ? await png(m.background) : null });
    } catch (error) {
      self.postMessage({ type: 'png', error: String(error?.message ?? error) });
    }
  }
};
