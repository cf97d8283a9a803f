// A loopback stand-in for the OneNote and Microsoft 365 collections of the
// Graph service, over https (the imports refuse anything else) with a
// throwaway authority: notebooks, sections, the pages of a section, page
// HTML whose picture points at a resource of the same host, the resource
// bytes, and mail, contacts, events and to-do lists. Lists answer in pages of
// two linked by "@odata.nextLink"; "me" answers the account. A request without the bearer token the
// test names gets 401.
import https from 'node:https';
import { certificates } from './wechat_peers.mjs';

export async function startGraphPeer(dir, { token, png }) {
  const certs = certificates(dir);
  const log = [];
  let root = '';
  const collections = {
    '/me/onenote/notebooks': [{ id: 'nb-1', displayName: '旅行笔记本' }],
    '/me/onenote/sections': [
      { id: 'sec-1', displayName: '海边', parentNotebook: { id: 'nb-1', displayName: '旅行笔记本' } },
      { id: 'sec-2', displayName: '山里', parentNotebook: { id: 'nb-1', displayName: '旅行笔记本' } },
    ],
    '/me/onenote/sections/sec-1/pages': [
      { id: 'pg-1', title: '潮间带观察', level: 0, order: 0 },
      { id: 'pg-2', title: '贝壳清单', level: 0, order: 1 },
      { id: 'pg-3', title: '返程', level: 0, order: 2 },
    ],
    '/me/onenote/sections/sec-2/pages': [{ id: 'pg-9', title: '登山路线', level: 0, order: 0 }],
    '/me/messages': [{ id: 'm-1', subject: '周末出海安排', from: { emailAddress: { name: '林海', address: 'lin@example.com' } },
      receivedDateTime: '2026-12-14T09:00:00Z', bodyPreview: '周六早上八点码头见', webLink: 'https://outlook.example.com/m-1' }],
    '/me/contacts': [{ id: 'c-1', displayName: '王芳', emailAddresses: [{ address: 'wang@example.com' }], businessPhones: [], mobilePhone: '13800000000' }],
    '/me/events': [],
    '/me/todo/lists': [],
  };
  const pageHtml = (title) => `<html><head><title>${title}</title></head><body><div><p>${title}：退潮后能看到海星和寄居蟹。</p>
<img src="${root}/me/onenote/resources/res-1/$value" data-fullres-src="${root}/me/onenote/resources/res-1/$value" data-fullres-src-type="image/png" alt="海星"/>
<p>记得带上手套。</p></div></body></html>`;
  const server = https.createServer({ key: certs.key, cert: certs.cert }, (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    log.push(`${req.method} ${url.pathname}`);
    const json = (status, body) => { res.writeHead(status, { 'Content-Type': 'application/json', 'request-id': `r-${log.length}` }); res.end(JSON.stringify(body)); };
    if (!token.test(req.headers.authorization ?? '')) return json(401, { error: { code: 'InvalidAuthenticationToken', message: 'token' } });
    const p = url.pathname.replace(/^\/v1\.0/, '');
    if (p === '/me/notes/delta' || p === '/me/notes' || p.startsWith('/me/notes/')) return notesService(req, res, url, p, json);
    if (p === '/me') return json(200, { id: 'u-1', mail: 'lin.hai@example.com', userPrincipalName: 'lin.hai@example.com', displayName: '林海' });
    const content = /^\/me\/onenote\/pages\/([^/]+)\/content$/.exec(p);
    if (content) {
      const page = Object.values(collections).flat().find((x) => x.id === decodeURIComponent(content[1]));
      if (!page) return json(404, { error: { code: 'itemNotFound', message: 'page' } });
      res.writeHead(200, { 'Content-Type': 'text/html' });
      return res.end(pageHtml(page.title));
    }
    if (/^\/me\/onenote\/resources\/[^/]+\/\$value$/.test(p)) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(png);
    }
    const list = collections[p];
    if (!list) return json(404, { error: { code: 'itemNotFound', message: p } });
    const skip = Number(url.searchParams.get('$skip') ?? 0);
    const body = { value: list.slice(skip, skip + 2) };
    if (skip + 2 < list.length) {
      const next = new URL(url.href.replace('https://127.0.0.1', root.replace(/\/v1\.0$/, '')));
      next.searchParams.set('$skip', String(skip + 2));
      body['@odata.nextLink'] = next.href;
    }
    return json(200, body);
  });
  // The notes service of the Outlook notes sync: a store whose etag changes
  // on every write; delta answers every change since its token in one page.
  const notes = new Map();
  let version = 0;
  const touch = (n) => { version += 1; n.version = version; n.note.changeKey = `ck-${version}`; n.note['@odata.etag'] = `W/"${version}"`;
    n.note.lastModifiedDateTime = '2026-12-15T10:00:00Z'; };
  const addNote = (subject, html) => {
    const id = `note-${notes.size + 1}`;
    const n = { note: { id, subject, body: { contentType: 'html', content: html }, categories: [], hasAttachments: false, attachments: [] } };
    touch(n);
    notes.set(id, n);
    return id;
  };
  const bare = (n) => { const o = { ...n.note }; delete o.attachments; return o; };
  function notesService(req, res, url, p, json) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : {};
      if (p === '/me/notes/delta') {
        const since = Number(url.searchParams.get('$deltatoken') ?? 0);
        const value = [];
        for (const [id, n] of notes) {
          if (n.version <= since) continue;
          value.push(n.deleted ? { id, '@removed': { reason: 'deleted' } } : bare(n));
        }
        return json(200, { value, '@odata.deltaLink': `${root}/me/notes/delta?$deltatoken=${version}` });
      }
      if (p === '/me/notes') {
        if (req.method === 'POST') {
          const id = addNote(body.subject ?? '', body.body?.content ?? '');
          return json(201, bare(notes.get(id)));
        }
        return json(200, { value: [...notes].filter(([, n]) => !n.deleted).map(([id]) => ({ id })) });
      }
      const n = notes.get(decodeURIComponent(p.split('/')[3]));
      if (!n || n.deleted) return json(404, { error: { code: 'ErrorItemNotFound', message: 'note' } });
      if (req.method === 'GET') return json(200, url.searchParams.get('$expand') === 'attachments' ? n.note : bare(n));
      if (req.headers['if-match'] !== n.note['@odata.etag']) return json(412, { error: { code: 'PreconditionFailed', message: 'etag' } });
      if (req.method === 'PATCH') {
        if ('subject' in body) n.note.subject = body.subject;
        if ('body' in body) n.note.body = body.body;
        touch(n);
        return json(200, bare(n));
      }
      if (req.method === 'DELETE') { n.deleted = true; version += 1; n.version = version; res.writeHead(204); return res.end(); }
      return json(405, { error: { code: 'MethodNotAllowed', message: req.method } });
    });
  }
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  root = `https://127.0.0.1:${server.address().port}/v1.0`;
  return { root, ca: certs.ca, log, addNote, note: (id) => notes.get(id)?.note, stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }) };
}
