// A loopback site for web clips: an article page with a title, author and
// description meta, a few paragraphs and two images (absolute addresses, one
// lazily loaded through data-src), served on 127.0.0.1.
// It records every request path, so a test can tell what the clip fetched.
import http from 'node:http';

// A 2x2 PNG, bytes fixed.
export const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452000000020000000208020000fdd49a730000001649444154789c63f8cfc0f01f0418c1f41f0003fe01ff4ac21a9d0000000049454e44ae426082', 'hex');

const paragraphs = [
  '潮汐是海水在月球和太阳引力作用下发生的周期性涨落。每天大约有两次高潮和两次低潮，间隔约十二小时二十五分钟。',
  '在朔望日，太阳、月球和地球大致位于一条直线上，两者的引力叠加，形成潮差最大的大潮；上弦和下弦时则出现潮差最小的小潮。',
  '海岸的形状和海底地形会放大或减弱潮汐。喇叭形的河口可以让潮水层层堆高，形成壮观的涌潮。',
  '渔民和航海者很早就记录潮汐的时刻，用来安排出海和进港。今天的潮汐表由长期观测数据和天文计算共同得出。',
  'Tides also shape coastal ecosystems: the intertidal zone is home to creatures that survive both air and water every day.',
];

function article(base, title) {
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>${title} - 海洋手记</title>
<meta name="author" content="林海"><meta name="description" content="潮汐为什么每天涨落两次"><meta property="og:site_name" content="海洋手记">
</head><body><header><nav><a href="/">首页</a> <a href="/about">关于</a></nav></header>
<article><h1>${title}</h1>
${paragraphs.map((p, i) => `<p>${p}</p>${i === 1 ? `<figure><img src="${base}/images/tide.png" alt="潮位曲线"></figure>` : ''}`).join('\n')}
<figure><img data-src="${base}/images/moon.png" src="/blank.gif" alt="月相"><figcaption>月相与潮汐</figcaption></figure>
</article><footer>版权所有 海洋手记</footer></body></html>`;
}

export async function startPageServer() {
  const log = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    log.push(url.pathname);
    if (url.pathname.startsWith('/articles/')) {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      return res.end(article(`http://127.0.0.1:${server.address().port}`, decodeURIComponent(url.pathname.slice(10)).replace(/\.html$/, '')));
    }
    if (url.pathname.startsWith('/images/')) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(PNG);
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    url: (title) => `${base}/articles/${encodeURIComponent(title)}.html`,
    log,
    stop: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(resolve); }),
  };
}
