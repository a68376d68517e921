// karvo-server's pages in a real browser: Debian's chromium driven by playwright-core. Runs inside a
// private network namespace (see tests/CMakeLists.txt), with a real karvo-server and real daemons.
// Screenshots of every page land in $KARVO_SCREENSHOTS.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const SERVER = process.env.KARVO_SERVER_BIN;
const KARVO = process.env.KARVO_BIN;
const SHOTS = process.env.KARVO_SCREENSHOTS || join(tmpdir(), 'karvo-server-shots');
assert.ok(SERVER && KARVO, 'KARVO_SERVER_BIN and KARVO_BIN must name the executables');
mkdirSync(SHOTS, { recursive: true });

const work = mkdtempSync(join(tmpdir(), 'karvo-browser-'));
const db = join(work, 'server.db');
const children = [];
let url, setupLink, browser, page;

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }
async function until(f, ms = 20000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
function start(cmd, args, env = {}) {
  const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  p.out = ''; p.err = '';
  p.stdout.on('data', (d) => { p.out += d; });
  p.stderr.on('data', (d) => { p.err += d; });
  p.done = new Promise((r) => p.on('exit', (code) => r(code)));
  children.push(p);
  return p;
}
function admin(...args) { return spawnSync(SERVER, ['--db', db, ...args], { encoding: 'utf8' }); }
function karvo(dir, ...args) { return spawnSync(KARVO, ['--state-dir', dir, ...args], { encoding: 'utf8', timeout: 30000 }); }
// Clicks a button that submits a form and waits for the page it leads to.
async function submit(selector, on = page) { await Promise.all([on.waitForNavigation(), on.click(selector)]); }
async function shot(name) { await page.screenshot({ path: join(SHOTS, `${name}.png`), fullPage: true }); }

// A headless daemon; returns its state directory.
async function daemon(name) {
  const dir = join(work, name);
  mkdirSync(dir);
  start(KARVO, ['daemon', '--headless'], { KARVO_STATE_DIR: dir, KARVO_DEVICE_NAME: name, KARVO_LOG: 'karvo=info,warn' });
  await until(() => karvo(dir, 'status').status === 0, 20000, `${name} to start`);
  return dir;
}
// Starts `karvo login`; resolves with the command and its sign-in link.
async function login(dir) {
  const cmd = start(KARVO, ['--state-dir', dir, 'login', '--server', url]);
  const link = await until(() => (cmd.out.match(/\n {4}(http\S+\/signin\/[0-9a-f]{64})\n/) || [])[1], 20000, 'the sign-in link');
  return { cmd, link };
}

before(async () => {
  const server = start(SERVER, ['--db', db, 'serve', '--port', '0']);
  url = (await until(() => server.out.includes('\n') && server.out.split('\n')[0], 20000, 'the server')).trim();
  setupLink = await until(() => (server.err.match(/(\S+\/setup\/[0-9a-f]{64})/) || [])[1], 5000, 'the setup link');
  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--no-sandbox'] });
  page = await (await browser.newContext({ viewport: { width: 1100, height: 760 } })).newPage();
});

after(async () => {
  if (browser) await browser.close();
  for (const c of children) if (c.exitCode === null) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
});

test('setup, sign in, approve a daemon, remove it, deny, an expired link, CSRF and redirects', async () => {
  // Nobody reaches the console without signing in.
  await page.goto(`${url}/admin`);
  assert.match(page.url(), /\/login\?next=%2Fconsole|\/login\?next=\/console/);
  await shot('login');

  // First run: the one-time setup link makes the first administrator.
  await page.goto(setupLink);
  await shot('setup');
  await page.fill('#name', 'ana@example.com');
  await page.fill('#password', 'correct horse battery');
  await page.fill('#password2', 'correct horse battery');
  await submit('button[type=submit]');
  assert.equal(new URL(page.url()).pathname, '/console', await page.textContent('main'));
  await shot('console-empty');
  // The setup link works once.
  await page.goto(setupLink);
  assert.match(await page.textContent('h1'), /Link not valid/);

  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === 'karvo_session');
  assert.ok(session && session.httpOnly && session.sameSite === 'Lax', JSON.stringify(cookies));

  // Sign out; a wrong password is refused; then sign in, with an open redirect attempt ignored.
  await page.goto(`${url}/console`);
  await submit('nav button');
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.goto(`${url}/login?next=${encodeURIComponent('https://evil.example/')}`);
  await page.fill('#name', 'ana@example.com');
  await page.fill('#password', 'wrong password!');
  await submit('button[type=submit]');
  assert.match(await page.textContent('.notice'), /Wrong name or password/);
  await shot('login-wrong');
  for (const next of ['https://evil.example/', '//evil.example/x', '/\\evil.example']) {
    await page.context().clearCookies();
    await page.goto(`${url}/login?next=${encodeURIComponent(next)}`);
    await page.fill('#name', 'ana@example.com');
    await page.fill('#password', 'correct horse battery');
    await submit('button[type=submit]');
    assert.equal(page.url(), `${url}/console`, `next=${next}`);
  }

  // A daemon signs in: its link shows the device, Approve lets it in.
  const laptop = await daemon('laptop');
  const first = await login(laptop);
  await page.goto(first.link);
  assert.match(await page.textContent('main'), /laptop/);
  assert.match(await page.textContent('main'), /SHA256:/);
  assert.match(await page.textContent('main'), /127\.0\.0\.1/);
  await shot('approve');
  await submit('button:has-text("Approve")');
  assert.match(await page.textContent('h1'), /Device signed in/);
  await shot('approved');
  assert.equal(await first.cmd.done, 0, first.cmd.err);
  assert.match(first.cmd.out, /Signed in as ana@example.com\./);

  // The console lists it; Remove signs it out at its next refresh.
  await page.goto(`${url}/console`);
  await until(async () => { await page.reload(); return (await page.textContent('tbody')).includes('online'); }, 30000, 'laptop online');
  await shot('console');
  await submit('button:has-text("Remove")');
  assert.match(await page.textContent('.notice'), /removed/);
  await until(() => karvo(laptop, 'status').stdout.includes('This device was removed. Log in again to sync.'), 40000, 'the removal');

  // Deny: the device's sign-in ends as an expired link.
  const desk = await daemon('desk');
  const denied = await login(desk);
  await page.goto(denied.link);
  await submit('button:has-text("Deny")');
  assert.match(await page.textContent('h1'), /Sign-in denied/);
  assert.equal(await denied.cmd.done, 1);
  assert.match(denied.cmd.err, /sign-in link expired/);

  // An expired link (its time is moved back in the database) cannot be approved.
  const late = await login(desk);
  const r = spawnSync('sqlite3', [db, 'UPDATE signins SET expires_at = 1 WHERE state = 0'], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  await page.goto(late.link);
  assert.match(await page.textContent('h1'), /expired/);
  await shot('expired');
  late.cmd.kill('SIGKILL');

  // Forms without their token, or from another origin, are refused.
  const noToken = await page.request.post(`${url}/console/password`, { form: { current: 'x', password: 'yyyyyyyyyyyy' } });
  assert.equal(noToken.status(), 403);
  const html = await (await page.request.get(`${url}/console`)).text();
  const csrf = html.match(/name="csrf" value="([0-9a-f]{64})"/)[1];
  const foreign = await page.request.post(`${url}/console/password`, {
    form: { csrf, current: 'correct horse battery', password: 'another password' }, headers: { origin: 'https://evil.example' },
  });
  assert.equal(foreign.status(), 403);
  await page.goto(`${url}/console`);

  // Administration: add a user and get their one-time link.
  await page.goto(`${url}/console/admin`);
  await page.fill('input[name=name]', 'sam@example.com');
  await submit('button:has-text("Add user")');
  const invite = (await page.textContent('.copy')).trim();
  assert.match(invite, /\/invite\/[0-9a-f]{64}$/);
  await shot('admin');
  const audit = await page.textContent('main');
  for (const what of ['server set up', 'sign-in approved', 'device removed', 'sign-in denied', 'user added']) assert.ok(audit.includes(what), what);

  // The invite works once, in a fresh browser.
  const other = await (await browser.newContext()).newPage();
  await other.goto(invite);
  await other.fill('#password', 'sams password');
  await other.fill('#password2', 'sams password');
  await submit('button[type=submit]', other);
  assert.equal(new URL(other.url()).pathname, '/console');
  assert.match(await other.textContent('main'), /No devices yet/);
  assert.ok(!(await other.textContent('nav')).includes('Administration'));
  const list = admin('users', 'list');
  assert.match(list.stdout, /sam@example\.com\s+user\s+active\s+password set/);
});
