import { useEffect, useRef, useState } from 'preact/hooks';

// An inline name editor: Enter applies, Escape or leaving cancels; the error
// of a refused name stays beside the field.
export function RenameField({ value, label, onApply, onDone }) {
  const [text, setText] = useState(value);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const input = useRef(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const apply = async (e) => {
    e.preventDefault();
    if (busy) return;
    setBusy(true);
    const failure = await onApply(text);
    setBusy(false);
    if (failure) setError(failure);
    else onDone();
  };
  return (
    <form class="rename-field" onSubmit={apply}>
      <input ref={input} value={text} aria-label={label} disabled={busy} data-rename
        onInput={(e) => { setText(e.currentTarget.value); setError(''); }}
        onKeyDown={(e) => { if (e.key === 'Escape') { e.preventDefault(); onDone(); } }}
        onBlur={() => { if (!busy && !error) onDone(); }} />
      {error && <span class="error-text" role="alert">{error}</span>}
    </form>
  );
}
