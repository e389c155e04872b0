// The dashboard layout kept in a project's `content`.
//
// Stored form (JSON):
//   { "kind": "tarq.dashboard", "version": 1, "columns": 12,
//     "widgets": [ { "id": "w1", "type": "gauge", "title": "Boiler", "topic": "alice/boiler",
//                    "x": 0, "y": 0, "w": 3, "h": 3, "options": { "field": "temp", "min": 0, "max": 90 } } ] }
//
// Widgets sit on a grid of `columns` columns and rows of equal height; x and w count columns,
// y and h rows. No two widgets overlap, and every widget rests as high as it can (vertical
// compaction), so moving one pushes the others down and closes the gaps it leaves.
//
// `version` says which form the rest of the object follows. parseLayout upgrades every older
// version step by step through `migrations`; a layout written by a newer app is shown but not
// saved over, and fields this app does not know are kept as they are.

const LAYOUT_KIND = 'tarq.dashboard';
export const LAYOUT_VERSION = 1;
export const COLUMNS = 12;
const MAX_ROWS = 200;
const MAX_WIDGETS = 100;

export const WIDGET_TYPES = {
  value: { w: 3, h: 2, options: { field: '', unit: '', decimals: '' } },
  gauge: { w: 3, h: 3, options: { field: '', unit: '', min: 0, max: 100 } },
  chart: { w: 6, h: 4, options: { field: '', hours: 24 } },
  switch: { w: 3, h: 2, options: { onPayload: 'on', offPayload: 'off', publishTopic: '', qos: 1 } },
  button: { w: 3, h: 2, options: { label: '', payload: '1', publishTopic: '', qos: 1 } },
};

// Upgrades from version n to n + 1, keyed by n. Version 1 is the first form; a later form adds
// its step here (for example `1: (l) => ({ ...l, version: 2, ... })`).
export const migrations = {};

export function emptyLayout() {
  return { kind: LAYOUT_KIND, version: LAYOUT_VERSION, columns: COLUMNS, widgets: [] };
}

const clampInt = (v, lo, hi, dflt) => {
  const n = Math.round(Number(v));
  if (!Number.isFinite(n)) return dflt;
  return Math.min(hi, Math.max(lo, n));
};

let idCounter = 0;
function newWidgetId(existing = []) {
  const taken = new Set(existing.map((w) => w.id));
  let id;
  do {
    id = `w${Date.now().toString(36)}${(idCounter++).toString(36)}`;
  } while (taken.has(id));
  return id;
}

// One widget made well-formed: known fields typed and in range, unknown fields kept.
function normalizeWidget(raw, taken = new Set()) {
  const w = raw && typeof raw === 'object' && !Array.isArray(raw) ? { ...raw } : {};
  const def = WIDGET_TYPES[w.type];
  w.type = typeof w.type === 'string' ? w.type : 'unknown';
  if (typeof w.id !== 'string' || !w.id || taken.has(w.id)) w.id = newWidgetId([...taken].map((id) => ({ id })));
  w.title = typeof w.title === 'string' ? w.title : '';
  w.topic = typeof w.topic === 'string' ? w.topic : '';
  w.w = clampInt(w.w, 1, COLUMNS, def ? def.w : 3);
  w.h = clampInt(w.h, 1, 12, def ? def.h : 2);
  w.x = clampInt(w.x, 0, COLUMNS - w.w, 0);
  w.y = clampInt(w.y, 0, MAX_ROWS, 0);
  const opts = w.options && typeof w.options === 'object' && !Array.isArray(w.options) ? w.options : {};
  w.options = def ? { ...def.options, ...opts } : { ...opts };
  return w;
}

// Reads a project's content. Returns { layout, state } where state is
//   'ok'      a layout of this version (or upgraded to it),
//   'empty'   no content yet: an empty layout to start from,
//   'newer'   written by a newer app: shown as far as understood, not to be saved over,
//   'foreign' content that is not a dashboard layout: not to be replaced without asking.
export function parseLayout(content) {
  if (content === undefined || content === null || String(content).trim() === '') {
    return { layout: emptyLayout(), state: 'empty' };
  }
  let raw;
  try {
    raw = JSON.parse(content);
  } catch {
    return { layout: emptyLayout(), state: 'foreign' };
  }
  if (!raw || typeof raw !== 'object' || raw.kind !== LAYOUT_KIND || !Number.isInteger(raw.version) || raw.version < 0) {
    return { layout: emptyLayout(), state: 'foreign' };
  }
  let state = 'ok';
  let l = raw;
  while (l.version < LAYOUT_VERSION) {
    const step = migrations[l.version];
    if (!step) return { layout: emptyLayout(), state: 'foreign' };
    l = step(l);
  }
  if (l.version > LAYOUT_VERSION) state = 'newer';
  const taken = new Set();
  const widgets = [];
  for (const w of Array.isArray(l.widgets) ? l.widgets.slice(0, MAX_WIDGETS) : []) {
    const n = normalizeWidget(w, taken);
    taken.add(n.id);
    widgets.push(n);
  }
  const layout = { ...l, kind: LAYOUT_KIND, columns: COLUMNS, widgets: compact(widgets) };
  if (state === 'ok') layout.version = LAYOUT_VERSION;
  return { layout, state };
}

