// Evaluated by the native host after loading the isolated, script-disabled page.
// quilloraPreparePdf({ title, html, css }) lays the document out for printing
// and resolves once its fonts and images are ready.
window.quilloraPreparePdf = async function quilloraPreparePdf(doc) {
  document.title = doc.title || 'PDF 排版';
  const style = document.createElement('style');
  style.textContent = [
    '@page { margin: 0; }',
    'body { margin: 0; font-family: "QuilloraPDFSans", "Noto Sans CJK SC", sans-serif; line-height: 1.65; }',
    'img { max-width: 100%; }',
    'pre, code { white-space: pre-wrap; word-break: break-word; }',
    doc.css || '',
  ].join('\n');
  document.head.appendChild(style);
  const template = document.createElement('template');
  template.innerHTML = doc.html || '';
  for (const node of template.content.querySelectorAll('script, iframe, object, embed')) node.remove();
  document.body.replaceChildren(template.content);
  const images = [...document.images].map((img) =>
    img.complete ? null : new Promise((done) => { img.onload = img.onerror = done; }));
  await Promise.all(images.filter(Boolean));
  if (document.fonts) await document.fonts.ready;
  return { images: document.images.length, paragraphs: document.querySelectorAll('p').length };
};
