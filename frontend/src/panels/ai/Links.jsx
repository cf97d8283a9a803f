// Link review: a job over the library, a folder or the open note, stepped
// by the page one request at a time until it stops running; or a quick
// preview of one page of notes. Chosen suggestions are applied as one batch
// that can be undone; pairs can be ignored and restored; the options and the
// history come from the dashboard.
import { useEffect, useState } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { linkOptions } from './settings.js';
import { Err, useAlive, useCall } from './ui.jsx';
import { useGuard, useLinkRun, usePicks } from './links/hooks.js';
import { RunCard } from './links/Run.jsx';
import { Result, Review } from './links/Review.jsx';
import { History } from './links/History.jsx';
import { Options } from './links/Options.jsx';

export function Links({ ctx }) {
  const root = ctx.notesRoot();
  const alive = useAlive();
  const [dash, runDash] = useCall();
  const [scope, setScope] = useState('all');
  const [result, setResult] = useState(null); // {kind: 'apply'|'undo', r}
  const guard = useGuard(alive);
  const picks = usePicks();

  const refresh = () => runDash(async () => {
    const value = await cmd.aiLinkDashboard();
    linkOptions.value = value.options;
    return value;
  });

  const folder = ctx.currentFolder();
  const note = ctx.currentNote();
  const scopePath = () => (scope === 'folder' && folder ? `${root.replace(/\/$/, '')}/${folder}`
    : scope === 'note' && note ? note.path : undefined);
  const run = useLinkRun({ alive, guard, picks, refresh, root, scopePath });

  useEffect(() => {
    refresh();
    ctx.setGlance(null);
    return () => { run.halt.current = true; };
  }, []);

  const { job, preview } = run;
  const suggestions = job ? job.suggestions : preview ? preview.suggestions : [];
  const planId = job ? job.id : preview?.plan_id;
  const chosen = suggestions.filter((s) => picks.picked.has(s.id) && !picks.applied.has(s.id));

  const apply = () => guard.guarded('apply', async () => {
    const r = await cmd.aiApplyLinks(planId, chosen.map((s) => s.id));
    if (!alive.current) return;
    picks.markApplied(chosen, new Set(r.changed_paths), r.undo_id);
    setResult({ kind: 'apply', r });
    ctx.refreshLibrary();
    refresh();
  });
  const undo = (batch) => guard.guarded(`undo-${batch}`, async () => {
    const r = await cmd.aiUndoLinks(batch);
    if (!alive.current) return;
    picks.unmarkBatch(batch);
    setResult({ kind: 'undo', r, batch });
    ctx.refreshLibrary();
    refresh();
  });
  const ignore = (s) => guard.guarded('ignore', async () => {
    await cmd.aiLinkIgnore(job.id, s.id);
    if (!alive.current) return;
    run.dropSuggestion(s.id);
    refresh();
  });
  const unignore = (p) => guard.guarded('unignore', async () => {
    await cmd.aiLinkUnignore(p.source_key, p.target_key);
    if (alive.current) refresh();
  });

  if (!root) return <p class="muted">请先选择笔记目录。</p>;
  const d = dash.value;
  const working = run.stepping || !!guard.busy;
  return (
    <div class="ai-scroll" data-ai-card="links">
      <RunCard scope={scope} setScope={setScope} folder={folder} note={note} run={run} guard={guard} working={working}
        onStart={() => run.start(() => setResult(null))} onPreview={(offset) => run.runPreview(offset, () => setResult(null))} />
      {(job || preview) && <Review ctx={ctx} root={root} suggestions={suggestions} picks={picks} chosen={chosen} stepping={run.stepping}
        working={working} onApply={apply} onIgnore={job ? ignore : null} />}
      {result && <Result root={root} result={result} busy={guard.busy} onUndo={undo} />}
      <Err text={dash.error} name="link-dashboard" />
      {d && <Options options={d.options} onSaved={() => { run.clearJob(); refresh(); }} />}
      {d && <History d={d} job={job} busy={guard.busy} working={working} onUndo={undo} onView={run.view} onUnignore={unignore} />}
    </div>
  );
}
