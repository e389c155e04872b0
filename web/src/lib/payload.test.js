import { describe, it, expect } from 'vitest';
import { detectKind, formatPayload, hexDump, numericFields, pickNumber, preview, base64ToBytes, messagePayload } from './payload.js';

describe('detectKind', () => {
  it.each([
    ['{"t":21.5}', 'json'],
    ['  [1, 2, 3]\n', 'json'],
    ['{not json}', 'text'],
    ['[unterminated', 'text'],
    ['21.5', 'text'],
    ['on', 'text'],
    ['', 'text'],
    ['héllo 你好', 'text'],
    ['line\nnext\ttab\r\n', 'text'],
    ['a\u0000b', 'hex'],
    ['\u0001\u0002', 'hex'],
    ['bad \ufffd byte', 'hex'],
  ])('%j is %s', (payload, kind) => {
    expect(detectKind(payload)).toBe(kind);
  });

  it('reads bytes: valid UTF-8 by content, anything else as hex', () => {
    expect(detectKind(new TextEncoder().encode('{"a":1}'))).toBe('json');
    expect(detectKind(new Uint8Array([0xff, 0xfe, 0x00]))).toBe('hex');
  });
});

describe('formatPayload', () => {
  it('pretty-prints JSON and leaves text alone', () => {
    expect(formatPayload('{"a":1,"b":[2]}', 'json')).toBe('{\n  "a": 1,\n  "b": [\n    2\n  ]\n}');
    expect(formatPayload('{"a":1}', 'text')).toBe('{"a":1}');
    expect(formatPayload('not json', 'json')).toBe('not json');
  });

  it('dumps UTF-8 bytes in hex with offsets and printable characters', () => {
    expect(hexDump('AB\u00e9')).toBe('00000000  41 42 c3 a9                                       AB..');
    const lines = hexDump('x'.repeat(17)).split('\n');
    expect(lines).toHaveLength(2);
    expect(lines[1].startsWith('00000010  78 ')).toBe(true);
    expect(hexDump('')).toBe('');
  });
});

describe('numericFields', () => {
  it.each([
    ['21.5', { value: 21.5 }],
    [' -3e2 ', { value: -300 }],
    ['.5', { value: 0.5 }],
    ['true', { value: 1 }],
    ['12abc', {}],
    ['on', {}],
    ['', {}],
    ['{"t":21.5,"h":40,"name":"x","ok":false}', { t: 21.5, h: 40, ok: 0 }],
    ['{"env":{"t":1,"arr":[5,"6"]}}', { 'env.t': 1, 'env.arr.0': 5, 'env.arr.1': 6 }],
    ['[1,2]', { 0: 1, 1: 2 }],
    ['{"n":null,"inf":1e999}', {}],
    ['{broken', {}],
  ])('%j gives %j', (payload, fields) => {
    expect(numericFields(payload)).toEqual(fields);
  });

  it('takes at most 32 fields', () => {
    const obj = Object.fromEntries(Array.from({ length: 50 }, (_, i) => [`f${i}`, i]));
    expect(Object.keys(numericFields(JSON.stringify(obj)))).toHaveLength(32);
  });

  it('picks a named field, or the first number', () => {
    expect(pickNumber('{"a":"x","b":2,"c":3}', 'c')).toBe(3);
    expect(pickNumber('{"a":"x","b":2,"c":3}')).toBe(2);
    expect(pickNumber('{"a":"x"}', 'a')).toBeNull();
    expect(pickNumber('hello')).toBeNull();
  });
});

describe('preview', () => {
  it('flattens white space and shortens', () => {
    expect(preview('a\n  b\tc')).toBe('a b c');
    expect(preview('x'.repeat(100), 10)).toBe('xxxxxxxxx…');
  });
  it('names the size of binary payloads', () => {
    expect(preview('\u0000\u0001\u0002')).toBe('⟨3 B⟩ 00 01 02');
    expect(preview(new Uint8Array([0xff, 0x00]))).toBe('⟨2 B⟩ ff 00');
    expect(preview(new Uint8Array(40).fill(0xab), 20)).toBe('⟨40 B⟩ ab ab ab ab …');
  });
});

describe('payloads sent in base64', () => {
  it.each([
    ['AP8Q', [0x00, 0xff, 0x10]],
    ['AP8QAA==', [0x00, 0xff, 0x10, 0x00]],
    ['_-8', [0xff, 0xef]],
    ['/+8=', [0xff, 0xef]],
    ['', []],
  ])('%s decodes to its bytes', (text, bytes) => {
    expect(Array.from(base64ToBytes(text))).toEqual(bytes);
  });
  it.each(['a', 'ab$c', 'AP8Q===', 12])('%s is not base64', (text) => {
    expect(base64ToBytes(text)).toBeNull();
  });
  it('takes the live stream\'s and the stored messages\' fields over the text', () => {
    expect(Array.from(messagePayload({ payload: '\ufffd', payload_base64url: 'AP8Q' }))).toEqual([0, 255, 16]);
    expect(Array.from(messagePayload({ content: '\ufffd', payload_base64: 'AP8Q' }, 'content'))).toEqual([0, 255, 16]);
    expect(messagePayload({ payload: 'plain' })).toBe('plain');
    expect(detectKind(messagePayload({ payload: '\ufffd', payload_base64url: 'AP8Q' }))).toBe('hex');
  });
});
