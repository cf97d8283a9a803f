// The graph's force layout on typed arrays: positions and velocities in
// Float64Arrays, links as index pairs, one reused quadtree for the repulsion
// and the collisions. No object is made per point, per link or per tick, so
// the layout of 20,000 notes holds a few megabytes and leaves no garbage.
//
// Each tick: links pull their ends towards LINK_DISTANCE, every point repels
// every other (Barnes–Hut, θ = 0.9), the mean is moved back to the origin,
// overlapping points are pushed apart; then the velocities decay by
// VELOCITY_DECAY and move the points. The strength of the pulls cools from 1
// towards 0 as the ticks go.

const LINK_DISTANCE = 40;
const THETA2 = 0.81;
const DISTANCE_MIN2 = 1;
const VELOCITY_DECAY = 0.6;
const ALPHA_DECAY = 1 - Math.pow(0.001, 1 / 300);
const INITIAL_ANGLE = Math.PI * (3 - Math.sqrt(5));

const NONE = -1; // no child, end of a point chain
const INTERNAL = -2; // a cell's `first` when it has children

// A quadtree over n points: cells in flat arrays, each leaf a chain of the
// points at one position (through `next`). Children are always made after
// their parent, so a cell's index is below its children's.
class Quadtree {
  constructor(n) {
    this.next = new Int32Array(n);
    this.grow(Math.max(64, 2 * n));
    this.cells = 0;
  }

  grow(capacity) {
    const keep = (Type, old, size) => {
      const a = new Type(size);
      if (old) a.set(old);
      return a;
    };
    this.child = keep(Int32Array, this.child, capacity * 4);
    this.first = keep(Int32Array, this.first, capacity);
    this.value = keep(Float64Array, this.value, capacity);
    this.cx = keep(Float64Array, this.cx, capacity);
    this.cy = keep(Float64Array, this.cy, capacity);
    this.capacity = capacity;
  }

  cell() {
    if (this.cells === this.capacity) this.grow(this.capacity * 2);
    const c = this.cells++;
    this.child.fill(NONE, c * 4, c * 4 + 4);
    this.first[c] = NONE;
    return c;
  }

  // Builds the tree over (xs[i] + dx[i], ys[i] + dy[i]); dx, dy may be null.
  build(xs, ys, dx, dy, n) {
    let x0 = Infinity, y0 = Infinity, x1 = -Infinity, y1 = -Infinity;
    for (let i = 0; i < n; i++) {
      const x = dx ? xs[i] + dx[i] : xs[i], y = dy ? ys[i] + dy[i] : ys[i];
      if (x < x0) x0 = x;
      if (x > x1) x1 = x;
      if (y < y0) y0 = y;
      if (y > y1) y1 = y;
    }
    this.x0 = x0;
    this.y0 = y0;
    // A square a little larger than the points, so that the last ones fall inside.
    this.size = Math.max(x1 - x0, y1 - y0, 1) * (1 + 1e-9) + 1e-9;
    this.cells = 0;
    this.cell();
    for (let i = 0; i < n; i++) this.insert(i, dx ? xs[i] + dx[i] : xs[i], dy ? ys[i] + dy[i] : ys[i], xs, ys, dx, dy);
  }

  insert(i, x, y, xs, ys, dx, dy) {
    const { next } = this;
    let k = 0, cx = this.x0, cy = this.y0, s = this.size;
    for (;;) {
      const f = this.first[k];
      if (f === NONE) {
        this.first[k] = i;
        next[i] = NONE;
        return;
      }
      if (f >= 0) {
        const fx = dx ? xs[f] + dx[f] : xs[f], fy = dy ? ys[f] + dy[f] : ys[f];
        if ((fx === x && fy === y) || s < 1e-9) {
          next[i] = f;
          this.first[k] = i;
          return;
        }
        // The leaf becomes a cell: its chain moves to the child it falls in.
        const h = s / 2;
        const q = (fx >= cx + h ? 1 : 0) | (fy >= cy + h ? 2 : 0);
        const c = this.cell();
        this.first[c] = f;
        this.child[k * 4 + q] = c;
        this.first[k] = INTERNAL;
      }
      const h = s / 2;
      const right = x >= cx + h, below = y >= cy + h;
      if (right) cx += h;
      if (below) cy += h;
      s = h;
      const slot = k * 4 + (right ? 1 : 0) + (below ? 2 : 0);
      if (this.child[slot] === NONE) {
        const c = this.cell();
        this.first[c] = i;
        next[i] = NONE;
        this.child[slot] = c;
        return;
      }
      k = this.child[slot];
    }
  }

