// A loopback stand-in for the Baidu netdisk open platform, every host on one
// https port of 127.0.0.1 with a throwaway authority (the store speaks https
// only):
//
// OAuth: GET /oauth/2.0/device/code answers device code "bdc-1" with
// interval 1; GET /oauth/2.0/token with grant_type=device_token answers
// "authorization_pending" on the first poll and the tokens on the next, with
// grant_type=refresh_token new tokens for the last refresh token it issued.
// Only the client id and secret the test names are served; a refresh
// revokes the access token it replaces.
// File API (access_token in the query): xpan/file list, create (folders, and
// files from uploaded blocks), precreate and filemanager delete; pcs/file
// locateupload naming this port; xpan/multimedia filemetas with a dlink to
// /file/<fs_id> here; xpan/nas uinfo. Upload: pcs/superfile2 stores the one
// multipart part under its MD5. A token it did not issue gets errno 110 (403
// on a download). It keeps a tree: absolute path -> { dir, fsId, content }.
import crypto from 'node:crypto';
import https from 'node:https';
import { certificates } from './wechat_peers.mjs';

const md5 = (b) => crypto.createHash('md5').update(b).digest('hex');
const parentOf = (p) => (p.lastIndexOf('/') <= 0 ? '/' : p.slice(0, p.lastIndexOf('/')));
const nameOf = (p) => p.slice(p.lastIndexOf('/') + 1);

