// The numbers of one topic over time, ready for a line chart: stored history first, then live
// messages appended, all held under a point cap by a Decimator.

import { Decimator } from './decimate.js';
import { numericFields } from './payload.js';
import { breakGaps } from './gaps.js';

const MAX_SERIES = 8;

export class ChartFeed {
  // field: one named numeric field, or '' to chart every numeric field found (up to MAX_SERIES).
  constructor({ maxPoints = 2000, field = '' } = {}) {
    this.maxPoints = maxPoints;
    this.field = field;
    this.fields = field ? [field] : null;
    this.decimator = null;
    this.listeners = new Set();
    this.lastX = -Infinity;
    this.skipped = 0; // rows without any number
  }

  // Chooses the series from sample payloads when no field was named.
  chooseFields(payloads) {
    if (this.fields) return;
    const seen = [];
    for (const p of payloads) {
      for (const k of Object.keys(numericFields(p))) {
        if (!seen.includes(k)) seen.push(k);
        if (seen.length >= MAX_SERIES) break;
      }
      if (seen.length >= MAX_SERIES) break;
    }
    if (seen.length) this.fields = seen;
  }

  ensure() {
    if (!this.decimator && this.fields) this.decimator = new Decimator(this.maxPoints, this.fields.length);
    return this.decimator;
  }

  // points: [[seconds, payload], ...] in time order.
  load(points) {
    this.chooseFields(points.slice(0, 200).map((p) => p[1]));
    const d = this.ensure();
    if (!d) return;
    for (const [x, payload] of points) this.push(x, payload);
    this.emit();
  }

  push(x, payload) {
    const fields = numericFields(payload);
    const ys = this.fields.map((f) => (f in fields ? fields[f] : null));
    if (ys.every((v) => v === null)) {
      this.skipped++;
      return false;
    }
    // Charts need x in order; a clock step backwards is drawn at the last time.
    const at = Math.max(x, this.lastX);
    this.lastX = at;
    this.decimator.append(at, ys);
    return true;
  }

  // A live message; true when it added a point.
  add(x, payload) {
    if (!this.fields) this.chooseFields([payload]);
    if (!this.ensure()) return false;
    const added = this.push(x, payload);
    if (added) this.emit();
    return added;
  }

  data() {
    // Silences longer than the usual pace break the line.
    return this.decimator ? breakGaps(this.decimator.view()) : [[]];
  }

  get rows() {
    return this.decimator ? this.decimator.total : 0;
  }

  onChange(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  emit() {
    for (const fn of this.listeners) fn();
  }
}