  // Each cell's summed strength and its points' centre (all points weigh the same).
  accumulate(xs, ys, strength) {
    const { child, first, next, value, cx, cy } = this;
    for (let k = this.cells - 1; k >= 0; k--) {
      const f = first[k];
      if (f >= 0) {
        let count = 0;
        for (let j = f; j !== NONE; j = next[j]) count++;
        value[k] = strength * count;
        cx[k] = xs[f];
        cy[k] = ys[f];
        continue;
      }
      let v = 0, x = 0, y = 0;
      for (let q = 0; q < 4; q++) {
        const c = child[k * 4 + q];
        if (c === NONE) continue;
        v += value[c];
        x += value[c] * cx[c];
        y += value[c] * cy[c];
      }
      value[k] = v;
      cx[k] = v ? x / v : 0;
      cy[k] = v ? y / v : 0;
    }
  }
}

export class ForceLayout {
  // links: [a, b, a, b, …] point indexes; charge: the repulsion's strength (negative);
  // radius: the points' collision radius.
  constructor(count, links, { charge = -30, radius = 5 } = {}) {
    this.count = count;
    this.links = links;
    this.charge = charge;
    this.radius = radius;
    this.alpha = 1;
    this.x = new Float64Array(count);
    this.y = new Float64Array(count);
    this.vx = new Float64Array(count);
    this.vy = new Float64Array(count);
    // A spiral: the first drawing.
    for (let i = 0; i < count; i++) {
      const r = 10 * Math.sqrt(0.5 + i), a = i * INITIAL_ANGLE;
      this.x[i] = r * Math.cos(a);
      this.y[i] = r * Math.sin(a);
    }
    // Each link's pull is shared by its ends after their number of links.
    const degree = new Int32Array(count);
    for (let k = 0; k < links.length; k++) degree[links[k]]++;
    this.linkStrength = new Float64Array(links.length / 2);
    this.linkBias = new Float64Array(links.length / 2);
    for (let j = 0; j < links.length; j += 2) {
      const a = degree[links[j]], b = degree[links[j + 1]];
      this.linkStrength[j / 2] = 1 / Math.min(a, b);
      this.linkBias[j / 2] = a / (a + b);
    }
    this.tree = new Quadtree(count);
    this.stack = new Int32Array(256);
    this.stackBox = new Float64Array(256 * 3);
    this.seed = 1;
  }

  // A tiny random offset for points that lie on top of each other.
  jiggle() {
    this.seed = (1664525 * this.seed + 1013904223) % 4294967296;
    return (this.seed / 4294967296 - 0.5) * 1e-6;
  }

  push(depth, k, x0, y0, s) {
    if (depth >= this.stack.length) {
      const stack = new Int32Array(this.stack.length * 2), box = new Float64Array(this.stackBox.length * 2);
      stack.set(this.stack);
      box.set(this.stackBox);
      this.stack = stack;
      this.stackBox = box;
    }
    this.stack[depth] = k;
    this.stackBox[depth * 3] = x0;
    this.stackBox[depth * 3 + 1] = y0;
    this.stackBox[depth * 3 + 2] = s;
    return depth + 1;
  }

  tick() {
    const { count: n, x, y, vx, vy } = this;
    const alpha = (this.alpha += (0 - this.alpha) * ALPHA_DECAY);
    this.pull(alpha);
    this.repel(alpha);
    let sx = 0, sy = 0;
    for (let i = 0; i < n; i++) { sx += x[i]; sy += y[i]; }
    sx /= n || 1;
    sy /= n || 1;
    for (let i = 0; i < n; i++) { x[i] -= sx; y[i] -= sy; }
    this.collide();
    for (let i = 0; i < n; i++) {
      x[i] += vx[i] *= VELOCITY_DECAY;
      y[i] += vy[i] *= VELOCITY_DECAY;
    }
  }

  pull(alpha) {
    const { links, x, y, vx, vy, linkStrength, linkBias } = this;
    for (let j = 0; j < links.length; j += 2) {
      const s = links[j], t = links[j + 1];
      let dx = x[t] + vx[t] - x[s] - vx[s] || this.jiggle();
      let dy = y[t] + vy[t] - y[s] - vy[s] || this.jiggle();
      let l = Math.sqrt(dx * dx + dy * dy);
      l = ((l - LINK_DISTANCE) / l) * alpha * linkStrength[j / 2];
      dx *= l;
      dy *= l;
      const b = linkBias[j / 2];
      vx[t] -= dx * b;
      vy[t] -= dy * b;
      vx[s] += dx * (1 - b);
      vy[s] += dy * (1 - b);
    }
  }

