// The graph's data and drawing, shared by the layout worker (which draws into
// an offscreen canvas) and the page (which draws what the worker sends when it
// cannot hand its canvas over).
import { decodeReply } from '../bridge/client.js';

// Each id's place in `ids`.
function indexOf(ids) {
  const index = new Map();
  for (let i = 0; i < ids.length; i++) index.set(ids[i], i);
  return index;
}

// get_all_links' edges as node indexes [a, b, a, b, …]; ends that are not
// among `ids` (the notes drawn) are left out.
export function linkIndexes(ids, edges) {
  const index = indexOf(ids);
  const out = new Int32Array(edges.length * 2);
  let n = 0;
  for (const e of edges) {
    const a = index.get(e.source), b = index.get(e.target);
    if (a === undefined || b === undefined) continue;
    out[n++] = a;
    out[n++] = b;
  }
  return out.subarray(0, n);
}

// The same pairs read straight from get_all_links' answer text
// ({"ok":{"edges":[{"source":…,"target":…},…],"nodes":[…]}}, or {"ok":[edges]}),
// so the answer's objects, the members' titles and paths among them, are never
// built. An edge's opening `{"source":"` cannot occur inside a JSON string (a
// quote there is always escaped), so every one found is an edge. An answer
// written in another form is parsed whole; an error answer is thrown as its
// error value.
const OPEN = '{"source":"', MIDDLE = '","target":"', CLOSE = '"}';

// The end of the JSON string whose text starts at `from`: its closing quote.
function stringEnd(text, from) {
  for (let q = text.indexOf('"', from); q >= 0; q = text.indexOf('"', q + 1)) {
    let slashes = 0;
    while (text.charCodeAt(q - 1 - slashes) === 92) slashes++;
    if (slashes % 2 === 0) return q;
  }
  return -1;
}
const unquote = (s) => (s.includes('\\') ? JSON.parse(`"${s}"`) : s);

function parsedLinkIndexes(ids, text) {
  const answer = decodeReply(text);
  return linkIndexes(ids, Array.isArray(answer) ? answer : (answer?.edges ?? []));
}

export function replyLinkIndexes(ids, text) {
  if (!text.startsWith('{"ok":')) return parsedLinkIndexes(ids, text);
  const index = indexOf(ids);
  let out = new Int32Array(1024);
  let n = 0, found = 0;
  for (let at = text.indexOf(OPEN); at >= 0; at = text.indexOf(OPEN, at)) {
    const s0 = at + OPEN.length, s1 = stringEnd(text, s0);
    if (s1 < 0 || !text.startsWith(MIDDLE, s1)) return parsedLinkIndexes(ids, text);
    const t0 = s1 + MIDDLE.length, t1 = stringEnd(text, t0);
    if (t1 < 0 || !text.startsWith(CLOSE, t1)) return parsedLinkIndexes(ids, text);
    at = t1 + CLOSE.length;
    found++;
    const a = index.get(unquote(text.slice(s0, s1))), b = index.get(unquote(text.slice(t0, t1)));
    if (a === undefined || b === undefined) continue;
    if (n + 2 > out.length) {
      const grown = new Int32Array(out.length * 2);
      grown.set(out);
      out = grown;
    }
    out[n++] = a;
    out[n++] = b;
  }
  // Edges of a form this reader does not know.
  if (found === 0 && text.includes('"source"')) return parsedLinkIndexes(ids, text);
  return out.slice(0, n);
}

const MARGIN = 16;
const RADIUS = 3.5;

// Scale and centre that fit every position into w × h (never enlarged past 1:1).
export function fitView(positions, count, w, h) {
  let minX = Infinity, minY = Infinity, maxX = -Infinity, maxY = -Infinity;
  for (let i = 0; i < count; i++) {
    const x = positions[i * 2], y = positions[i * 2 + 1];
    if (x < minX) minX = x;
    if (x > maxX) maxX = x;
    if (y < minY) minY = y;
    if (y > maxY) maxY = y;
  }
  if (!(maxX >= minX)) return { scale: 1, x: 0, y: 0 };
  const sw = (w - 2 * MARGIN) / Math.max(1, maxX - minX), sh = (h - 2 * MARGIN) / Math.max(1, maxY - minY);
  return { scale: Math.max(0.01, Math.min(1, sw, sh)), x: (minX + maxX) / 2, y: (minY + maxY) / 2 };
}

// Radius of a point at a scale: smaller as the graph is shrunk, never under a pixel.
export const pointRadius = (scale) => Math.max(1, Math.min(RADIUS, RADIUS * Math.sqrt(scale)));

