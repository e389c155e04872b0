import { describe, it, expect } from 'vitest';
import { EventStreamParser } from './sse.js';

describe('EventStreamParser', () => {
  it('parses events split at any point', () => {
    const text = 'id: 1\nevent: message\ndata: {"a":1}\n\n: keep-alive\n\nevent: dropped\ndata: {"dropped":3}\n\n';
    for (let cut = 0; cut <= text.length; cut++) {
      const p = new EventStreamParser();
      const events = [...p.push(text.slice(0, cut)), ...p.push(text.slice(cut))];
      expect(events).toEqual([
        { event: 'message', data: '{"a":1}', id: '1' },
        { event: 'dropped', data: '{"dropped":3}', id: null },
      ]);
    }
  });

  it('joins data lines, defaults the event name, accepts CRLF and CR', () => {
    const p = new EventStreamParser();
    expect(p.push('data: a\r\ndata:b\r\r\ndata\n\n')).toEqual([
      { event: 'message', data: 'a\nb', id: null },
      { event: 'message', data: '', id: null },
    ]);
  });

  it('waits for the blank line', () => {
    const p = new EventStreamParser();
    expect(p.push('data: x\n')).toEqual([]);
    expect(p.push('\n')).toEqual([{ event: 'message', data: 'x', id: null }]);
  });

  it('skips comments and events without data', () => {
    const p = new EventStreamParser();
    expect(p.push(': hi\n\nevent: hello\n\nunknown: 1\ndata: y\n\n')).toEqual([{ event: 'message', data: 'y', id: null }]);
  });
});
