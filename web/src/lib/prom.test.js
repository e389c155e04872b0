import { describe, it, expect } from 'vitest';
import { promSums } from './prom.js';

describe('promSums', () => {
  it('adds up the samples of a family across labels', () => {
    const text = [
      '# HELP tarq_messages_received_total Messages received',
      '# TYPE tarq_messages_received_total counter',
      'tarq_messages_received_total{qos="0"} 10',
      'tarq_messages_received_total{qos="1"} 5',
      'tarq_clients_connected 3',
      'tarq_store_commit_seconds_bucket{le="0.1"} 7',
      'tarq_store_commit_seconds_count 7',
      'process_resident_memory_bytes 1.5e+07',
      'garbage line',
      'tarq_x{a="b"} NaN',
    ].join('\n');
    expect(promSums(text)).toEqual({
      tarq_messages_received_total: 15,
      tarq_clients_connected: 3,
      tarq_store_commit_seconds_count: 7,
      process_resident_memory_bytes: 15000000,
    });
  });
});

import { RingFeed } from './ring_feed.js';

describe('RingFeed', () => {
  it('keeps the last span of rows and tells its listeners', () => {
    const feed = new RingFeed(['a', 'b'], { span: 10 });
    let told = 0;
    feed.onChange(() => told++);
    for (let x = 0; x <= 20; x += 5) feed.add(x, [x, x === 15 ? NaN : 1]);
    expect(feed.data()).toEqual([[10, 15, 20], [10, 15, 20], [1, null, 1]]);
    expect(feed.rows).toBe(3);
    expect(feed.last(0)).toBe(20);
    expect(told).toBe(5);
  });
});
