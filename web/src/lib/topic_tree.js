// The live topic tree: every topic seen, by level, with its newest message, whether that was
// retained, its message rate over the last minute and its recent numbers (for a sparkline).
// Pure data: the page feeds messages in and reads rows out.

import { pickNumber } from './payload.js';

const RATE_WINDOW = 60; // seconds
const SPARK = 30; // numbers kept per topic

function newNode(name, path) {
  return { name, path, children: new Map(), message: null, count: 0, times: [], spark: [], topics: 0 };
}

// Does an MQTT topic filter (with + and #) match a topic name?
export function filterMatches(filter, topic) {
  const f = filter.split('/');
  const t = topic.split('/');
  for (let i = 0; i < f.length; i++) {
    if (f[i] === '#') return i > 0 || !topic.startsWith('$');
    if (i >= t.length) return false;
    if (f[i] === '+') {
      if (i === 0 && t[0].startsWith('$')) return false;
      continue;
    }
    if (f[i] !== t[i]) return false;
  }
  return f.length === t.length;
}

export class TopicTree {
  constructor() {
    this.root = newNode('', '');
    this.size = 0; // topics with a message
  }

  // m: { topic, payload, retain, qos, timestamp (seconds) }
  add(m, now = m.timestamp || Date.now() / 1000) {
    if (!m || typeof m.topic !== 'string' || m.topic === '') return;
    let node = this.root;
    const levels = m.topic.split('/');
    const path = [];
    const trail = [node];
    for (const level of levels) {
      path.push(level);
      let next = node.children.get(level);
      if (!next) {
        next = newNode(level, path.join('/'));
        node.children.set(level, next);
      }
      node = next;
      trail.push(node);
    }
    const fresh = !node.message;
    // A stored message older than what is shown changes nothing.
    if (node.message && m.timestamp && node.message.timestamp > m.timestamp) return;
    node.message = m;
    if (!m.seed) {
      node.times.push(now);
      while (node.times.length && node.times[0] < now - RATE_WINDOW) node.times.shift();
      for (const n of trail) n.count++;
    }
    const v = pickNumber(m.payload, '');
    if (v !== null) {
      node.spark.push(v);
      if (node.spark.length > SPARK) node.spark.shift();
    }
    if (fresh) {
      this.size++;
      for (const n of trail) n.topics++;
    }
  }

  // Messages per minute of one topic over the last minute.
  static rate(node, now = Date.now() / 1000) {
    return node.times.filter((t) => t >= now - RATE_WINDOW).length;
  }

  // The rows to show, depth first in name order: each { node, depth, open, leaf }. open(path)
  // says whether a level is expanded; a filter (text, or an MQTT filter with + or #) keeps the
  // topics that match and the levels above them, expanded.
  rows({ isOpen = () => false, filter = '' } = {}) {
    const out = [];
    const f = filter.trim();
    const mqtt = /[+#]/.test(f);
    const match = (node) => (mqtt ? filterMatches(f, node.path) : node.path.toLowerCase().includes(f.toLowerCase()));
    const keep = (node) => {
      if (!f) return true;
      if (node.message && match(node)) return true;
      for (const c of node.children.values()) if (keep(c)) return true;
      return false;
    };
    const walk = (node, depth) => {
      const kids = [...node.children.values()].sort((a, b) => a.name.localeCompare(b.name));
      for (const c of kids) {
        if (!keep(c)) continue;
        const leaf = c.children.size === 0;
        const open = !leaf && (f ? true : isOpen(c.path));
        out.push({ node: c, depth, open, leaf });
        if (open) walk(c, depth + 1);
      }
    };
    walk(this.root, 0);
    return out;
  }
}