  repel(alpha) {
    const { count: n, x, y, vx, vy, tree, charge } = this;
    if (n < 2) return;
    tree.build(x, y, null, null, n);
    tree.accumulate(x, y, charge);
    const { child, first, next, value, cx, cy } = tree;
    for (let i = 0; i < n; i++) {
      const xi = x[i], yi = y[i];
      let depth = this.push(0, 0, tree.x0, tree.y0, tree.size);
      while (depth > 0) {
        depth--;
        const k = this.stack[depth], s = this.stackBox[depth * 3 + 2];
        const v = value[k];
        if (!v) continue;
        let dx = cx[k] - xi, dy = cy[k] - yi, l = dx * dx + dy * dy;
        if ((s * s) / THETA2 < l) {
          // Far enough: the cell acts as one point at its centre.
          if (l < DISTANCE_MIN2) l = Math.sqrt(DISTANCE_MIN2 * l);
          vx[i] += (dx * v * alpha) / l;
          vy[i] += (dy * v * alpha) / l;
          continue;
        }
        const f = first[k];
        if (f === INTERNAL) {
          const x0 = this.stackBox[depth * 3], y0 = this.stackBox[depth * 3 + 1], h = s / 2;
          for (let q = 3; q >= 0; q--) {
            const c = child[k * 4 + q];
            if (c !== NONE) depth = this.push(depth, c, q & 1 ? x0 + h : x0, q & 2 ? y0 + h : y0, h);
          }
          continue;
        }
        if (f !== i || next[f] !== NONE) {
          if (dx === 0) { dx = this.jiggle(); l += dx * dx; }
          if (dy === 0) { dy = this.jiggle(); l += dy * dy; }
          if (l < DISTANCE_MIN2) l = Math.sqrt(DISTANCE_MIN2 * l);
        }
        for (let j = f; j !== NONE; j = next[j]) {
          if (j === i) continue;
          const w = (charge * alpha) / l;
          vx[i] += dx * w;
          vy[i] += dy * w;
        }
      }
    }
  }

  // Points closer than two radii (at their next positions) are pushed apart, half each.
  collide() {
    const { count: n, x, y, vx, vy, tree } = this;
    if (n < 2) return;
    const r = 2 * this.radius, r2 = r * r;
    tree.build(x, y, vx, vy, n);
    const { child, first, next } = tree;
    for (let i = 0; i < n; i++) {
      const xi = x[i] + vx[i], yi = y[i] + vy[i];
      let depth = this.push(0, 0, tree.x0, tree.y0, tree.size);
      while (depth > 0) {
        depth--;
        const k = this.stack[depth];
        const f = first[k];
        if (f >= 0) {
          for (let j = f; j !== NONE; j = next[j]) {
            if (j <= i) continue;
            let dx = xi - x[j] - vx[j], dy = yi - y[j] - vy[j], l = dx * dx + dy * dy;
            if (l >= r2) continue;
            if (dx === 0) { dx = this.jiggle(); l += dx * dx; }
            if (dy === 0) { dy = this.jiggle(); l += dy * dy; }
            l = Math.sqrt(l);
            l = (r - l) / l;
            dx *= l * 0.5;
            dy *= l * 0.5;
            vx[i] += dx;
            vy[i] += dy;
            vx[j] -= dx;
            vy[j] -= dy;
          }
          continue;
        }
        if (f !== INTERNAL) continue;
        const x0 = this.stackBox[depth * 3], y0 = this.stackBox[depth * 3 + 1], h = this.stackBox[depth * 3 + 2] / 2;
        for (let q = 3; q >= 0; q--) {
          const c = child[k * 4 + q];
          if (c === NONE) continue;
          const qx = q & 1 ? x0 + h : x0, qy = q & 2 ? y0 + h : y0;
          // Cells farther than the reach from this point's next position are skipped.
          if (qx > xi + r || qx + h < xi - r || qy > yi + r || qy + h < yi - r) continue;
          depth = this.push(depth, c, qx, qy, h);
        }
      }
    }
  }

  // The positions as [x, y, x, y, …].
  positions(out) {
    out ??= new Float32Array(this.count * 2);
    for (let i = 0; i < this.count; i++) {
      out[i * 2] = this.x[i];
      out[i * 2 + 1] = this.y[i];
    }
    return out;
  }
}
