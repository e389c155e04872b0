import { useEffect, useRef, useState } from 'preact/hooks';
import { route, navigate } from '../state/route.js';
import { loadProject, saveProject, coverStyle } from '../state/projects.js';
import { liveStatus } from '../state/live.js';
import { t } from '../i18n/index.js';
import {
  WIDGET_TYPES,
  COLUMNS,
  emptyLayout,
  addWidget,
  moveWidget,
  resizeWidget,
  updateWidget,
  removeWidget,
  readingOrder,
  gridHeight,
} from '../lib/layout.js';
import { widgetComponents } from '../widgets/index.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { TopicSelect } from '../ui/topic_select.jsx';
import { ask } from '../ui/dialog.jsx';
import { Icon } from '../ui/icons.jsx';
import { CoverPicker } from './projects.jsx';
import { myTopics } from '../state/topics.js';

const ROW_PX = 64;
const GAP_PX = 12;

// Grid cell under a pointer, from the grid's box.
function cellAt(grid, clientX, clientY) {
  const r = grid.getBoundingClientRect();
  const colW = (r.width + GAP_PX) / COLUMNS;
  return { col: Math.floor((clientX - r.left) / colW), row: Math.floor((clientY - r.top) / (ROW_PX + GAP_PX)) };
}

function OptionField({ name, value, onChange }) {
  const id = `opt-${name}`;
  if (name === 'publishTopic') {
    return (
      <label class="field" for={id}>
        <span>{t(`opt.${name}`)}</span>
        <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
          <option value="">{t('opt.sameTopic')}</option>
          <TopicOptions />
        </select>
      </label>
    );
  }
  if (name === 'qos') {
    return (
      <label class="field" for={id}>
        <span>QoS</span>
        <select id={id} value={value} onChange={(e) => onChange(Number(e.currentTarget.value))}>
          {[0, 1, 2].map((q) => (
            <option key={q} value={q}>{q}</option>
          ))}
        </select>
      </label>
    );
  }
  const numeric = ['min', 'max', 'hours', 'decimals'].includes(name);
  return (
    <label class="field" for={id}>
      <span>{t(`opt.${name}`)}</span>
      <input id={id} type={numeric ? 'number' : 'text'} step="any" value={value} onInput={(e) => onChange(numeric && e.currentTarget.value !== '' ? Number(e.currentTarget.value) : e.currentTarget.value)} />
    </label>
  );
}

function TopicOptions() {
  return myTopics.value.map((tp) => (
    <option key={tp.id} value={tp.name}>
      {tp.name}
    </option>
  ));
}

function WidgetSettings({ widget, onChange, onClose }) {
  const set = (change) => onChange({ ...change });
  return (
    <div class="widget-settings" role="group" aria-label={t('dash.settings')}>
      <label class="field">
        <span>{t('dash.title')}</span>
        <input value={widget.title} onInput={(e) => set({ title: e.currentTarget.value })} />
      </label>
      <label class="field">
        <span>{t('messages.topic')}</span>
        <TopicSelect id={`topic-${widget.id}`} value={widget.topic} onChange={(topic) => set({ topic })} />
      </label>
      {Object.keys(WIDGET_TYPES[widget.type]?.options || {}).map((k) => (
        <OptionField key={k} name={k} value={widget.options[k] ?? ''} onChange={(v) => set({ options: { ...widget.options, [k]: v } })} />
      ))}
      <div class="form-row">
        <label class="field">
          <span>{t('dash.width')}</span>
          <input type="number" min={1} max={COLUMNS} value={widget.w} onInput={(e) => set({ w: Number(e.currentTarget.value) })} />
        </label>
        <label class="field">
          <span>{t('dash.height')}</span>
          <input type="number" min={1} max={12} value={widget.h} onInput={(e) => set({ h: Number(e.currentTarget.value) })} />
        </label>
      </div>
      <button type="button" class="btn btn-sm" onClick={onClose}>{t('common.done')}</button>
    </div>
  );
}