// The point under (x, y) in canvas pixels from its top left, or -1.
export function pointAt(positions, count, view, w, h, x, y) {
  const gx = (x - w / 2) / view.scale + view.x, gy = (y - h / 2) / view.scale + view.y;
  const reach = Math.max(8, pointRadius(view.scale) + 4) / view.scale;
  let best = -1, bestD = reach * reach;
  for (let i = 0; i < count; i++) {
    const d = (positions[i * 2] - gx) ** 2 + (positions[i * 2 + 1] - gy) ** 2;
    if (d < bestD) { bestD = d; best = i; }
  }
  return best;
}

// Draws onto g (w × h CSS pixels at `ratio` device pixels each): only what
// falls in the view, links in one stroked path and points in one filled path,
// and the titles when at most 300 points are in view, those that would
// overlap left out (the hovered point's title always shows).
export function drawGraph(g, { w, h, ratio, view, positions, count, links, titles, colors, hover = -1 }) {
  const k = view.scale;
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  const ox = w / 2 - view.x * k, oy = h / 2 - view.y * k;
  const r = pointRadius(k);
  const x0 = -r, y0 = -r, x1 = w + r, y1 = h + r;
  g.strokeStyle = colors.link;
  g.globalAlpha = 0.45;
  g.lineWidth = 1;
  g.beginPath();
  for (let j = 0; j < links.length; j += 2) {
    const a = links[j] * 2, b = links[j + 1] * 2;
    const ax = positions[a] * k + ox, ay = positions[a + 1] * k + oy;
    const bx = positions[b] * k + ox, by = positions[b + 1] * k + oy;
    if ((ax < x0 && bx < x0) || (ax > x1 && bx > x1) || (ay < y0 && by < y0) || (ay > y1 && by > y1)) continue;
    g.moveTo(ax, ay);
    g.lineTo(bx, by);
  }
  g.stroke();
  g.globalAlpha = 1;
  const seen = [];
  g.fillStyle = colors.point;
  g.beginPath();
  for (let i = 0; i < count; i++) {
    const x = positions[i * 2] * k + ox, y = positions[i * 2 + 1] * k + oy;
    if (x < x0 || x > x1 || y < y0 || y > y1) continue;
    if (r > 1.5) {
      g.moveTo(x + r, y);
      g.arc(x, y, r, 0, Math.PI * 2);
    } else {
      g.rect(x - r, y - r, 2 * r, 2 * r);
    }
    if (seen.length <= 300) seen.push(i);
  }
  g.fill();
  if (seen.length <= 300 && titles) {
    g.fillStyle = colors.label;
    g.font = LABEL_FONT;
    const width = typeof g.measureText === 'function' ? (t) => g.measureText(t)?.width ?? t.length * LABEL_HEIGHT : (t) => t.length * LABEL_HEIGHT;
    const at = (i) => [positions[i * 2] * k + ox, positions[i * 2 + 1] * k + oy];
    for (const { i, x, y } of placeLabels(seen, titles, at, width, { r, hover })) g.fillText(titles[i] ?? '', x, y);
  }
}

const LABEL_FONT = '11px system-ui, sans-serif';
const LABEL_HEIGHT = 11;
const LABEL_GAP = 2;

// The titles that can be drawn without touching one another or another
// point: the hovered point's first, then in order; a title that would overlap
// one already placed or a point is left out (it shows when its point is
// hovered: the hovered title is drawn over any point). `at(i)` is point i's centre in pixels, `r` the points' radius,
// `width(text)` a title's drawn width; a title starts right of its point.
export function placeLabels(points, titles, at, width, { r = RADIUS, hover = -1 } = {}) {
  const order = hover >= 0 && points.includes(hover) ? [hover, ...points.filter((i) => i !== hover)] : points;
  const centres = points.map((i) => [i, ...at(i)]);
  const placed = [];
  const overlaps = (a, b) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
  for (const i of order) {
    const text = titles[i] ?? '';
    if (!text) continue;
    const [cx, cy] = at(i);
    const x = cx + r + 2.5, y = cy + 4;
    const box = { l: x - LABEL_GAP, r: x + width(text) + LABEL_GAP, t: y - LABEL_HEIGHT - LABEL_GAP, b: y + 3 + LABEL_GAP };
    if (placed.some((p) => overlaps(box, p.box))) continue;
    if (i !== hover && centres.some(([j, px, py]) => j !== i && overlaps(box, { l: px - r, r: px + r, t: py - r, b: py + r }))) continue;
    placed.push({ i, x, y, box });
  }
  return placed;
}
