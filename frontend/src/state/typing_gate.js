// Holds work back while the user types. run(job) runs the job at once when
// no key came within `pauseMs`, otherwise once that pause is reached; a job
// asked for while one waits takes its place, so a burst of requests runs once.
export function createTypingGate(pauseMs, timers = {}) {
  const now = timers.now ?? (() => Date.now());
  const setTimer = timers.setTimeout ?? setTimeout;
  let lastKey = -Infinity;
  let timer = null;
  let waiting = null;

  const fire = () => {
    timer = null;
    const wait = lastKey + pauseMs - now();
    if (wait > 0) {
      timer = setTimer(fire, wait);
      return;
    }
    const job = waiting;
    waiting = null;
    job?.();
  };

  return {
    key() {
      lastKey = now();
    },
    run(job) {
      waiting = job;
      if (timer === null) fire();
    },
  };
}