function WidgetCard({ widget, editing, onGrab, onResizeGrab, onKeyMove, onRemove, onSettings, settingsOpen, onChange, dragging }) {
  const Comp = widgetComponents[widget.type];
  const height = widget.h * ROW_PX + (widget.h - 1) * GAP_PX - 48;
  return (
    <article
      class={`widget widget-${widget.type} ${dragging ? 'dragging' : ''} ${settingsOpen ? 'with-settings' : ''}`}
      style={{ '--x': widget.x + 1, '--y': widget.y + 1, '--w': widget.w, '--h': widget.h }}
      data-widget={widget.type}
      data-title={widget.title}
      aria-label={widget.title || widget.topic || widget.type}
    >
      <header class="widget-head">
        {editing && (
          <button type="button" class="drag-handle" aria-label={t('dash.move', { name: widget.title || widget.type })} title={t('dash.moveHint')} onPointerDown={(e) => onGrab(e, widget)} onKeyDown={(e) => onKeyMove(e, widget)}>
            <Icon name="drag" size={18} />
          </button>
        )}
        <h3 class="widget-title">{widget.title || widget.topic || t(`widget.${widget.type}`)}</h3>
        {editing && (
          <span class="widget-tools">
            <button type="button" class="btn btn-ghost btn-sm" aria-label={t('dash.settings')} aria-expanded={settingsOpen} onClick={() => onSettings(widget.id)}>
              <Icon name="edit" size={16} />
            </button>
            <button type="button" class="btn btn-ghost btn-sm btn-danger-text" aria-label={t('common.delete')} onClick={() => onRemove(widget)}>
              <Icon name="trash" size={16} />
            </button>
          </span>
        )}
      </header>
      <div class="widget-body">
        {settingsOpen ? (
          <WidgetSettings widget={widget} onChange={(c) => onChange(widget.id, c)} onClose={() => onSettings(null)} />
        ) : Comp ? (
          <Comp config={widget} editing={editing} height={Math.max(80, height)} />
        ) : (
          <p class="muted">{t('dash.unknownWidget', { type: widget.type })}</p>
        )}
      </div>
      {editing && <span class="resize-handle" aria-hidden="true" onPointerDown={(e) => onResizeGrab(e, widget)} />}
    </article>
  );
}

