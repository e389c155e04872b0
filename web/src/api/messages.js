import { get, post, del } from './client.js';

// window: { startTime, endTime } in seconds; both must be set for the window to apply.
export function listMessages({ offset = 0, length = 50, startTime, endTime } = {}) {
  return get('messages', { offset, length, startTime, endTime });
}

export function messagesOfTopic(topic, { offset = 0, length = 50, startTime, endTime } = {}) {
  return post('messages/getMsgByTopic', { topic }, { offset, length, startTime, endTime });
}

export const deleteMessage = (id) => del(`messages/${encodeURIComponent(id)}`);
export const deleteMessagesOfTopic = (topic) => post('messages/delMsgByTopic', { topic });

// A topic's stored values in time order: { points: [[timestamp, content], ...], truncated }.
export function series(topic, { startTime, endTime, length } = {}) {
  return get('messages/series', { topic, startTime, endTime, length });
}
