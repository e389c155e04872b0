import { describe, it, expect } from 'vitest';
import { Decimator, decimate } from './decimate.js';

function series(n, f) {
  const xs = [];
  const ys = [];
  for (let i = 0; i < n; i++) {
    xs.push(i);
    ys.push(f(i));
  }
  return { xs, ys };
}

describe('decimate', () => {
  it('returns short series unchanged', () => {
    const { xs, ys } = series(10, (i) => i * 2);
    expect(decimate(xs, [ys], 100)).toEqual([xs, ys]);
  });

  it('keeps 100,000 rows under the cap with every peak and the newest value', () => {
    const { xs, ys } = series(100000, (i) => Math.sin(i / 500));
    ys[12345] = 1000; // a spike
    ys[67890] = -1000; // a dip
    const [dx, dy] = decimate(xs, [ys], 1000);
    expect(dx.length).toBeLessThanOrEqual(1000);
    expect(dx.length).toBeGreaterThan(250);
    expect(dy).toContain(1000);
    expect(dy).toContain(-1000);
    expect(dx[dx.length - 1]).toBe(99999);
    for (let i = 1; i < dx.length; i++) expect(dx[i]).toBeGreaterThan(dx[i - 1]);
    // Every kept row is a real row.
    for (let i = 0; i < dx.length; i++) expect(dy[i]).toBe(ys[dx[i]]);
  });

  it('keeps the extremes of every series', () => {
    const { xs, ys } = series(50000, (i) => i % 7);
    const other = xs.map((i) => -(i % 11));
    other[40000] = 99;
    const [, a, b] = decimate(xs, [ys, other], 600);
    expect(Math.max(...a)).toBe(6);
    expect(Math.min(...a)).toBe(0);
    expect(Math.max(...b)).toBe(99);
    expect(Math.min(...b)).toBe(-10);
  });

  it('treats missing values as gaps', () => {
    const xs = [0, 1, 2, 3];
    expect(decimate(xs, [[1, null, NaN, 4]], 10)).toEqual([xs, [1, null, null, 4]]);
  });
});

describe('Decimator', () => {
  it('stays under the cap while rows keep arriving, and shows the newest row', () => {
    const d = new Decimator(500, 1);
    for (let i = 0; i < 200000; i++) {
      d.append(i, [i % 1000 === 0 ? 5000 : Math.cos(i)]);
      if (i % 9973 === 0) {
        const [x] = d.view();
        expect(x.length).toBeLessThanOrEqual(500);
        expect(x[x.length - 1]).toBe(i);
      }
    }
    const [x, y] = d.view();
    expect(x.length).toBeLessThanOrEqual(500);
    expect(y).toContain(5000);
    expect(d.total).toBe(200000);
  });

  it('keeps the first minimum and maximum of the raw rows of every bucket', () => {
    const { xs, ys } = series(30011, (i) => (i * 7919) % 1013);
    const d = new Decimator(800, 1);
    for (let i = 0; i < xs.length; i++) d.append(xs[i], [ys[i]]);
    expect(d.width).toBeGreaterThan(1);
    let start = 0;
    for (const b of d.buckets) {
      let lo = start;
      let hi = start;
      for (let i = start; i < start + b.count; i++) {
        if (ys[i] < ys[lo]) lo = i;
        if (ys[i] > ys[hi]) hi = i;
      }
      const kept = b.rows.map((r) => r.x);
      expect(kept).toContain(lo);
      expect(kept).toContain(hi);
      start += b.count;
    }
    expect(start + d.open.length).toBe(xs.length);
  });

  it('clear starts over', () => {
    const d = new Decimator(100, 1);
    for (let i = 0; i < 1000; i++) d.append(i, [i]);
    d.clear();
    d.append(5, [1]);
    expect(d.view()).toEqual([[5], [1]]);
  });
});
