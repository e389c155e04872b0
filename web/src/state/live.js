// Messages as they are published, from the live stream: the newest message per topic as a
// signal, and listeners for components that keep their own history (charts, the topic tree).
// The link's state is a signal too: pages refetch what they show when it comes back
// (liveEpoch changes on every reconnection after a loss).

import { signal, batch } from '@preact/signals';
import { openStream } from '../api/stream.js';
import { api, SessionEnded } from '../api/client.js';
import { messagePayload } from '../lib/payload.js';

export const liveStatus = signal('off'); // off | connecting | open | retrying
export const liveDropped = signal(0);
// Incremented each time the stream opens again after it was lost.
export const liveEpoch = signal(0);
// When the link was lost (ms since the epoch), or 0 while it is up.
export const liveDownSince = signal(0);

const latestByTopic = new Map();
const listeners = new Set();

// The newest live message of a topic ({ topic, payload, qos, retain, timestamp }) or null.
// payload is a text, or the bytes (Uint8Array) for a payload that is not UTF-8.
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

// A stream event's message; a payload that is not UTF-8 comes as payload_base64url.
export function decodeLiveMessage(data) {
  const m = JSON.parse(data);
  m.payload = messagePayload(m);
  return m;
}

let controller = null;
let generation = 0;
let opened = false;

function handle(events) {
  batch(() => {
    for (const ev of events) {
      if (ev.event === 'message') {
        let m;
        try {
          m = decodeLiveMessage(ev.data);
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
        liveDownSince.value = 0;
        if (opened) liveEpoch.value++;
        opened = true;
      }
    }
  });
}

// Keeps one stream open for the token until stopLive; reconnects after a failure, waiting
// 1, 2, 4 ... up to 10 seconds between attempts (a restarted broker is found quickly).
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
      if (!liveDownSince.value) liveDownSince.value = Date.now();
      await new Promise((r) => setTimeout(r, wait));
      wait = Math.min(wait * 2, 10000);
      if (gen === generation && !abort.aborted) liveStatus.value = 'connecting';
    }
  })();
}

export function stopLive() {
  generation++;
  opened = false;
  if (controller) controller.abort();
  controller = null;
  liveStatus.value = 'off';
  liveDownSince.value = 0;
}
