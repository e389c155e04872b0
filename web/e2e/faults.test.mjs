// Faults people met in the browser, each checked against the real broker: errors in the page's
// language, live lists and counts, exports past one page, a broker restart under an open page,
// layouts that fit, widget settings and errors, staying signed in, the administrator's
// warnings, and no request for an unbounded page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { startTarq, launchBrowser, mqttPublish, mqttPublishLines, rawMqttConnect, retireFirstPassword, ADMIN_PASSWORD } from './harness.mjs';

let broker;
let browser;
let adminToken;
const WAIT = { timeout: 30000 };
const requests = [];

before(async () => {
  broker = await startTarq({ plugins: { auth: 'authlocal', bridge: 'local' }, streamKeepAlive: 2 });
  browser = await launchBrowser();
  adminToken = await retireFirstPassword(broker);
  const made = await call('PUT', 'users', [{ username: 'alice', password: 'alice-pw' }, { username: 'carol', password: 'carol-pw' }], adminToken);
  assert.equal(made.code, 0);
});

after(async () => {
  await browser?.close();
  await broker?.stop();
  // No page asked for an unbounded list (length -1): the server logs each such request.
  assert.deepEqual(requests.filter((u) => /[?&]length=-1\b/.test(u)), []);
});

async function call(method, route, body, token) {
  const res = await fetch(`${broker.url}/api/v2/${route}`, { method, headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) }, body: body === undefined ? undefined : JSON.stringify(body) });
  return res.json();
}

async function newPage({ viewport = { width: 1280, height: 800 }, locale = 'en-US', timezoneId, context } = {}) {
  const ctx = context || (await browser.newContext({ viewport, locale, timezoneId, deviceScaleFactor: 1 }));
  const page = await ctx.newPage();
  page.on('request', (r) => requests.push(r.url()));
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(String(e)));
  return page;
}

async function login(page, username, password, { stay = false } = {}) {
  await page.goto(`${broker.url}/`);
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  if (stay) await page.locator('input[name="stay"]').check();
  await page.locator('form.login-card button[type="submit"]').click();
  await page.locator('.topbar').waitFor(WAIT);
}

async function declare(page, name) {
  await page.goto(`${broker.url}/topics`);
  await page.locator('#topic-name').fill(name);
  await page.getByRole('button', { name: 'Declare' }).click();
}

let alice;

test('the topics page says what is stored, takes a full name and translates a refusal', async () => {
  alice = await newPage();
  await login(alice, 'alice', 'alice-pw');
  assert.match(await alice.locator('.page-head').textContent(), /QoS 1 or 2 are stored\. QoS 0 messages are shown live but not stored/);
  // A name typed with the owner's prefix is not prefixed twice.
  await declare(alice, 'alice/room1/temp');
  await alice.locator('tr[data-topic="alice/room1/temp"]').waitFor(WAIT);
  assert.equal(await alice.locator('tr[data-topic="alice/alice/room1/temp"]').count(), 0);
  // The same name again: the database's refusal, in words of the page's language.
  await declare(alice, 'room1/temp');
  const note = alice.locator('.declare .note-error');
  await note.waitFor(WAIT);
  assert.equal(await note.getAttribute('data-error'), 'err.topicTaken');
  assert.match(await note.textContent(), /This topic is declared already\./);
  assert.doesNotMatch(await alice.locator('main').textContent(), /UNIQUE|失败|数据/);
});

test('the messages list and the stored counts follow new messages without a reload', async () => {
  await alice.goto(`${broker.url}/messages?topic=alice%2Froom1%2Ftemp`);
  await alice.getByText('No stored messages.').waitFor(WAIT);
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/room1/temp', message: '21.5', id: 'probe-1' });
  await alice.locator('tbody tr[data-message-id]').first().waitFor(WAIT);
  assert.match(await alice.locator('tbody tr[data-message-id] .payload-cell').first().textContent(), /21\.5/);

  await alice.goto(`${broker.url}/topics`);
  const count = alice.locator('tr[data-topic="alice/room1/temp"] td.num');
  await alice.waitForFunction(() => document.querySelector('tr[data-topic="alice/room1/temp"] td.num')?.textContent === '1', null, WAIT);
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/room1/temp', message: '21.7', id: 'probe-1' });
  await alice.waitForFunction(() => document.querySelector('tr[data-topic="alice/room1/temp"] td.num')?.textContent === '2', null, WAIT);
  assert.equal(await count.textContent(), '2');
});

