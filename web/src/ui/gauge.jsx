// A round gauge in plain SVG: a 270° track, the value's arc and the number in the middle.

import { formatNumber } from '../lib/format.js';

const R = 40;
const START = 135; // degrees, clockwise from the x axis
const SWEEP = 270;

function point(deg) {
  const rad = (deg * Math.PI) / 180;
  return [50 + R * Math.cos(rad), 50 + R * Math.sin(rad)];
}

function arc(from, to) {
  const [x1, y1] = point(from);
  const [x2, y2] = point(to);
  const large = to - from > 180 ? 1 : 0;
  return `M ${x1.toFixed(2)} ${y1.toFixed(2)} A ${R} ${R} 0 ${large} 1 ${x2.toFixed(2)} ${y2.toFixed(2)}`;
}

export function Gauge({ value, min = 0, max = 100, unit = '', label = '' }) {
  const lo = Number(min);
  const hi = Number(max) > lo ? Number(max) : lo + 1;
  const has = typeof value === 'number' && Number.isFinite(value);
  const frac = has ? Math.min(1, Math.max(0, (value - lo) / (hi - lo))) : 0;
  const end = START + SWEEP * frac;
  return (
    <svg class="gauge" viewBox="0 0 100 96" role="meter" aria-valuemin={lo} aria-valuemax={hi} aria-valuenow={has ? value : undefined} aria-label={label}>
      <path d={arc(START, START + SWEEP)} class="gauge-track" />
      {has && frac > 0 && <path d={arc(START, Math.max(START + 0.5, end))} class="gauge-value" />}
      <text x="50" y="52" class="gauge-number" text-anchor="middle" dominant-baseline="middle">
        {has ? formatNumber(value, { maximumFractionDigits: 2 }) : '—'}
      </text>
      {unit && (
        <text x="50" y="66" class="gauge-unit" text-anchor="middle">
          {unit}
        </text>
      )}
      <text x="20" y="94" class="gauge-limit" text-anchor="middle">{formatNumber(lo)}</text>
      <text x="80" y="94" class="gauge-limit" text-anchor="middle">{formatNumber(hi)}</text>
    </svg>
  );
}
