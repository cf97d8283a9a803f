// The editor splits lines on CR LF, CR and LF and joins them with LF unless
// told one separator. A file keeps its own: none set when it has no CR at
// all, "\r\n" when every line break is CR LF, otherwise "\n" with any CR kept
// as text, so the document joins back to the file's exact text.
export function lineSeparatorFor(text) {
  if (!text.includes('\r')) return undefined;
  let crlf = 0;
  let breaks = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 13) {
      breaks++;
      if (text.charCodeAt(i + 1) === 10) {
        crlf++;
        i++;
      }
    } else if (c === 10) {
      breaks++;
    }
  }
  return crlf === breaks ? '\r\n' : '\n';
}

// The lines the editor holds for a text under a separator, joined back.
export function roundTrip(text, separator) {
  const lines = separator === undefined ? text.split(/\r\n?|\n/) : text.split(separator);
  return lines.join(separator ?? '\n');
}
