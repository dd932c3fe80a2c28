// The settings page against the real program: the form starts from /dynamic/const.js, saves the
// whole record (the node's next const.js and save.sdb carry it), and the four function buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { open_page, start_stack, toast_shown, wait_until, sleep } from './harness.mjs';

const SHOTS = process.env.VELK_SCREENSHOT_DIR;

let stack, hub, browser, opener_log;

before(async () => {
  // Each test starts its own node, with the fake opener recording what the node asks to open.
  stack = await start_stack({ opener: true });
  ({ hub, browser } = stack);
  opener_log = stack.opener.log;
});

after(async () => { await stack?.stop(); });

const start_node = (options = {}) => stack.start_node(options);

const FIELDS = { 'velk-hub-url': 'velk_hub_url', 'system-prompt': 'chat_system_prompt', 'eth-rpc': 'eth_rpc', 'base-rpc': 'base_rpc' };

function read_form(page) {
  return page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).value])), Object.keys(FIELDS));
}

// The settings object that the node's constants script declares, read by running the script.
async function const_settings(node) {
  const text = (await node.api('/dynamic/const.js')).text;
  return new Function(text + '\nreturn settings;')();
}

function saved_settings(node) {
  try {
    return JSON.parse(readFileSync(join(node.runtime, 'save.sdb'), 'utf8')).settings;
  } catch {
    return null;  // between the saver's truncation and its write
  }
}

// Bodies of the page's POSTs to /api/update_settings, as sent.
function watch_saves(page) {
  const bodies = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().endsWith('/api/update_settings')) {
      bodies.push({ body: request.postData(), type: request.headers()['content-type'] });
    }
  });
  return bodies;
}

test('the form starts from the node settings and saves them whole', async () => {
  const node = await start_node({ settings: { eth_rpc: 'http://127.0.0.1:8545', base_rpc: 'http://127.0.0.1:8546' } });
  try {
    const loaded = await const_settings(node);
    const page = await open_page(browser, node.url + '/settings');
    const saves = watch_saves(page);
    assert.deepEqual(await read_form(page), {
      'velk-hub-url': hub.url, 'system-prompt': 'You are a helpful assistant.',
      'eth-rpc': 'http://127.0.0.1:8545', 'base-rpc': 'http://127.0.0.1:8546',
    });
    const layout = await page.evaluate(() => ({
      titles: [...document.querySelectorAll('.settings-title')].map((title) => title.textContent),
      labels: [...document.querySelectorAll('.settings-label')].map((label) => [label.textContent, label.htmlFor]),
      buttons: [...document.querySelectorAll('.settings-page button')].map((button) => button.textContent),
      prompt_rows: document.getElementById('system-prompt').rows,
      prompt_tag: document.getElementById('system-prompt').tagName,
      field_width: document.getElementById('eth-rpc').getBoundingClientRect().width,
    }));
    assert.deepEqual(layout, {
      titles: ['General', 'Chat', 'Blockchain', 'Functions'],
      labels: [['Velk Hub URL:', 'velk-hub-url'], ['System prompt:', 'system-prompt'], ['ETH RPC:', 'eth-rpc'], ['BASE RPC:', 'base-rpc']],
      buttons: ['Save', 'show seed phrase', 'show version', 'force exit', 'factory reset'],
      prompt_rows: 5, prompt_tag: 'TEXTAREA', field_width: 600,
    });
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'settings.png') });

    // Unchanged: the eight settings as loaded, in their order, as text.
    await page.click('#save-button');
    await toast_shown(page, 'Saved', 'check');
    assert.equal(saves.length, 1);
    assert.equal(saves[0].body, JSON.stringify(loaded));
    assert.match(saves[0].type, /^text\/plain/);

    // Edited: taken as typed, several lines, quotes and an emptied field included.
    const edited = {
      'velk-hub-url': 'https://hub.example/a?b="c"',
      'system-prompt': 'Line one.\nLine "two" \\ two.\n\n  indented ',
      'eth-rpc': ' http://127.0.0.1:1 ',
      'base-rpc': '',
    };
    for (const [id, value] of Object.entries(edited)) await page.fill('#' + id, value);
    await page.evaluate(() => document.querySelector('.toast-container').replaceChildren());
    await page.click('#save-button');
    await wait_until(() => saves.length === 2);
    const expected = { ...loaded };
    for (const [id, value] of Object.entries(edited)) expected[FIELDS[id]] = value;
    assert.equal(saves[1].body, JSON.stringify(expected));
    await toast_shown(page, 'Saved', 'check');
    assert.deepEqual(await const_settings(node), expected);
    const saved_after = await wait_until(() => {
      const saved = saved_settings(node);
      return saved && JSON.stringify(saved) === JSON.stringify(expected) && saved;
    }, { timeout: 6500, poll: 100 });
    assert.deepEqual(saved_after, expected);

    // A new load of the page starts from the saved values.
    await page.reload({ waitUntil: 'load' });
    assert.deepEqual(await read_form(page), edited);
    assert.deepEqual(page.errors, []);
  } finally {
    await node.stop();
  }
});

