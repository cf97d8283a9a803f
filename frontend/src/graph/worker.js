// Force layout of the link graph off the page's thread. The positions go back
// at the start and then after each slice of about 40 ms of ticks, so the page
// draws the graph settling without waiting for the whole layout.
import { forceSimulation, forceLink, forceManyBody, forceCenter, forceCollide } from 'd3-force';

const SLICE_MS = 40;

self.onmessage = (e) => {
  const { count, links } = e.data; // links: [source, target, source, target, …] as node indexes
  const nodes = Array.from({ length: count }, () => ({}));
  const pairs = [];
  for (let k = 0; k < links.length; k += 2) pairs.push({ source: links[k], target: links[k + 1] });
  const sim = forceSimulation(nodes)
    .force('link', forceLink(pairs).distance(40))
    .force('charge', forceManyBody().strength(count > 2000 ? -8 : -40))
    .force('center', forceCenter(0, 0))
    .force('collide', forceCollide(5))
    .stop();
  const ticks = count > 5000 ? 60 : 200;
  const send = (done) => {
    const positions = new Float32Array(count * 2);
    for (let j = 0; j < count; j++) { positions[j * 2] = nodes[j].x; positions[j * 2 + 1] = nodes[j].y; }
    self.postMessage({ positions, done }, [positions.buffer]);
  };
  let ticked = 0;
  const slice = () => {
    const until = performance.now() + SLICE_MS;
    while (ticked < ticks && performance.now() < until) { sim.tick(); ticked++; }
    send(ticked >= ticks);
    if (ticked < ticks) setTimeout(slice, 0);
  };
  send(false);
  setTimeout(slice, 0);
};
