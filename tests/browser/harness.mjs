// Shared pieces of the page tests: a private X server, the stand-in hub, the real node, and
// Debian's chromium driven by playwright-core. Every server binds to 127.0.0.1; stop() ends it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync, openSync, closeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Wallet } from 'ethers';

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

// A loopback port free now, drawn below the kernel's ephemeral range: a port the kernel hands out
// itself can be taken by any outgoing connection before the server that was given it binds.
export async function free_port() {
  const ephemeral_low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  for (;;) {
    const port = 10000 + Math.floor(Math.random() * (ephemeral_low - 10000));
    const free = await new Promise((done) => {
      const probe = createServer();
      probe.on('error', () => done(false));
      probe.listen(port, '127.0.0.1', () => probe.close(() => done(true)));
    });
    if (free) return port;
  }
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
    // The control API answers JSON, or a plain "OK" where there is nothing to say.
    try { return text ? JSON.parse(text) : null; } catch { return text; }
  }

  record() { return this.control('GET', '/__control/record'); }
  add_resources(descriptions) { return this.control('POST', '/__control/resources', descriptions); }
  async put_file(name, data) {
    const reply = await fetch(`${this.url}/__control/file/${name}`, { method: 'PUT', body: data });
    if (!reply.ok) throw new Error(`devhub file ${name}: ${reply.status}`);
    return `${this.url}/files/${name}`;
  }

  // Back to the catalogue: no votes, no failure rules, an empty record.
  async reset() {
    const reply = await fetch(this.url + '/__control/reset', { method: 'POST' });
    assert.equal(reply.status, 200);
  }

  // A vote signed with `wallet` (a node's own key), sent straight to the hub as that node would send it.
  async register_vote(wallet, category, namespace, name) {
    const payload = JSON.stringify({ node_id: 'VELKN' + wallet.address.toLowerCase().slice(2), category, namespace, name });
    const signature = (await wallet.signMessage(payload)).slice(2);
    const reply = await fetch(this.url + '/api/leaderboard_register_vote', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ payload, signature }),
    });
    assert.equal(reply.status, 200, await reply.text());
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

  // The node's own key, from the seed phrase it wrote at its first start.
  wallet() { return Wallet.fromPhrase(readFileSync(join(this.runtime, '.keys', 'seed.txt'), 'utf8')); }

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

// A page at the window's size that collects console errors and uncaught exceptions. `prepare(page)`
// runs before the load, for interceptions of the page's own requests; `context` adds context options.
export async function open_page(browser, url, { prepare, context = {} } = {}) {
  const page = await (await browser.newContext({ viewport: { width: 1500, height: 800 }, ...context })).newPage();
  page.errors = [];
  page.on('console', (message) => { if (message.type() === 'error') page.errors.push(message.text()); });
  page.on('pageerror', (error) => page.errors.push(String(error)));
  if (prepare) await prepare(page);
  if (url) await page.goto(url, { waitUntil: 'load' });
  return page;
}

// Until a notice with `text` shows; with `icon`, one of the notices carries that image.
export async function toast_shown(page, text, icon) {
  await wait_until(async () => (await page.locator('.toast-container').textContent()).includes(text), { timeout: 5000 });
  if (icon) {
    const icons = await page.$$eval('.toast-container img', (images) => images.map((image) => image.getAttribute('src')));
    assert.ok(icons.some((src) => src.endsWith(`/static/img/${icon}.png`)), `toast icon ${icon}: ${icons}`);
  }
}

// No desktop here: a stand-in opener, first on a node's PATH, appends each argument it is given
// to `log`, one line each.
export function fake_opener(folder) {
  const bin = join(folder, 'bin');
  const log = join(folder, 'opened.txt');
  mkdirSync(bin);
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  return { log, env: { PATH: `${bin}:${process.env.PATH}` } };
}

// What most page tests run against. stop() ends every part in the reverse order of its start, each
// even when another fails, and removes the folder.
class Stack {
  #stops = [];

  defer(stop) { this.#stops.push(stop); }

  // Another node on this display and hub, with the fake opener on its PATH if there is one; the
  // caller stops it.
  start_node(options = {}) {
    return Node.start({ display: this.xvfb.display, hub: this.hub, ...(this.opener && { env: this.opener.env }), ...options });
  }

  async stop() {
    let failure;
    while (this.#stops.length) {
      try { await this.#stops.pop()(); } catch (error) { failure ??= error; }
    }
    if (failure) throw failure;
  }
}

// In this order: a temp folder; Xvfb; devhub, reading `catalogue` (a value) from a file when given,
// then `hub_args`; with `opener`, the fake opener; with `node` (true, or options of Node.start), a
// node on that display and hub; chromium unless `browser` is false. Gives
// {folder, xvfb, hub, opener, node, browser, start_node, stop}.
export async function start_stack({ catalogue, hub_args = [], opener = false, node = false, browser = true } = {}) {
  const stack = new Stack();
  try {
    stack.folder = new TempDir();
    stack.defer(() => stack.folder.cleanup());
    const args = [...hub_args];
    if (catalogue !== undefined) {
      const file = join(stack.folder.path, 'catalogue.json');
      writeFileSync(file, JSON.stringify(catalogue));
      args.unshift('--catalogue', file);
    }
    if (opener) stack.opener = fake_opener(stack.folder.path);
    stack.xvfb = await start_xvfb();
    stack.defer(() => stack.xvfb.stop());
    stack.hub = await Devhub.start(args);
    stack.defer(() => stack.hub.stop());
    if (node) {
      stack.node = await stack.start_node(node === true ? {} : node);
      stack.defer(() => stack.node.stop());
    }
    if (browser) {
      stack.browser = await launch_browser();
      stack.defer(() => stack.browser.close());
    }
    return stack;
  } catch (error) {
    await stack.stop().catch(() => {});
    throw error;
  }
}

// A picture of the page for a person to look at: VELK_SCREENSHOT_DIR, else /tmp/velk-screenshots.
export async function screenshot(page, name) {
  const folder = process.env.VELK_SCREENSHOT_DIR ?? join(tmpdir(), 'velk-screenshots');
  mkdirSync(folder, { recursive: true });
  const path = join(folder, `${name}.png`);
  await page.screenshot({ path });
  return path;
}
