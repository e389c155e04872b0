// The broker's own figures over the last hour, kept in the page: broker/info (any user) and,
// when it can be read, GET /metrics, polled every five seconds while someone looks. Counters
// become rates per second from one poll to the next.

import { signal } from '@preact/signals';
import { brokerInfo, metricsText } from '../api/broker.js';
import { promSums } from '../lib/prom.js';
import { RingFeed } from '../lib/ring_feed.js';

export const POLL_MS = 5000;

export const figures = {
  clients: new RingFeed(['clients']),
  rates: new RingFeed(['in', 'out']),
  dropped: new RingFeed(['dropped']),
  stored: new RingFeed(['stored']),
  memory: new RingFeed(['memory']),
};
// The newest answer: { info, metrics (null when /metrics is not readable), at }.
export const latestFigures = signal(null);

let previous = null;

function rate(now, before, key, dt) {
  if (!before || typeof now[key] !== 'number' || typeof before[key] !== 'number' || dt <= 0) return null;
  return Math.max(0, (now[key] - before[key]) / dt);
}

export async function pollFigures() {
  const [info, text] = await Promise.all([brokerInfo(), metricsText()]);
  const at = Date.now() / 1000;
  const m = text ? promSums(text) : null;
  const sample = {
    at,
    clients: m?.tarq_clients_connected ?? info?.clients,
    received: m?.tarq_messages_received_total ?? info?.messagesReceived,
    sent: m?.tarq_messages_sent_total ?? info?.messagesSent,
    dropped: (m?.tarq_mqtt_deliveries_dropped_total ?? 0) + (info?.streamDropped ?? 0),
    stored: m?.tarq_store_messages_total,
    memory: m?.process_resident_memory_bytes,
  };
  const dt = previous ? at - previous.at : 0;
  figures.clients.add(at, [sample.clients]);
  figures.rates.add(at, [rate(sample, previous, 'received', dt), rate(sample, previous, 'sent', dt)]);
  figures.dropped.add(at, [rate(sample, previous, 'dropped', dt)]);
  figures.stored.add(at, [rate(sample, previous, 'stored', dt)]);
  figures.memory.add(at, [typeof sample.memory === 'number' ? sample.memory / 1048576 : null]);
  previous = sample;
  latestFigures.value = { info, metrics: m, at, sample };
  return latestFigures.value;
}
