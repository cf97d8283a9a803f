// The sidebar's folder tree without the DOM: folder paths as a tree, the
// rows a virtual list shows for the folders that are open, and the folders to
// open so that one folder is in view. No signals.

// Folder paths ("a", "a/b") as a tree of {name, rel, children}.
export function folderTree(paths) {
  const root = { children: new Map() };
  for (const rel of paths) {
    let node = root;
    let prefix = '';
    for (const part of rel.split('/')) {
      prefix = prefix ? `${prefix}/${part}` : part;
      if (!node.children.has(part)) node.children.set(part, { name: part, rel: prefix, children: new Map() });
      node = node.children.get(part);
    }
  }
  return root;
}

// Top-level folders are open until closed; deeper ones closed until opened.
// `toggled` holds the folders whose state differs from that.
const openByDefault = (depth) => depth < 1;
export const isOpen = (toggled, rel, depth) => toggled.has(rel) !== openByDefault(depth);

// The rows in order, {node, depth, parent, kids, open}, down through open folders.
export function visibleRows(root, toggled) {
  const rows = [];
  const walk = (node, depth) => {
    for (const child of node.children.values()) {
      const kids = child.children.size > 0;
      const open = kids && isOpen(toggled, child.rel, depth);
      rows.push({ node: child, depth, kids, open });
      if (open) walk(child, depth + 1);
    }
  };
  walk(root, 0);
  return rows;
}

// `toggled` with the folders above `rel` open; the same set when they are.
export function reveal(toggled, rel) {
  if (!rel) return toggled;
  const parts = rel.split('/');
  let next = toggled;
  for (let depth = 0; depth < parts.length - 1; depth++) {
    const above = parts.slice(0, depth + 1).join('/');
    if (isOpen(next, above, depth)) continue;
    if (next === toggled) next = new Set(toggled);
    if (next.has(above)) next.delete(above);
    else next.add(above);
  }
  return next;
}

// `toggled` with one folder opened or closed.
export function toggle(toggled, rel) {
  const next = new Set(toggled);
  if (next.has(rel)) next.delete(rel);
  else next.add(rel);
  return next;
}
