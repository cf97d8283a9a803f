// The convertible documents a note refers to in its own resource folder:
// Markdown links (plain or in angle brackets) and src / data-src attributes,
// read the way the back end reads attachment references, kept only when the
// path runs through an "assets" folder and names a DOCX, PPTX, XLSX or PDF file.
const PATTERNS = [
  /(?:src|data-src)\s*=\s*["']([^"']+)["']/gi,
  /!?\[[^\]]*\]\(\s*<([^>\r\n]+)>\s*\)/gi,
  /!?\[[^\]]*\]\(\s*([^<>\r\n]+?\.(?:docx|pptx|xlsx|pdf))\s*(?:"[^"]*")?\)/gi,
];
const DOCUMENT = /\.(docx|pptx|xlsx|pdf)$/i;
const ENTITIES = [['&quot;', '"'], ['&apos;', "'"], ['&lt;', '<'], ['&gt;', '>'], ['&amp;', '&']];

function percentDecode(text) {
  const bytes = [];
  const raw = new TextEncoder().encode(text);
  for (let i = 0; i < raw.length; i++) {
    const hex = raw[i] === 0x25 && i + 2 < raw.length ? String.fromCharCode(raw[i + 1], raw[i + 2]) : '';
    if (/^[0-9a-f]{2}$/i.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else bytes.push(raw[i]);
  }
  try {
    const out = new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(bytes));
    return out.includes('\0') ? null : out;
  } catch {
    return null;
  }
}

export function normalizeReference(captured) {
  let t = captured.trim().replace(/^"+|"+$/g, '').replace(/^'+|'+$/g, '').replace(/^[<>]+|[<>]+$/g, '');
  if (!t || t.startsWith('data:') || t.startsWith('http://') || t.startsWith('https://') || t.startsWith('#')) return null;
  t = t.split(/[?#]/, 1)[0];
  for (const [entity, ch] of ENTITIES) t = t.split(entity).join(ch);
  return percentDecode(t);
}

// The attachment elements that document import appends name their file.
const ELEMENT = /<[^>]*\bdata-quillora-attachment\b[^>]*>/gi;
const attribute = (tag, name) => new RegExp(`\\b${name}\\s*=\\s*["']([^"']*)["']`, 'i').exec(tag)?.[1];

function elementNames(text) {
  const names = new Map();
  for (const [tag] of text.matchAll(ELEMENT)) {
    const src = attribute(tag, 'data-src');
    const name = attribute(tag, 'data-name');
    const ref = src && normalizeReference(src);
    if (ref && name) names.set(ref.replace(/\\/g, '/'), normalizeReference(name) ?? name);
  }
  return names;
}

// The resource paths the patterns find in the note, each once, in the order
// of first mention, with the names the attachment elements give them.
function references(text, patterns) {
  const found = [];
  for (const pattern of patterns) {
    for (const m of text.matchAll(pattern)) {
      const ref = normalizeReference(m[1]);
      if (ref !== null) found.push({ at: m.index, ref });
    }
  }
  found.sort((a, b) => a.at - b.at);
  const names = elementNames(text);
  const seen = new Set();
  const out = [];
  for (const { ref } of found) {
    const path = ref.replace(/\\/g, '/');
    if (seen.has(path) || !path.split('/').includes('assets')) continue;
    seen.add(path);
    out.push({ path, name: names.get(path) ?? path.split('/').pop() });
  }
  return out;
}

// [{resourcePath, name, format}] in the order the note first mentions them.
export function documentAttachments(text) {
  const out = [];
  for (const { path, name } of references(String(text ?? ''), PATTERNS)) {
    const format = DOCUMENT.exec(path)?.[1].toLowerCase();
    if (format) out.push({ resourcePath: path, name, format });
  }
  return out;
}

// Every file of the note's resource folder that the note refers to, of any
// kind: [{resourcePath, name, ext}] in the order of first mention.
const ANY_LINK = /!?\[[^\]]*\]\(\s*([^<>\s)]+)\s*(?:"[^"]*")?\)/gi;
export function noteResources(text) {
  const out = [];
  for (const { path, name } of references(String(text ?? ''), [...PATTERNS.slice(0, 2), ANY_LINK])) {
    const file = path.split('/').pop();
    if (file.includes('.')) out.push({ resourcePath: path, name, ext: file.slice(file.lastIndexOf('.') + 1).toLowerCase() });
  }
  return out;
}
