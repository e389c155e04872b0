// The live topic tree of this session: every message of the live stream goes in from the
// moment the tree page was first opened, seeded with the newest stored message of each
// declared topic. `treeVersion` changes (at most four times a second) when the tree did.

import { signal, effect } from '@preact/signals';
import { onMessage, liveEpoch } from './live.js';
import { session } from './session.js';
import { myTopics } from './topics.js';
import { messagesOfTopic } from '../api/messages.js';
import { messagePayload } from '../lib/payload.js';
import { TopicTree } from '../lib/topic_tree.js';

export let tree = new TopicTree();
export const treeVersion = signal(0);

let timer = 0;
function changed() {
  if (timer) return;
  timer = setTimeout(() => {
    timer = 0;
    treeVersion.value++;
  }, 250);
}

onMessage((m) => {
  tree.add(m, Date.now() / 1000);
  changed();
});

// The newest stored message of each declared topic (at most 200 topics), as seeds.
async function seed() {
  const topics = myTopics.value.slice(0, 200);
  await Promise.all(
    topics.map((tp) =>
      messagesOfTopic(tp.name, { offset: 0, length: 1 })
        .then((d) => {
          const m = d.messages?.[0];
          if (m) tree.add({ topic: tp.name, payload: messagePayload(m, 'content'), timestamp: m.timestamp, qos: 1, retain: false, seed: true });
        })
        .catch(() => {}),
    ),
  );
  changed();
}

// A new account starts an empty tree; the declared topics (again after a reconnection) seed it.
let user = session.peek()?.username;
effect(() => {
  const u = session.value?.username;
  if (u !== user) {
    user = u;
    tree = new TopicTree();
    changed();
  }
});
effect(() => {
  liveEpoch.value;
  if (myTopics.value.length) seed();
});
