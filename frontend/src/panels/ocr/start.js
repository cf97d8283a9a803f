// Starts the background recognition once a library is open (again when the
// notes folder changes).
import { startRecognition } from '../../ocr/runner.js';

export function start(context) {
  startRecognition(context);
}
