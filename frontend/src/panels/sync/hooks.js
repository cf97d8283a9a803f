import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from '../../bridge/client.js';

// Answers that come after the panel was left change nothing.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  return alive;
}

// A task run from a button: busy while it runs, its error text kept beside it.
export function useTask() {
  const alive = useAlive();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (fn) => {
    setBusy(true);
    setError('');
    try {
      return await fn(alive);
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return undefined;
    } finally {
      if (alive.current) setBusy(false);
    }
  };
  return { busy, error, run, alive, clear: () => setError('') };
}

