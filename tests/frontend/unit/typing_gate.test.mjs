// The gate that puts the library refresh off while the user types, on a
// manual clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createTypingGate } from '../../../frontend/src/state/typing_gate.js';

function harness(pauseMs = 1000) {
  let clock = 0;
  const timers = [];
  const gate = createTypingGate(pauseMs, {
    now: () => clock,
    setTimeout: (f, ms) => timers.push({ f, at: clock + ms }),
  });
  // Moves the clock to `t`, firing every timer due by then in order.
  const advance = (t) => {
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      if (!timers.length || timers[0].at > t) break;
      const next = timers.shift();
      clock = next.at;
      next.f();
    }
    clock = t;
  };
  return { gate, advance, timers };
}

test('without recent keys a job runs at once', () => {
  const { gate } = harness();
  const ran = [];
  gate.run(() => ran.push('a'));
  assert.deepEqual(ran, ['a']);
});

test('while keys come the job waits for the pause after the last one, and a burst runs once', () => {
  const { gate, advance } = harness(1000);
  const ran = [];
  gate.key();
  gate.run(() => ran.push('first'));
  gate.run(() => ran.push('second'));
  advance(600);
  gate.key();  // typing goes on: the pause starts again
  advance(1500);
  assert.deepEqual(ran, []);
  advance(1600);
  assert.deepEqual(ran, ['second']);
  gate.run(() => ran.push('third'));  // no key since: at once
  assert.deepEqual(ran, ['second', 'third']);
});
