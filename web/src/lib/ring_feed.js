// A chart's data kept in a ring: rows of (seconds, values...) for the last `span` seconds, in
// the shape the line chart reads (data(), fields, rows, onChange).

import { breakGaps } from './gaps.js';

export class RingFeed {
  constructor(fields, { span = 3600 } = {}) {
    this.fields = fields;
    this.span = span;
    this.xs = [];
    this.ys = fields.map(() => []);
    this.listeners = new Set();
  }

  // values: one number (or null) per field.
  add(x, values) {
    this.xs.push(x);
    values.forEach((v, i) => this.ys[i].push(typeof v === 'number' && Number.isFinite(v) ? v : null));
    while (this.xs.length && this.xs[0] < x - this.span) {
      this.xs.shift();
      for (const y of this.ys) y.shift();
    }
    for (const fn of this.listeners) fn();
  }

  data() {
    return breakGaps([this.xs.slice(), ...this.ys.map((y) => y.slice())], { minGap: 30 });
  }

  get rows() {
    return this.xs.length;
  }

  last(i) {
    const y = this.ys[i];
    return y.length ? y[y.length - 1] : null;
  }

  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}
