// The dashboard editor's state and actions: the project and its layout, whether it changed,
// saving, adding and removing widgets, moving and resizing them with the pointer (drag) or the
// keyboard (arrow keys; with Shift they resize). The page only draws what this hook holds.

import { useEffect, useRef, useState } from 'preact/hooks';
import { loadProject, saveProject } from './projects.js';
import { t } from '../i18n/index.js';
import { COLUMNS, emptyLayout, addWidget, moveWidget, resizeWidget, updateWidget, removeWidget } from '../lib/layout.js';

export const ROW_PX = 64;
export const GAP_PX = 12;

// Grid cell under a pointer, from the grid's box.
function cellAt(grid, clientX, clientY) {
  const r = grid.getBoundingClientRect();
  const colW = (r.width + GAP_PX) / COLUMNS;
  return { col: Math.floor((clientX - r.left) / colW), row: Math.floor((clientY - r.top) / (ROW_PX + GAP_PX)) };
}

// confirm(question) resolves true to go ahead (the page passes its dialog).
export function useDashboardEditor(id, { confirm }) {
  const [project, setProject] = useState(null);
  const [layout, setLayout] = useState(emptyLayout());
  const [state, setState] = useState('ok');
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(false);
  const [settingsFor, setSettingsFor] = useState(null);
  const [newWidget, setNewWidget] = useState({ type: 'gauge', topic: '' });
  const [drag, setDrag] = useState(null);
  const gridRef = useRef(null);

  useEffect(() => {
    let gone = false;
    loadProject(id)
      .then((p) => {
        if (gone) return;
        if (!p) {
          setError({ text: t('dash.notFound') });
          return;
        }
        setProject(p);
        setLayout(p.parsed.layout);
        setState(p.parsed.state);
        setDirty(false);
      })
      .catch((e) => !gone && setError(e));
    return () => {
      gone = true;
    };
  }, [id]);

  const change = (next) => {
    setLayout(next);
    setDirty(true);
  };

  // Dragging: the layout follows the pointer; the drop keeps it.
  const grab = (e, widget, mode) => {
    if (!gridRef.current || e.button !== 0) return;
    e.preventDefault();
    const start = cellAt(gridRef.current, e.clientX, e.clientY);
    const base = layout;
    const origin = { x: widget.x, y: widget.y, w: widget.w, h: widget.h };
    setDrag({ id: widget.id });
    const handle = e.currentTarget;
    handle.setPointerCapture?.(e.pointerId);
    const move = (ev) => {
      const c = cellAt(gridRef.current, ev.clientX, ev.clientY);
      const dx = c.col - start.col;
      const dy = c.row - start.row;
      if (mode === 'resize') setLayout(resizeWidget(base, widget.id, origin.w + dx, origin.h + dy));
      else setLayout(moveWidget(base, widget.id, Math.min(COLUMNS - origin.w, Math.max(0, origin.x + dx)), Math.max(0, origin.y + dy)));
    };
    const up = () => {
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', up);
      handle.removeEventListener('pointercancel', up);
      setDrag(null);
      setDirty(true);
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', up);
    handle.addEventListener('pointercancel', up);
  };

  const keyMove = (e, w) => {
    const d = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[e.key];
    if (!d) return;
    e.preventDefault();
    if (e.shiftKey) change(resizeWidget(layout, w.id, w.w + d[0], w.h + d[1]));
    else change(moveWidget(layout, w.id, Math.min(COLUMNS - w.w, Math.max(0, w.x + d[0])), Math.max(0, w.y + d[1])));
  };

  const add = () => {
    const next = addWidget(layout, newWidget.type, { topic: newWidget.topic, title: '' });
    change(next);
    const added = next.widgets.find((w) => !layout.widgets.some((o) => o.id === w.id));
    if (added) setSettingsFor(added.id);
  };

  const remove = async (w) => {
    const ok = await confirm({ title: t('dash.removeTitle'), body: t('dash.removeBody', { name: w.title || w.topic || w.type }), confirm: t('common.delete'), danger: true });
    if (ok) change(removeWidget(layout, w.id));
  };

  // A change of one widget's settings; a new size goes through the layout's resize rules.
  const changeWidget = (wid, c) => {
    const w = layout.widgets.find((x) => x.id === wid);
    if (!w) return;
    change(c.w !== undefined || c.h !== undefined ? resizeWidget(updateWidget(layout, wid, c), wid, c.w ?? w.w, c.h ?? w.h) : updateWidget(layout, wid, c));
  };

  const changeProject = (c) => {
    setProject({ ...project, ...c });
    setDirty(true);
  };

  const save = async () => {
    setSaving(true);
    try {
      await saveProject(project, layout);
      setDirty(false);
      setError(null);
    } catch (e) {
      setError(e);
    } finally {
      setSaving(false);
    }
  };

  const startOver = async () => {
    const ok = await confirm({ title: t('dash.replaceTitle'), body: t('dash.replaceBody'), confirm: t('dash.replace'), danger: true });
    if (!ok) return;
    setLayout(emptyLayout());
    setState('ok');
    setDirty(true);
  };

  return {
    project,
    layout,
    state,
    dirty,
    error,
    saving,
    settingsFor,
    setSettingsFor,
    newWidget,
    setNewWidget,
    drag,
    gridRef,
    grab,
    keyMove,
    add,
    remove,
    changeWidget,
    changeProject,
    save,
    startOver,
  };
}
