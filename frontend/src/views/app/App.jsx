import { lazy, Suspense } from 'preact/compat';
import * as s from '../../state/store.js';
import { closeWindow } from '../../state/controller.js';
import * as cmd from '../../bridge/commands.js';
import { Sidebar } from '../sidebar/Sidebar.jsx';
import { NoteList } from '../notelist/NoteList.jsx';
import { Search } from '../search/Search.jsx';
import { LockScreen } from '../lock/LockScreen.jsx';
import { Startup } from '../startup/Startup.jsx';
import { ProgressLine } from '../settings/Settings.jsx';
import { PanelHost, panelOfView, startPanels } from '../panels/PanelHost.jsx';
import { useEffect } from 'preact/hooks';
import { readGraphWhenShown } from '../../graph/read.js';

const NoteView = lazy(() => import('./NoteView.jsx').then((m) => ({ default: m.NoteView })));
const Settings = lazy(() => import('../settings/Settings.jsx').then((m) => ({ default: m.Settings })));
const Trash = lazy(() => import('../trash/Trash.jsx').then((m) => ({ default: m.Trash })));
const DocumentImport = lazy(() => import('../docimport/DocumentImport.jsx').then((m) => ({ default: m.DocumentImport })));
const Graph = lazy(() => import('../graph/Graph.jsx').then((m) => ({ default: m.Graph })));
readGraphWhenShown();

function TitleBar() {
  return (
    <div class="ql-titlebar" onMouseDown={(e) => {
      if (e.button === 0 && e.target === e.currentTarget) cmd.windowCall('start_dragging').catch(() => {});
    }} onDblClick={(e) => e.target === e.currentTarget && cmd.windowCall('toggle_maximise').catch(() => {})}>
      <span class="app-title">Quillora 墨舟</span>
      <div class="window-buttons">
        <button type="button" aria-label="最小化" onClick={() => cmd.windowCall('minimise').catch(() => {})}>&#x2012;</button>
        <button type="button" aria-label="最大化" onClick={() => cmd.windowCall('toggle_maximise').catch(() => {})}>&#x25A1;</button>
        <button type="button" class="close" aria-label="关闭" onClick={closeWindow}>&#x2715;</button>
      </div>
    </div>
  );
}

function Notices() {
  return (
    <div class="notices" aria-live="polite">
      {s.notices.value.map((n) => (
        <div key={n.id} class={`notice ${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
          <span>{n.text}</span>
          <button type="button" class="ghost tiny" aria-label="关闭" onClick={() => s.dismiss(n.id)}>×</button>
        </div>
      ))}
    </div>
  );
}

function StatusBar() {
  const p = s.indexProgress.value;
  return (
    <div class="statusbar">
      <span class="muted" title={s.notesRoot.value}>{s.notesRoot.value}</span>
      {p && p.phase !== 'completed' && <ProgressLine p={p} />}
    </div>
  );
}

function Main() {
  const v = s.view.value;
  const panel = panelOfView(v);
  const wide = v === 'trash' || v === 'settings' || v === 'graph' || v === 'docimport' || !!panel;
  const root = s.notesRoot.value;
  useEffect(() => startPanels(), [root]);
  return (
    <div class="ql-main">
      <Sidebar />
      <Suspense fallback={<div class="page muted">正在加载…</div>}>
        {v === 'trash' && <Trash />}
        {v === 'settings' && <Settings />}
        {v === 'graph' && <Graph />}
        {v === 'docimport' && <DocumentImport />}
        {panel && <PanelHost key={panel.id} panel={panel} />}
      </Suspense>
      {!wide && (v === 'search' ? <Search /> : <NoteList />)}
      {!wide && <Suspense fallback={<section class="noteview" />}><NoteView /></Suspense>}
    </div>
  );
}

export function App() {
  const phase = s.phase.value;
  return (
    <div class="app">
      <TitleBar />
      <div class="app-body">
        {phase === 'ready' && <Main />}
        {phase === 'locked' && <LockScreen />}
        {(phase === 'starting' || phase === 'failed') && <Startup />}
      </div>
      {phase === 'ready' && <StatusBar />}
      <Notices />
    </div>
  );
}
