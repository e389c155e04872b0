import { describe, it, expect } from 'vitest';
import { readAll } from './paging.js';

// A server of n rows that answers at most `cap` rows a page, and counts the requests.
function server(n, cap = 1000) {
  const rows = Array.from({ length: n }, (_, i) => i);
  const asked = [];
  const page = async (offset, length) => {
    asked.push([offset, length]);
    expect(length).toBeGreaterThan(0);
    return { items: rows.slice(offset, offset + Math.min(length, cap)), total: n };
  };
  return { page, asked };
}

describe('readAll', () => {
  it.each([0, 1, 499, 500, 501, 2500])('reads all of %i rows in pages, none with a length of -1', async (n) => {
    const s = server(n);
    const r = await readAll(s.page, { pageSize: 500 });
    expect(r.items).toEqual(Array.from({ length: n }, (_, i) => i));
    expect(r.partial).toBe(false);
    expect(r.total).toBe(n);
    expect(s.asked.every(([, len]) => len > 0 && len <= 500)).toBe(true);
  });

  it('stops at max and says the result is partial', async () => {
    const s = server(2500);
    const r = await readAll(s.page, { pageSize: 1000, max: 1200 });
    expect(r.items.length).toBe(1200);
    expect(r.partial).toBe(true);
    expect(r.total).toBe(2500);
  });

  it('reads a list longer than one page', async () => {
    const s = server(1500, 1000);
    const r = await readAll(s.page, { pageSize: 1000 });
    // the short first page (1000 of 1000 asked) is full; the second (500) ends it
    expect(r.items.length).toBe(1500);
  });
});
