// Messages as they are published, from the live stream: the newest message per topic as a
// signal, and listeners for components that keep their own history (charts).

import { signal, batch } from '@preact/signals';
import { openStream } from '../api/stream.js';
import { api, SessionEnded } from '../api/client.js';

export const liveStatus = signal('off'); // off | connecting | open | retrying
export const liveDropped = signal(0);

const latestByTopic = new Map();
const listeners = new Set();

// The newest live message of a topic ({ topic, payload, bytes, qos, retain, timestamp }) or null.
export function latest(topic) {
  let s = latestByTopic.get(topic);
  if (!s) {
    s = signal(null);
    latestByTopic.set(topic, s);
  }
  return s;
}

// fn(message) for every live message; returns the function that stops it.
export function onMessage(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function decode(data) {
  const m = JSON.parse(data);
  if (typeof m.payload_base64 === 'string') {
    const bin = atob(m.payload_base64);
    m.bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
    m.payload = m.bytes;
  }
  return m;
}

let controller = null;
let generation = 0;

function handle(events) {
  batch(() => {
    for (const ev of events) {
      if (ev.event === 'message') {
        let m;
        try {
          m = decode(ev.data);
        } catch {
          continue;
        }
        latest(m.topic).value = m;
        for (const fn of listeners) {
          try {
            fn(m);
          } catch (e) {
            console.error(e);
          }
        }
      } else if (ev.event === 'dropped') {
        try {
          liveDropped.value += JSON.parse(ev.data).dropped || 0;
        } catch {
          // malformed count: ignore
        }
      } else if (ev.event === 'hello') {
        liveStatus.value = 'open';
      }
    }
  });
}

// Keeps one stream open for the token until stopLive; reconnects after a failure, waiting
// 1, 2, 4 ... up to 30 seconds between attempts.
export function startLive(token) {
  stopLive();
  const gen = ++generation;
  controller = new AbortController();
  const { signal: abort } = controller;
  liveStatus.value = 'connecting';
  (async () => {
    let wait = 1000;
    while (gen === generation && !abort.aborted) {
      try {
        await openStream(token, handle, abort);
        wait = 1000; // it ran, then the server ended it: come back soon
      } catch (e) {
        if (abort.aborted) return;
        if (e.status === 401) {
          // Let the common check decide whether the session is over.
          try {
            await api('GET', 'users/me');
          } catch (err) {
            if (err instanceof SessionEnded) return;
          }
        }
      }
      if (gen !== generation || abort.aborted) return;
      liveStatus.value = 'retrying';
      await new Promise((r) => setTimeout(r, wait));
      wait = Math.min(wait * 2, 30000);
      if (gen === generation && !abort.aborted) liveStatus.value = 'connecting';
    }
  })();
}

export function stopLive() {
  generation++;
  if (controller) controller.abort();
  controller = null;
  liveStatus.value = 'off';
}
