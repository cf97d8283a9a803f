// The text recognition engine: one worker with English and Simplified
// Chinese, everything loaded on first use from /ocr/ in the program (no
// network). The wasm core with SIMD where the web view has it.
export const ENGINE = 'tesseract-lstm';
const SIMD_PROBE = Uint8Array.of(0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0,
  253, 15, 253, 98, 11);

let worker = null;

function start() {
  return (async () => {
    const m = await import('tesseract.js');
    const createWorker = m.createWorker ?? m.default?.createWorker;
    const simd = typeof WebAssembly === 'object' && WebAssembly.validate(SIMD_PROBE);
    return createWorker(['eng', 'chi_sim'], 1, {
      workerPath: '/ocr/worker.min.js',
      corePath: simd ? '/ocr/tesseract-core-simd-lstm.wasm.js' : '/ocr/tesseract-core-lstm.wasm.js',
      langPath: '/ocr',
      workerBlobURL: false,
      cacheMethod: 'none',
      gzip: true,
    });
  })();
}

export function engine() {
  if (!worker) {
    worker = start();
    worker.catch(() => { worker = null; });
  }
  return worker;
}

// The text in an image (a Blob, canvas or image element).
export async function recognise(image) {
  const w = await engine();
  const { data } = await w.recognize(image);
  return tidy(data.text ?? '');
}

// Tesseract puts blanks between CJK characters; search wants them joined.
export function tidy(text) {
  return text
    .replace(/([\u3000-\u303f\u3400-\u9fff\uff00-\uffef]) +(?=[\u3000-\u303f\u3400-\u9fff\uff00-\uffef])/g, '$1')
    .replace(/[ \t]+\n/g, '\n')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}
