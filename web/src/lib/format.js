// Numbers and times in the reader's language (the app's chosen one).

import { lang } from '../i18n/index.js';

const cache = new Map();
function fmt(kind, opts) {
  const key = `${lang.value}|${kind}|${JSON.stringify(opts)}`;
  let f = cache.get(key);
  if (!f) {
    f = kind === 'n' ? new Intl.NumberFormat(lang.value, opts) : new Intl.DateTimeFormat(lang.value, opts);
    cache.set(key, f);
  }
  return f;
}

export function formatNumber(n, opts = {}) {
  return typeof n === 'number' && Number.isFinite(n) ? fmt('n', opts).format(n) : '—';
}

// seconds since the Unix epoch; the full form names the time zone
export function formatTime(seconds) {
  if (!seconds) return '—';
  return fmt('d', { dateStyle: 'medium', timeStyle: 'long' }).format(new Date(seconds * 1000));
}

export function formatShortTime(seconds) {
  if (!seconds) return '—';
  const d = new Date(seconds * 1000);
  const today = new Date();
  const sameDay = d.toDateString() === today.toDateString();
  return fmt('d', sameDay ? { timeStyle: 'medium' } : { dateStyle: 'short', timeStyle: 'short' }).format(d);
}

export function formatRelative(seconds, nowSeconds = Date.now() / 1000) {
  const diff = Math.round(seconds - nowSeconds);
  const abs = Math.abs(diff);
  const rtf = new Intl.RelativeTimeFormat(lang.value, { numeric: 'auto' });
  if (abs < 60) return rtf.format(diff, 'second');
  if (abs < 3600) return rtf.format(Math.round(diff / 60), 'minute');
  if (abs < 86400) return rtf.format(Math.round(diff / 3600), 'hour');
  return rtf.format(Math.round(diff / 86400), 'day');
}

// A <input type="datetime-local"> value for seconds since the epoch, and back.
export function toLocalInput(seconds) {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function fromLocalInput(value) {
  if (!value) return 0;
  const t = new Date(value).getTime();
  return Number.isFinite(t) ? Math.floor(t / 1000) : 0;
}

// A time of day in the reader's language, with seconds.
export function formatClock(seconds) {
  return fmt('d', { timeStyle: 'medium' }).format(new Date(seconds * 1000));
}

// The name of the page's time zone as the reader's language says it (e.g. "GMT+8", "UTC").
export function timeZoneName(at = new Date()) {
  const part = fmt('d', { timeZoneName: 'short' })
    .formatToParts(at)
    .find((p) => p.type === 'timeZoneName');
  return part ? part.value : Intl.DateTimeFormat().resolvedOptions().timeZone;
}
