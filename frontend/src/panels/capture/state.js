// State the capture panel shares with its start module: what the hand-over
// queue brought, and a counter that tells the clip list to read again.
import { signal } from '@preact/signals';

export const handedOver = signal([]); // [{kind, path, title, at}], newest first
export const clipsChanged = signal(0);
export const queueError = signal('');
export const clipping = signal(null); // {url} while a clip the queue asked for runs
