// Projects: the caller's dashboards.

import { listProjects, getProject, createProject, updateProject, deleteProject } from '../api/projects.js';
import { readAll } from '../lib/paging.js';
import { emptyLayout, serializeLayout, parseLayout } from '../lib/layout.js';

export { coverStyle } from '../lib/cover.js';

export async function loadProjects() {
  const got = await readAll(async (offset, length) => {
    const d = await listProjects(offset, length);
    return { items: d.projects || [], total: d.total };
  });
  return got.items.map((p) => ({ ...p, layout: parseLayout(p.content) }));
}

export async function newProject({ name, description, cover }) {
  return createProject({ name, description, cover, content: serializeLayout(emptyLayout()), deployment: '' });
}

export async function loadProject(id) {
  const p = await getProject(id);
  if (!p || !p.id) return null;
  return { ...p, parsed: parseLayout(p.content) };
}

export function saveProject(p, layout) {
  return updateProject({ id: p.id, name: p.name, description: p.description, cover: p.cover, content: serializeLayout(layout) });
}

export const removeProject = (id) => deleteProject(id);
