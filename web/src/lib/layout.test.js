import { describe, it, expect } from 'vitest';
import {
  parseLayout,
  serializeLayout,
  emptyLayout,
  addWidget,
  moveWidget,
  resizeWidget,
  removeWidget,
  updateWidget,
  collides,
  compact,
  readingOrder,
  migrations,
  LAYOUT_VERSION,
  COLUMNS,
} from './layout.js';

const noOverlap = (widgets) => {
  for (const a of widgets) for (const b of widgets) if (a !== b && collides(a, b)) return false;
  return true;
};
const at = (layout, id) => {
  const w = layout.widgets.find((x) => x.id === id);
  return [w.x, w.y, w.w, w.h];
};
const w = (id, x, y, width, h, type = 'value') => ({ id, type, x, y, w: width, h, topic: '', title: '', options: {} });

describe('parseLayout', () => {
  it.each([
    [undefined, 'empty'],
    ['', 'empty'],
    ['   ', 'empty'],
    ['not json', 'foreign'],
    ['{"widgets":[]}', 'foreign'],
    ['[1,2]', 'foreign'],
    ['{"kind":"tarq.dashboard","version":0,"widgets":[]}', 'foreign'],
    ['{"kind":"tarq.dashboard","version":-1,"widgets":[]}', 'foreign'],
    ['{"kind":"tarq.dashboard","version":"1","widgets":[]}', 'foreign'],
    ['{"kind":"tarq.dashboard","version":1,"widgets":[]}', 'ok'],
    ['{"kind":"tarq.dashboard","version":99,"widgets":[]}', 'newer'],
  ])('%j is %s', (content, state) => {
    expect(parseLayout(content).state).toBe(state);
  });

  it('round-trips a layout and keeps fields it does not know', () => {
    let l = addWidget(emptyLayout(), 'gauge', { topic: 'a/t', title: 'T', options: { max: 50 } });
    l = { ...l, note: 'from elsewhere', widgets: l.widgets.map((x) => ({ ...x, colour: 'red' })) };
    const back = parseLayout(serializeLayout(l));
    expect(back.state).toBe('ok');
    expect(back.layout.note).toBe('from elsewhere');
    expect(back.layout.widgets).toEqual(l.widgets);
    expect(back.layout.widgets[0].options).toEqual({ field: '', unit: '', min: 0, max: 50 });
  });

  it('makes damaged widgets well-formed without overlaps', () => {
    const content = JSON.stringify({
      kind: 'tarq.dashboard',
      version: 1,
      widgets: [
        { id: 'a', type: 'value', x: -4, y: 'x', w: 40, h: 0 },
        { id: 'a', type: 'gauge', x: 11, y: 0, w: 3, h: 2, options: [1] },
        { type: 'sparkline', x: 0, y: 0, w: 2, h: 2, options: { k: 1 } },
        'junk',
      ],
    });
    const { layout, state } = parseLayout(content);
    expect(state).toBe('ok');
    expect(layout.widgets).toHaveLength(4);
    expect(new Set(layout.widgets.map((x) => x.id)).size).toBe(4);
    for (const x of layout.widgets) {
      expect(x.x).toBeGreaterThanOrEqual(0);
      expect(x.x + x.w).toBeLessThanOrEqual(COLUMNS);
      expect(x.h).toBeGreaterThanOrEqual(1);
    }
    expect(noOverlap(layout.widgets)).toBe(true);
    // A type this version does not know is kept with its options.
    expect(layout.widgets.find((x) => x.type === 'sparkline').options).toEqual({ k: 1 });
  });

  it('reads a newer layout as far as it can without claiming its version', () => {
    const { layout, state } = parseLayout(JSON.stringify({ kind: 'tarq.dashboard', version: 7, widgets: [w('a', 0, 0, 3, 2)] }));
    expect(state).toBe('newer');
    expect(layout.version).toBe(7);
    expect(layout.widgets.map((x) => x.id)).toEqual(['a']);
  });

  it('upgrades an older version through the migration steps', () => {
    const saved = { ...migrations };
    try {
      // Pretend the current form was reached from a version 0 that kept a plain list.
      migrations[0] = (old) => ({ kind: old.kind, version: 1, widgets: old.list.map((x, i) => ({ ...x, x: 0, y: i * 2, w: 3, h: 2 })) });
      const { layout, state } = parseLayout(JSON.stringify({ kind: 'tarq.dashboard', version: 0, list: [{ id: 'a', type: 'value' }, { id: 'b', type: 'switch' }] }));
      expect(state).toBe('ok');
      expect(layout.version).toBe(LAYOUT_VERSION);
      expect(layout.widgets.map((x) => [x.id, x.y])).toEqual([
        ['a', 0],
        ['b', 2],
      ]);
    } finally {
      for (const k of Object.keys(migrations)) delete migrations[k];
      Object.assign(migrations, saved);
    }
  });
});

