// Where readings stop for a while, a line chart should stop too rather than draw a straight
// line across the silence. breakGaps puts a row of nulls (which uPlot leaves undrawn when a
// series does not span gaps) between two rows further apart than the gap threshold: ten times
// the median step between rows, and at least `minGap` seconds.

function medianStep(xs) {
  const steps = [];
  for (let i = 1; i < xs.length; i++) steps.push(xs[i] - xs[i - 1]);
  if (!steps.length) return 0;
  steps.sort((a, b) => a - b);
  return steps[Math.floor(steps.length / 2)];
}

// data: uPlot's columns [xs, ys1, ...]; answers the same columns with the gap rows added (the
// input itself when there is no gap).
export function breakGaps(data, { minGap = 60, factor = 10 } = {}) {
  const xs = data[0];
  if (!xs || xs.length < 2) return data;
  const limit = Math.max(minGap, factor * medianStep(xs));
  const gaps = [];
  for (let i = 1; i < xs.length; i++) if (xs[i] - xs[i - 1] > limit) gaps.push(i);
  if (!gaps.length) return data;
  const out = data.map(() => []);
  let g = 0;
  for (let i = 0; i < xs.length; i++) {
    if (g < gaps.length && gaps[g] === i) {
      out[0].push((xs[i - 1] + xs[i]) / 2);
      for (let s = 1; s < data.length; s++) out[s].push(null);
      g++;
    }
    for (let s = 0; s < data.length; s++) out[s].push(data[s][i]);
  }
  return out;
}

// The time window to show: the data's first to last time, widened to at least a minute around
// them (readings within one second would otherwise make a window of no width, which uPlot
// widens to years).
export function timeWindow(xs) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const x of xs) {
    if (x == null) continue;
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  if (lo === Infinity) {
    const now = Date.now() / 1000;
    return [now - 30, now + 30];
  }
  if (hi - lo < 60) {
    const mid = (lo + hi) / 2;
    return [mid - 30, mid + 30];
  }
  return [lo, hi];
}
