// The link review's state: one action at a time (its name and error), the
// job or preview on show with the page stepping a running job, and the
// suggestions picked and applied.
import { useRef, useState } from 'preact/hooks';
import * as cmd from '../../../bridge/commands.js';
import { errorText } from '../../../bridge/client.js';
import { endpoint } from '../settings.js';

// `busy` names the action running ('' when none); its failure lands in `error`.
export function useGuard(alive) {
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const guarded = async (what, fn) => {
    setBusy(what);
    setError('');
    try {
      return await fn();
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return undefined;
    } finally {
      if (alive.current) setBusy('');
    }
  };
  return { busy, error, setError, guarded };
}

// Picked suggestion ids, and the applied ones with their batch id.
export function usePicks() {
  const [picked, setPicked] = useState(new Set());
  const [applied, setApplied] = useState(new Map()); // suggestion id -> batch id
  return {
    picked,
    applied,
    pickAll: (suggestions) => setPicked(new Set(suggestions.map((s) => s.id))),
    pickNone: () => setPicked(new Set()),
    toggle: (id) => setPicked((set) => {
      const next = new Set(set);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    }),
    markApplied: (chosen, written, batch) => setApplied((m) => {
      const next = new Map(m);
      for (const s of chosen) if (written.has(s.source_path) && batch) next.set(s.id, batch);
      return next;
    }),
    unmarkBatch: (batch) => setApplied((m) => new Map([...m].filter(([, b]) => b !== batch))),
  };
}

// The job or preview on show. A running job is stepped by the page, one
// request at a time, until it stops running or the panel goes.
export function useLinkRun({ alive, guard, picks, refresh, root, scopePath }) {
  const [job, setJob] = useState(null);
  const [preview, setPreview] = useState(null);
  const [stepping, setStepping] = useState(false);
  const halt = useRef(false);

  const showJob = (j) => {
    setJob(j);
    picks.pickAll(j.suggestions);
  };

  const drive = async (start) => {
    let j = start;
    halt.current = false;
    setStepping(true);
    try {
      while (j.status === 'running' && !halt.current) {
        j = await cmd.aiLinkStep(j.id, endpoint());
        if (!alive.current) return;
        showJob(j);
      }
    } catch (e) {
      if (alive.current) guard.setError(errorText(e));
    } finally {
      if (alive.current) {
        setStepping(false);
        refresh();
      }
    }
  };

  return {
    job,
    preview,
    stepping,
    halt,
    start: (onStart) => guard.guarded('start', async () => {
      setPreview(null);
      onStart();
      const { model, baseUrl } = endpoint();
      const created = await cmd.aiLinkCreateJob({ scopePath: scopePath(), expectedRoot: root, model, baseUrl });
      const running = created.status === 'ready' ? await cmd.aiLinkControl(created.id, 'resume', 0) : created;
      if (!alive.current) return;
      showJob(running);
      drive(running);
    }),
    control: (action, more = 0) => guard.guarded(action, async () => {
      if (action !== 'resume') halt.current = true;
      const j = await cmd.aiLinkControl(job.id, action, more);
      if (!alive.current) return;
      setJob(j);
      if (j.status === 'running') drive(j);
      else refresh();
    }),
    runPreview: (offset, onStart) => guard.guarded('preview', async () => {
      onStart();
      const p = await cmd.aiPreviewLinks(scopePath(), offset, endpoint());
      if (!alive.current) return;
      setJob(null);
      setPreview(p);
      picks.pickAll(p.suggestions);
    }),
    // A job from the history: shown, and stepped when it still runs.
    view: (j) => {
      setPreview(null);
      showJob(j);
      if (j.status === 'running') drive(j);
    },
    dropSuggestion: (id) => setJob((j) => ({ ...j, suggestions: j.suggestions.filter((x) => x.id !== id) })),
    clearJob: () => setJob(null),
  };
}
