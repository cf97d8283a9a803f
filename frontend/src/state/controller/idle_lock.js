// The idle lock: no input for the set minutes locks the window.
import * as s from '../store.js';
import { createIdleClock } from '../idle_clock.js';
import { lockNow } from './leaving.js';

export function startIdleLock() {
  const clock = createIdleClock();
  for (const type of ['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart']) {
    window.addEventListener(type, () => clock.touch(), { passive: true, capture: true });
  }
  setInterval(() => {
    if (clock.due(s.lockStatus.value, s.phase.value)) lockNow();
  }, 15000);
}