export function DashboardPage({ id }) {
  const editing = route.value.query.get('edit') === '1';
  const [project, setProject] = useState(null);
  const [layout, setLayout] = useState(emptyLayout());
  const [state, setState] = useState('ok');
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState(null);
  const [saving, setSaving] = useState(false);
  const [settingsFor, setSettingsFor] = useState(null);
  const [newType, setNewType] = useState('gauge');
  const [newTopic, setNewTopic] = useState('');
  const [drag, setDrag] = useState(null);
  const gridRef = useRef(null);

  useEffect(() => {
    let gone = false;
    loadProject(id)
      .then((p) => {
        if (gone) return;
        if (!p) {
          setError({ apiMsg: t('dash.notFound'), code: 0, status: 200 });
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

  const readOnly = state === 'newer' || state === 'foreign';
  const canEdit = editing && !readOnly;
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

  const add = (e) => {
    e.preventDefault();
    const next = addWidget(layout, newType, { topic: newTopic, title: '' });
    change(next);
    const added = next.widgets.find((w) => !layout.widgets.some((o) => o.id === w.id));
    if (added) setSettingsFor(added.id);
  };

  const remove = async (w) => {
    const ok = await ask({ title: t('dash.removeTitle'), body: t('dash.removeBody', { name: w.title || w.topic || w.type }), confirm: t('common.delete'), danger: true });
    if (ok) change(removeWidget(layout, w.id));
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

  const done = async () => {
    if (dirty) await save();
    navigate(`/dashboards/${id}`);
  };

  const startOver = async () => {
    const ok = await ask({ title: t('dash.replaceTitle'), body: t('dash.replaceBody'), confirm: t('dash.replace'), danger: true });
    if (!ok) return;
    setLayout(emptyLayout());
    setState('ok');
    setDirty(true);
  };

  if (!project) {
    return (
      <section class="page">
        <ErrorNote error={error} />
        {!error && <p class="muted">{t('common.loading')}</p>}
      </section>
    );
  }

  const widgets = readingOrder(layout);
  return (
    <section class={`page dashboard ${canEdit ? 'editing' : ''}`}>
      <header class="page-head dash-head">
        <span class="dash-cover" style={coverStyle(project.cover)} aria-hidden="true" />
        <div class="grow">
          <h1>{project.name || t('projects.untitled')}</h1>
          {project.description && <p class="muted">{project.description}</p>}
        </div>
        <span class="live-pill" title={t(`live.${liveStatus.value}`)}>
          <span class={`dot dot-${liveStatus.value}`} /> {t(`live.${liveStatus.value}`)}
        </span>
        {canEdit ? (
          <>
            <button type="button" class="btn" onClick={save} disabled={!dirty || saving}>{saving ? t('common.saving') : dirty ? t('common.save') : t('common.saved')}</button>
            <button type="button" class="btn btn-primary" onClick={done}>{t('common.done')}</button>
          </>
        ) : (
          !readOnly && (
            <button type="button" class="btn" onClick={() => navigate(`/dashboards/${id}?edit=1`)}>
              <Icon name="edit" size={16} /> {t('common.edit')}
            </button>
          )
        )}
      </header>
      {state === 'newer' && <p class="note note-warn">{t('dash.newer')}</p>}
      {state === 'foreign' && (
        <p class="note note-warn">
          {t('dash.foreign')}{' '}
          <button type="button" class="btn btn-sm" onClick={startOver}>{t('dash.replace')}</button>
        </p>
      )}
      <ErrorNote error={error} />
      {canEdit && (
        <>
          <form class="card form-row add-widget" onSubmit={add}>
            <label class="field">
              <span>{t('dash.widgetType')}</span>
              <select value={newType} onChange={(e) => setNewType(e.currentTarget.value)} name="widget-type">
                {Object.keys(WIDGET_TYPES).map((k) => (
                  <option key={k} value={k}>{t(`widget.${k}`)}</option>
                ))}
              </select>
            </label>
            <label class="field grow">
              <span>{t('messages.topic')}</span>
              <TopicSelect id="new-widget-topic" value={newTopic} onChange={setNewTopic} />
            </label>
            <button type="submit" class="btn btn-primary">
              <Icon name="plus" /> {t('dash.add')}
            </button>
          </form>
          <details class="card project-settings">
            <summary>{t('dash.projectSettings')}</summary>
            <div class="stack">
              <label class="field">
                <span>{t('projects.name')}</span>
                <input value={project.name} onInput={(e) => { setProject({ ...project, name: e.currentTarget.value }); setDirty(true); }} />
              </label>
              <label class="field">
                <span>{t('topics.description')}</span>
                <input value={project.description} onInput={(e) => { setProject({ ...project, description: e.currentTarget.value }); setDirty(true); }} />
              </label>
              <CoverPicker value={project.cover} onChange={(cover) => { setProject({ ...project, cover }); setDirty(true); }} />
            </div>
          </details>
          <p class="muted small">{t('dash.editHint')}</p>
        </>
      )}
      {widgets.length === 0 ? (
        <p class="empty card">{canEdit ? t('dash.emptyEdit') : t('dash.empty')}</p>
      ) : (
        <div class="grid" ref={gridRef} style={{ '--rows': gridHeight(layout) + (canEdit ? 2 : 0) }} data-testid="dashboard-grid">
          {widgets.map((w) => (
            <WidgetCard
              key={w.id}
              widget={w}
              editing={canEdit}
              dragging={drag?.id === w.id}
              onGrab={(e, wd) => grab(e, wd, 'move')}
              onResizeGrab={(e, wd) => grab(e, wd, 'resize')}
              onKeyMove={keyMove}
              onRemove={remove}
              onSettings={setSettingsFor}
              settingsOpen={canEdit && settingsFor === w.id}
              onChange={(wid, c) => change(c.w !== undefined || c.h !== undefined ? resizeWidget(updateWidget(layout, wid, c), wid, c.w ?? w.w, c.h ?? w.h) : updateWidget(layout, wid, c))}
            />
          ))}
        </div>
      )}
    </section>
  );
}
