import { get, put, post, del } from './client.js';

export const listTopics = (offset = 0, length = 1000) => get('topics', { offset, length });
export const declareTopic = (name, description) => put('topics', { name, description });
export const deleteTopic = (id) => del(`topics/${encodeURIComponent(id)}`);
export const deleteTopicByName = (topic) => post('topics/delByTopicName', { topic });
