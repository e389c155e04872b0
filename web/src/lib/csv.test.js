import { describe, it, expect } from 'vitest';
import { messagesToCSV, messagesToJSON, exportFileName } from './csv.js';

describe('messagesToCSV', () => {
  it('writes a header and quotes what needs quoting', () => {
    const csv = messagesToCSV([
      { id: 1, timestamp: 0, topic_name: 'a/b', device_id: 'd', username: 'a', content: 'plain' },
      { id: 2, timestamp: 1700000000, topic_name: 'a/b', device_id: 'd,1', username: 'a', content: 'say "hi"\nnext' },
      { id: 3, timestamp: 1700000000, topic_name: 'a/b', device_id: '', username: 'a', content: '=1+2' },
      { id: 4, timestamp: 1700000000, topic_name: 'a/b', device_id: '', username: 'a', content: '\u0000\ufffd', payload_base64: 'AP8=' },
    ]);
    const lines = csv.split('\r\n');
    expect(lines[0]).toBe('id,timestamp,time,topic_name,device_id,username,content,payload_base64');
    expect(lines[1]).toBe('1,0,,a/b,d,a,plain,');
    expect(lines[2]).toBe('2,1700000000,2023-11-14T22:13:20.000Z,a/b,"d,1",a,"say ""hi""\nnext",');
    expect(lines[3]).toBe(`3,1700000000,2023-11-14T22:13:20.000Z,a/b,,a,"'=1+2",`);
    // the raw bytes of a binary payload travel beside its lossy text
    expect(lines[4]).toBe('4,1700000000,2023-11-14T22:13:20.000Z,a/b,,a,\u0000\ufffd,AP8=');
    expect(csv.endsWith('\r\n')).toBe(true);
  });
});

describe('exports', () => {
  it('writes JSON that reads back', () => {
    const rows = [{ id: 1, content: 'x' }];
    expect(JSON.parse(messagesToJSON(rows))).toEqual(rows);
  });
  it('names files after the topic and window', () => {
    expect(exportFileName('alice/kitchen/t', 'csv')).toBe('alice_kitchen_t.csv');
    expect(exportFileName('u/温度', 'json', 10, 20)).toBe('u_温度_10-20.json');
  });
});
