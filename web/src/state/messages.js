// Stored messages: pages, deletions and exports.

import { listMessages, messagesOfTopic, deleteMessage, deleteMessagesOfTopic } from '../api/messages.js';
import { messagesToCSV, messagesToJSON, exportFileName, download } from '../lib/csv.js';
import { readAll } from '../lib/paging.js';

// The most messages one export holds (read 1,000 a page, the API's largest page).
export const EXPORT_MAX = 100000;

// filter: { topic, startTime, endTime } ('' / 0 for none)
export function messagesPage(filter, offset, length) {
  const opts = { offset, length, startTime: filter.startTime || undefined, endTime: filter.endTime || undefined };
  return filter.topic ? messagesOfTopic(filter.topic, opts) : listMessages(opts);
}

export const removeMessage = (id) => deleteMessage(id);
export const removeMessagesOfTopic = (topic) => deleteMessagesOfTopic(topic);

// Every stored message of a topic (in the window, when one is set), oldest first, up to
// EXPORT_MAX. Answers { count, total, partial }.
export async function exportTopic(filter, format) {
  const got = await readAll(
    async (offset, length) => {
      const d = await messagesPage(filter, offset, length);
      return { items: d.messages || [], total: d.total };
    },
    { pageSize: 1000, max: EXPORT_MAX },
  );
  const rows = got.items.reverse();
  const windowed = filter.startTime && filter.endTime;
  const name = exportFileName(filter.topic, format, windowed ? filter.startTime : 0, windowed ? filter.endTime : 0);
  if (format === 'csv') download(name, messagesToCSV(rows), 'text/csv;charset=utf-8');
  else download(name, messagesToJSON(rows), 'application/json');
  return { count: rows.length, total: got.total, partial: got.partial };
}
