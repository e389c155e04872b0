import { get, put, del } from './client.js';

export const listTopics = (offset = 0, length = 1000) => get('topics', { offset, length });
export const declareTopic = (name, description) => put('topics', { name, description });
export const deleteTopic = (id) => del(`topics/${encodeURIComponent(id)}`);
