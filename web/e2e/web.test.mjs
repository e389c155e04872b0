// The web application in a real browser against the real broker: what a new user does, end to
// end, with independent MQTT clients playing the devices. Screenshots of every page (light and
// dark, desktop and phone) go to build/web-screenshots/.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { startTarq, launchBrowser, mqttPublish, mqttPublishBytes, mqttSubscribe, rawMqttConnect, ARTIFACTS, ADMIN_PASSWORD } from './harness.mjs';

let broker;
let browser;
const WAIT = { timeout: 30000 };
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  broker = await startTarq({ plugins: { auth: 'authlocal', bridge: 'local' }, streamKeepAlive: 2 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await broker?.stop();
});

async function newPage({ viewport = DESKTOP, colorScheme = 'light', locale = 'en-US' } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, locale, isMobile: viewport === PHONE, hasTouch: viewport === PHONE, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.problems = problems;
  return page;
}

async function login(page, username, password) {
  await page.goto(`${broker.url}/`);
  await page.getByLabel(/user name|用户名/i).fill(username);
  await page.getByLabel(/^password$|^密码$/i).fill(password);
  await page.getByRole('button', { name: /log in|登录/i }).click();
  await page.locator('.topbar').waitFor(WAIT);
}

async function confirmDialog(page) {
  await page.locator('dialog[open] [data-testid="dialog-confirm"]').click();
  await page.locator('dialog[open]').waitFor({ state: 'detached', ...WAIT });
}

// The signed-in page's own token, to read the stream the way the page does.
async function pageToken(page) {
  return page.evaluate(() => JSON.parse(sessionStorage.getItem('tarq.session')).token);
}

async function shot(page, name) {
  await page.evaluate(() => document.fonts?.ready);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true, animations: 'disabled' });
}

let admin;
let alice;

test('the administrator logs in, is warned about the first password and creates accounts', async () => {
  admin = await newPage();
  await admin.goto(`${broker.url}/`);
  await admin.getByRole('heading', { name: 'Log in' }).waitFor(WAIT);
  // A wrong password is refused, in the page's language (not the server's Chinese text).
  await admin.getByLabel('User name').fill('tarq');
  await admin.getByLabel('Password').fill('wrong');
  await admin.getByRole('button', { name: 'Log in' }).click();
  await admin.getByText('Wrong user name or password.').waitFor(WAIT);
  assert.equal(await admin.getByText('用户名密码错误').count(), 0);

  await login(admin, 'tarq', 'plumtea');
  await admin.getByTestId('default-password').waitFor(WAIT);
  // The first password is changed at once: the present one is asked for, and the page stays
  // logged in (it logs in again with the new password).
  await admin.getByRole('button', { name: 'Change it now' }).click();
  await admin.getByLabel('Present password').fill('plumtea');
  await admin.getByLabel('New password').fill(ADMIN_PASSWORD);
  await confirmDialog(admin);
  await admin.getByRole('heading', { name: 'Password changed' }).waitFor(WAIT);
  await confirmDialog(admin);
  await admin.getByTestId('default-password').waitFor({ state: 'detached', ...WAIT });
  await admin.getByRole('link', { name: 'Administration' }).click();
  await admin.locator('input[name="new-username-0"]').fill('alice');
  await admin.locator('input[name="new-password-0"]').fill('alice-pw');
  await admin.getByRole('button', { name: 'Another' }).click();
  await admin.locator('input[name="new-username-1"]').fill('bob');
  await admin.locator('input[name="new-password-1"]').fill('bob-pw');
  await admin.getByRole('button', { name: 'Create accounts' }).click();
  await admin.getByText('2 of 2 accounts created').waitFor(WAIT);
  await admin.locator('tr[data-user="alice"]').waitFor(WAIT);
  await admin.locator('tr[data-user="bob"]').waitFor(WAIT);
});

test('a user declares a topic and publishes on it from the page', async () => {
  alice = await newPage();
  await login(alice, 'alice', 'alice-pw');
  await alice.getByTestId('live-status').and(alice.locator('[data-status="open"]')).waitFor(WAIT);
  await alice.getByRole('link', { name: 'Topics' }).click();
  await alice.getByLabel('Topic', { exact: true }).fill('sensor');
  await alice.getByText('Stored as alice/sensor').waitFor(WAIT);
  await alice.getByRole('button', { name: 'Declare' }).click();
  await alice.locator('tr[data-topic="alice/sensor"]').waitFor(WAIT);
  await alice.getByLabel('Topic', { exact: true }).fill('lamp');
  await alice.getByRole('button', { name: 'Declare' }).click();
  await alice.locator('tr[data-topic="alice/lamp"]').waitFor(WAIT);

  await alice.getByRole('link', { name: 'Publish' }).click();
  await alice.locator('#pub-topic').selectOption('alice/sensor');
  await alice.locator('textarea[name="payload"]').fill('21.5');
  await alice.getByRole('button', { name: 'Publish', exact: true }).click();
  const answer = alice.getByTestId('publish-answer');
  await answer.waitFor(WAIT);
  assert.match(await answer.textContent(), /"code": 0/);
});

