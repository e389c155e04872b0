// Stored messages: pages, deletions and exports.

import { listMessages, messagesOfTopic, deleteMessage, deleteMessagesOfTopic } from '../api/messages.js';
import { messagesToCSV, messagesToJSON, exportFileName, download } from '../lib/csv.js';

// filter: { topic, startTime, endTime } ('' / 0 for none)
export function messagesPage(filter, offset, length) {
  const opts = { offset, length, startTime: filter.startTime || undefined, endTime: filter.endTime || undefined };
  return filter.topic ? messagesOfTopic(filter.topic, opts) : listMessages(opts);
}

export const removeMessage = (id) => deleteMessage(id);
export const removeMessagesOfTopic = (topic) => deleteMessagesOfTopic(topic);

// Every stored message of a topic (in the window, when one is set), oldest first.
export async function exportTopic(filter, format) {
  const data = await messagesOfTopic(filter.topic, { offset: 0, length: -1, startTime: filter.startTime || undefined, endTime: filter.endTime || undefined });
  const rows = (data.messages || []).slice().reverse();
  const windowed = filter.startTime && filter.endTime;
  const name = exportFileName(filter.topic, format, windowed ? filter.startTime : 0, windowed ? filter.endTime : 0);
  if (format === 'csv') download(name, messagesToCSV(rows), 'text/csv;charset=utf-8');
  else download(name, messagesToJSON(rows), 'application/json');
  return rows.length;
}
