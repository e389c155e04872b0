// The web application builds with Debian 12's own Node (18.20) as well as with a newer one, and
// the broker serves what that build made.
//
// When the node on PATH is newer, Debian 12's nodejs is fetched with `apt-get download` (with
// libnode108 and the three packages whose files its built-in modules load from
// /usr/share/nodejs), unpacked with dpkg-deb -x into a temporary directory and put first on
// PATH. Where /usr/share/nodejs lacks those files, the build runs in a private mount namespace
// that lays the unpacked /usr/share over the real one (read-only; nothing on the machine changes).
// web/node_modules comes from this checkout (installed from the same package-lock.json), so the
// steps checked are `scripts/build-web.sh`'s build and the unit tests under Node 18, not npm's
// download.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, cpSync, existsSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { SOURCE, startTarq } from './harness.mjs';

const DEBIAN_NODE_PACKAGES = ['nodejs', 'libnode108', 'node-acorn', 'node-cjs-module-lexer', 'node-undici'];

function sh(cmd, args, opts = {}) {
  return spawnSync(cmd, args, { encoding: 'utf8', timeout: 300000, ...opts });
}

// A directory holding Debian 12's node (bin/, lib/ and share/ under usr/), or { skip }.
function debianNode(work) {
  const madison = sh('apt-cache', ['madison', 'nodejs']);
  if (madison.status !== 0) return { skip: `apt-cache is not usable here: ${madison.stderr || madison.error}` };
  const version = madison.stdout
    .split('\n')
    .map((l) => l.split('|')[1]?.trim())
    .find((v) => v && v.startsWith('18.'));
  if (!version) return { skip: "no Debian 12 nodejs 18 in the apt sources (apt-get update may be needed)" };
  const debs = path.join(work, 'debs');
  mkdirSync(debs);
  const want = DEBIAN_NODE_PACKAGES.map((p) => (p === 'nodejs' || p === 'libnode108' ? `${p}=${version}` : p));
  const dl = sh('apt-get', ['download', ...want], { cwd: debs });
  if (dl.status !== 0) return { skip: `apt-get download of Debian's nodejs ${version} failed: ${(dl.stderr || '').trim().slice(-400)}` };
  const root = path.join(work, 'root');
  for (const f of readdirSync(debs).filter((f) => f.endsWith('.deb'))) {
    execFileSync('dpkg-deb', ['-x', path.join(debs, f), root]);
  }
  return { root, version };
}

function unshareWorks() {
  const r = sh('unshare', ['-m', 'true'], { timeout: 10000 });
  return r.status === 0;
}

test("scripts/build-web.sh builds and the unit tests pass with Debian 12's Node 18, and the broker serves the build", async (t) => {
  const machineMajor = Number(process.versions.node.split('.')[0]);
  const work = mkdtempSync(path.join(tmpdir(), 'tarq-node18-'));
  t.after(() => rmSync(work, { recursive: true, force: true }));

  // The node to build with: the machine's when it is 18 already, else Debian's unpacked.
  let env = { ...process.env };
  let wrap = (cmd, args) => [cmd, args];
  if (machineMajor !== 18) {
    const got = debianNode(work);
    if (got.skip) {
      t.skip(got.skip);
      return;
    }
    const bin = path.join(got.root, 'usr', 'bin');
    env = { ...env, PATH: `${bin}:${env.PATH}`, LD_LIBRARY_PATH: path.join(got.root, 'usr', 'lib', 'x86_64-linux-gnu') };
    if (!existsSync('/usr/share/nodejs/cjs-module-lexer/lexer.js')) {
      if (!unshareWorks()) {
        t.skip('Debian\'s node needs /usr/share/nodejs, which is missing here, and unshare -m (to lay it over /usr/share privately) is not permitted');
        return;
      }
      const share = path.join(got.root, 'usr', 'share');
      wrap = (cmd, args) => [
        'unshare',
        ['-m', 'sh', '-c', `mount -t overlay overlay -o lowerdir=/usr/share:${share} /usr/share && exec "$0" "$@"`, cmd, ...args],
      ];
    }
  }

  const [vcmd, vargs] = wrap('node', ['-p', 'process.versions.node']);
  const v = sh(vcmd, vargs, { env });
  assert.equal(v.status, 0, `node did not run: ${v.stderr}`);
  assert.match(v.stdout.trim(), /^18\./, 'the build must run on Node 18');

  // A copy of what the build reads: the script, web/ and its installed node_modules.
  const repo = path.join(work, 'repo');
  mkdirSync(path.join(repo, 'scripts'), { recursive: true });
  cpSync(path.join(SOURCE, 'scripts', 'build-web.sh'), path.join(repo, 'scripts', 'build-web.sh'));
  const web = path.join(repo, 'web');
  mkdirSync(web);
  for (const f of ['package.json', 'package-lock.json', 'index.html', 'vite.config.js', 'public', 'src']) {
    cpSync(path.join(SOURCE, 'web', f), path.join(web, f), { recursive: true });
  }
  const modules = path.join(SOURCE, 'web', 'node_modules');
  assert.ok(existsSync(path.join(modules, 'vite')), 'web/node_modules is missing: run scripts/build-web.sh first');
  symlinkSync(modules, path.join(web, 'node_modules'));
  const stamp = path.join(modules, '.tarq-lock.sha256');
  const lock = createHash('sha256').update(readFileSync(path.join(web, 'package-lock.json'))).digest('hex');
  if (!existsSync(stamp) || readFileSync(stamp, 'utf8').trim() !== lock) writeFileSync(stamp, `${lock}\n`);

  const [bcmd, bargs] = wrap('bash', [path.join(repo, 'scripts', 'build-web.sh')]);
  const build = sh(bcmd, bargs, { env });
  assert.equal(build.status, 0, `build-web.sh failed under Node 18:\n${build.stdout}\n${build.stderr}`);
  // The unit tests run on the same Node.
  const [ucmd, uargs] = wrap('node', [path.join(web, 'node_modules', 'vitest', 'vitest.mjs'), 'run']);
  const unit = sh(ucmd, uargs, { env, cwd: web });
  assert.equal(unit.status, 0, `vitest failed under Node 18:\n${unit.stdout.slice(-3000)}\n${unit.stderr.slice(-2000)}`);
  // Vitest colours its summary where it sees CI=true, even into a pipe.
  assert.match(unit.stdout.replace(/\x1B\[[0-9;]*m/g, ''), /Tests\s+\d+ passed/);

  const built = path.join(repo, 'httpsvr', 'static');
  const index = readFileSync(path.join(built, 'index.html'), 'utf8');
  const script = /<script type="module"[^>]*src="(\/assets\/[^"]+\.js)"/.exec(index);
  assert.ok(script, `no module script in the built index.html:\n${index}`);

  // The broker serves that build: the page and its script, byte for byte.
  const broker = await startTarq({}, { staticDir: built });
  t.after(() => broker.stop());
  const page = await fetch(`${broker.url}/`);
  assert.equal(page.status, 200);
  assert.equal(await page.text(), index);
  const js = await fetch(`${broker.url}${script[1]}`);
  assert.equal(js.status, 200);
  const served = Buffer.from(await js.arrayBuffer());
  assert.ok(served.equals(readFileSync(path.join(built, script[1]))), 'the served script differs from the built one');
});