test('a device publishes, and the message is listed and charted, live', async () => {
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/sensor', message: '{"temp":22.5,"hum":40}', id: 'probe-1' });
  await alice.goto(`${broker.url}/messages?topic=alice%2Fsensor`);
  await alice.locator('tbody tr[data-message-id]').nth(1).waitFor(WAIT);
  const rows = await alice.locator('tbody tr[data-message-id] .payload-cell').allTextContents();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /"temp":22.5/);
  assert.match(rows[1], /21\.5/);
  // The JSON payload opens pretty-printed; hex is one click away.
  await alice.locator('tbody tr[data-message-id] .linkish').first().click();
  await alice.locator('.payload-body.kind-json').waitFor(WAIT);
  assert.match(await alice.locator('.payload-body').textContent(), /"temp": 22.5/);

  await alice.goto(`${broker.url}/charts?topic=alice%2Fsensor&hours=24`);
  const meta = alice.getByTestId('chart-meta');
  await alice.waitForFunction(() => Number(document.querySelector('[data-testid="chart-meta"]')?.dataset.rows) >= 2, null, WAIT);
  await alice.locator('.chart canvas').waitFor(WAIT);
  const before = Number(await meta.getAttribute('data-rows'));
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/sensor', message: '23', qos: 0, id: 'probe-1' });
  await alice.waitForFunction((n) => Number(document.querySelector('[data-testid="chart-meta"]')?.dataset.rows) === n + 1, before, WAIT);
});

