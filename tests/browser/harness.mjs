// Shared pieces of the page tests: a private X server, the stand-in hub, the real node, and
// Debian's chromium driven by playwright-core. Every server binds to 127.0.0.1; stop() ends it.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, openSync, closeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = process.env.VELK_SOURCE_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const BINARY = process.env.VELK_BINARY ?? join(REPO, 'build', 'velk');

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export async function wait_until(predicate, { timeout = 30000, poll = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`condition not met within ${timeout} ms: ${predicate}`);
    await sleep(poll);
  }
}

export function free_port() {
  return new Promise((done, failed) => {
    const probe = createServer();
    probe.on('error', failed);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });
}

export class TempDir {
  constructor() { this.path = mkdtempSync(join(tmpdir(), 'velk-browser-')); }
  cleanup() { rmSync(this.path, { recursive: true, force: true }); }
}

function stop_child(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => { child.once('exit', done); child.kill(signal); });
}

// The node opens its window at start; it needs a display even though the tests use chromium.
export async function start_xvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  await new Promise((done, failed) => {
    child.stdio[3].on('data', (chunk) => { text += chunk; if (text.includes('\n')) done(); });
    child.once('exit', () => failed(new Error('Xvfb did not start')));
  });
  return { display: ':' + text.trim(), stop: () => stop_child(child) };
}

export class Devhub {
  static async start(args = []) {
    const child = spawn('node', [join(REPO, 'tools', 'devhub', 'devhub.mjs'), '--port', '0', ...args],
      { cwd: REPO, stdio: ['ignore', 'pipe', 'inherit'] });
    const line = await new Promise((done, failed) => {
      let text = '';
      child.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) done(text.split('\n')[0]);
      });
      child.once('exit', (code) => failed(new Error(`devhub exited with ${code}`)));
    });
    if (!line.includes('listening on ')) throw new Error('devhub did not start: ' + line);
    child.stdout.resume();
    const hub = new Devhub();
    hub.child = child;
    hub.url = line.split('listening on ')[1].trim();
    return hub;
  }

  async control(method, path, body) {
    const init = { method };
    if (body !== undefined) init.body = typeof body === 'string' || body instanceof Uint8Array ? body : JSON.stringify(body);
    const reply = await fetch(this.url + path, init);
    const text = await reply.text();
    if (!reply.ok) throw new Error(`devhub ${method} ${path}: ${reply.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  record() { return this.control('GET', '/__control/record'); }
  add_resources(descriptions) { return this.control('POST', '/__control/resources', descriptions); }
  async put_file(name, data) {
    const reply = await fetch(`${this.url}/__control/file/${name}`, { method: 'PUT', body: data });
    if (!reply.ok) throw new Error(`devhub file ${name}: ${reply.status}`);
    return `${this.url}/files/${name}`;
  }
  fail(rule) { return this.control('POST', '/__control/fail', rule); }
  clear_failures() { return this.control('DELETE', '/__control/fail'); }
  stop() { return stop_child(this.child); }
}

// A complete save.sdb value with the program's defaults and a free port of its own.
export function default_save_state({ port, hub_url = 'http://127.0.0.1:9', ...changes } = {}) {
  return {
    resources: [],
    node_id: 'VELKN' + '0'.repeat(40),
    node_status: 'Online',
    node_stats: Object.fromEntries(['total_nodes', 'online_nodes', 'storage_used', 'download_bandwidth',
      'upload_bandwidth'].map((key) => [key, []])),
    config: { network: { host: '127.0.0.1', port } },
    chat: { mount_status: 'Unmounted', namespace: '', name: '', sessions: [] },
    settings: {
      chat_system_prompt: 'You are a helpful assistant.',
      velk_hub_url: hub_url,
      eth_rpc: 'http://127.0.0.1:9',
      base_rpc: 'http://127.0.0.1:9',
      velk_contract_eth: '0x' + '1'.repeat(40),
      velk_contract_base: '0x' + '2'.repeat(40),
      crowdsale_contract_eth: '0x' + '3'.repeat(40),
      crowdsale_contract_base: '0x' + '4'.repeat(40),
    },
    ...changes,
  };
}

// The real program with its own runtime folder. `hub` (a Devhub) becomes both hub addresses:
// VELK_HUB_URL for the built-in one and the `velk_hub_url` setting, unless `save_state` says otherwise.
export class Node {
  static async start({ display, hub, save_state = {}, env = {}, settings = {} } = {}) {
    const node = new Node();
    node.dir = new TempDir();
    node.runtime = join(node.dir.path, 'runtime');
    node.port = save_state.config?.network?.port ?? await free_port();
    const state = default_save_state({ port: node.port, hub_url: hub?.url, ...save_state });
    Object.assign(state.settings, settings);
    mkdirSync(node.runtime);
    writeFileSync(join(node.runtime, 'save.sdb'), JSON.stringify(state));
    node.output_path = join(node.dir.path, 'velk.out');
    const out = openSync(node.output_path, 'w');
    const child_env = { ...process.env, DISPLAY: display, HOME: node.dir.path, XDG_STATE_HOME: join(node.dir.path, 'state'), ...env };
    for (const key of ['WAYLAND_DISPLAY', 'CLICOLOR', 'CLICOLOR_FORCE', 'NO_COLOR', 'VELK_HUB_URL']) delete child_env[key];
    if (hub) child_env.VELK_HUB_URL = hub.url;
    Object.assign(child_env, env);
    node.child = spawn(BINARY, ['run', '-r', node.runtime], { env: child_env, stdio: ['ignore', out, out], detached: true });
    closeSync(out);
    node.url = `http://127.0.0.1:${node.port}`;
    await wait_until(async () => {
      if (node.child.exitCode !== null) throw new Error('velk exited: ' + node.output());
      try { return (await fetch(node.url + '/api/ping')).ok; } catch { return false; }
    }, { timeout: 20000 });
    return node;
  }

  output() { return readFileSync(this.output_path, 'utf8'); }

  async api(path, init) {
    const reply = await fetch(this.url + path, init);
    return { status: reply.status, text: await reply.text() };
  }

  // SIGKILL to the node's whole process group: the window's helper processes go with it.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((done) => this.child.once('exit', done));
      try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* already gone */ }
      await ended;
    }
    this.dir.cleanup();
  }
}

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'];

export function launch_browser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, headless: true });
}

// A page at the window's size that collects console errors and uncaught exceptions.
export async function open_page(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('console', (message) => { if (message.type() === 'error') page.errors.push(message.text()); });
  page.on('pageerror', (error) => page.errors.push(String(error)));
  if (url) await page.goto(url, { waitUntil: 'load' });
  return page;
}

// A picture of the page for a person to look at: VELK_SCREENSHOT_DIR, else /tmp/velk-screenshots.
export async function screenshot(page, name) {
  const folder = process.env.VELK_SCREENSHOT_DIR ?? join(tmpdir(), 'velk-screenshots');
  mkdirSync(folder, { recursive: true });
  const path = join(folder, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