test('an export holds every stored message, past the API\'s page of 1,000', async () => {
  const lines = Array.from({ length: 1100 }, (_, i) => `v${i}`);
  await mqttPublishLines(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/room1/temp', lines, id: 'bulk-1' });
  const token = (await call('POST', 'login', { username: 'alice', password: 'alice-pw' })).data.token;
  const end = Date.now() + 30000;
  let total = 0;
  while (Date.now() < end) {
    total = (await call('POST', 'messages/getMsgByTopic?offset=0&length=1', { topic: 'alice/room1/temp' }, token)).data.total;
    if (total === 1102) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.equal(total, 1102);
  await alice.goto(`${broker.url}/messages?topic=alice%2Froom1%2Ftemp`);
  await alice.locator('tbody tr[data-message-id]').first().waitFor(WAIT);
  const [download] = await Promise.all([alice.waitForEvent('download', WAIT), alice.getByTestId('export-csv').click()]);
  const csv = readFileSync(await download.path(), 'utf8').trimEnd().split('\r\n');
  assert.equal(csv.length, 1 + 1102);
  // Oldest first, every payload once.
  assert.match(csv[1], /,21\.5,/);
  assert.match(csv[csv.length - 1], /,v1099,/);
  assert.equal(new Set(csv.slice(1).map((l) => l.split(',')[0])).size, 1102);
  await alice.getByText('1,102 messages exported as CSV.').waitFor(WAIT);
});

test('after the broker restarts, the page says the link is down, then recovers by itself', async () => {
  await alice.goto(`${broker.url}/topics`);
  await alice.locator('tr[data-topic="alice/room1/temp"]').waitFor(WAIT);
  await alice.getByTestId('live-status').and(alice.locator('[data-status="open"]')).waitFor(WAIT);
  const restarting = broker.restart(4000);
  await alice.getByTestId('link-down').waitFor(WAIT);
  // A page opened while the broker is away fails to load its list...
  await alice.reload().catch(() => {});
  await restarting;
  // ...and fills itself once the link is back, without a reload.
  await alice.getByTestId('live-status').and(alice.locator('[data-status="open"]')).waitFor(WAIT);
  await alice.getByTestId('link-down').waitFor({ state: 'detached', ...WAIT });
  await alice.locator('tr[data-topic="alice/room1/temp"]').waitFor(WAIT);
  assert.equal(await alice.locator('main .note-error').count(), 0);
  assert.equal(await alice.getByText('No topics yet').count(), 0);
  // The live stream is back: a QoS 0 message (not stored) shows as the newest value.
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/room1/temp', message: 'after-restart', qos: 0, id: 'probe-1' });
  await alice.waitForFunction(() => document.querySelector('tr[data-topic="alice/room1/temp"] .newest code')?.textContent === 'after-restart', null, WAIT);
});

test('a dashboard\'s widget settings open in a dialog, and a switch\'s error leaves the switch usable', async () => {
  await alice.goto(`${broker.url}/dashboards`);
  await alice.getByLabel('Name').fill('Fault');
  await alice.getByRole('button', { name: 'Create' }).click();
  await alice.locator('form.add-widget').waitFor(WAIT);
  await alice.locator('select[name="widget-type"]').selectOption('switch');
  await alice.locator('#new-widget-topic').selectOption('alice/room1/temp');
  await alice.getByRole('button', { name: 'Add', exact: true }).click();
  const dialog = alice.locator('dialog.widget-settings[open]');
  await dialog.waitFor(WAIT);
  const box = await dialog.boundingBox();
  const vp = alice.viewportSize();
  assert.ok(box.y >= 0 && box.y + box.height <= vp.height && box.x >= 0 && box.x + box.width <= vp.width, `dialog out of view: ${JSON.stringify(box)}`);
  assert.equal(await alice.evaluate(() => document.querySelector('dialog.widget-settings').matches(':modal')), true);
  await dialog.getByRole('button', { name: 'Done' }).click();
  await dialog.waitFor({ state: 'detached', ...WAIT });
  await alice.locator('.page-head').getByRole('button', { name: 'Done' }).click();
  const sw = alice.getByTestId('widget-switch');
  await sw.waitFor(WAIT);
  // The broker refuses the publish (answered here in the API's own shape).
  await alice.route('**/api/v2/broker/publish', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ code: 4, msg: '失败', data: 'invalid topic name: a refusal long enough to need more than one line of a small widget' }) }));
  await sw.click();
  const err = alice.getByTestId('widget-error');
  await err.waitFor(WAIT);
  const card = await alice.locator('article[data-widget="switch"]').boundingBox();
  const eb = await err.boundingBox();
  assert.ok(eb.y + eb.height <= card.y + card.height + 1 && eb.x + eb.width <= card.x + card.width + 1, 'the error runs outside its widget');
  const sb = await sw.boundingBox();
  const hit = await alice.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('[data-testid="widget-switch"]') !== null, [sb.x + sb.width / 2, sb.y + sb.height / 2]);
  assert.ok(hit, 'the error covers the switch');
  await alice.unroute('**/api/v2/broker/publish');
});

