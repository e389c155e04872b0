// Reads a list that the API answers in pages: page(offset, length) resolves { items, total }.
// Pages are read in order until `total` items are in, a short page ends the list, or `max`
// items are in. Answers { items, total, partial } (partial: more exist than were read).
export async function readAll(page, { pageSize = 500, max = Infinity } = {}) {
  const items = [];
  let total = null;
  for (;;) {
    const length = Math.min(pageSize, max - items.length);
    if (length <= 0) break;
    const got = await page(items.length, length);
    const list = got.items || [];
    if (typeof got.total === 'number') total = got.total;
    items.push(...list);
    if (list.length < length) break;
    if (total !== null && items.length >= total) break;
  }
  const known = total ?? items.length;
  return { items, total: Math.max(known, items.length), partial: known > items.length };
}
