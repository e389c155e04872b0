import { useEffect, useState } from 'preact/hooks';
import { loadProjects, newProject, removeProject, coverStyle } from '../state/projects.js';
import { CoverPicker, COVER_COLOURS } from '../ui/cover_picker.jsx';
import { navigate } from '../state/route.js';
import { t } from '../i18n/index.js';
import { formatShortTime, formatNumber } from '../lib/format.js';
import { ErrorNote } from '../ui/error_note.jsx';
import { ask } from '../ui/dialog.jsx';
import { Icon } from '../ui/icons.jsx';

export function ProjectsPage() {
  const [list, setList] = useState(null);
  const [error, setError] = useState(null);
  const [form, setForm] = useState({ name: '', description: '', cover: COVER_COLOURS[0] });
  const [creating, setCreating] = useState(false);

  const load = async () => {
    try {
      setList(await loadProjects());
      setError(null);
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    load();
  }, []);

  const create = async (e) => {
    e.preventDefault();
    setCreating(true);
    try {
      const id = await newProject({ ...form, name: form.name.trim(), description: form.description.trim() });
      navigate(`/dashboards/${id}?edit=1`);
    } catch (err) {
      setError(err);
      setCreating(false);
    }
  };

  const remove = async (p) => {
    const ok = await ask({ title: t('projects.deleteTitle', { name: p.name }), body: t('projects.deleteBody'), confirm: t('common.delete'), danger: true });
    if (!ok) return;
    try {
      await removeProject(p.id);
      await load();
    } catch (e) {
      setError(e);
    }
  };

  return (
    <section class="page">
      <header class="page-head">
        <h1>{t('nav.dashboards')}</h1>
        <p class="muted">{t('projects.lead')}</p>
      </header>
      <ErrorNote error={error} />
      <div class="cards">
        {(list || []).map((p) => (
          <article class="card project" key={p.id} data-project={p.name}>
            <a class="project-cover" style={coverStyle(p.cover)} href={`/dashboards/${p.id}`} onClick={(e) => { e.preventDefault(); navigate(`/dashboards/${p.id}`); }} aria-label={t('projects.open', { name: p.name })}>
              <span class="project-count">{t('projects.widgets', { n: formatNumber(p.layout.layout.widgets.length) })}</span>
            </a>
            <div class="project-body">
              <h2 class="card-title">{p.name || t('projects.untitled')}</h2>
              {p.description && <p class="muted">{p.description}</p>}
              <p class="muted small">{t('projects.updated', { time: formatShortTime(p.updated) })}</p>
            </div>
            <div class="project-actions">
              <button type="button" class="btn btn-primary btn-sm" onClick={() => navigate(`/dashboards/${p.id}`)}>{t('projects.openButton')}</button>
              <button type="button" class="btn btn-sm" onClick={() => navigate(`/dashboards/${p.id}?edit=1`)}>
                <Icon name="edit" size={16} /> {t('common.edit')}
              </button>
              <button type="button" class="btn btn-ghost btn-sm btn-danger-text" onClick={() => remove(p)} aria-label={`${t('common.delete')}: ${p.name}`}>
                <Icon name="trash" size={16} />
              </button>
            </div>
          </article>
        ))}
        <form class="card project project-new" onSubmit={create} aria-labelledby="new-project">
          <h2 id="new-project" class="card-title">{t('projects.new')}</h2>
          <label class="field">
            <span>{t('projects.name')}</span>
            <input required value={form.name} onInput={(e) => setForm({ ...form, name: e.currentTarget.value })} />
          </label>
          <label class="field">
            <span>{t('topics.description')}</span>
            <input value={form.description} onInput={(e) => setForm({ ...form, description: e.currentTarget.value })} />
          </label>
          <CoverPicker value={form.cover} onChange={(cover) => setForm({ ...form, cover })} />
          <button type="submit" class="btn btn-primary" disabled={creating || !form.name.trim()}>
            <Icon name="plus" /> {t('projects.create')}
          </button>
        </form>
      </div>
      {list && list.length === 0 && <p class="muted">{t('projects.none')}</p>}
    </section>
  );
}