export function serializeLayout(layout) {
  return JSON.stringify({ ...layout, kind: LAYOUT_KIND, version: LAYOUT_VERSION, columns: COLUMNS });
}

export function collides(a, b) {
  return a !== b && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

const byPosition = (a, b) => a.y - b.y || a.x - b.x;

// Every widget moved as high as it can go without overlapping those above it; first (when
// given) wins ties with widgets that start on the same row.
export function compact(widgets, first) {
  const order = widgets.slice().sort((a, b) => byPosition(a, b) || (a.id === first ? -1 : b.id === first ? 1 : 0));
  const placed = [];
  for (const src of order) {
    const w = { ...src };
    // Go down past anything overlapping, then up as far as the row above is free.
    for (let hit = placed.find((p) => collides(w, p)); hit; hit = placed.find((p) => collides(w, p))) {
      w.y = hit.y + hit.h;
    }
    while (w.y > 0 && !placed.some((p) => collides({ ...w, y: w.y - 1 }, p))) w.y--;
    placed.push(w);
  }
  return placed.sort(byPosition);
}

function replaceWidget(layout, id, change) {
  return layout.widgets.map((w) => (w.id === id ? normalizeWidget({ ...w, ...change }, new Set()) : w)).map((w) => ({ ...w }));
}

// Puts one widget at (x, y). A widget in its way takes the place the moved one left when it
// fits there (so neighbours swap); otherwise, moving down, it keeps its column and goes up to
// where the moved one was, and moving up or sideways, it goes below the moved one. The rest
// then compacts.
export function moveWidget(layout, id, x, y) {
  const target = layout.widgets.find((w) => w.id === id);
  if (!target) return layout;
  const moved = normalizeWidget({ ...target, x, y }, new Set());
  moved.id = id;
  const down = moved.y > target.y;
  const others = layout.widgets
    .filter((w) => w.id !== id)
    .map((src) => {
      const w = { ...src };
      if (collides(w, moved)) {
        const swap = { ...w, x: Math.min(target.x, COLUMNS - w.w), y: target.y };
        if (!collides(swap, moved)) Object.assign(w, { x: swap.x, y: swap.y });
        else w.y = down ? target.y : moved.y + moved.h;
      }
      return w;
    })
    .sort(byPosition);
  // Moving down, the others settle first and the moved widget yields; otherwise it holds its place.
  const order = down ? [...others, moved] : [moved, ...others];
  const placed = [];
  for (const w of order) {
    for (let hit = placed.find((p) => collides(w, p)); hit; hit = placed.find((p) => collides(w, p))) {
      w.y = hit.y + hit.h;
    }
    placed.push(w);
  }
  return { ...layout, widgets: compact(placed, id) };
}

export function resizeWidget(layout, id, w, h) {
  const target = layout.widgets.find((x) => x.id === id);
  if (!target) return layout;
  const widgets = replaceWidget(layout, id, { w, h, x: Math.min(target.x, COLUMNS - clampInt(w, 1, COLUMNS, target.w)) });
  const resized = widgets.find((x) => x.id === id);
  return moveWidget({ ...layout, widgets }, id, resized.x, resized.y);
}

export function updateWidget(layout, id, change) {
  return { ...layout, widgets: compact(replaceWidget(layout, id, change)) };
}

export function removeWidget(layout, id) {
  return { ...layout, widgets: compact(layout.widgets.filter((w) => w.id !== id)) };
}

// Adds a widget of a type at the first free place from the top, left to right.
export function addWidget(layout, type, fields = {}) {
  if (layout.widgets.length >= MAX_WIDGETS) return layout;
  const def = WIDGET_TYPES[type] || { w: 3, h: 2, options: {} };
  const w = normalizeWidget(
    { type, w: def.w, h: def.h, ...fields, id: newWidgetId(layout.widgets), options: { ...def.options, ...(fields.options || {}) } },
    new Set(),
  );
  for (let y = 0; y <= MAX_ROWS; y++) {
    for (let x = 0; x + w.w <= COLUMNS; x++) {
      const spot = { ...w, x, y };
      if (!layout.widgets.some((p) => collides(spot, p))) {
        return { ...layout, widgets: compact([...layout.widgets, spot], spot.id) };
      }
    }
  }
  return layout;
}

// Rows the grid needs.
export function gridHeight(layout) {
  return layout.widgets.reduce((m, w) => Math.max(m, w.y + w.h), 0);
}

// The reading order, for a phone's single column and for keyboard navigation.
export function readingOrder(layout) {
  return layout.widgets.slice().sort(byPosition);
}
