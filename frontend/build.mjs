// node build.mjs --out DIR
//
// Bundles src/ into DIR/assets/ with content-hashed names, copies public/ to
// DIR/ and writes DIR/index.html pointing at the hashed entry script and style
// sheet. Fonts and images are emitted as files: the page policy allows no
// data URLs for fonts and no inline styles without the nonce.
import * as esbuild from 'esbuild';
import { cp, mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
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

const main = await esbuild.build({
  ...common,
  entryPoints: { index: 'src/main.jsx' },
  splitting: true,
  jsx: 'automatic',
  jsxImportSource: 'preact',
  define: { __GRAPH_WORKER_URL__: JSON.stringify(graphWorker), __MARKDOWN_WORKER_URL__: JSON.stringify(markdownWorker) },
});

const entry = Object.entries(main.metafile.outputs).find(([, info]) => info.entryPoint === 'src/main.jsx');
const script = '/' + path.relative(out, path.resolve(here, entry[0])).split(path.sep).join('/');
// esbuild loads no style sheet of an on-demand chunk: the page links them all.
const styles = Object.keys(main.metafile.outputs).filter((f) => f.endsWith('.css'))
  .map((f) => '/' + path.relative(out, path.resolve(here, f)).split(path.sep).join('/')).sort();

await cp(path.join(here, 'public'), out, { recursive: true });
let page = await readFile(path.join(here, 'public/index.html'), 'utf8');
const tag = '<script type="module" crossorigin src="/assets/index.js"></script>';
if (!page.includes(tag)) throw new Error('public/index.html lacks the entry script element');
page = page.replace(tag, `<script type="module" crossorigin src="${script}"></script>`);
page = page.replace('</head>', styles.map((href) => `<link rel="stylesheet" href="${href}">\n`).join('') + '</head>');
await writeFile(path.join(out, 'index.html'), page);

const sizes = Object.entries(main.metafile.outputs).filter(([f]) => f.endsWith('.js'));
const entryBytes = entry[1].bytes;
console.log(`front end: ${sizes.length} scripts, entry ${script} ${entryBytes} bytes`);