test('"stay signed in" keeps the login for a new tab; without it a new tab asks again', async () => {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const first = await newPage({ context: ctx });
  await login(first, 'carol', 'carol-pw', { stay: true });
  const second = await newPage({ context: ctx });
  await second.goto(`${broker.url}/topics`);
  await second.locator('.topbar').waitFor(WAIT);
  assert.equal(await second.locator('form.login-card').count(), 0);
  await ctx.close();

  const ctx2 = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const a = await newPage({ context: ctx2 });
  await login(a, 'carol', 'carol-pw');
  const b = await newPage({ context: ctx2 });
  await b.goto(`${broker.url}/topics`);
  await b.locator('form.login-card').waitFor(WAIT);
  await ctx2.close();
});

// The claims of a token ("Bearer <header>.<claims>.<signature>").
function claims(token) {
  return JSON.parse(Buffer.from(token.slice(7).split('.')[1], 'base64url').toString());
}

test('a token past half its life is renewed through the refresh route, keeping "stay signed in"', async () => {
  for (const stay of [true, false]) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await newPage({ context: ctx });
    await login(page, 'carol', 'carol-pw', { stay });
    const storage = stay ? 'localStorage' : 'sessionStorage';
    const kept = () => page.evaluate((st) => JSON.parse(window[st].getItem('tarq.session') || 'null'), storage);
    const first = await kept();
    assert.ok(first, `the session is kept in ${storage}`);
    const lifetime = first.expiresAt - first.issuedAt;
    assert.ok(Math.abs(lifetime - (stay ? 30 * 86400 : 12 * 3600)) <= 5, `lifetime ${lifetime}`);
    // As if the token had been issued long ago: past half its life, not yet expired.
    await page.evaluate(([st, s]) => window[st].setItem('tarq.session', JSON.stringify(s)), [storage, { ...first, issuedAt: first.issuedAt - lifetime - 60 }]);
    await new Promise((r) => setTimeout(r, 1100)); // a later second: a token of its own
    const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/v2/login/refresh') && r.request().method() === 'POST', WAIT);
    await page.reload();
    const res = await refreshed;
    assert.equal(res.status(), 200);
    await page.waitForFunction(([st, old]) => JSON.parse(window[st].getItem('tarq.session') || 'null')?.issuedAt >= old, [storage, first.issuedAt], WAIT);
    const now = await kept();
    assert.notEqual(now.token, first.token);
    assert.equal(now.stay, stay);
    assert.equal(claims(now.token).stay === true, stay, 'the new token keeps the choice');
    assert.ok(now.expiresAt - now.issuedAt >= lifetime - 5);
    // The page goes on with the new token.
    await page.goto(`${broker.url}/topics`);
    await page.locator('.topbar').waitFor(WAIT);
    assert.equal(await page.locator('form.login-card').count(), 0);
    assert.equal((await call('GET', 'users/me', undefined, now.token)).data.username, 'carol');
    await ctx.close();
  }
});

