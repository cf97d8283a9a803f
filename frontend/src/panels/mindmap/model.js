// Mind-map documents ("quillora-mindmap", version 1) and the edits the view
// makes on them. Documents are plain objects; every edit returns a new one
// and keeps members this page does not know (they belong to the file).
import { hierarchy, tree } from 'd3-hierarchy';

export const FORMAT = 'quillora-mindmap';
export const NODE_W = 190, NODE_H = 48, GAP_X = 260, GAP_Y = 78;
const uuid = () => (crypto.randomUUID ? crypto.randomUUID() : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`);

export function stamp(d = new Date()) {
  const p = (n) => String(n).padStart(2, '0');
  const off = -d.getTimezoneOffset();
  const sign = off >= 0 ? '+' : '-';
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}${sign}${p(Math.floor(Math.abs(off) / 60))}:${p(Math.abs(off) % 60)}`;
}

const newNode = (text) => ({ height: NODE_H, id: `node-${uuid()}`, text, type: 'text', width: NODE_W, x: 0, y: 0 });

export function newDocument(title) {
  const root = newNode(title);
  const now = stamp();
  return layoutDocument({ boundaries: [], createdAt: now, edges: [], format: FORMAT, id: `map-${uuid()}`, layout: 'right',
    nodes: [root], rootId: root.id, summaries: [], theme: 'quillora', title, updatedAt: now, version: 1 });
}

// The text of a file, or an error text when it is not a map this page can edit.
export function parseDocument(text) {
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return { error: '思维导图文件不是有效的 JSON' };
  }
  if (!doc || doc.format !== FORMAT || doc.version !== 1 || !Array.isArray(doc.nodes) || !Array.isArray(doc.edges)
    || typeof doc.rootId !== 'string' || !doc.nodes.some((n) => n.id === doc.rootId)) {
    return { error: '不支持的思维导图格式' };
  }
  return { doc };
}

export const serialise = (doc) => `${JSON.stringify(doc, null, 2)}\n`;

// Children ids of each node, in edge order (hierarchy edges only).
export function childrenOf(doc) {
  const ids = new Set(doc.nodes.map((n) => n.id));
  const kids = new Map(doc.nodes.map((n) => [n.id, []]));
  for (const e of doc.edges) {
    if ((e.type ?? 'hierarchy') === 'hierarchy' && ids.has(e.from) && ids.has(e.to)) kids.get(e.from).push(e.to);
  }
  return kids;
}

export function parentOf(doc, id) {
  return doc.edges.find((e) => (e.type ?? 'hierarchy') === 'hierarchy' && e.to === id)?.from ?? null;
}

// Positions from the tree layout (collapsed subtrees hidden), written into x/y.
export function layoutDocument(doc) {
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const kids = childrenOf(doc);
  const seen = new Set();
  const build = (id) => {
    seen.add(id);
    const n = byId.get(id);
    const c = n.collapsed ? [] : kids.get(id).filter((k) => !seen.has(k)).map(build);
    return { id, children: c };
  };
  const root = hierarchy(build(doc.rootId));
  tree().nodeSize([GAP_Y, GAP_X])(root);
  const pos = new Map();
  root.each((d) => pos.set(d.data.id, { x: d.y + 80, y: d.x }));
  const minY = Math.min(...[...pos.values()].map((p) => p.y));
  return { ...doc, nodes: doc.nodes.map((n) => (pos.has(n.id) ? { ...n, x: pos.get(n.id).x, y: pos.get(n.id).y - minY + 70 } : n)) };
}

const touch = (doc) => layoutDocument({ ...doc, updatedAt: stamp() });

export function addChild(doc, parentId, text = '新主题') {
  const n = newNode(text);
  const nodes = doc.nodes.map((x) => (x.id === parentId && x.collapsed ? { ...x, collapsed: false } : x));
  return { doc: touch({ ...doc, nodes: [...nodes, n], edges: [...doc.edges, { from: parentId, id: `edge-${uuid()}`, to: n.id, type: 'hierarchy' }] }), id: n.id };
}

export function addSibling(doc, id, text = '新主题') {
  const parent = parentOf(doc, id);
  if (!parent) return addChild(doc, id, text);
  const n = newNode(text);
  const edges = [...doc.edges];
  const at = edges.findIndex((e) => e.to === id);
  edges.splice(at + 1, 0, { from: parent, id: `edge-${uuid()}`, to: n.id, type: 'hierarchy' });
  return { doc: touch({ ...doc, nodes: [...doc.nodes, n], edges }), id: n.id };
}

// Removes the node with everything below it; the root stays.
export function removeNode(doc, id) {
  if (id === doc.rootId) return { doc, id };
  const kids = childrenOf(doc);
  const gone = new Set();
  const walk = (x) => { if (gone.has(x)) return; gone.add(x); kids.get(x)?.forEach(walk); };
  walk(id);
  const parent = parentOf(doc, id);
  return {
    doc: touch({ ...doc, nodes: doc.nodes.filter((n) => !gone.has(n.id)), edges: doc.edges.filter((e) => !gone.has(e.from) && !gone.has(e.to)) }),
    id: parent,
  };
}

export function setText(doc, id, text) {
  const next = { ...doc, nodes: doc.nodes.map((n) => (n.id === id ? { ...n, text } : n)) };
  return touch(id === doc.rootId ? { ...next, title: text } : next);
}

export function toggleCollapsed(doc, id) {
  if (!childrenOf(doc).get(id)?.length) return doc;
  return touch({ ...doc, nodes: doc.nodes.map((n) => (n.id === id ? { ...n, collapsed: !n.collapsed } : n)) });
}

// The nodes and links the view draws (collapsed subtrees left out).
export function visible(doc) {
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const kids = childrenOf(doc);
  const nodes = [], links = [];
  const seen = new Set();
  const walk = (id) => {
    seen.add(id);
    const n = byId.get(id);
    nodes.push({ ...n, hasChildren: kids.get(id).length > 0 });
    if (n.collapsed) return;
    for (const k of kids.get(id)) {
      if (seen.has(k)) continue;
      links.push({ from: n, to: byId.get(k) });
      walk(k);
    }
  };
  walk(doc.rootId);
  return { nodes, links };
}

// Arrow-key moves: parent, first child, previous and next sibling.
export function neighbour(doc, id, key) {
  const kids = childrenOf(doc);
  const parent = parentOf(doc, id);
  const node = doc.nodes.find((n) => n.id === id);
  if (key === 'ArrowLeft') return parent ?? id;
  if (key === 'ArrowRight') return !node?.collapsed && kids.get(id)?.[0] ? kids.get(id)[0] : id;
  if (!parent) return id;
  const sibs = kids.get(parent);
  const i = sibs.indexOf(id);
  if (key === 'ArrowUp') return sibs[i - 1] ?? id;
  if (key === 'ArrowDown') return sibs[i + 1] ?? id;
  return id;
}