export async function startBaiduPeer(dir, { clientId, clientSecret }) {
  const certs = certificates(dir);
  const tree = new Map([['/', { dir: true, fsId: 1 }]]);
  const blocks = new Map();
  const tokens = new Set();
  const log = [];
  let refreshToken = null;
  let issued = 0;
  let polls = 0;
  let nextId = 100;
  const ensureParents = (p) => {
    for (let q = parentOf(p); q !== '/'; q = parentOf(q)) if (!tree.has(q)) tree.set(q, { dir: true, fsId: nextId++ });
  };
  const grant = () => {
    issued += 1;
    const t = { access_token: `bat-${issued}`, refresh_token: `brt-${issued}`, expires_in: 2592000, scope: 'basic netdisk' };
    tokens.add(t.access_token);
    refreshToken = t.refresh_token;
    return t;
  };

  const server = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const url = new URL(req.url, 'https://127.0.0.1');
      const q = url.searchParams;
      const form = new URLSearchParams(req.headers['content-type']?.startsWith('application/x-www-form-urlencoded') ? body.toString() : '');
      const method = q.get('method') ?? '';
      log.push(`${req.method} ${url.pathname}${method ? `?${method}` : ''}`);
      const json = (status, value) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(value)); };
      const errno = (n) => json(200, { errno: n, request_id: log.length });

      if (url.pathname.startsWith('/oauth/2.0/')) {
        const oauthError = (error, description) => json(400, { error, error_description: description });
        if (q.get('client_id') !== clientId) return oauthError('invalid_client', 'unknown client_id');
        if (url.pathname === '/oauth/2.0/device/code') {
          if (q.get('response_type') !== 'device_code' || q.get('scope') !== 'basic,netdisk') return oauthError('invalid_request', 'bad request');
          return json(200, { device_code: 'bdc-1', user_code: 'bd7k2m', verification_url: 'https://openapi.baidu.com/device',
            qrcode_url: 'https://openapi.baidu.com/device/qrcode/bdc-1', expires_in: 300, interval: 1 });
        }
        if (url.pathname !== '/oauth/2.0/token') return oauthError('invalid_request', 'unknown path');
        if (q.get('client_secret') !== clientSecret) return oauthError('invalid_client', 'unknown client secret');
        if (q.get('grant_type') === 'refresh_token') {
          if (!refreshToken || q.get('refresh_token') !== refreshToken) return oauthError('expired_token', 'refresh token expired');
          // The renewed token replaces the old one, which is refused from then on.
          tokens.clear();
          return json(200, grant());
        }
        if (q.get('grant_type') !== 'device_token') return oauthError('unsupported_grant_type', 'grant');
        if (q.get('code') !== 'bdc-1') return oauthError('invalid_grant', 'unknown device code');
        polls += 1;
        if (polls < 2) return oauthError('authorization_pending', 'User has not yet completed the authorization');
        return json(200, grant());
      }

      if (url.pathname.startsWith('/file/')) {
        if (!tokens.has(q.get('access_token'))) { res.writeHead(403); return res.end('forbidden'); }
        const id = Number(url.pathname.slice(6));
        const node = [...tree.values()].find((n) => !n.dir && n.fsId === id);
        if (!node) { res.writeHead(404); return res.end('gone'); }
        const range = /^bytes=(\d+)-$/.exec(req.headers.range ?? '');
        if (range) {
          const from = Number(range[1]);
          if (from >= node.content.length) { res.writeHead(416); return res.end(); }
          res.writeHead(206, { 'Content-Range': `bytes ${from}-${node.content.length - 1}/${node.content.length}` });
          return res.end(node.content.subarray(from));
        }
        res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        return res.end(node.content);
      }

      if (url.pathname === '/rest/2.0/pcs/superfile2' && method === 'upload') {
        if (!tokens.has(q.get('access_token'))) return json(200, { error_code: 31045 });
        const boundary = /boundary=(.+)$/.exec(req.headers['content-type'] ?? '')?.[1];
        const head = body.indexOf('\r\n\r\n');
        const tail = boundary ? body.lastIndexOf(`\r\n--${boundary}--`) : -1;
        if (head < 0 || tail < head + 4) return json(400, { error_code: 31299 });
        const bytes = body.subarray(head + 4, tail);
        blocks.set(md5(bytes), Buffer.from(bytes));
        return json(200, { md5: md5(bytes), request_id: log.length });
      }

      if (!tokens.has(q.get('access_token'))) return errno(110);
      if (url.pathname === '/rest/2.0/xpan/nas' && method === 'uinfo') return json(200, { errno: 0, uk: 424242, baidu_name: '林海的网盘' });
      if (url.pathname === '/rest/2.0/pcs/file' && method === 'locateupload') return json(200, { errno: 0, host: `127.0.0.1:${server.address().port}` });
      if (url.pathname === '/rest/2.0/xpan/multimedia' && method === 'filemetas') {
        const id = JSON.parse(q.get('fsids') ?? '[]')[0];
        const entry = [...tree].find(([, n]) => !n.dir && n.fsId === id);
        if (!entry) return errno(31066);
        const [p, n] = entry;
        return json(200, { errno: 0, list: [{ fs_id: n.fsId, filename: nameOf(p), size: n.content.length, isdir: 0,
          dlink: `https://127.0.0.1:${server.address().port}/file/${n.fsId}?sign=s1` }] });
      }
      if (url.pathname !== '/rest/2.0/xpan/file') return json(400, { error_code: 31326, error_msg: 'unknown method' });
      if (method === 'list') {
        const dirPath = (q.get('dir') ?? '').replace(/(.)\/$/, '$1');
        if (!tree.get(dirPath)?.dir) return errno(-9);
        const start = Number(q.get('start') ?? 0);
        const limit = Number(q.get('limit') ?? 1000);
        const list = [...tree].filter(([p]) => p !== '/' && p !== dirPath && parentOf(p) === dirPath).slice(start, start + limit)
          .map(([p, n]) => ({ path: p, server_filename: nameOf(p), size: n.content?.length ?? 0, isdir: n.dir ? 1 : 0,
            server_mtime: 1700000000, fs_id: n.fsId, ...(n.dir ? {} : { md5: md5(n.content) }) }));
        return json(200, { errno: 0, list });
      }
      if (method === 'precreate') {
        const target = tree.get(form.get('path'));
        if (target && !target.dir && target.blockList === form.get('block_list')) return json(200, { errno: 0, return_type: 2 });
        const n = JSON.parse(form.get('block_list') ?? '[]').length;
        return json(200, { errno: 0, uploadid: `P1-${nextId++}`, return_type: 1, block_list: [...Array(n).keys()] });
      }
      if (method === 'create') {
        const target = form.get('path') ?? '';
        if (form.get('isdir') === '1') {
          if (tree.has(target)) return errno(-8);
          ensureParents(target);
          tree.set(target, { dir: true, fsId: nextId++ });
          return json(200, { errno: 0, path: target, fs_id: tree.get(target).fsId, isdir: 1 });
        }
        const digests = JSON.parse(form.get('block_list') ?? '[]');
        if (digests.some((d) => !blocks.has(d))) return errno(2);
        const content = Buffer.concat(digests.map((d) => blocks.get(d)));
        if (String(content.length) !== form.get('size')) return errno(2);
        if (tree.has(target) && form.get('rtype') !== '3') return errno(-8);
        ensureParents(target);
        const fsId = nextId++;
        tree.set(target, { dir: false, fsId, content, blockList: JSON.stringify(digests) });
        return json(200, { errno: 0, fs_id: fsId, path: target, ctime: 1, mtime: 1 });
      }
      if (method === 'filemanager' || method === 'delete') {
        const info = JSON.parse(form.get('filelist') ?? '[]').map((p) => {
          const found = tree.delete(p);
          for (const k of [...tree.keys()]) if (k.startsWith(`${p}/`)) tree.delete(k);
          return { errno: found ? 0 : -9, path: p };
        });
        return json(200, { errno: 0, info });
      }
      return json(400, { error_code: 31326, error_msg: 'unknown method' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    host: `127.0.0.1:${server.address().port}`,
    ca: certs.ca,
    // Files under the application folder: [absolute path, bytes].
    files: () => [...tree].filter(([, n]) => !n.dir).map(([p, n]) => [p, n.content]),
    log,
    polls: () => polls,
    issued: () => issued,
    stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