test('a deleted account\'s page says the account was deleted', async () => {
  const page = await newPage();
  await login(page, 'carol', 'carol-pw');
  // The broker's answer for the token of a deleted account.
  await page.route('**/api/v2/**', (r) => r.fulfill({ status: 401, contentType: 'application/json', body: JSON.stringify({ code: 9, msg: '账户已删除', data: null }) }));
  await page.reload();
  await page.getByTestId('login-reason').waitFor(WAIT);
  assert.match(await page.getByTestId('login-reason').textContent(), /This account has been deleted\./);
  await page.context().close();
});

test('the administrator\'s pages fit 1280 to 1920 px and a phone, warn before deleting oneself, and count the uptime on', async () => {
  const device = await rawMqttConnect(broker, { id: 'a-rather-long-client-identifier-of-a-device-0123456789', user: 'alice', password: 'alice-pw' });
  const admin = await newPage();
  await login(admin, 'tarq', ADMIN_PASSWORD);
  await admin.goto(`${broker.url}/admin`);
  const row = admin.locator('tr[data-client="a-rather-long-client-identifier-of-a-device-0123456789"]');
  await row.waitFor(WAIT);
  for (const width of [1280, 1440, 1920]) {
    await admin.setViewportSize({ width, height: 900 });
    const card = await admin.locator('section[aria-labelledby="clients-title"]').boundingBox();
    const button = await row.getByRole('button', { name: /Disconnect/ }).boundingBox();
    assert.ok(button.x >= card.x && button.x + button.width <= card.x + card.width, `Disconnect outside its card at ${width} px`);
  }
  const up = admin.getByTestId('uptime');
  const before = await up.textContent();
  await admin.waitForFunction((b) => document.querySelector('[data-testid="uptime"]')?.textContent !== b, before, { timeout: 5000 });

  await admin.locator('tr[data-user="tarq"]').getByRole('button', { name: /Delete/ }).click();
  await admin.getByTestId('self-delete').waitFor(WAIT);
  await admin.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click();
  assert.equal(await admin.locator('tr[data-user="tarq"]').count(), 1);
  await admin.locator('tr[data-user="alice"]').getByRole('button', { name: /Delete/ }).click();
  assert.equal(await admin.getByTestId('self-delete').count(), 0);
  await admin.locator('dialog[open]').getByRole('button', { name: 'Cancel' }).click();

  await admin.setViewportSize({ width: 390, height: 844 });
  for (const link of await admin.locator('.nav-link').all()) {
    const b = await link.boundingBox();
    assert.ok(b && b.x >= 0 && b.x + b.width <= 390, `a tab is cut off at the phone's edge: ${JSON.stringify(b)}`);
  }
  device.sock.destroy();
  assert.deepEqual(admin.problems, []);
  await admin.context().close();
});

test('charts speak the page\'s language and name its time zone', async () => {
  const page = await newPage({ locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  await login(page, 'alice', 'alice-pw');
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/room1/temp', message: '22', id: 'probe-1' });
  await page.goto(`${broker.url}/charts?topic=alice%2Froom1%2Ftemp&hours=24`);
  await page.locator('.chart canvas').waitFor(WAIT);
  const zone = await page.evaluate(() => new Intl.DateTimeFormat('zh', { timeZoneName: 'short' }).formatToParts(new Date()).find((p) => p.type === 'timeZoneName').value);
  const label = await page.locator('.u-legend .u-series').first().locator('.u-label').textContent();
  assert.equal(label, `时间(${zone})`);
  assert.match(zone, /8/);
  assert.doesNotMatch(await page.locator('.chart').textContent(), /Time|AM|PM/);
  await page.context().close();
});
