// The pages loaded on demand, each against the real broker with devices played by Debian's
// mosquitto clients: the live topic tree, the broker's figures, the MQTT client over the
// WebSocket listener (and what it says without one), the persistent sessions, the retained
// messages, the warning of a broker without authentication. And the first
// page's script stays small: the others are fetched when opened.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { gzipSync } from 'node:zlib';
import { startTarq, launchBrowser, freePort, mqttPublish, mqttPublishBytes, mqttPublishLines, mqttSubscribe, rawMqttConnect, retireFirstPassword, ADMIN_PASSWORD } from './harness.mjs';

let broker;
let browser;
const WAIT = { timeout: 30000 };

before(async () => {
  const wsPort = await freePort();
  broker = await startTarq({ plugins: { auth: 'authlocal', bridge: 'local' }, wsPort: String(wsPort), wsPath: '/mqtt' });
  browser = await launchBrowser();
  const admin = await retireFirstPassword(broker);
  assert.equal((await call('PUT', 'users', [{ username: 'alice', password: 'alice-pw' }], admin)).code, 0);
  // Under authlocal an account publishes and subscribes on the topics it declared.
  const alice = (await call('POST', 'login', { username: 'alice', password: 'alice-pw' })).data.token;
  for (const name of ['home/kitchen/temp', 'home/hall/door', 'garden/soil', 'load', 'dev/lamp/state', 'dev/lamp/set', 'sess/a']) {
    assert.equal((await call('PUT', 'topics', { name, description: '' }, alice)).code, 0);
  }
});

after(async () => {
  await browser?.close();
  await broker?.stop();
});

