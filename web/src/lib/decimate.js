// Keeps a chart's points under a cap without losing its peaks.
//
// Rows (x, y1..yk) arrive in x order. They are grouped into buckets of `width` consecutive rows;
// of each full bucket only the rows holding some series' minimum or maximum are kept (at most
// 2k rows, in their original order). When the kept rows pass the cap, the bucket width doubles
// and neighbouring buckets merge: the extremes of a union are among the extremes of its parts,
// so merging loses nothing that a fresh pass over the raw rows would have kept. Each row is
// handled a bounded number of times, so appending stays cheap however long the history grows.
//
// The last bucket, still filling, is shown by its extremes and its newest row, so a live chart
// always ends at the latest value.

export class Decimator {
  constructor(maxPoints, seriesCount) {
    this.series = Math.max(1, seriesCount | 0);
    // At least a few buckets, each holding up to 2 rows per series.
    this.maxPoints = Math.max(8 * this.series, maxPoints | 0);
    this.clear();
  }

  clear() {
    this.width = 1; // raw rows per bucket
    this.buckets = []; // { rows: [{x, ys}], count }
    this.open = []; // rows of the bucket being filled
    this.kept = 0; // rows in this.buckets
    this.total = 0;
  }

  // ys: array of numbers (null or NaN where a series has no value in that row).
  append(x, ys) {
    this.open.push({ x, ys });
    this.total++;
    if (this.open.length >= this.width) {
      const rows = extremes(this.open, this.series);
      this.buckets.push({ rows, count: this.open.length });
      this.kept += rows.length;
      this.open = [];
      if (this.kept + this.openLimit() > this.maxPoints) this.coarsen();
    }
  }

  appendAll(xs, yss) {
    for (let i = 0; i < xs.length; i++) this.append(xs[i], yss.map((ys) => ys[i]));
  }

  // Rows the open bucket may add to the view.
  openLimit() {
    return 2 * this.series + 1;
  }

  // Doubles the bucket width until the kept rows and the open bucket fit under the cap.
  coarsen() {
    while (this.kept + this.openLimit() > this.maxPoints && this.buckets.length > 1) {
      const merged = [];
      let kept = 0;
      for (let i = 0; i < this.buckets.length; i += 2) {
        const a = this.buckets[i];
        const b = this.buckets[i + 1];
        const m = b ? { rows: extremes(a.rows.concat(b.rows), this.series), count: a.count + b.count } : a;
        merged.push(m);
        kept += m.rows.length;
      }
      this.buckets = merged;
      this.kept = kept;
      this.width *= 2;
    }
  }

  // The rows to draw, as uPlot's aligned arrays: [xs, ys1, ..., ysk].
  view() {
    const tail = openRows(this.open, this.series);
    const n = this.kept + tail.length;
    const out = [new Array(n)];
    for (let s = 0; s < this.series; s++) out.push(new Array(n));
    let i = 0;
    const put = (r) => {
      out[0][i] = r.x;
      for (let s = 0; s < this.series; s++) out[s + 1][i] = num(r.ys[s]);
      i++;
    };
    for (const b of this.buckets) b.rows.forEach(put);
    tail.forEach(put);
    return out;
  }
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// The rows of a group that hold a minimum or a maximum of some series, in their original order.
function extremes(rows, series) {
  if (rows.length <= 2) return rows.slice();
  const pick = new Set();
  for (let s = 0; s < series; s++) {
    let lo = -1;
    let hi = -1;
    for (let i = 0; i < rows.length; i++) {
      const v = num(rows[i].ys[s]);
      if (v === null) continue;
      if (lo < 0 || v < num(rows[lo].ys[s])) lo = i;
      if (hi < 0 || v > num(rows[hi].ys[s])) hi = i;
    }
    if (lo >= 0) pick.add(lo);
    if (hi >= 0) pick.add(hi);
  }
  if (pick.size === 0) pick.add(rows.length - 1); // keep the time axis moving
  return [...pick].sort((a, b) => a - b).map((i) => rows[i]);
}

function openRows(rows, series) {
  const picked = extremes(rows, series);
  if (rows.length && picked[picked.length - 1] !== rows[rows.length - 1]) picked.push(rows[rows.length - 1]);
  return picked;
}

// One-shot form: at most maxPoints rows of aligned arrays [xs, ys1..ysk].
export function decimate(xs, yss, maxPoints) {
  if (xs.length <= maxPoints) return [xs.slice(), ...yss.map((ys) => ys.map(num))];
  const d = new Decimator(maxPoints, yss.length);
  d.appendAll(xs, yss);
  return d.view();
}
