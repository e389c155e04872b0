// The sums of the Prometheus text format's samples by family name (labels added up):
// { tarq_clients_connected: 3, tarq_messages_received_total: 120, ... }. Comments, histogram
// buckets and unparsable lines are skipped.
export function promSums(text) {
  const out = {};
  for (const line of String(text).split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = /^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})?\s+(\S+)/.exec(line);
    if (!m || m[1].endsWith('_bucket')) continue;
    const v = Number(m[3]);
    if (!Number.isFinite(v)) continue;
    out[m[1]] = (out[m[1]] || 0) + v;
  }
  return out;
}
