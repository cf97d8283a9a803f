// A loopback stand-in for the Microsoft identity platform's device-code and
// token endpoints and the Graph drive requests of the OneDrive store, on one
// port of 127.0.0.1.
//
// Identity: POST /common/oauth2/v2.0/devicecode (or /consumers/...) answers a code with interval
// 1; POST .../token with the device-code grant answers 400
// "authorization_pending" on the first poll and the tokens on the next; with
// the refresh grant it answers new tokens for a refresh token it issued.
// Graph: an in-memory drive under /v1.0/me/drive/ (special/approot, created
// on first access, and root) in colon-path form; GET of ":/content" answers
// 302 to /blob/ on the same port. A request without an issued bearer token
// gets 401. While hold(true) is in force every device-code poll answers
// "authorization_pending" (counted by heldPolls); addFile puts a file into
// the drive ("root/Quillora/a.md", "approot/a.md").
import http from 'node:http';

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};
const parentOf = (p) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
const nameOf = (p) => p.slice(p.lastIndexOf('/') + 1);

export async function startMicrosoftPeer() {
  const items = new Map([['root', { folder: true }]]);
  const issued = new Set();
  const refreshes = new Set();
  let polls = 0;
  let held = false;
  let heldPolls = 0;
  let serial = 0;
  const log = [];
  const tokens = () => {
    serial += 1;
    const t = { access_token: `at-${serial}`, refresh_token: `rt-${serial}`, expires_in: 3600, token_type: 'Bearer' };
    issued.add(t.access_token);
    refreshes.add(t.refresh_token);
    return t;
  };
  const itemJson = (path, item) => ({
    name: path === 'approot' ? 'Quillora' : nameOf(path), size: item.content?.length ?? 0,
    lastModifiedDateTime: '2024-05-06T07:08:09Z', ...(item.folder ? { folder: { childCount: 0 } } : { file: {} }),
  });

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'http://127.0.0.1');
      // The Outlook notes sign-in asks the consumers tenant; same answers.
      url.pathname = url.pathname.replace(/^\/consumers\/oauth2\//, '/common/oauth2/');
      log.push(`${req.method} ${url.pathname}`);
      if (url.pathname === '/common/oauth2/v2.0/devicecode') {
        return json(res, 200, { device_code: 'dc-1', user_code: 'QLR-4821', verification_uri: 'https://microsoft.com/devicelogin', interval: 1, expires_in: 600, message: 'go' });
      }
      if (url.pathname === '/common/oauth2/v2.0/token') {
        const form = new URLSearchParams(body.toString());
        if (form.get('grant_type') === 'refresh_token') {
          if (!refreshes.has(form.get('refresh_token'))) return json(res, 400, { error: 'invalid_grant' });
          return json(res, 200, tokens());
        }
        if (form.get('device_code') !== 'dc-1') return json(res, 400, { error: 'expired_token' });
        if (held) {
          heldPolls += 1;
          return json(res, 400, { error: 'authorization_pending', error_description: 'pending' });
        }
        polls += 1;
        if (polls < 2) return json(res, 400, { error: 'authorization_pending', error_description: 'pending' });
        return json(res, 200, tokens());
      }
      if (url.pathname.startsWith('/blob/')) {
        const item = items.get(decodeURIComponent(url.pathname.slice(6)));
        if (!item || item.folder) { res.writeHead(404); return res.end(); }
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        return res.end(item.content);
      }
      const auth = req.headers.authorization ?? '';
      if (!auth.startsWith('Bearer ') || !issued.has(auth.slice(7))) return json(res, 401, { error: { code: 'InvalidAuthenticationToken' } });
      const prefix = '/v1.0/me/drive/';
      if (!url.pathname.startsWith(prefix)) return json(res, 400, { error: { code: 'invalidRequest' } });
      let rest = decodeURIComponent(url.pathname.slice(prefix.length));
      let path;
      if (rest.startsWith('special/approot')) { path = 'approot'; rest = rest.slice('special/approot'.length); }
      else if (rest.startsWith('root')) { path = 'root'; rest = rest.slice(4); }
      else return json(res, 400, { error: { code: 'invalidRequest' } });
      let action = '';
      if (rest.startsWith(':/')) {
        rest = rest.slice(2);
        for (const suffix of [':/children', ':/content']) {
          if (rest.endsWith(suffix)) { action = suffix.slice(2); rest = rest.slice(0, -suffix.length); }
        }
        path += `/${rest}`;
      } else if (rest === '/children') action = 'children';
      else if (rest) return json(res, 400, { error: { code: 'invalidRequest' } });
      if (path.startsWith('approot') && !items.has('approot')) items.set('approot', { folder: true });
      const item = items.get(path);
      if (action === 'content') {
        if (req.method === 'PUT') {
          for (let p = parentOf(path); p && !items.has(p); p = parentOf(p)) items.set(p, { folder: true });
          items.set(path, { folder: false, content: body });
          return json(res, 201, itemJson(path, items.get(path)));
        }
        if (!item || item.folder) return json(res, 404, { error: { code: 'itemNotFound' } });
        res.writeHead(302, { Location: `http://127.0.0.1:${server.address().port}/blob/${encodeURIComponent(path)}` });
        return res.end();
      }
      if (action === 'children') {
        if (!item || !item.folder) return json(res, 404, { error: { code: 'itemNotFound' } });
        if (req.method === 'POST') {
          const name = JSON.parse(body.toString() || '{}').name;
          const child = `${path}/${name}`;
          if (items.has(child)) return json(res, 409, { error: { code: 'nameAlreadyExists' } });
          items.set(child, { folder: true });
          return json(res, 201, itemJson(child, items.get(child)));
        }
        const value = [...items].filter(([p]) => parentOf(p) === path && p !== path).map(([p, i]) => itemJson(p, i));
        return json(res, 200, { value });
      }
      if (req.method === 'GET') return item ? json(res, 200, itemJson(path, item)) : json(res, 404, { error: { code: 'itemNotFound' } });
      if (req.method === 'DELETE') {
        if (!item) return json(res, 404, { error: { code: 'itemNotFound' } });
        for (const p of [...items.keys()]) if (p === path || p.startsWith(`${path}/`)) items.delete(p);
        res.writeHead(204);
        return res.end();
      }
      return json(res, 405, { error: { code: 'methodNotAllowed' } });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    identity: base,
    graph: `${base}/v1.0`,
    addFile: (path, content) => {
      for (let p = parentOf(path); p && !items.has(p); p = parentOf(p)) items.set(p, { folder: true });
      items.set(path, { folder: false, content: Buffer.from(content) });
    },
    files: () => [...items].filter(([, i]) => !i.folder).map(([p, i]) => [p, i.content]),
    log,
    polls: () => polls,
    hold: (on) => { held = on; },
    heldPolls: () => heldPolls,
    stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
