// Starts the real tarq binary in a temporary working directory on free loopback ports, a
// headless Chromium from Debian, and the independent MQTT clients the tests drive (Debian's
// mosquitto_pub / mosquitto_sub, and a raw MQTT connection over a TCP socket).

import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, cpSync, writeFileSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE = process.env.TARQ_SOURCE || path.resolve(here, '../..');
export const BINARY = process.env.TARQ_BINARY || path.join(SOURCE, 'build', 'tarq');
export const ARTIFACTS = process.env.TARQ_ARTIFACTS || path.join(SOURCE, 'build', 'web-screenshots');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitPort(port, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`port ${port} did not open`);
}

// The administrator's password once the tests have changed the first one (the broker refuses
// the administrator most routes while the first password is in use).
export const ADMIN_PASSWORD = 'tarq-admin-pw';

// Changes the administrator's first password (plumtea) to ADMIN_PASSWORD over the API and
// answers a token of the administrator.
export async function retireFirstPassword(broker) {
  const call = async (route, body, token) =>
    (await fetch(`${broker.url}/api/v2/${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: token } : {}) }, body: JSON.stringify(body) })).json();
  const first = await call('login', { username: 'tarq', password: 'plumtea' });
  if (first.code !== 0) throw new Error(`login with the first password: ${JSON.stringify(first)}`);
  const changed = await call('users', { username: 'tarq', password: ADMIN_PASSWORD, oldPassword: 'plumtea' }, first.data.token);
  if (changed.code !== 0) throw new Error(`changing the first password: ${JSON.stringify(changed)}`);
  const again = await call('login', { username: 'tarq', password: ADMIN_PASSWORD });
  if (again.code !== 0) throw new Error(`login with the new password: ${JSON.stringify(again)}`);
  return again.data.token;
}

// staticDir: the built web application to serve (default: httpsvr/static of the checkout).
export async function startTarq(config = {}, { staticDir = path.join(SOURCE, 'httpsvr', 'static') } = {}) {
  const static_ = path.join(staticDir, 'index.html');
  if (!existsSync(static_)) throw new Error(`${static_} is missing: build the web application first (scripts/build-web.sh)`);
  const dir = mkdtempSync(path.join(tmpdir(), 'tarq-web-'));
  mkdirSync(path.join(dir, 'data'));
  cpSync(staticDir, path.join(dir, 'httpsvr', 'static'), { recursive: true });
  const port = await freePort();
  const httpPort = await freePort();
  const cfg = { host: '127.0.0.1', port: String(port), httpPort: String(httpPort), workerNum: 16, ...config };
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify(cfg));
  let stderr = '';
  let proc = null;
  const launch = async () => {
    proc = spawn(BINARY, ['-c', 'config.json'], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    proc.stderr.on('data', (d) => {
      stderr += d;
      if (stderr.length > 1 << 20) stderr = stderr.slice(-(1 << 19));
    });
    await waitPort(port);
    await waitPort(httpPort);
  };
  const halt = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    const p = proc;
    await new Promise((r) => {
      const t = setTimeout(() => {
        p.kill('SIGKILL');
        r();
      }, 5000);
      p.on('exit', () => {
        clearTimeout(t);
        r();
      });
      p.kill('SIGINT');
    });
  };
  await launch();
  return {
    dir,
    port,
    httpPort,
    url: `http://127.0.0.1:${httpPort}`,
    stderr: () => stderr,
    // Stops the broker (a clean stop) and, after `downMs`, starts it again on the same ports
    // with the same files.
    async restart(downMs = 0) {
      await halt();
      if (downMs) await new Promise((r) => setTimeout(r, downMs));
      await launch();
    },
    async stop() {
      await halt();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Playwright gives every launch a fresh temporary profile (it refuses a --user-data-dir flag
// of our own for launch), so no state survives between runs.
export function launchBrowser() {
  return chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true, args: CHROMIUM_FLAGS, timeout: 60000 });
}

function run(cmd, args, ms = 15000) {
  return new Promise((resolve, reject) => {
    execFile(cmd, args, { timeout: ms }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${cmd} ${args.join(' ')}: ${err.message}\n${stderr}`));
      else resolve(stdout);
    });
  });
}

// mosquitto_pub: one message, waits for its acknowledgement at QoS 1.
export function mqttPublish(broker, { user, password, topic, message, qos = 1, id, retain = false }) {
  const args = ['-h', '127.0.0.1', '-p', String(broker.port), '-t', topic, '-m', message, '-q', String(qos)];
  if (retain) args.push('-r');
  if (user) args.push('-u', user, '-P', password);
  if (id) args.push('-i', id);
  return run('mosquitto_pub', args);
}

// mosquitto_pub of raw bytes (a Buffer), sent from a temporary file.
export async function mqttPublishBytes(broker, { user, password, topic, bytes, qos = 1, id, retain = false }) {
  const dir = mkdtempSync(path.join(tmpdir(), 'tarq-payload-'));
  const file = path.join(dir, 'payload');
  writeFileSync(file, bytes);
  const args = ['-h', '127.0.0.1', '-p', String(broker.port), '-t', topic, '-f', file, '-q', String(qos)];
  if (retain) args.push('-r');
  if (user) args.push('-u', user, '-P', password);
  if (id) args.push('-i', id);
  try {
    return await run('mosquitto_pub', args);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// mosquitto_pub -l: one message per line of `lines`, on one connection.
export function mqttPublishLines(broker, { user, password, topic, lines, qos = 1, id }) {
  const args = ['-h', '127.0.0.1', '-p', String(broker.port), '-t', topic, '-l', '-q', String(qos)];
  if (user) args.push('-u', user, '-P', password);
  if (id) args.push('-i', id);
  return new Promise((resolve, reject) => {
    const proc = spawn('mosquitto_pub', args, { stdio: ['pipe', 'ignore', 'pipe'] });
    let err = '';
    proc.stderr.on('data', (d) => (err += d));
    const t = setTimeout(() => proc.kill(), 60000);
    proc.on('exit', (code) => {
      clearTimeout(t);
      if (code === 0) resolve();
      else reject(new Error(`mosquitto_pub -l exited ${code}: ${err}`));
    });
    proc.stdin.end(lines.join('\n') + '\n');
  });
}

// mosquitto_sub started now; resolves with the first `count` payloads (one per line).
export function mqttSubscribe(broker, { user, password, topic, count = 1, id }) {
  const args = ['-h', '127.0.0.1', '-p', String(broker.port), '-t', topic, '-q', '1', '-C', String(count), '-W', '30'];
  if (user) args.push('-u', user, '-P', password);
  if (id) args.push('-i', id);
  const proc = spawn('mosquitto_sub', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => (out += d));
  proc.stderr.on('data', (d) => (err += d));
  const done = new Promise((resolve, reject) => {
    proc.on('exit', (code) => (code === 0 ? resolve(out.split('\n').filter(Boolean)) : reject(new Error(`mosquitto_sub exited ${code}: ${err}`))));
  });
  return { done, kill: () => proc.kill() };
}

function utf8Field(s) {
  const b = Buffer.from(s, 'utf8');
  return Buffer.concat([Buffer.from([b.length >> 8, b.length & 255]), b]);
}

// A raw MQTT 3.1.1 connection (CONNECT with user name and password, clean session, keep alive
// 60 s). Resolves once the CONNACK accepted it; .closed resolves when the broker closes it.
export function rawMqttConnect(broker, { id, user, password }) {
  const payload = Buffer.concat([utf8Field(id), utf8Field(user), utf8Field(password)]);
  const variable = Buffer.from([0, 4, 0x4d, 0x51, 0x54, 0x54, 4, 0xc2, 0, 60]);
  const rest = Buffer.concat([variable, payload]);
  const packet = Buffer.concat([Buffer.from([0x10, rest.length]), rest]);
  return new Promise((resolve, reject) => {
    const sock = net.connect(broker.port, '127.0.0.1');
    let closedResolve;
    const closed = new Promise((r) => (closedResolve = r));
    let acked = false;
    sock.on('connect', () => sock.write(packet));
    sock.on('data', (d) => {
      if (!acked && d.length >= 4 && d[0] === 0x20) {
        acked = true;
        if (d[3] === 0) resolve({ sock, closed });
        else reject(new Error(`CONNACK ${d[3]}`));
      }
    });
    sock.on('close', () => {
      closedResolve(true);
      if (!acked) reject(new Error('closed before CONNACK'));
    });
    sock.on('error', () => {});
    setTimeout(() => !acked && reject(new Error('no CONNACK')), 10000).unref();
  });
}

export function readText(p) {
  return readFileSync(p, 'utf8');
}
