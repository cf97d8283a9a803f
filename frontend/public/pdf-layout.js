// The page-layout script of the PDF export. The back end evaluates it in the
// hidden export view on "about:blank", completing the last line with the
// render request's JSON text and ");". The outcome is published only in
// window.__quilPdfReady: {ready: true, warnings} or {error}.
'use strict';

const QUIL_PDF_POLICY =
  "default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'; connect-src 'none'; " +
  "media-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
const QUIL_PDF_PX_PER_MM = 96 / 25.4;

function quilPdfMeasures(request) {
  const landscape = request.landscape === true;
  const paperHeight = request.paper === 'a5' ? (landscape ? 148 : 210) : landscape ? 210 : 297;
  const margin = request.verticalMarginMm == null ? request.marginMm : request.verticalMarginMm;
  const used = request.cover ? 0 : 2 * margin + (request.pageNumbers ? 5 : 0);
  const page = (paperHeight - used) * QUIL_PDF_PX_PER_MM;
  return { page, limit: page - 36 };
}

function quilPdfFitFormulas(page) {
  for (const formula of document.querySelectorAll('.ql-math-block > .katex-display')) {
    const container = formula.parentElement;
    const width = Math.max(1, container.clientWidth - 2);
    const room = page - 18;
    const rect = formula.getBoundingClientRect();
    let scale = width / rect.width;
    if (scale < 0.72) {
      container.classList.add('ql-math-wrap');
      formula.style.fontSize = '0.9em';
      const wrapped = formula.getBoundingClientRect();
      scale = 0.9 * Math.min(1, width / Math.max(1, container.scrollWidth - 2), room / wrapped.height);
    } else {
      scale = Math.min(1, scale, room / rect.height);
    }
    if (scale < 1) formula.style.fontSize = `${scale}em`;
  }
}

function quilPdfSlices(image, width, height, page, limit) {
  const top = image.getBoundingClientRect().top + window.scrollY;
  const room = page - (top % page) - 28;
  const slices = [];
  for (let y = 0; y < height; ) {
    const full = y === 0 && room > 0.25 * page ? Math.min(limit, room) : limit;
    const sliceHeight = Math.min(full, height - y);
    const slice = document.createElement('div');
    slice.className = 'pdf-image-slice';
    slice.style.width = `${width}px`;
    slice.style.height = `${sliceHeight}px`;
    slice.style.overflow = 'hidden';
    const copy = image.cloneNode(false);
    copy.style.display = 'block';
    copy.style.width = `${width}px`;
    copy.style.height = `${height}px`;
    copy.style.maxHeight = 'none';
    copy.style.maxWidth = 'none';
    copy.style.margin = '0';
    copy.style.transform = `translateY(${-y}px)`;
    slice.appendChild(copy);
    slices.push(slice);
    y += sliceHeight;
  }
  image.replaceWith(...slices);
}

async function quilPdfFitImages(request, page, limit, warn) {
  const split = request.longImages === 'split';
  for (const image of Array.from(document.images)) {
    try {
      await image.decode();
    } catch (_) {
      const text = `图片无法显示：${image.getAttribute('alt') || '未命名图片'}`;
      const missing = document.createElement('p');
      missing.className = 'pdf-missing';
      missing.textContent = text;
      image.replaceWith(missing);
      warn(text);
      continue;
    }
    if (image.closest('.publication-cover, .publication-hero, [data-image-row]')) continue;
    const natW = image.naturalWidth;
    const natH = image.naturalHeight;
    const block = image.closest('figure, p:has(> img:only-child)') || image;
    const columns = image.closest('.publication-columns');
    if (columns && block.parentElement === columns &&
        !block.matches('.publication-image-left, .publication-image-right, .publication-column-only') &&
        natH > 0 && natW / natH >= 1.25) {
      block.classList.add('publication-spanning');
    }
    const laidOut = image.closest('.publication-image');
    if (laidOut) {
      const caption = laidOut.querySelector('figcaption');
      const base = laidOut.matches('.publication-image-left, .publication-image-right') ? 0.55 * page : limit;
      const captionHeight = caption ? caption.getBoundingClientRect().height : 0;
      image.style.maxHeight = `${Math.max(48, base - captionHeight)}px`;
      continue;
    }
    const width = Math.min(natW, document.body.clientWidth);
    const height = natW > 0 ? (natH * width) / natW : 0;
    if (height > limit && split && height / limit < 100) {
      quilPdfSlices(image, width, height, page, limit);
      continue;
    }
    image.style.maxHeight = `${limit}px`;
    image.style.objectFit = 'contain';
    if (height > 1.8 * limit) warn('长图已整图缩放，文字可能偏小；可改用“分段跨页”后重新生成。');
  }
}