test('a dashboard gauge follows a device live and its switch reaches an MQTT subscriber', async () => {
  await alice.getByRole('link', { name: 'Dashboards' }).click();
  await alice.getByLabel('Name').fill('Home');
  await alice.getByRole('button', { name: 'Create' }).click();
  await alice.locator('form.add-widget').waitFor(WAIT);

  await alice.locator('select[name="widget-type"]').selectOption('gauge');
  await alice.locator('#new-widget-topic').selectOption('alice/sensor');
  await alice.getByRole('button', { name: 'Add', exact: true }).click();
  await alice.locator('#opt-field').fill('temp');
  await alice.locator('#opt-max').fill('50');
  await alice.locator('.widget-settings').getByRole('button', { name: 'Done' }).click();

  await alice.locator('select[name="widget-type"]').selectOption('switch');
  await alice.locator('#new-widget-topic').selectOption('alice/lamp');
  await alice.getByRole('button', { name: 'Add', exact: true }).click();
  await alice.locator('.widget-settings').getByRole('button', { name: 'Done' }).click();

  // Drag the switch to the top-left corner: the gauge makes way.
  const handle = alice.locator('article[data-widget="switch"] .drag-handle');
  const grid = await alice.getByTestId('dashboard-grid').boundingBox();
  const box = await handle.boundingBox();
  await alice.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await alice.mouse.down();
  await alice.mouse.move(grid.x + 20, grid.y + 10, { steps: 8 });
  await alice.mouse.up();
  await alice.getByRole('button', { name: 'Save' }).click();
  await alice.getByRole('button', { name: 'Saved' }).waitFor(WAIT);
  await shot(alice, 'dashboard-editing-light-desktop');
  await alice.locator('.page-head').getByRole('button', { name: 'Done' }).click();
  await alice.locator('article[data-widget="gauge"]').waitFor(WAIT);

  // The saved layout kept the arrangement.
  const order = await alice.locator('.grid > article').evaluateAll((els) => els.map((e) => e.dataset.widget));
  assert.deepEqual(order, ['switch', 'gauge']);

  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/sensor', message: '{"temp":42,"hum":41}', qos: 0, id: 'probe-1' });
  await alice.waitForFunction(() => document.querySelector('[data-testid="widget-gauge"]')?.dataset.value === '42', null, WAIT);

  const sub = mqttSubscribe(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/lamp', count: 1, id: 'lamp-1' });
  // The subscriber is in place once the broker lists it with its subscription.
  await waitForClient(admin, 'lamp-1', (c) => c.subscriptions === 1);
  const sw = alice.getByTestId('widget-switch');
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await sw.click();
  assert.deepEqual(await sub.done, ['on']);
  // The published state comes back through the live stream.
  await alice.waitForFunction(() => document.querySelector('[data-testid="widget-switch"]')?.getAttribute('aria-checked') === 'true', null, WAIT);
});

async function waitForClient(page, id, ok) {
  const end = Date.now() + 15000;
  while (Date.now() < end) {
    const list = await page.evaluate(async () => {
      const token = JSON.parse(sessionStorage.getItem('tarq.session')).token;
      const r = await fetch('/api/v2/broker/connections', { headers: { Authorization: token } });
      return (await r.json()).data;
    });
    // subscriptions: a count, or the list of filters
    const c = list.map((x) => ({ ...x, subscriptions: Array.isArray(x.subscriptions) ? x.subscriptions.length : x.subscriptions })).find((x) => x.clientID === id);
    if (c && ok(c)) return c;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`client ${id} not seen`);
}

test('a payload that is not UTF-8 reaches the page through the live stream byte for byte', async () => {
  await alice.goto(`${broker.url}/topics`);
  await alice.getByLabel('Topic', { exact: true }).fill('blob');
  await alice.getByRole('button', { name: 'Declare' }).click();
  const row = alice.locator('tr[data-topic="alice/blob"]');
  await row.waitFor(WAIT);
  await alice.getByTestId('live-status').and(alice.locator('[data-status="open"]')).waitFor(WAIT);
  // QoS 0 on a declared topic is not stored: what the page shows came through the stream.
  await mqttPublishBytes(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/blob', bytes: Buffer.from([0x00, 0xff, 0x10]), qos: 0, id: 'blob-1' });
  await alice.waitForFunction(() => document.querySelector('tr[data-topic="alice/blob"] .newest code')?.textContent === '⟨3 B⟩ 00 ff 10', null, WAIT);
  assert.ok(await row.locator('.badge-live').isVisible());
});

test('the administrator sees a connected client and disconnects it', async () => {
  const device = await rawMqttConnect(broker, { id: 'kitchen-1', user: 'alice', password: 'alice-pw' });
  await admin.getByRole('link', { name: 'Administration' }).click();
  await admin.getByRole('button', { name: 'Refresh' }).click();
  const row = admin.locator('tr[data-client="kitchen-1"]');
  await row.waitFor(WAIT);
  assert.match(await row.textContent(), /alice/);
  assert.match(await row.textContent(), /MQTT 3\.1\.1 over tcp/);
  await row.getByRole('button', { name: 'Disconnect' }).click();
  await admin.getByRole('heading', { name: 'Disconnect kitchen-1?' }).waitFor(WAIT);
  await confirmDialog(admin);
  assert.equal(await device.closed, true);
  await admin.getByText('kitchen-1 disconnected.').waitFor(WAIT);
  await row.waitFor({ state: 'detached', ...WAIT });
});

test('a second user sees none of the first user\'s topics, messages or live stream', async () => {
  const bob = await newPage();
  await login(bob, 'bob', 'bob-pw');
  await bob.getByText('No topics yet').waitFor(WAIT);
  assert.equal(await bob.locator('tr[data-topic]').count(), 0);
  await bob.getByRole('link', { name: 'Messages' }).click();
  await bob.getByText('No stored messages.').waitFor(WAIT);
  assert.equal(await bob.locator('tr[data-message-id]').count(), 0);
  await bob.getByRole('link', { name: 'Dashboards' }).click();
  await bob.getByText('No dashboards yet.').waitFor(WAIT);

  // Declare one topic of bob's own, then read the live stream as the page does: alice's
  // message is published first and bob's after it, so bob's arriving proves alice's was
  // routed and not given to him.
  await bob.getByRole('link', { name: 'Topics' }).click();
  await bob.getByLabel('Topic', { exact: true }).fill('door');
  await bob.getByRole('button', { name: 'Declare' }).click();
  await bob.locator('tr[data-topic="bob/door"]').waitFor(WAIT);
  const token = await pageToken(bob);
  const seen = bob.evaluate(async (tok) => {
    const res = await fetch('/api/v2/stream', { headers: { Authorization: tok } });
    const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
    let text = '';
    const end = Date.now() + 20000;
    while (Date.now() < end && !text.includes('"topic":"bob/door"')) {
      const { value, done } = await reader.read();
      if (done) break;
      text += value;
      if (text.includes('event: hello')) window.__streamOpen = true;
    }
    reader.cancel();
    return text;
  }, token);
  await bob.waitForFunction(() => window.__streamOpen === true, null, WAIT);
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/sensor', message: 'secret', id: 'probe-1' });
  await mqttPublish(broker, { user: 'bob', password: 'bob-pw', topic: 'bob/door', message: 'open', id: 'door-1' });
  const text = await seen;
  assert.match(text, /"topic":"bob\/door"/);
  assert.doesNotMatch(text, /alice/);
  assert.doesNotMatch(text, /secret/);

  // Asking the API directly for alice's series gives nothing either.
  const series = await bob.evaluate(async (tok) => {
    const r = await fetch('/api/v2/messages/series?topic=alice%2Fsensor', { headers: { Authorization: tok } });
    return (await r.json()).data;
  }, token);
  assert.deepEqual(series.points, []);
  assert.deepEqual(bob.problems, []);
  await bob.context().close();
});

test('a refused token returns to the login page with the reason', async () => {
  const page = await newPage();
  await login(page, 'bob', 'bob-pw');
  await page.evaluate(() => {
    const s = JSON.parse(sessionStorage.getItem('tarq.session'));
    s.token = 'Bearer broken';
    sessionStorage.setItem('tarq.session', JSON.stringify(s));
  });
  await page.reload();
  await page.getByTestId('login-reason').waitFor(WAIT);
  assert.match(await page.getByTestId('login-reason').textContent(), /Your login is not valid any more/);
  await page.context().close();
});

test('every page in light and dark, on a desktop and on a phone', async () => {
  const variants = [
    { name: 'light-desktop', viewport: DESKTOP, colorScheme: 'light', locale: 'en-US' },
    { name: 'dark-desktop', viewport: DESKTOP, colorScheme: 'dark', locale: 'en-US' },
    { name: 'light-phone', viewport: PHONE, colorScheme: 'light', locale: 'zh-CN' },
    { name: 'dark-phone', viewport: PHONE, colorScheme: 'dark', locale: 'en-US' },
  ];
  const dashboards = await alice.evaluate(async () => {
    const token = JSON.parse(sessionStorage.getItem('tarq.session')).token;
    const r = await fetch('/api/v2/projects', { headers: { Authorization: token } });
    return (await r.json()).data.projects;
  });
  const home = dashboards.find((p) => p.name === 'Home');
  // A reading for the gauge and a device for the administrator's list.
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/sensor', message: '{"temp":21.7,"hum":44}', id: 'probe-1' });
  const device = await rawMqttConnect(broker, { id: 'thermostat-7', user: 'alice', password: 'alice-pw' });
  for (const v of variants) {
    const page = await newPage(v);
    await page.goto(`${broker.url}/`);
    await page.locator('form.login-card').waitFor(WAIT);
    await shot(page, `login-${v.name}`);

    await login(page, 'tarq', ADMIN_PASSWORD);
    await page.goto(`${broker.url}/admin`);
    await page.locator('tr[data-user="alice"]').waitFor(WAIT);
    await page.locator('tr[data-client="thermostat-7"]').waitFor(WAIT);
    await shot(page, `admin-${v.name}`);
    await page.evaluate(() => sessionStorage.clear());

    await login(page, 'alice', 'alice-pw');
    const pages = [
      ['topics', '/topics', 'tr[data-topic="alice/sensor"]'],
      ['messages', '/messages?topic=alice%2Fsensor', 'tr[data-message-id]'],
      ['charts', '/charts?topic=alice%2Fsensor&hours=24', '.chart canvas'],
      ['publish', '/publish?topic=alice%2Fsensor', 'textarea[name="payload"]'],
      ['dashboards', '/dashboards', 'article[data-project="Home"]'],
      ['dashboard', `/dashboards/${home.id}`, 'article[data-widget="gauge"]'],
      ['dashboard-editing', `/dashboards/${home.id}?edit=1`, 'form.add-widget'],
    ];
    for (const [name, url, ready] of pages) {
      await page.goto(`${broker.url}${url}`);
      await page.locator(ready).first().waitFor(WAIT);
      if (name === 'messages') await page.locator('tbody tr[data-message-id] .linkish').first().click();
      await shot(page, `${name}-${v.name}`);
    }
    assert.deepEqual(page.problems, [], `page errors in ${v.name}`);
    await page.context().close();
  }
  device.sock.destroy();
});
