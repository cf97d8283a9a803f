// A small WebDriver client over fetch, for WebKitWebDriver on 127.0.0.1.
import { spawn } from 'node:child_process';
import net from 'node:net';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

const KEEP_PAINTING = `
  if (!window.__screenshotTick?.isConnected) {
    const el = document.createElement('div');
    el.setAttribute('aria-hidden', 'true');
    el.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';
    document.documentElement.appendChild(el);
    window.__screenshotTick = el;
    const end = performance.now() + 120000;
    const flip = () => {
      if (!el.isConnected || performance.now() > end) return el.remove();
      el.style.visibility = el.style.visibility === 'hidden' ? 'visible' : 'hidden';
      requestAnimationFrame(flip);
    };
    requestAnimationFrame(flip);
  }
  return true;`;
const STOP_PAINTING = 'window.__screenshotTick?.remove(); return true;';

export class Driver {
  static async start({ driver, env, limitMs = 60000, callTimeoutMs = 30000 }) {
    const port = await freePort();
    const child = spawn(driver, [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const log = [];
    child.stdout.on('data', (d) => log.push(String(d)));
    child.stderr.on('data', (d) => log.push(String(d)));
    // The driver and whatever it started end after the limit, whatever happens.
    const killer = setTimeout(() => child.kill('SIGKILL'), limitMs);
    const d = new Driver(`http://127.0.0.1:${port}`, child, killer, log, callTimeoutMs);
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${d.base}/status`);
        if (r.ok) return d;
      } catch {}
      await new Promise((r) => setTimeout(r, 100));
    }
    d.stop();
    throw new Error(`WebKitWebDriver did not start: ${log.join('')}`);
  }

  constructor(base, child, killer, log, callTimeoutMs) {
    this.base = base;
    this.callTimeoutMs = callTimeoutMs;
    this.child = child;
    this.killer = killer;
    this.log = log;
    this.session = null;
  }

  async call(method, path, body) {
    const url = this.session && !path.startsWith('/session/new') ? `${this.base}/session/${this.session}${path}` : `${this.base}${path}`;
    const r = await fetch(url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(this.callTimeoutMs),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${json.value?.error} ${json.value?.message}`);
    return json.value;
  }

  async newSession(binary, args = []) {
    const value = await this.call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = value.sessionId;
    return value;
  }

  // Runs an async function body in the page: `done(result)` is its last argument.
  async run(body, ...args) {
    return this.call('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1]; (async (...a) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(done, (e) => done({ __error: String(e?.message ?? e) }));`,
      args,
    });
  }

  async find(css) {
    const v = await this.call('POST', '/element', { using: 'css selector', value: css });
    return Object.values(v)[0];
  }

  click(element) {
    return this.call('POST', `/element/${element}/click`, {});
  }

  type(element, text) {
    return this.call('POST', `/element/${element}/value`, { text });
  }

  // A view painted without compositing answers a screenshot after its next
  // paint, which a still page never makes: while the screenshot is taken an
  // empty 1-pixel element that paints nothing flips its visibility every frame.
  async screenshot() {
    try {
      await this.run(KEEP_PAINTING);
    } catch {}
    try {
      return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
    } finally {
      try {
        await this.run(STOP_PAINTING);
      } catch {}
    }
  }

  async deleteSession() {
    if (!this.session) return;
    try {
      await this.call('DELETE', '');
    } catch {}
    this.session = null;
  }

  stop() {
    clearTimeout(this.killer);
    this.child.kill('SIGKILL');
  }
}
