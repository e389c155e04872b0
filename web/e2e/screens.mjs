// By hand: screenshots of the pages at desktop and phone width, light/dark, English/Chinese,
// against a fresh broker with a device publishing. node e2e/screens.mjs OUTDIR [filter]
import path from 'node:path';
import { mkdirSync } from 'node:fs';
import { startTarq, launchBrowser, mqttPublish, rawMqttConnect, retireFirstPassword, ADMIN_PASSWORD } from './harness.mjs';

const out = process.argv[2] || '/tmp/screens';
const only = process.argv[3] || '';
mkdirSync(out, { recursive: true });
const broker = await startTarq({ plugins: { auth: 'authlocal', bridge: 'local' }, wsPort: String(30000 + Math.floor(Math.random() * 20000)), wsPath: '/mqtt' });
const browser = await launchBrowser();
try {
  const ctx0 = await browser.newContext();
  const p0 = await ctx0.newPage();
  const api = async (page, method, route, body, token) =>
    page.evaluate(async ([m, r, b, tok]) => {
      const res = await fetch(`/api/v2/${r}`, { method: m, headers: { 'Content-Type': 'application/json', ...(tok ? { Authorization: tok } : {}) }, body: b ? JSON.stringify(b) : undefined });
      return res.json();
    }, [method, route, body, token]);
  await p0.goto(broker.url);
  const admin = await retireFirstPassword(broker);
  await api(p0, 'PUT', 'users', [{ username: 'alice', password: 'alice-pw' }], admin);
  const alice = (await api(p0, 'POST', 'login', { username: 'alice', password: 'alice-pw' })).data.token;
  for (const n of ['home/kitchen/temp', 'home/hall/door', 'garden/soil']) await api(p0, 'PUT', 'topics', { name: n, description: '' }, alice);
  for (let i = 0; i < 12; i++) await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/home/kitchen/temp', message: JSON.stringify({ temp: 20 + Math.sin(i) * 2, hum: 40 + i }), id: 'probe' });
  await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/home/hall/door', message: 'open', retain: true, id: 'door' });
  const device = await rawMqttConnect(broker, { id: 'thermostat-with-a-long-client-id-7', user: 'alice', password: 'alice-pw' });
  const variants = [
    { name: 'desktop-light-en', viewport: { width: 1440, height: 900 }, colorScheme: 'light', locale: 'en-US' },
    { name: 'desktop-dark-zh', viewport: { width: 1440, height: 900 }, colorScheme: 'dark', locale: 'zh-CN' },
    { name: 'w1280-light-en', viewport: { width: 1280, height: 800 }, colorScheme: 'light', locale: 'en-US' },
    { name: 'phone-light-zh', viewport: { width: 390, height: 844 }, colorScheme: 'light', locale: 'zh-CN', mobile: true },
    { name: 'phone-dark-en', viewport: { width: 390, height: 844 }, colorScheme: 'dark', locale: 'en-US', mobile: true },
  ].filter((v) => !only || v.name.includes(only));
  for (const v of variants) {
    const ctx = await browser.newContext({ viewport: v.viewport, colorScheme: v.colorScheme, locale: v.locale, isMobile: Boolean(v.mobile), hasTouch: Boolean(v.mobile) });
    const page = await ctx.newPage();
    const loginAs = async (u, pw) => {
      await page.goto(broker.url);
      await page.locator('input[name=username]').fill(u);
      await page.locator('input[name=password]').fill(pw);
      await page.locator('button[type=submit]').click();
      await page.locator('.topbar').waitFor();
    };
    await loginAs('tarq', ADMIN_PASSWORD);
    for (const [name, url] of [['admin', '/admin'], ['sessions', '/admin/sessions'], ['broker', '/admin/broker']]) {
      await page.goto(broker.url + url);
      await page.waitForTimeout(name === 'broker' ? 11000 : 1500);
      await page.screenshot({ path: path.join(out, `${name}-${v.name}.png`), fullPage: true });
    }
    await page.evaluate(() => sessionStorage.clear());
    await loginAs('alice', 'alice-pw');
    for (const [name, url] of [['topics', '/topics'], ['tree', '/tree'], ['client', '/client'], ['charts', '/charts?topic=alice%2Fhome%2Fkitchen%2Ftemp&hours=24'], ['messages', '/messages'], ['retained', '/retained']]) {
      await page.goto(broker.url + url);
      await page.waitForTimeout(1500);
      if (name === 'tree') {
        await mqttPublish(broker, { user: 'alice', password: 'alice-pw', topic: 'alice/home/kitchen/temp', message: '{"temp":23.1,"hum":44}', id: 'probe', qos: 0 });
        await page.waitForTimeout(500);
        await page.getByRole('button', { name: /Expand all|全部展开/ }).click();
        await page.waitForTimeout(300);
      }
      await page.screenshot({ path: path.join(out, `${name}-${v.name}.png`), fullPage: true });
    }
    await ctx.close();
  }
  device.sock.destroy();
} finally {
  await browser.close();
  await broker.stop();
}
