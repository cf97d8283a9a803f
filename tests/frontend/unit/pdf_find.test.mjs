// Where a find in the PDF reader lands on the page: boxes over the runs of
// the text layer a match covers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { matchBoxes } from '../../../frontend/src/pdf/find.js';

// A run at (x, y) of 12-pt text whose glyphs are `per` units wide each.
const run = (str, x, y, { per = 6, eol = true } = {}) => ({ str, transform: [12, 0, 0, 12, x, y], width: str.length * per, hasEOL: eol });

test('each match gets a box over its own characters, case ignored', () => {
  const items = [run('Manual page 7 platypus', 72, 700), run('The Platypus swims', 72, 680)];
  const boxes = matchBoxes(items, 'platypus');
  assert.equal(boxes.length, 2);
  const [[a], [b]] = boxes;
  assert.deepEqual(a.map((v) => Math.round(v)), [72 + 14 * 6, 697, 72 + 22 * 6, 711]);
  assert.deepEqual(b.map((v) => Math.round(v)), [72 + 4 * 6, 677, 72 + 12 * 6, 691]);
});

test('a match across two runs of one line has a box on each; none for text that is not there', () => {
  const items = [run('扫描', 100, 500, { per: 12, eol: false }), run('页面 档案', 124, 500, { per: 12 })];
  const [match] = matchBoxes(items, '描页');
  assert.deepEqual(match.map((b) => [b[0], b[2]]), [[112, 124], [124, 136]]);
  assert.deepEqual(matchBoxes(items, 'walrus'), []);
  assert.deepEqual(matchBoxes(items, '  '), []);
  // The end of a line is not a space: a query across lines needs the newline.
  assert.deepEqual(matchBoxes([run('ab', 0, 0), run('cd', 0, -20)], 'b c'), []);
});