function quilPdfMarkColumnLinks() {
  for (const marker of document.querySelectorAll('.publication-columns .publication-image-marker')) {
    if (marker.closest('.publication-spanning')) continue;
    const href = marker.getAttribute('href');
    if (href !== null) marker.setAttribute('href', `${href}/column`);
  }
}

function quilPdfFitTables(request, page, warn) {
  for (const table of document.querySelectorAll('table')) {
    const first = table.rows[0];
    if (!first) continue;
    const cells = Array.from(first.cells);
    if (!table.tHead && cells.length > 0 && cells.every((cell) => cell.tagName === 'TH')) {
      table.createTHead().appendChild(first);
    }
    if (!request.landscape) {
      if (request.paper === 'a5' && cells.length > 5) warn('A5 页面中的宽表格可能较密，请检查预览。');
      if (request.paper !== 'a5' && cells.length > 7) warn('检测到宽表格，建议切换横向后检查文字大小。');
    }
    const headHeight = table.tHead ? table.tHead.getBoundingClientRect().height : 0;
    for (const row of Array.from(table.rows)) {
      if (row.getBoundingClientRect().height > page - headHeight - 24) row.classList.add('pdf-splittable');
    }
  }
}

function quilPdfFitCover() {
  const cover = document.querySelector('.publication-cover');
  const text = cover && cover.querySelector('.cover-text');
  if (!text) return;
  const limit = cover.clientHeight * (cover.matches('.cover-split') ? 0.41 : 0.8);
  let scale = 1;
  while (text.getBoundingClientRect().height > limit && scale > 0.65) {
    scale = Math.round((scale - 0.05) * 100) / 100;
    text.style.setProperty('--cover-text-scale', String(scale));
  }
  if (text.getBoundingClientRect().height > limit) throw new Error('封面文字超出版面，请缩短标题、副标题或署名。');
}

// Plug-in content never prints: an <object> gives way to its fallback
// content and an <embed> to nothing, as the preview's sanitizer keeps them.
function quilPdfDropPlugins() {
  for (const element of Array.from(document.body.querySelectorAll('object, embed, applet'))) {
    element.replaceWith(...Array.from(element.childNodes));
  }
}

function quilPdfKeepSmallBlocks(page) {
  for (const block of document.querySelectorAll('pre, blockquote, figure, aside')) {
    if (block.getBoundingClientRect().height < 0.55 * page) block.classList.add('pdf-keep');
  }
}

async function preparePdfDocument(request) {
  try {
    const warnings = [];
    const warn = (text) => {
      if (!warnings.includes(text)) warnings.push(text);
    };
    const policy = document.createElement('meta');
    policy.httpEquiv = 'Content-Security-Policy';
    policy.content = QUIL_PDF_POLICY;
    document.head.replaceChildren(policy);
    document.body.replaceChildren();
    const style = document.createElement('style');
    style.textContent = request.css;
    document.head.appendChild(style);
    document.body.innerHTML = request.html;
    quilPdfDropPlugins();

    const faces = await document.fonts.load('11pt "Quil PDF Sans"');
    if (faces.length === 0) throw new Error('导出字体未安装完整，请重新安装程序后重试');
    await document.fonts.ready;

    const { page, limit } = quilPdfMeasures(request);
    quilPdfFitFormulas(page);
    await quilPdfFitImages(request, page, limit, warn);
    quilPdfMarkColumnLinks();
    quilPdfFitTables(request, page, warn);
    quilPdfFitCover();
    quilPdfKeepSmallBlocks(page);

    void document.body.getBoundingClientRect().height;
    await new Promise((resolve) => setTimeout(resolve, 50));
    window.__quilPdfReady = { ready: true, warnings };
  } catch (error) {
    window.__quilPdfReady = { error: String(error) };
  }
}

void preparePdfDocument(