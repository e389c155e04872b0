// The live stream of published messages (GET /api/v2/stream, Server-Sent Events). It is read
// with fetch rather than EventSource so the token travels in the Authorization header, like on
// every other route, and never in an address that logs or histories keep.

import { EventStreamParser } from '../lib/sse.js';

// Opens the stream; onEvent({ event, data, id }) for each event. Resolves when the stream
// ends (the server closed it), rejects on a failure; { status } tells an HTTP refusal.
export async function openStream(token, onEvent, signal) {
  const res = await fetch('/api/v2/stream', { headers: { Authorization: token, Accept: 'text/event-stream' }, signal, cache: 'no-store' });
  if (!res.ok || !res.body) {
    let env = null;
    try {
      env = await res.json();
    } catch {
      // no envelope
    }
    const err = new Error(`stream refused: HTTP ${res.status}`);
    err.status = res.status;
    err.env = env;
    throw err;
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new EventStreamParser();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    const events = parser.push(value);
    if (events.length) onEvent(events);
  }
}
