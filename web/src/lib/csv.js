// Exports of stored messages.

// payload_base64: the raw bytes of a payload that is not UTF-8 (content then holds a lossy text).
const FIELDS = ['id', 'timestamp', 'time', 'topic_name', 'device_id', 'username', 'content', 'payload_base64'];

function cell(v) {
  const s = v === null || v === undefined ? '' : String(v);
  // Quote when needed; a leading = + - @ would be read as a formula by spreadsheets.
  const guarded = /^[=+\-@\t\r]/.test(s) ? `'${s}` : s;
  return /[",\r\n]/.test(guarded) || guarded !== s ? `"${guarded.replace(/"/g, '""')}"` : guarded;
}

// RFC 4180 CSV with a header row; "time" is the ISO 8601 form of "timestamp".
export function messagesToCSV(messages) {
  const rows = [FIELDS.join(',')];
  for (const m of messages) {
    const row = { ...m, time: m.timestamp ? new Date(m.timestamp * 1000).toISOString() : '' };
    rows.push(FIELDS.map((f) => cell(row[f])).join(','));
  }
  return rows.join('\r\n') + '\r\n';
}

export function messagesToJSON(messages) {
  return JSON.stringify(messages, null, 2) + '\n';
}

// A file name safe on every system: topic/with/levels → topic_with_levels.
export function exportFileName(topic, ext, startTime, endTime) {
  const base = (topic || 'messages').replace(/[^\p{L}\p{N}._-]+/gu, '_');
  const span = startTime && endTime ? `_${startTime}-${endTime}` : '';
  return `${base}${span}.${ext}`;
}

export function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