async function call(method, route, body, token) {
  const res = await fetch(`${broker.url}/api/v2/${route}`, { method, headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

async function newPage(url, username, password, { viewport = { width: 1440, height: 900 }, locale = 'en-US' } = {}) {
  const ctx = await browser.newContext({ viewport, locale });
  const page = await ctx.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(String(e)));
  page.scripts = [];
  page.on('response', (r) => r.url().endsWith('.js') && page.scripts.push(r.url()));
  await page.goto(url);
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  await page.locator('form.login-card button[type="submit"]').click();
  await page.locator('.topbar').waitFor(WAIT);
  return page;
}

// What a new subscriber gets at once on a topic: its retained message, or nothing.
function retainedOf(topic) {
  return new Promise((resolve) => {
    execFile('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(broker.port), '-u', 'alice', '-P', 'alice-pw', '-t', topic, '-C', '1', '-W', '2'], { timeout: 10000 }, (err, stdout) => resolve(stdout));
  });
}

const live = (page) => page.getByTestId('live-status').and(page.locator('[data-status="open"]')).waitFor(WAIT);

test('the first page\'s script stays under 150 KB gzipped; the new pages come as their own files', async () => {
  const html = await (await fetch(`${broker.url}/`)).text();
  const first = [...html.matchAll(/<(?:script type="module"[^>]*src|link rel="modulepreload"[^>]*href)="([^"]+\.js)"/g)].map((m) => m[1]);
  assert.ok(first.length >= 1);
  let gz = 0;
  for (const src of first) gz += gzipSync(Buffer.from(await (await fetch(`${broker.url}${src}`)).arrayBuffer()), { level: 9 }).length;
  assert.ok(gz < 150 * 1024, `the first page loads ${gz} bytes of gzipped script`);
  const page = await newPage(`${broker.url}/`, 'alice', 'alice-pw');
  const atStart = page.scripts.length;
  await page.getByRole('link', { name: 'MQTT client' }).click();
  await page.getByRole('heading', { name: 'MQTT client' }).waitFor(WAIT);
  assert.ok(page.scripts.slice(atStart).some((u) => /\/assets\/client-[^/]+\.js$/.test(u)), 'the client page was not loaded on demand');
  await page.context().close();
});

test('the live tree shows every topic of the account as devices publish: value, retained flag, rate, filter', async () => {
  const page = await newPage(`${broker.url}/tree`, 'alice', 'alice-pw');
  await page.goto(`${broker.url}/tree`);
  await page.getByRole('heading', { name: 'Live tree' }).waitFor(WAIT);
  await live(page);
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/home/kitchen/temp', message: '{"temp":21.5}', qos: 0, id: 'kitchen-1' });
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/home/kitchen/temp', message: '{"temp":22.5}', qos: 0, id: 'kitchen-1' });
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/home/hall/door', message: 'open', qos: 1, retain: true, id: 'door-1' });
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/garden/soil', message: '40', qos: 0, id: 'garden-1' });
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="tree-count"]')?.dataset.topics) >= 3, null, WAIT);
  // Levels start closed; "Expand all" opens them.
  assert.equal(await page.locator('li[data-topic="alice/home/kitchen/temp"]').count(), 0);
  await page.getByRole('button', { name: 'Expand all' }).click();
  const temp = page.locator('li[data-topic="alice/home/kitchen/temp"]');
  await temp.waitFor(WAIT);
  assert.match(await temp.locator('.tree-value code').textContent(), /"temp":22\.5/);
  assert.equal(await temp.locator('.tree-rate').textContent(), '2/min');
  assert.equal(await temp.locator('svg.spark polyline').count(), 1);
  const door = page.locator('li[data-topic="alice/home/hall/door"]');
  assert.match(await door.textContent(), /retained/);
  assert.doesNotMatch(await temp.textContent(), /retained/);
  // A new message moves the newest value.
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/home/kitchen/temp', message: '{"temp":23.5}', qos: 0, id: 'kitchen-1' });
  await page.waitForFunction(() => /23\.5/.test(document.querySelector('li[data-topic="alice/home/kitchen/temp"] .tree-value code')?.textContent || ''), null, WAIT);
  // An MQTT filter keeps the matching topics and the levels above them.
  await page.locator('input[name="tree-filter"]').fill('alice/+/kitchen/#');
  await page.waitForFunction(() => !document.querySelector('li[data-topic="alice/garden/soil"]'), null, WAIT);
  const shown = await page.locator('li[data-topic]').evaluateAll((els) => els.map((e) => e.dataset.topic));
  assert.deepEqual(shown, ['alice', 'alice/home', 'alice/home/kitchen', 'alice/home/kitchen/temp']);
  // The details of a topic, with its payload.
  await temp.locator('.tree-name').click();
  await page.getByTestId('tree-details').waitFor(WAIT);
  assert.match(await page.getByTestId('tree-details').textContent(), /alice\/home\/kitchen\/temp/);
  assert.equal(await page.getByRole('button', { name: 'Delete retained message' }).count(), 0);
  // A retained message is deleted from its details: a device that subscribes later gets none.
  assert.equal(await retainedOf('alice/home/hall/door'), 'open\n');
  await page.locator('input[name="tree-filter"]').fill('');
  await door.locator('.tree-name').click();
  await page.getByRole('button', { name: 'Delete retained message' }).click();
  await page.locator('dialog[open] [data-testid="dialog-confirm"]').click();
  await page.getByText('Retained message deleted.').waitFor(WAIT);
  assert.equal(await retainedOf('alice/home/hall/door'), '');
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the broker\'s figures chart clients and message rates over time', async () => {
  const page = await newPage(`${broker.url}/`, 'tarq', ADMIN_PASSWORD);
  const device = await rawMqttConnect(broker, { id: 'figures-1', user: 'alice', password: 'alice-pw' });
  await page.goto(`${broker.url}/admin/broker`);
  await page.getByRole('heading', { name: 'Broker figures' }).waitFor(WAIT);
  await page.waitForFunction(() => Number(document.querySelector('[data-testid="figure-clients"]')?.dataset.rows) >= 1, null, WAIT);
  // Traffic between two polls shows as messages in per second.
  await mqttPublishLines(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/load', lines: Array.from({ length: 300 }, (_, i) => String(i)), qos: 1, id: 'load-1' });
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid="figure-rates"] .figure-now')?.textContent || '';
    return parseFloat(v.replace(/,/g, '')) > 0;
  }, null, WAIT);
  assert.match(await page.getByTestId('figure-clients').locator('.figure-now').textContent(), /^[1-9]/);
  assert.match(await page.getByTestId('figure-memory').locator('.figure-now').textContent(), /MB$/);
  assert.ok(Number(await page.getByTestId('figure-rates').getAttribute('data-rows')) >= 2);
  await page.getByTestId('figure-rates').locator('canvas').first().waitFor(WAIT);
  device.sock.destroy();
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the MQTT client page subscribes, reports a refused subscription, and publishes with QoS and retain over WebSocket', async () => {
  const page = await newPage(`${broker.url}/`, 'alice', 'alice-pw');
  await page.goto(`${broker.url}/client`);
  await page.locator('input[name="mqtt-password"]').fill('alice-pw');
  await page.getByRole('button', { name: 'Connect' }).click();
  await page.getByTestId('client-status').and(page.locator('[data-status="open"]')).waitFor(WAIT);
  // Another account's topics are refused, and the page says so.
  await page.locator('input[name="sub-topic"]').fill('bob/secret');
  await page.getByRole('button', { name: 'Subscribe', exact: true }).click();
  await page.getByText('The broker refused the subscription to bob/secret.').waitFor(WAIT);
  assert.equal(await page.locator('li[data-sub="bob/secret"]').count(), 0);
  await page.locator('input[name="sub-topic"]').fill('alice/dev/lamp/state');
  await page.getByRole('button', { name: 'Subscribe', exact: true }).click();
  await page.locator('li[data-sub="alice/dev/lamp/state"]').waitFor(WAIT);
  // A device publishes; the page receives it.
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/dev/lamp/state', message: 'on', qos: 1, id: 'lamp-2' });
  const row = page.locator('tr[data-received="alice/dev/lamp/state"]');
  await row.waitFor(WAIT);
  assert.match(await row.textContent(), /on/);
  // The page publishes, retained at QoS 1; a device that subscribes later still gets it.
  await page.locator('input[name="pub-topic"]').fill('alice/dev/lamp/set');
  await page.locator('textarea[name="pub-payload"]').fill('off');
  await page.locator('select[name="pub-qos"]').selectOption('1');
  await page.locator('input[name="pub-retain"]').check();
  const sub = mqttSubscribe(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/dev/lamp/set', count: 1, id: 'lamp-sub-1' });
  await new Promise((r) => setTimeout(r, 500));
  await page.getByRole('button', { name: 'Publish', exact: true }).click();
  assert.deepEqual(await sub.done, ['off']);
  const later = mqttSubscribe(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/dev/lamp/set', count: 1, id: 'lamp-sub-2' });
  assert.deepEqual(await later.done, ['off']);
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('without a WebSocket listener the client page says how to start one', async () => {
  const plain = await startTarq({ plugins: { auth: 'authlocal', bridge: 'local' } });
  try {
    await retireFirstPassword(plain);
    const ctx = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'zh-CN', isMobile: true, hasTouch: true });
    const page = await ctx.newPage();
    await page.goto(`${plain.url}/`);
    await page.locator('input[name="username"]').fill('tarq');
    await page.locator('input[name="password"]').fill(ADMIN_PASSWORD);
    await page.locator('form.login-card button[type="submit"]').click();
    await page.locator('.topbar').waitFor(WAIT);
    await page.goto(`${plain.url}/client`);
    const box = page.getByTestId('no-websocket');
    await box.waitFor(WAIT);
    assert.match(await box.textContent(), /未配置 WebSocket 监听器/);
    assert.match(await box.textContent(), /"wsPort": "8083"/);
    assert.equal(await page.locator('input[name="ws-url"]').count(), 0);
    await ctx.close();
  } finally {
    await plain.stop();
  }
});

function persistentSession(id) {
  // mosquitto_sub with clean session off subscribes, waits a second, and leaves its session.
  return new Promise((resolve) => {
    execFile('mosquitto_sub', ['-h', '127.0.0.1', '-p', String(broker.port), '-u', 'alice', '-P', 'alice-pw', '-i', id, '-c', '-q', '1', '-t', 'alice/sess/a', '-W', '1'], { timeout: 15000 }, () => resolve());
  });
}

test('the administrator lists persistent sessions and ends one (or is told the broker has no such list)', async () => {
  await persistentSession('kept-1');
  const page = await newPage(`${broker.url}/`, 'tarq', ADMIN_PASSWORD);
  await page.goto(`${broker.url}/admin/sessions`);
  await page.getByRole('heading', { name: 'Persistent sessions' }).waitFor(WAIT);
  const status = await page.evaluate(async () => {
    const token = JSON.parse(sessionStorage.getItem('tarq.session')).token;
    return (await fetch('/api/v2/broker/sessions', { headers: { Authorization: token } })).status;
  });
  if (status === 404) {
    await page.getByText('This broker does not list its sessions').waitFor(WAIT);
  } else {
    const row = page.locator('tr[data-session="kept-1"]');
    await row.waitFor(WAIT);
    assert.match(await row.textContent(), /alice/);
    assert.match(await row.textContent(), /alice\/sess\/a/);
    await row.getByRole('button', { name: /End session/ }).click();
    await page.locator('dialog[open] [data-testid="dialog-confirm"]').click();
    await page.getByText('Session of kept-1 ended.').waitFor(WAIT);
    await row.waitFor({ state: 'detached', ...WAIT });
  }
  assert.deepEqual(page.problems, []);
  await page.context().close();
});

test('the retained messages page lists, filters, shows and deletes what devices retained; the administrator sees them in Chinese', async () => {
  const alice = (await call('POST', 'login', { username: 'alice', password: 'alice-pw' })).data.token;
  for (const name of ['ret/one', 'ret/two', 'ret/bin']) assert.equal((await call('PUT', 'topics', { name, description: '' }, alice)).code, 0);
  const device = { user: 'alice', password: 'alice-pw', qos: 1, retain: true };
  await mqttPublish(broker, { ...device, topic: 'alice/ret/one', message: 'first', id: 'ret-1' });
  await mqttPublish(broker, { ...device, topic: 'alice/ret/two', message: '{"on":true}', id: 'ret-2' });
  await mqttPublishBytes(broker, { ...device, topic: 'alice/ret/bin', bytes: Buffer.from([0x00, 0xff, 0x10]), id: 'ret-3' });

  const page = await newPage(`${broker.url}/`, 'alice', 'alice-pw');
  const atStart = page.scripts.length;
  await page.getByRole('link', { name: 'Retained' }).click();
  await page.getByRole('heading', { name: 'Retained messages' }).waitFor(WAIT);
  assert.ok(page.scripts.slice(atStart).some((u) => /\/assets\/retained-[^/]+\.js$/.test(u)), 'the retained page was not loaded on demand');
  for (const topic of ['alice/ret/one', 'alice/ret/two', 'alice/ret/bin']) await page.locator(`tr[data-retained="${topic}"]`).waitFor(WAIT);
  assert.match(await page.locator('tr[data-retained="alice/ret/one"]').textContent(), /first/);

  // The filter keeps the topics that begin with its text.
  await page.locator('input[name="retained-filter"]').fill('alice/ret/t');
  await page.locator('tr[data-retained="alice/ret/one"]').waitFor({ state: 'detached', ...WAIT });
  assert.deepEqual(await page.locator('tr[data-retained]').evaluateAll((els) => els.map((e) => e.dataset.retained)), ['alice/ret/two']);
  await page.locator('input[name="retained-filter"]').fill('');
  const bin = page.locator('tr[data-retained="alice/ret/bin"]');
  await bin.waitFor(WAIT);

  // A payload that is not UTF-8 arrives byte for byte: the hex view shows 00 ff 10.
  await bin.locator('button.linkish').click();
  assert.match(await page.locator('tr.detail .payload-body').textContent(), /00 ff 10/);

  // Deleting asks first, then a device that subscribes later gets nothing.
  assert.equal(await retainedOf('alice/ret/one'), 'first\n');
  await page.getByRole('button', { name: 'Delete retained message: alice/ret/one' }).click();
  await page.locator('dialog[open] [data-testid="dialog-confirm"]').click();
  await page.getByText('Retained message of alice/ret/one deleted.').waitFor(WAIT);
  await page.locator('tr[data-retained="alice/ret/one"]').waitFor({ state: 'detached', ...WAIT });
  assert.equal(await retainedOf('alice/ret/one'), '');
  assert.equal(await retainedOf('alice/ret/two'), '{"on":true}\n');
  assert.deepEqual(page.problems, []);
  await page.context().close();

  // The administrator sees every account's retained messages.
  const admin = await newPage(`${broker.url}/`, 'tarq', ADMIN_PASSWORD, { locale: 'zh-CN' });
  await admin.goto(`${broker.url}/retained`);
  await admin.getByRole('heading', { name: '保留消息' }).waitFor(WAIT);
  await admin.locator('tr[data-retained="alice/ret/two"]').waitFor(WAIT);
  assert.equal(await admin.locator('tr[data-retained="alice/ret/one"]').count(), 0);
  assert.deepEqual(admin.problems, []);
  await admin.context().close();
});

test('the administrator\'s page warns when the broker runs without authentication, and only then', async () => {
  const open = await startTarq({});
  try {
    for (const [b, warned] of [[open, true], [broker, false]]) {
      if (b === open) await retireFirstPassword(open);
      const page = await newPage(`${b.url}/`, 'tarq', ADMIN_PASSWORD);
      // The warning follows GET broker/info, read when the page opens.
      const info = page.waitForResponse((r) => r.url().endsWith('/api/v2/broker/info'), WAIT);
      await page.goto(`${b.url}/admin`);
      await page.getByRole('heading', { name: 'Administration' }).waitFor(WAIT);
      await info;
      if (warned) {
        await page.getByTestId('no-auth').waitFor(WAIT);
        assert.match(await page.getByTestId('no-auth').textContent(), /"auth": "authlocal"/);
      } else {
        await page.waitForTimeout(500);
        assert.equal(await page.getByTestId('no-auth').count(), 0);
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  } finally {
    await open.stop();
  }
});