describe('grid operations', () => {
  const base = () => ({ ...emptyLayout(), widgets: [w('a', 0, 0, 6, 2), w('b', 6, 0, 6, 2), w('c', 0, 2, 12, 3)] });

  it('adds a widget at the first free place', () => {
    let l = addWidget(emptyLayout(), 'value');
    l = addWidget(l, 'value');
    l = addWidget(l, 'chart');
    expect(l.widgets.map((x) => [x.x, x.y, x.w, x.h])).toEqual([
      [0, 0, 3, 2],
      [3, 0, 3, 2],
      [6, 0, 6, 4],
    ]);
    l = addWidget(l, 'chart');
    expect(l.widgets[3].y).toBe(2);
    expect(noOverlap(l.widgets)).toBe(true);
  });

  it('moving up pushes the widgets in the way below', () => {
    const l = moveWidget(base(), 'c', 0, 0);
    expect(at(l, 'c')).toEqual([0, 0, 12, 3]);
    expect(at(l, 'a')).toEqual([0, 3, 6, 2]);
    expect(at(l, 'b')).toEqual([6, 3, 6, 2]);
    expect(noOverlap(l.widgets)).toBe(true);
  });

  it('moving down swaps with the widget below', () => {
    const l = moveWidget({ ...emptyLayout(), widgets: [w('a', 0, 0, 6, 2), w('d', 0, 2, 6, 3)] }, 'a', 0, 2);
    expect(at(l, 'd')).toEqual([0, 0, 6, 3]);
    expect(at(l, 'a')).toEqual([0, 3, 6, 2]);
  });

  it('moving down past a wider widget puts it below', () => {
    const l = moveWidget(base(), 'a', 0, 3);
    expect(at(l, 'c')).toEqual([0, 0, 12, 3]);
    expect(at(l, 'a')).toEqual([0, 3, 6, 2]);
    expect(noOverlap(l.widgets)).toBe(true);
  });

  it('moving sideways onto a neighbour swaps the two', () => {
    const l = moveWidget(base(), 'a', 6, 0);
    expect(at(l, 'a')).toEqual([6, 0, 6, 2]);
    expect(at(l, 'b')).toEqual([0, 0, 6, 2]);
    expect(at(l, 'c')).toEqual([0, 2, 12, 3]);
  });

  it('keeps widgets inside the columns', () => {
    const l = moveWidget(base(), 'a', 10, 0);
    expect(at(l, 'a')[0] + at(l, 'a')[2]).toBeLessThanOrEqual(COLUMNS);
  });

  it('closes the gap a removed widget leaves', () => {
    const l = removeWidget(base(), 'a');
    expect(at(l, 'c')).toEqual([0, 2, 12, 3]);
    const l2 = removeWidget(removeWidget(base(), 'a'), 'b');
    expect(at(l2, 'c')).toEqual([0, 0, 12, 3]);
  });

  it('resizing pushes neighbours down and clamps the size', () => {
    const l = resizeWidget(base(), 'a', 6, 4);
    expect(at(l, 'a')).toEqual([0, 0, 6, 4]);
    expect(at(l, 'c')[1]).toBe(4);
    const wide = resizeWidget(base(), 'b', 40, 1);
    expect(at(wide, 'b')).toEqual([0, 0, 12, 1]);
    expect(noOverlap(wide.widgets)).toBe(true);
  });

  it('updates settings without moving others', () => {
    const l = updateWidget(base(), 'b', { title: 'Lamp', options: { unit: 'W' } });
    expect(l.widgets.find((x) => x.id === 'b').title).toBe('Lamp');
    expect(at(l, 'a')).toEqual([0, 0, 6, 2]);
  });

  it('compacts upwards and orders for reading', () => {
    const l = { ...emptyLayout(), widgets: compact([w('x', 4, 9, 4, 2), w('y', 0, 5, 4, 2)]) };
    expect(at(l, 'x')).toEqual([4, 0, 4, 2]);
    expect(at(l, 'y')).toEqual([0, 0, 4, 2]);
    expect(readingOrder(l).map((x) => x.id)).toEqual(['y', 'x']);
  });

  it('survives many random moves without overlaps', () => {
    let l = emptyLayout();
    for (let i = 0; i < 12; i++) l = addWidget(l, ['value', 'gauge', 'chart', 'switch', 'button'][i % 5]);
    let seed = 7;
    const rnd = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let i = 0; i < 300; i++) {
      const target = l.widgets[rnd(l.widgets.length)];
      l = i % 3 ? moveWidget(l, target.id, rnd(12), rnd(20)) : resizeWidget(l, target.id, 1 + rnd(8), 1 + rnd(5));
      expect(noOverlap(l.widgets)).toBe(true);
      expect(l.widgets).toHaveLength(12);
    }
  });
});
