// Stand-ins for the WeChat side: chat archives written as WeChat exports
// them (a ZIP of stored entries: the chat text and its media), and a
// loopback collection server over https with a throwaway authority made by
// openssl. The server speaks the "/v1/" protocol: pairing issues a device id
// and a bearer token; status, the inbox paged by cursor/limit, acknowledge,
// attachments and unbinding need a token it issued and has not revoked.
// A page of the inbox holds at most `pageSize` items, whatever limit is asked.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP of stored entries with UTF-8 names: [[name, Buffer|string], ...].
export function zip(entries) {
  const local = [];
  const central = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const body = Buffer.isBuffer(data) ? data : Buffer.from(data);
    const nameBytes = Buffer.from(name);
    const crc = crc32(body);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(0x0800, 6); head.writeUInt16LE(0, 8);
    head.writeUInt32LE(0, 10); head.writeUInt32LE(crc, 14); head.writeUInt32LE(body.length, 18); head.writeUInt32LE(body.length, 22);
    head.writeUInt16LE(nameBytes.length, 26); head.writeUInt16LE(0, 28);
    const dir = Buffer.alloc(46);
    dir.writeUInt32LE(0x02014b50, 0); dir.writeUInt16LE(20, 4); dir.writeUInt16LE(20, 6); dir.writeUInt16LE(0x0800, 8); dir.writeUInt16LE(0, 10);
    dir.writeUInt32LE(0, 12); dir.writeUInt32LE(crc, 16); dir.writeUInt32LE(body.length, 20); dir.writeUInt32LE(body.length, 24);
    dir.writeUInt16LE(nameBytes.length, 28); dir.writeUInt32LE(offset, 42);
    local.push(head, nameBytes, body);
    central.push(dir, nameBytes);
    offset += head.length + nameBytes.length + body.length;
  }
  const size = central.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(size, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...local, ...central, end]);
}

// A chat export: `count` messages between two people from 2024-03-05 on,
// one a minute, and `images` pictures (each a distinct small file).
export function chatArchive({ me = '我', other, count, images = 0, png }) {
  const lines = [];
  for (let i = 0; i < count; i++) {
    const t = new Date(Date.UTC(2024, 2, 5, 9, 0) + i * 60000);
    const stamp = `${t.getUTCFullYear()}年${t.getUTCMonth() + 1}月${t.getUTCDate()}日 ${String(t.getUTCHours()).padStart(2, '0')}:${String(t.getUTCMinutes()).padStart(2, '0')}`;
    lines.push(`·${i % 2 ? me : other}\n${stamp}\n第 ${i + 1} 条消息：${i % 3 ? '今天的潮水很高' : '记得带伞'}\n`);
  }
  const entries = [[`与${other}的聊天记录.txt`, lines.join('')]];
  for (let i = 0; i < images; i++) entries.push([`images/photo-${i + 1}.png`, Buffer.concat([png, Buffer.from(`#${i}`)])]);
  return zip(entries);
}

// A throwaway authority and a certificate for 127.0.0.1 signed by it.
export function certificates(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Quillora test authority');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'peer.key', '-out', 'peer.csr', '-subj', '/CN=127.0.0.1');
  fs.writeFileSync(path.join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  run('x509', '-req', '-in', 'peer.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'peer.pem', '-days', '2', '-extfile', 'ext.cnf');
  return { ca: path.join(dir, 'ca.pem'), key: fs.readFileSync(path.join(dir, 'peer.key')), cert: fs.readFileSync(path.join(dir, 'peer.pem')) };
}

export async function startCollectionPeer(dir, { pageSize = Infinity } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const certs = certificates(dir);
  const items = [];
  const attachments = new Map();
  const tokens = new Set();
  const log = [];
  let issued = 0;
  let deviceName = '';
  const json = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
  const server = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'https://127.0.0.1');
      const p = url.pathname.slice(url.pathname.indexOf('/v1/'));
      log.push(`${req.method} ${p}`);
      if (req.method === 'POST' && p === '/v1/pairings') {
        try { deviceName = JSON.parse(Buffer.concat(chunks).toString()).deviceName; } catch { return json(res, 400, { error: 'deviceName missing' }); }
        issued += 1;
        const token = `token-${issued}`;
        tokens.add(token);
        return json(res, 200, { deviceId: `device-${issued}`, accessToken: token, code: '483920', expiresAt: '2026-12-31T23:59:00Z' });
      }
      const auth = req.headers.authorization ?? '';
      if (!auth.startsWith('Bearer ') || !tokens.has(auth.slice(7))) { res.writeHead(401); return res.end(); }
      if (req.method === 'POST' && p === '/v1/device/pairings') return json(res, 200, { code: 'D-483920', expiresAt: '2026-12-31T23:59:00Z' });
      if (req.method === 'GET' && p === '/v1/status') {
        return json(res, 200, { configured: true, bound: true, officialAccountBound: true, deviceName, pendingCount: items.length });
      }
      if (req.method === 'GET' && p === '/v1/inbox') {
        const cursor = Math.max(0, Number(url.searchParams.get('cursor') ?? 0));
        const limit = Math.min(pageSize, Math.max(1, Number(url.searchParams.get('limit') ?? 20)));
        const page = { items: items.slice(cursor, cursor + limit) };
        if (cursor + limit < items.length) page.nextCursor = cursor + limit;
        return json(res, 200, page);
      }
      if (req.method === 'DELETE' && p === '/v1/binding') { tokens.delete(auth.slice(7)); res.writeHead(204); return res.end(); }
      const ack = /^\/v1\/inbox\/([^/]+)\/ack$/.exec(p);
      if (req.method === 'POST' && ack) {
        const i = items.findIndex((it) => it.id === decodeURIComponent(ack[1]));
        if (i < 0) return json(res, 404, { error: '条目不存在' });
        items.splice(i, 1);
        res.writeHead(204);
        return res.end();
      }
      const file = /^\/v1\/inbox\/([^/]+)\/attachments\/([^/]+)$/.exec(p);
      if (req.method === 'GET' && file) {
        const a = attachments.get(`${decodeURIComponent(file[1])}/${decodeURIComponent(file[2])}`);
        if (!a) return json(res, 404, { error: '附件不存在' });
        res.writeHead(200, { 'Content-Type': a.contentType });
        return res.end(a.body);
      }
      res.writeHead(404);
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `https://127.0.0.1:${server.address().port}/collect`,
    ca: certs.ca,
    items,
    addAttachment: (itemId, id, contentType, body) => attachments.set(`${itemId}/${id}`, { contentType, body }),
    tokens,
    log,
    deviceName: () => deviceName,
    stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
