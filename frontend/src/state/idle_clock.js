// When the idle lock is due: the lock is on, not locked, a time is set, the
// library is open and no input came for that many minutes.
export function createIdleClock(now = Date.now) {
  let last = now();
  return {
    touch() {
      last = now();
    },
    due(status, phase) {
      const minutes = status?.options?.idleMinutes ?? 0;
      if (!status?.enabled || status.locked || minutes <= 0 || phase !== 'ready') return false;
      return now() - last >= minutes * 60000;
    },
  };
}
