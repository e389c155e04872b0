import { get, put, post, del } from './client.js';

export const listProjects = (offset = 0, length = 1000) => get('projects', { offset, length });
export const getProject = (id) => get(`projects/${encodeURIComponent(id)}`);
export const createProject = (p) => put('projects', p);
export const updateProject = (p) => post('projects', p);
export const deleteProject = (id) => del(`projects/${encodeURIComponent(id)}`);
