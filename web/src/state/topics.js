// The caller's declared topics, shared by every page that offers a topic to choose.

import { signal } from '@preact/signals';
import { listTopics, declareTopic, deleteTopic } from '../api/topics.js';
import { messagesOfTopic } from '../api/messages.js';
import { readAll } from '../lib/paging.js';

export const myTopics = signal([]);

export async function refreshTopics() {
  const got = await readAll(async (offset, length) => {
    const d = await listTopics(offset, length);
    return { items: d.topics || [], total: d.total };
  });
  myTopics.value = got.items;
  return myTopics.value;
}

export async function addTopic(name, description) {
  const id = await declareTopic(name, description);
  await refreshTopics();
  return id;
}

export async function removeTopic(id) {
  const n = await deleteTopic(id);
  await refreshTopics();
  return n;
}

export function clearTopics() {
  myTopics.value = [];
}

// One page of topics, each with its newest stored message and its stored-message count.
export async function topicsPage(offset, length) {
  const data = await listTopics(offset, length);
  const topics = data.topics || [];
  const summaries = await Promise.all(
    topics.map((tp) =>
      messagesOfTopic(tp.name, { offset: 0, length: 1 })
        .then((d) => ({ newest: d.messages?.[0] || null, count: d.total ?? 0 }))
        .catch(() => ({ newest: null, count: null })),
    ),
  );
  return { total: data.total ?? topics.length, rows: topics.map((tp, i) => ({ ...tp, ...summaries[i] })) };
}
