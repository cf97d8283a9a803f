import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lineSeparatorFor, roundTrip } from '../../../frontend/src/save/line_endings.js';

test('each file gets the separator that joins its lines back byte for byte', () => {
  const cases = [
    ['no line break', 'one line', undefined],
    ['LF', 'a\nb\n', undefined],
    ['CR LF throughout', 'a\r\nb\r\n\r\n', '\r\n'],
    ['mixed CR LF and LF', 'a\r\nb\nc\r\n', '\n'],
    ['lone CR', 'a\rb', '\n'],
    ['CR LF and a lone CR', 'a\r\nb\rc', '\n'],
    ['BOM, NBSP, tabs, trailing blanks', '\uFEFF# T\r\n\u00A0x\t \r\n', '\r\n'],
    ['ends in CR', 'a\r', '\n'],
  ];
  for (const [name, text, separator] of cases) {
    assert.equal(lineSeparatorFor(text), separator, name);
    assert.equal(roundTrip(text, lineSeparatorFor(text)), text, `${name}: round trip`);
  }
  // What the default would have done: the reason for the choice.
  assert.notEqual(roundTrip('a\r\nb\nc', undefined), 'a\r\nb\nc');
});
