import { useEffect, useRef } from 'preact/hooks';
import { route, navigate } from '../state/route.js';
import { coverStyle } from '../state/projects.js';
import { liveStatus } from '../state/live.js';
import { useDashboardEditor, ROW_PX, GAP_PX } from '../state/dashboard_editor.js';
import { t } from '../i18n/index.js';
import { WIDGET_TYPES, COLUMNS, readingOrder, gridHeight } from '../lib/layout.js';
import { widgetComponents } from '../widgets/index.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { TopicSelect } from '../ui/topic_select.jsx';
import { CoverPicker } from '../ui/cover_picker.jsx';
import { ask } from '../ui/dialog.jsx';
import { Icon } from '../ui/icons.jsx';

function OptionField({ name, value, onChange }) {
  const id = `opt-${name}`;
  if (name === 'publishTopic') {
    return (
      <label class="field" for={id}>
        <span>{t(`opt.${name}`)}</span>
        <TopicSelect id={id} value={value} onChange={onChange} emptyLabel={t('opt.sameTopic')} />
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

// A widget's settings in a modal dialog over the page (the widget itself may be small).
function WidgetSettings({ widget, onChange, onClose }) {
  const ref = useRef(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal?.();
    return () => d?.open && d.close?.();
  }, []);
  return (
    <dialog ref={ref} class="dialog widget-settings" aria-labelledby="widget-settings-title" onCancel={(e) => { e.preventDefault(); onClose(); }}>
      <form method="dialog" class="stack" onSubmit={(e) => { e.preventDefault(); onClose(); }}>
        <h2 id="widget-settings-title">{t('dash.settings')}: {widget.title || widget.topic || t(`widget.${widget.type}`)}</h2>
        <label class="field">
          <span>{t('dash.title')}</span>
          <input value={widget.title} onInput={(e) => onChange({ title: e.currentTarget.value })} />
        </label>
        <label class="field">
          <span>{t('messages.topic')}</span>
          <TopicSelect id={`topic-${widget.id}`} value={widget.topic} onChange={(topic) => onChange({ topic })} />
        </label>
        {Object.keys(WIDGET_TYPES[widget.type]?.options || {}).map((k) => (
          <OptionField key={k} name={k} value={widget.options[k] ?? ''} onChange={(v) => onChange({ options: { ...widget.options, [k]: v } })} />
        ))}
        <div class="form-row">
          <label class="field">
            <span>{t('dash.width')}</span>
            <input type="number" min={1} max={COLUMNS} value={widget.w} onInput={(e) => onChange({ w: Number(e.currentTarget.value) })} />
          </label>
          <label class="field">
            <span>{t('dash.height')}</span>
            <input type="number" min={1} max={12} value={widget.h} onInput={(e) => onChange({ h: Number(e.currentTarget.value) })} />
          </label>
        </div>
        <div class="dialog-actions">
          <button type="submit" class="btn btn-primary">{t('common.done')}</button>
        </div>
      </form>
    </dialog>
  );
}

function WidgetCard({ widget, editing, ed }) {
  const Comp = widgetComponents[widget.type];
  const height = widget.h * ROW_PX + (widget.h - 1) * GAP_PX - 48;
  return (
    <article
      class={`widget widget-${widget.type} ${ed.drag?.id === widget.id ? 'dragging' : ''}`}
      style={{ '--x': widget.x + 1, '--y': widget.y + 1, '--w': widget.w, '--h': widget.h }}
      data-widget={widget.type}
      data-title={widget.title}
      aria-label={widget.title || widget.topic || widget.type}
    >
      <header class="widget-head">
        {editing && (
          <button type="button" class="drag-handle" aria-label={t('dash.move', { name: widget.title || widget.type })} title={t('dash.moveHint')} onPointerDown={(e) => ed.grab(e, widget, 'move')} onKeyDown={(e) => ed.keyMove(e, widget)}>
            <Icon name="drag" size={18} />
          </button>
        )}
        <h3 class="widget-title">{widget.title || widget.topic || t(`widget.${widget.type}`)}</h3>
        {editing && (
          <span class="widget-tools">
            <button type="button" class="btn btn-ghost btn-sm" aria-label={t('dash.settings')} aria-haspopup="dialog" onClick={() => ed.setSettingsFor(widget.id)}>
              <Icon name="edit" size={16} />
            </button>
            <button type="button" class="btn btn-ghost btn-sm btn-danger-text" aria-label={t('common.delete')} onClick={() => ed.remove(widget)}>
              <Icon name="trash" size={16} />
            </button>
          </span>
        )}
      </header>
      <div class="widget-body">
        {Comp ? <Comp config={widget} editing={editing} height={Math.max(80, height)} /> : <p class="muted">{t('dash.unknownWidget', { type: widget.type })}</p>}
      </div>
      {editing && <span class="resize-handle" aria-hidden="true" onPointerDown={(e) => ed.grab(e, widget, 'resize')} />}
    </article>
  );
}

export function DashboardPage({ id }) {
  const editing = route.value.query.get('edit') === '1';
  const ed = useDashboardEditor(id, { confirm: ask });
  const { project, layout, state } = ed;

  if (!project) {
    return (
      <section class="page">
        <ErrorNote error={ed.error} />
        {!ed.error && <p class="muted">{t('common.loading')}</p>}
      </section>
    );
  }

  const readOnly = state === 'newer' || state === 'foreign';
  const canEdit = editing && !readOnly;
  const done = async () => {
    if (ed.dirty) await ed.save();
    navigate(`/dashboards/${id}`);
  };
  const widgets = readingOrder(layout);
  const settingsWidget = canEdit && ed.settingsFor ? layout.widgets.find((w) => w.id === ed.settingsFor) : null;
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
            <button type="button" class="btn" onClick={ed.save} disabled={!ed.dirty || ed.saving}>{ed.saving ? t('common.saving') : ed.dirty ? t('common.save') : t('common.saved')}</button>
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
          <button type="button" class="btn btn-sm" onClick={ed.startOver}>{t('dash.replace')}</button>
        </p>
      )}
      <ErrorNote error={ed.error} />
      {canEdit && (
        <>
          <form class="card form-row add-widget" onSubmit={(e) => { e.preventDefault(); ed.add(); }}>
            <label class="field">
              <span>{t('dash.widgetType')}</span>
              <select value={ed.newWidget.type} onChange={(e) => ed.setNewWidget({ ...ed.newWidget, type: e.currentTarget.value })} name="widget-type">
                {Object.keys(WIDGET_TYPES).map((k) => (
                  <option key={k} value={k}>{t(`widget.${k}`)}</option>
                ))}
              </select>
            </label>
            <label class="field grow">
              <span>{t('messages.topic')}</span>
              <TopicSelect id="new-widget-topic" value={ed.newWidget.topic} onChange={(topic) => ed.setNewWidget({ ...ed.newWidget, topic })} />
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
                <input value={project.name} onInput={(e) => ed.changeProject({ name: e.currentTarget.value })} />
              </label>
              <label class="field">
                <span>{t('topics.description')}</span>
                <input value={project.description} onInput={(e) => ed.changeProject({ description: e.currentTarget.value })} />
              </label>
              <CoverPicker value={project.cover} onChange={(cover) => ed.changeProject({ cover })} />
            </div>
          </details>
          <p class="muted small">{t('dash.editHint')}</p>
        </>
      )}
      {widgets.length === 0 ? (
        <p class="empty card">{canEdit ? t('dash.emptyEdit') : t('dash.empty')}</p>
      ) : (
        <div class="grid" ref={ed.gridRef} style={{ '--rows': gridHeight(layout) + (canEdit ? 2 : 0) }} data-testid="dashboard-grid">
          {widgets.map((w) => (
            <WidgetCard key={w.id} widget={w} editing={canEdit} ed={ed} />
          ))}
        </div>
      )}
      {settingsWidget && <WidgetSettings key={settingsWidget.id} widget={settingsWidget} onChange={(c) => ed.changeWidget(settingsWidget.id, c)} onClose={() => ed.setSettingsFor(null)} />}
    </section>
  );
}
