import { describe, it, expect } from 'vitest';
import { TopicTree, filterMatches } from './topic_tree.js';

const msg = (topic, payload, timestamp, extra = {}) => ({ topic, payload, timestamp, qos: 1, retain: false, ...extra });

describe('filterMatches', () => {
  it.each([
    ['a/#', 'a/b/c', true],
    ['a/#', 'a', true],
    ['a/+/c', 'a/b/c', true],
    ['a/+/c', 'a/b/d', false],
    ['+/b', 'a/b', true],
    ['#', '$SYS/x', false],
    ['+/x', '$SYS/x', false],
    ['a/b', 'a/b/c', false],
  ])('%s matches %s: %s', (f, t, want) => {
    expect(filterMatches(f, t)).toBe(want);
  });
});

describe('TopicTree', () => {
  it('builds levels, keeps the newest message, counts and rates', () => {
    const tree = new TopicTree();
    tree.add(msg('home/kitchen/temp', '21', 100), 100);
    tree.add(msg('home/kitchen/temp', '22', 110), 110);
    tree.add(msg('home/hall/door', 'open', 105, { retain: true }), 105);
    tree.add(msg('home/kitchen/temp', '20', 90), 111); // older than shown: ignored
    const rows = tree.rows({ isOpen: () => true });
    expect(rows.map((r) => `${r.depth}:${r.node.path}`)).toEqual(['0:home', '1:home/hall', '2:home/hall/door', '1:home/kitchen', '2:home/kitchen/temp']);
    const temp = rows[4].node;
    expect(temp.message.payload).toBe('22');
    expect(temp.spark).toEqual([21, 22]);
    expect(TopicTree.rate(temp, 120)).toBe(2);
    expect(TopicTree.rate(temp, 200)).toBe(0);
    expect(rows[0].node.topics).toBe(2);
    expect(rows[0].node.count).toBe(3);
    expect(rows[2].node.message.retain).toBe(true);
    expect(tree.size).toBe(2);
  });

  it('shows closed levels closed and filters by text or MQTT filter', () => {
    const tree = new TopicTree();
    for (const t of ['a/x/1', 'a/y/2', 'b/x/3']) tree.add(msg(t, '1', 1), 1);
    expect(tree.rows().map((r) => r.node.path)).toEqual(['a', 'b']);
    expect(tree.rows({ isOpen: (p) => p === 'a' }).map((r) => r.node.path)).toEqual(['a', 'a/x', 'a/y', 'b']);
    expect(tree.rows({ filter: '+/x/#' }).map((r) => r.node.path)).toEqual(['a', 'a/x', 'a/x/1', 'b', 'b/x', 'b/x/3']);
    expect(tree.rows({ filter: 'Y/2' }).map((r) => r.node.path)).toEqual(['a', 'a/y', 'a/y/2']);
  });

  it('takes seeded (stored) messages without counting them as traffic', () => {
    const tree = new TopicTree();
    tree.add(msg('a/b', '5', 10, { seed: true }), 1000);
    const node = tree.rows({ isOpen: () => true })[1].node;
    expect(node.message.payload).toBe('5');
    expect(node.count).toBe(0);
    expect(TopicTree.rate(node, 1000)).toBe(0);
  });
});
