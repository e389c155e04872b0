import { describe, it, expect } from 'vitest';
import { breakGaps, timeWindow } from './gaps.js';

describe('breakGaps', () => {
  it('leaves evenly spaced readings alone', () => {
    const data = [[0, 5, 10, 15], [1, 2, 3, 4]];
    expect(breakGaps(data)).toBe(data);
  });

  it('breaks the line where readings stopped for minutes', () => {
    // every 5 s, then nothing for 10 minutes, then every 5 s again
    const xs = [0, 5, 10, 15, 615, 620, 625];
    const out = breakGaps([xs, [1, 2, 3, 4, 5, 6, 7], [7, 6, 5, 4, 3, 2, 1]]);
    expect(out[0]).toEqual([0, 5, 10, 15, 315, 615, 620, 625]);
    expect(out[1]).toEqual([1, 2, 3, 4, null, 5, 6, 7]);
    expect(out[2]).toEqual([7, 6, 5, 4, null, 3, 2, 1]);
  });

  it('keeps a slow device\'s regular readings joined', () => {
    // one reading every 10 minutes is its normal pace, not a gap
    const xs = [0, 600, 1200, 1800, 2400];
    expect(breakGaps([xs, [1, 2, 3, 4, 5]])[0]).toEqual(xs);
  });

  it('breaks at every gap, never before a minute', () => {
    const xs = [0, 1, 2, 3, 50, 51, 52, 200, 201];
    const out = breakGaps([xs, xs.map(() => 1)]);
    // 47 s is under the one-minute floor; 148 s is a gap
    expect(out[0]).toEqual([0, 1, 2, 3, 50, 51, 52, 126, 200, 201]);
    expect(out[1].filter((v) => v === null).length).toBe(1);
  });
});

describe('timeWindow', () => {
  it.each([
    [[100, 100, 100], [70, 130]], // one second's readings: a minute around them
    [[100, null, 130], [85, 145]],
    [[0, 600], [0, 600]],
  ])('%j is shown as %j', (xs, want) => {
    expect(timeWindow(xs)).toEqual(want);
  });
});
