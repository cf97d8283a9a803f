// node build.mjs --out DIR
//
// Bundles src/ into DIR/assets/ with content-hashed names, copies public/ to
// DIR/ and writes DIR/index.html pointing at the hashed entry script and style
// sheet. Fonts and images are emitted as files: the page policy allows no
// data URLs for fonts and no inline styles without the nonce.
import * as esbuild from 'esbuild';
import { cp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const argIndex = process.argv.indexOf('--out');
if (argIndex < 0 || !process.argv[argIndex + 1]) {
  console.error('usage: node build.mjs --out DIR');
  process.exit(2);
}
const out = path.resolve(process.argv[argIndex + 1]);
const assets = path.join(out, 'assets');

const common = {
  bundle: true,
  format: 'esm',
  target: ['es2022'],
  minify: true,
  sourcemap: false,
  legalComments: 'none',
  metafile: true,
  logLevel: 'warning',
  absWorkingDir: here,
  outdir: assets,
  assetNames: '[name]-[hash]',
  chunkNames: '[name]-[hash]',
  entryNames: '[name]-[hash]',
  loader: { '.woff2': 'file', '.woff': 'file', '.ttf': 'file', '.png': 'file', '.svg': 'file' },
};

function outputFor(meta, entry) {
  for (const [file, info] of Object.entries(meta.outputs)) {
    if (info.entryPoint === entry) return '/' + path.relative(out, path.resolve(here, file)).split(path.sep).join('/');
  }
  throw new Error(`no output for ${entry}`);
}

await rm(out, { recursive: true, force: true });
await mkdir(assets, { recursive: true });

// The graph layout and the preview's Markdown run in module workers; the page
// learns their hashed names at build time.
async function workerUrl(name, entry) {
  const built = await esbuild.build({ ...common, entryPoints: { [name]: entry } });
  return outputFor(built.metafile, entry);
}
const graphWorker = await workerUrl('graph-worker', 'src/graph/worker.js');
const markdownWorker = await workerUrl('markdown-worker', 'src/markdown/worker.js');
// The PDF reader's worker, loaded with the reader.
const pdfWorker = await workerUrl('pdf-worker', 'node_modules/pdfjs-dist/build/pdf.worker.min.mjs');

// Text recognition under /ocr/: the engine's classic worker, its wasm cores
// (LSTM only, with and without SIMD) and the English and Simplified Chinese
// language data of the system's packages, gzipped.
const TESSDATA = ['/usr/share/tesseract-ocr/5/tessdata', '/usr/share/tesseract-ocr/4.00/tessdata'];
async function ocrAssets() {
  const dir = path.join(out, 'ocr');
  await mkdir(dir, { recursive: true });
  await cp(path.join(here, 'node_modules/tesseract.js/dist/worker.min.js'), path.join(dir, 'worker.min.js'));
  for (const core of ['tesseract-core-simd-lstm.wasm.js', 'tesseract-core-lstm.wasm.js']) {
    await cp(path.join(here, 'node_modules/tesseract.js-core', core), path.join(dir, core));
  }
  for (const lang of ['eng', 'chi_sim']) {
    const from = TESSDATA.map((d) => path.join(d, `${lang}.traineddata`)).find((f) => existsSync(f));
    if (!from) throw new Error(`${lang}.traineddata is missing: run scripts/install-deps (tesseract-ocr-${lang.replace('_', '-')})`);
    await writeFile(path.join(dir, `${lang}.traineddata.gz`), gzipSync(await readFile(from), { level: 9 }));
  }
}

const main = await esbuild.build({
  ...common,
  entryPoints: { index: 'src/main.jsx' },
  splitting: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  define: { __GRAPH_WORKER_URL__: JSON.stringify(graphWorker), __MARKDOWN_WORKER_URL__: JSON.stringify(markdownWorker),
    __PDF_WORKER_URL__: JSON.stringify(pdfWorker) },
});

const entry = Object.entries(main.metafile.outputs).find(([, info]) => info.entryPoint === 'src/main.jsx');
const script = '/' + path.relative(out, path.resolve(here, entry[0])).split(path.sep).join('/');
// esbuild loads no style sheet of an on-demand chunk: the page links them all.
// Its sheets overlap (the entry's holds every source sheet, a chunk's those it
// imports), so each source sheet is built on its own and linked once, at the
// last place it had in the chunks' sheets in name order.
const hrefOf = (f) => '/' + path.relative(out, path.resolve(here, f)).split(path.sep).join('/');
const chunkSheets = Object.keys(main.metafile.outputs).filter((f) => f.endsWith('.css')).sort((a, b) => (hrefOf(a) < hrefOf(b) ? -1 : 1));
const sources = [];
for (const f of chunkSheets) {
  for (const input of Object.keys(main.metafile.outputs[f].inputs)) {
    if (sources.includes(input)) sources.splice(sources.indexOf(input), 1);
    sources.push(input);
  }
}
await Promise.all(chunkSheets.map((f) => rm(path.resolve(here, f))));
const sheets = await esbuild.build({ ...common, entryPoints: sources.map((input) => ({ in: input, out: path.basename(input, '.css') })) });
const styles = sources.map((input) => outputFor(sheets.metafile, input));

await cp(path.join(here, 'public'), out, { recursive: true });
await ocrAssets();
let page = await readFile(path.join(here, 'public/index.html'), 'utf8');
const tag = '<script type="module" crossorigin src="/assets/index.js"></script>';
if (!page.includes(tag)) throw new Error('public/index.html lacks the entry script element');
page = page.replace(tag, `<script type="module" crossorigin src="${script}"></script>`);
page = page.replace('</head>', styles.map((href) => `<link rel="stylesheet" href="${href}">\n`).join('') + '</head>');
await writeFile(path.join(out, 'index.html'), page);

const sizes = Object.entries(main.metafile.outputs).filter(([f]) => f.endsWith('.js'));
const entryBytes = entry[1].bytes;
console.log(`front end: ${sizes.length} scripts, entry ${script} ${entryBytes} bytes`);