test('a refused save shows no notice and changes nothing', async () => {
  const node = await start_node();
  try {
    const page = await open_page(browser, node.url + '/settings');
    const before_save = await const_settings(node);
    // A settings object that lacks a key: the node refuses the whole record.
    await page.evaluate(() => { delete settings.crowdsale_contract_base; });
    await page.fill('#eth-rpc', 'http://127.0.0.1:2');
    await page.click('#save-button');
    await wait_until(() => page.errors.length > 0, { timeout: 5000 });
    await sleep(500); // a while in which a wrong notice would show
    assert.equal(await page.locator('.toast-container').textContent().then((t) => t.includes('Saved')), false);
    assert.deepEqual(await const_settings(node), before_save);
  } finally {
    await node.stop();
  }
});

test('version, seed phrase and factory reset', async () => {
  const node = await start_node();
  try {
    const page = await open_page(browser, node.url + '/settings');
    const requests = [];
    page.on('request', (request) => requests.push(request.url()));

    await page.click('#version-button');
    await toast_shown(page, 'Version');
    const version = await page.evaluate(() => version);
    assert.equal(version, '1.0.2');
    assert.match(await page.locator('.toast-container').textContent(), /Version\s*.*1\.0\.2/s);

    await page.click('#seed-phrase-button');
    await wait_until(() => existsSync(opener_log) && readFileSync(opener_log, 'utf8').includes('seed.txt'));
    assert.equal(readFileSync(opener_log, 'utf8').trim().split('\n').at(-1), join(node.runtime, '.keys', 'seed.txt'));
    await wait_until(() => node.output().includes('[INFO] opening seed phrase...\n'));

    const form = await read_form(page);
    const toasts = await page.locator('.toast-container > *').count();
    const before_reset = requests.length;
    await page.click('#factory-reset-button');
    await sleep(1000); // a while in which the button, wrongly, would send or show something
    assert.deepEqual(requests.slice(before_reset).filter((url) => !url.endsWith('/api/ping')), []);
    assert.equal(await page.locator('.toast-container > *').count(), toasts);
    assert.deepEqual(await read_form(page), form);
    assert.deepEqual(page.errors, []);
  } finally {
    await node.stop();
  }
});

test('force exit ends the node and the page says so', async () => {
  const node = await start_node();
  try {
    const page = await open_page(browser, node.url + '/settings');
    const exited = new Promise((done) => node.child.once('exit', (code, signal) => done({ code, signal })));
    await page.click('#force-exit-button');
    assert.deepEqual(await exited, { code: 0, signal: null });
    assert.match(node.output(), /\[INFO\] FORCE EXIT CALLED, shutting down\.\.\.\n/);
    await toast_shown(page, 'Backend Exited', 'warn');
    // The node is gone, yet the notice's icon shows: the page loaded it while the node was up.
    const icon_widths = await page.$$eval('.toast-container img', (images) => images.map((image) => image.complete && image.naturalWidth));
    assert.ok(icon_widths.length > 0 && icon_widths.every((width) => width > 0), String(icon_widths));
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'settings-exited.png') });
    // The shell's ping then finds the backend gone: the third failure shows the popup.
    await page.evaluate(async () => { for (let i = 0; i < 3; i += 1) await ping_backend(); });
    await wait_until(async () => (await page.locator('#content').textContent()).includes('Backend Unreachable'), { timeout: 5000 });
    // Only the failed requests to the gone node are reported; nothing of the page itself.
    assert.deepEqual(page.errors.filter((error) => !/Failed to load resource|ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|Failed to fetch/.test(error)), []);
  } finally {
    await node.stop();
  }
});
