// Force layout of the link graph off the page's thread.
import { forceSimulation, forceLink, forceManyBody, forceCenter, forceCollide } from 'd3-force';

self.onmessage = (e) => {
  const { count, links } = e.data;
  const nodes = Array.from({ length: count }, () => ({}));
  const sim = forceSimulation(nodes)
    .force('link', forceLink(links.map(([source, target]) => ({ source, target }))).distance(40))
    .force('charge', forceManyBody().strength(count > 2000 ? -8 : -40))
    .force('center', forceCenter(0, 0))
    .force('collide', forceCollide(5))
    .stop();
  const ticks = count > 5000 ? 60 : 200;
  for (let i = 0; i < ticks; i++) {
    sim.tick();
    if (i % 20 === 19 || i === ticks - 1) {
      const positions = new Float32Array(count * 2);
      for (let j = 0; j < count; j++) { positions[j * 2] = nodes[j].x; positions[j * 2 + 1] = nodes[j].y; }
      self.postMessage({ positions }, [positions.buffer]);
    }
  }
};
