// A fixed-row virtual list: only the rows in view (and a margin) are in the DOM.
import { useEffect, useRef, useState } from 'preact/hooks';

export function VirtualList({ items, rowHeight, renderRow, className = '', selectedIndex = -1, label, role = 'listbox' }) {
  const box = useRef(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  useEffect(() => {
    const el = box.current;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight));
    ro.observe(el);
    setHeight(el.clientHeight);
    return () => ro.disconnect();
  }, []);
  useEffect(() => {
    // Keeps the selected row in view when it moves by keyboard.
    const el = box.current;
    if (selectedIndex < 0 || !el) return;
    const y = selectedIndex * rowHeight;
    if (y < el.scrollTop) el.scrollTop = y;
    else if (y + rowHeight > el.scrollTop + el.clientHeight) el.scrollTop = y + rowHeight - el.clientHeight;
  }, [selectedIndex]);
  const margin = 6;
  const first = Math.max(0, Math.floor(top / rowHeight) - margin);
  const last = Math.min(items.length, Math.ceil((top + height) / rowHeight) + margin);
  const rows = [];
  for (let i = first; i < last; i++) rows.push(renderRow(items[i], i, { top: i * rowHeight, height: rowHeight }));
  return (
    <div class={`virtual-list ${className}`} ref={box} role={role} aria-label={label}
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}>
      <div class="virtual-list-space" style={{ height: `${items.length * rowHeight}px` }}>{rows}</div>
    </div>
  );
}
