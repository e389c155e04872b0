// Payloads as people read them: plain text, pretty JSON or a hex dump, and the numbers a chart
// or a gauge can take from them.

const encoder = new TextEncoder();

// Control characters other than tab, newline and carriage return, and the replacement character
// a decoder leaves for bytes that are not UTF-8, mark a payload as binary.
const binaryChar = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f\ufffd]/;

// The view a payload is shown in first: 'json' for a JSON object or array, 'hex' for binary
// content, 'text' for everything else (plain numbers and words included).
export function detectKind(payload) {
  if (payload instanceof Uint8Array) {
    const text = decodeUtf8(payload);
    return text === null ? 'hex' : detectKind(text);
  }
  const text = String(payload ?? '');
  if (binaryChar.test(text)) return 'hex';
  const t = text.trim();
  if ((t.startsWith('{') && t.endsWith('}')) || (t.startsWith('[') && t.endsWith(']'))) {
    try {
      JSON.parse(t);
      return 'json';
    } catch {
      return 'text';
    }
  }
  return 'text';
}

// The text of UTF-8 bytes, or null when they are not valid UTF-8.
export function decodeUtf8(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function toBytes(payload) {
  return payload instanceof Uint8Array ? payload : encoder.encode(String(payload ?? ''));
}

// A classic hex dump: offset, sixteen bytes in hex, and the printable ASCII beside them.
export function hexDump(payload) {
  const bytes = toBytes(payload);
  const lines = [];
  for (let off = 0; off < bytes.length; off += 16) {
    const row = bytes.subarray(off, off + 16);
    let hex = '';
    let ascii = '';
    for (let i = 0; i < 16; i++) {
      if (i < row.length) {
        hex += row[i].toString(16).padStart(2, '0') + ' ';
        ascii += row[i] >= 0x20 && row[i] < 0x7f ? String.fromCharCode(row[i]) : '.';
      } else {
        hex += '   ';
      }
      if (i === 7) hex += ' ';
    }
    lines.push(`${off.toString(16).padStart(8, '0')}  ${hex} ${ascii}`);
  }
  return lines.join('\n');
}

// The payload as shown in the given view.
export function formatPayload(payload, kind) {
  if (kind === 'hex') return hexDump(payload);
  const text = payload instanceof Uint8Array ? (decodeUtf8(payload) ?? '') : String(payload ?? '');
  if (kind === 'json') {
    try {
      return JSON.stringify(JSON.parse(text), null, 2);
    } catch {
      return text;
    }
  }
  return text;
}

const numberText = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

// The numbers in a payload, by name: a plain number is { value: n }; a JSON object gives each
// numeric field, nested ones as "a.b" (arrays by index, "a.0"); booleans count as 0 and 1.
// Anything else gives an empty object. At most 32 fields are taken.
export function numericFields(payload) {
  const text = payload instanceof Uint8Array ? decodeUtf8(payload) : String(payload ?? '');
  if (text === null) return {};
  const t = text.trim();
  if (numberText.test(t)) return { value: Number(t) };
  if (t === 'true' || t === 'false') return { value: t === 'true' ? 1 : 0 };
  if (!t.startsWith('{') && !t.startsWith('[')) return {};
  let v;
  try {
    v = JSON.parse(t);
  } catch {
    return {};
  }
  const out = {};
  let n = 0;
  const walk = (node, path, depth) => {
    if (n >= 32 || depth > 4) return;
    if (typeof node === 'number' && Number.isFinite(node)) {
      out[path || 'value'] = node;
      n++;
    } else if (typeof node === 'boolean') {
      out[path || 'value'] = node ? 1 : 0;
      n++;
    } else if (typeof node === 'string' && path && numberText.test(node.trim())) {
      out[path] = Number(node.trim());
      n++;
    } else if (node && typeof node === 'object') {
      for (const [k, child] of Object.entries(node)) walk(child, path ? `${path}.${k}` : k, depth + 1);
    }
  };
  walk(v, '', 0);
  return out;
}

// One number from a payload: the named field, or the first numeric field when none is named.
export function pickNumber(payload, field) {
  const fields = numericFields(payload);
  if (field) return field in fields ? fields[field] : null;
  const first = Object.values(fields)[0];
  return first === undefined ? null : first;
}

// A short one-line preview of a payload.
export function preview(payload, max = 80) {
  const text = payload instanceof Uint8Array ? decodeUtf8(payload) : String(payload ?? '');
  if (text === null || binaryChar.test(text)) {
    // Binary: its size and its first bytes in hex.
    const bytes = toBytes(payload);
    const shown = Math.max(1, Math.min(bytes.length, Math.floor((max - 8) / 3)));
    const hex = Array.from(bytes.subarray(0, shown), (b) => b.toString(16).padStart(2, '0')).join(' ');
    return `⟨${bytes.length} B⟩ ${hex}${bytes.length > shown ? ' …' : ''}`.trim();
  }
  const flat = text.replace(/\s+/g, ' ').trim();
  return flat.length > max ? flat.slice(0, max - 1) + '…' : flat;
}

// The bytes of standard base64 or of its URL-safe form ("-" and "_", padding optional); null
// when the text is neither.
export function base64ToBytes(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/_-]*={0,2}$/.test(text)) return null;
  let b64 = text.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
  if (b64.length % 4 === 1) return null;
  b64 += '='.repeat((4 - (b64.length % 4)) % 4);
  try {
    return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
}

// A stored or live message's payload as the server sent it: the bytes when it carries them in
// base64 beside the text (payload_base64url on the live stream, payload_base64 on stored
// messages: a payload that is not UTF-8), else the text.
export function messagePayload(m, textField = 'payload') {
  const b64 = m?.payload_base64url ?? m?.payload_base64;
  if (typeof b64 === 'string') {
    const bytes = base64ToBytes(b64);
    if (bytes) return bytes;
  }
  return m?.[textField] ?? '';
}
