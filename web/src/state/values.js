// Values of topics for widgets and charts: the newest live message, seeded with the newest
// stored one; histories for charts.

import { latest, onMessage } from './live.js';
import { messagesOfTopic, series } from '../api/messages.js';
import { publish } from '../api/broker.js';
import { ChartFeed } from '../lib/chart_feed.js';
import { messagePayload } from '../lib/payload.js';

const seeded = new Set();

// Makes sure latest(topic) holds something once a stored message exists.
export async function seedLatest(topic) {
  if (!topic || seeded.has(topic)) return;
  seeded.add(topic);
  try {
    const data = await messagesOfTopic(topic, { offset: 0, length: 1 });
    const m = data.messages?.[0];
    const s = latest(topic);
    if (m && !s.value) {
      s.value = { topic, payload: messagePayload(m, 'content'), qos: 1, retain: false, timestamp: m.timestamp, stored: true };
    }
  } catch {
    seeded.delete(topic);
  }
}

export function forgetSeeds() {
  seeded.clear();
}

// A ChartFeed of a topic: the stored history of the last `hours` hours (0: all of it), then
// every live message. Returns { feed, stop, ready } where ready settles once history is in.
export function followTopic(topic, { field = '', hours = 24, maxPoints = 2000 } = {}) {
  const feed = new ChartFeed({ maxPoints, field });
  const early = [];
  let loaded = false;
  const stop = onMessage((m) => {
    if (m.topic !== topic) return;
    const x = m.timestamp || Date.now() / 1000;
    if (loaded) feed.add(x, m.payload);
    else early.push([x, m.payload]);
  });
  const now = Math.floor(Date.now() / 1000);
  const range = hours > 0 ? { startTime: now - Math.round(hours * 3600), endTime: now + 3600 } : {};
  const ready = series(topic, range)
    .then((data) => {
      feed.load(data.points || []);
      return data;
    })
    .finally(() => {
      loaded = true;
      for (const [x, p] of early) feed.add(x, p);
    });
  return { feed, stop, ready };
}

export function publishTo(topic, payload, qos = 1, retain = false) {
  return publish(topic, payload, qos, retain);
}
