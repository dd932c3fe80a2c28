// The node page against the real program: a resource pinned through devhub downloads from a
// loopback swarm while the page shows its progress, is paused, resumed and deleted from the page,
// and the five charts follow the node's statistics.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { open_page, start_stack, toast_shown, wait_until, sleep } from './harness.mjs';
import { Swarm } from './swarm.mjs';

const SHOTS = process.env.VELK_SCREENSHOT_DIR;

let stack, hub, swarm, browser, opener_log;
const files = { 'weights.gguf': randomBytes(2_000_000), 'corpus.bin': randomBytes(4_000_000) };

function description(varnholt_id, name, torrent, category = 'Model') {
  return { category, varnholt_id, namespace: 'browser', name, torrent, size: files[name]?.length ?? 1,
    time_published: 1700000000000, tags: ['gguf'] };
}

before(async () => {
  // Each test starts its own node, with the fake opener recording what the node asks to open.
  stack = await start_stack({ opener: true });
  ({ hub, browser } = stack);
  opener_log = stack.opener.log;
  // The slow seeder keeps the download going long enough to pause it from the page.
  swarm = await Swarm.start(join(stack.folder.path, 'swarm'), files, { upload_limit: '200K' });
  await swarm.wait_until_seeded();
  const torrent_url = await hub.put_file('weights.torrent', swarm.torrents['weights.gguf']);
  await hub.add_resources([description('slow-1', 'weights.gguf', torrent_url),
    description('slow-2', 'corpus.bin', swarm.magnet('corpus.bin'), 'Dataset')]);
});

after(async () => {
  await swarm?.stop();
  await stack?.stop();
});

const start_node = (options = {}) => stack.start_node(options);

const text_of = (page, selector) => page.locator(selector).first().textContent();

// What one card shows, read in one go so the fields belong to the same rebuild.
function read_cards(page) {
  return page.$$eval('.node-items .node-item', (cards) => cards.map((card) => ({
    classes: card.className,
    link: card.querySelector('a').getAttribute('href'),
    avatar: card.querySelector('.node-item-avatar').getAttribute('src'),
    title: card.querySelector('.node-item-title').textContent,
    chip: card.querySelector('.node-item-chip').textContent.trim(),
    status: card.querySelector('.node-item-status').textContent,
    progress: card.querySelector('.node-item-progress').textContent,
    buttons: [...card.querySelectorAll('button')].map((button) => button.textContent.trim()),
  })));
}

// Chart contents, the page's last statistics and the current-value texts, read together.
function read_charts(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(charts).map(([key, chart]) => [key, {
    labels: chart.data.labels,
    data: chart.data.datasets[0].data,
    label: chart.data.datasets[0].label,
    tension: chart.data.datasets[0].tension,
    samples: node_stats[key],
    current: document.getElementById('current-' + key.replaceAll('_', '-')).textContent,
    canvas: chart.canvas.id,
  }])));
}

function local_label(ms) {
  const time = new Date(ms);
  return String(time.getHours()).padStart(2, '0') + ':' + String(time.getMinutes()).padStart(2, '0');
}

// Independent of main.js: the unit table of the page shell.
function expected_bytes(bytes) {
  const units = ['KB', 'MB', 'GB', 'TB'];
  if (bytes < 1024) return `${bytes} B`;
  let index = 0;
  let value = bytes / 1024;
  while (index < units.length - 1 && value >= 1024) { value /= 1024; index += 1; }
  return `${value.toFixed(2)} ${units[index]}`;
}

test('the served page carries every element with its first text', async () => {
  const node = await start_node();
  try {
    const context = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1500, height: 800 } });
    const page = await context.newPage();
    await page.goto(node.url + '/node');
    const first = await page.evaluate(() => {
      const text = (id) => document.getElementById(id)?.textContent;
      return {
        node_id: text('node-id'),
        online_hidden: document.getElementById('node-online').classList.contains('hidden'),
        offline_hidden: document.getElementById('node-offline').classList.contains('hidden'),
        online: text('node-online'),
        offline: text('node-offline'),
        values: ['total-nodes', 'online-nodes', 'storage-used', 'download-bandwidth', 'upload-bandwidth']
          .map((id) => [text('current-' + id), document.getElementById(id)?.tagName]),
        titles: [...document.querySelectorAll('.stat-title')].map((title) => title.textContent),
        subtitle: document.querySelector('.node-subtitle').textContent,
        loading: document.querySelector('.node-items img')?.getAttribute('src'),
        scripts: [...document.querySelectorAll('script[src]')].map((script) => script.getAttribute('src')),
      };
    });
    await context.close();
    assert.deepEqual(first, {
      node_id: 'VELKN', online_hidden: true, offline_hidden: true, online: 'online', offline: 'offline',
      values: [['~', 'CANVAS'], ['~', 'CANVAS'], ['~ GB', 'CANVAS'], ['~ kb/s', 'CANVAS'], ['~ kb/s', 'CANVAS']],
      titles: ['Total Nodes: ', 'Online Nodes: ', 'Disk Usage: ', 'Download Speed: ', 'Upload Speed: '],
      subtitle: 'Pinned Resources',
      loading: '/static/img/loading.gif',
      scripts: first.scripts,
    });
    for (const script of ['/static/js/handlebars.js', '/static/js/chart.js', '/static/js/node.js']) {
      assert.ok(first.scripts.includes(script), `${script} in ${first.scripts}`);
    }
  } finally {
    await node.stop();
  }
});

// A resumed torrent waits for the engine's reconnect delay before the seeder serves it again, so
// one resource goes to Seeding untouched while the other is paused, resumed and deleted.
test('pinned resources download, seed, pause, resume and are deleted from the page', async () => {
  const node = await start_node();
  try {
    const page = await open_page(browser, node.url + '/node');

    // A fresh node: no resources, its id, online, node counts without samples.
    await wait_until(async () => (await text_of(page, '.node-items')).includes('no resources'));
    const info = JSON.parse((await node.api('/api/get_node_info')).text);
    await wait_until(async () => (await text_of(page, '#node-id')) === info.node_id);
    assert.match(info.node_id, /^VELKN[0-9a-f]{40}$/);
    assert.equal(await page.isVisible('#node-online'), true);
    assert.equal(await page.isVisible('#node-offline'), false);
    let charts = await read_charts(page);
    assert.deepEqual(Object.keys(charts), ['total_nodes', 'online_nodes', 'storage_used', 'download_bandwidth', 'upload_bandwidth']);
    assert.equal(charts.total_nodes.current, '~');
    assert.deepEqual(charts.total_nodes.data, []);
    assert.equal(charts.online_nodes.current, '~');

    // The side panel's "show downloads" opens the resources folder.
    await page.locator('button', { hasText: 'show downloads' }).click();
    await wait_until(() => existsSync(opener_log) && readFileSync(opener_log, 'utf8').includes('/resources/'));
    assert.equal(readFileSync(opener_log, 'utf8').trim().split('\n').at(-1), join(node.runtime, 'resources') + '/');

    assert.equal((await node.api('/api/node_add_resource/slow-1')).text, 'OK');
    assert.equal((await node.api('/api/node_add_resource/slow-2')).text, 'OK');
    await wait_until(async () => (await read_cards(page)).length === 2);
    const [first, second] = await read_cards(page);
    assert.deepEqual([first.link, first.avatar, first.title, first.chip],
      ['/hub/resource/browser/weights.gguf', hub.url + '/static/img/users/browser.png', 'browser / weights.gguf', 'model']);
    assert.match(first.classes, /\bmodel\b/);
    assert.deepEqual([second.title, second.chip], ['browser / corpus.bin', 'dataset']);
    assert.match(second.classes, /\bdataset\b/);

    // What the page shows of each resource, change by change, until both meet their condition.
    const seen = { 'browser / weights.gguf': [], 'browser / corpus.bin': [] };
    const watch = (condition, timeout = 60000) => wait_until(async () => {
      const cards = await read_cards(page);
      for (const card of cards) {
        const history = seen[card.title];
        if (history.at(-1)?.status !== card.status || history.at(-1)?.progress !== card.progress) history.push(card);
      }
      return condition(Object.fromEntries(cards.map((card) => [card.title, card])));
    }, { timeout, poll: 100 });
    const part_way = (card) => card.status === 'Downloading' && parseFloat(card.progress) > 0 && parseFloat(card.progress) < 90;

    // The second one part way: only then is there a "Pause" button.
    const downloading = (await watch((cards) => part_way(cards['browser / corpus.bin']) && cards))['browser / corpus.bin'];
    assert.deepEqual(downloading.buttons, ['Pause', 'Delete']);

    // Speed and disk figures come through while bytes arrive.
    await wait_until(async () => (await read_charts(page)).download_bandwidth.data.some((v) => parseFloat(v) > 0));
    charts = await read_charts(page);
    for (const [key, chart] of Object.entries(charts)) {
      assert.deepEqual(chart.labels, chart.samples.map(([time]) => local_label(time)), key);
    }
    for (const key of ['download_bandwidth', 'upload_bandwidth']) {
      assert.deepEqual(charts[key].data, charts[key].samples.map(([, v]) => (v / 1024 ** 2).toFixed(2)), key);
      assert.equal(charts[key].current, expected_bytes(charts[key].samples.at(-1)[1]) + '/s', key);
      assert.equal(charts[key].label, 'MB/s');
    }
    assert.deepEqual(charts.storage_used.data, charts.storage_used.samples.map(([, v]) => (v / 1024 ** 3).toFixed(2)));
    assert.equal(charts.storage_used.current, expected_bytes(charts.storage_used.samples.at(-1)[1]));
    assert.equal(charts.storage_used.label, 'GB');
    assert.equal(charts.download_bandwidth.tension, 0, 'the download chart draws straight segments');
    assert.equal(charts.upload_bandwidth.tension, 0.2);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'node-downloading.png') });

    // Pause from the page: the notice at once, the status at a later update.
    const corpus = page.locator('.node-item', { hasText: 'corpus.bin' });
    await corpus.locator('button', { hasText: 'Pause' }).click();
    await toast_shown(page, 'Paused', 'pause');
    await watch((cards) => cards['browser / corpus.bin'].status === 'Paused', 5000);
    await sleep(1500);
    const paused = (await watch((cards) => cards))['browser / corpus.bin'];
    assert.deepEqual(paused.buttons, ['Resume', 'Delete']);
    await sleep(3000);
    assert.equal((await watch((cards) => cards))['browser / corpus.bin'].progress, paused.progress,
      'a paused download does not advance');
    assert.notEqual(paused.progress, '100.00%');

    // Resume: downloading again, with its "Pause" button back.
    await corpus.locator('button', { hasText: 'Resume' }).click();
    await toast_shown(page, 'Resumed', 'check');
    const resumed = (await watch((cards) => cards['browser / corpus.bin'].status === 'Downloading' && cards, 5000))['browser / corpus.bin'];
    assert.deepEqual(resumed.buttons, ['Pause', 'Delete']);

    // The first one, never touched, reaches Seeding with only "Delete".
    const seeding = (await watch((cards) => cards['browser / weights.gguf'].status === 'Seeding' && cards))['browser / weights.gguf'];
    assert.equal(seeding.progress, '100.00%');
    assert.deepEqual(seeding.buttons, ['Delete']);
    const weights = seen['browser / weights.gguf'];
    assert.ok(weights.some(part_way), 'progress seen part way: ' + JSON.stringify(weights.map((c) => [c.status, c.progress])));
    assert.ok(weights.every((c) => ['Pending', 'Downloading', 'Seeding'].includes(c.status)));
    const progress = weights.filter((c) => c.status === 'Downloading').map((c) => parseFloat(c.progress)).filter(Number.isFinite);
    assert.deepEqual(progress, [...progress].sort((a, b) => a - b), 'progress only grows');
    const weights_file = join(node.runtime, 'resources', 'browser-weights.gguf', 'weights.gguf');
    const corpus_file = join(node.runtime, 'resources', 'browser-corpus.bin', 'corpus.bin');
    assert.ok(readFileSync(weights_file).equals(files['weights.gguf']));
    assert.ok(existsSync(corpus_file));
    await wait_until(async () => (await read_charts(page)).storage_used.samples.at(-1)[1] >= files['weights.gguf'].length);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'node-seeding.png') });

    // Delete from the page, one still downloading and one seeding: cards and files go.
    await corpus.locator('button', { hasText: 'Delete' }).click();
    await toast_shown(page, 'Deleted', 'remove');
    await watch((cards) => !cards['browser / corpus.bin'], 10000);
    await wait_until(() => !existsSync(corpus_file), { timeout: 10000 });
    assert.ok(existsSync(weights_file));
    await page.locator('.node-item', { hasText: 'weights.gguf' }).locator('button', { hasText: 'Delete' }).click();
    await wait_until(async () => (await text_of(page, '.node-items')).includes('no resources'), { timeout: 10000 });
    await wait_until(() => !existsSync(weights_file), { timeout: 10000 });
    assert.equal((await node.api('/api/get_pinned_resources')).text, '[]');
    assert.deepEqual(page.errors, []);
  } finally {
    await node.stop();
  }
});

test('saved statistics and an offline node as the page shows them', async () => {
  const at = (hours, minutes) => new Date(2026, 0, 5, hours, minutes).getTime();
  const node_stats = {
    total_nodes: [[at(9, 5), 7], [at(9, 6), 12]],
    online_nodes: [[at(9, 5), 3], [at(21, 40), 5]],
    storage_used: [[at(9, 5), 3 * 1024 ** 3]],
    download_bandwidth: [[at(9, 5), 1_572_864]],
    upload_bandwidth: [[at(9, 5), 1_572_864]],
  };
  const node = await start_node({ save_state: { node_status: 'Offline', node_stats } });
  try {
    const page = await open_page(browser, node.url + '/node');
    await wait_until(async () => (await page.evaluate(() => node_stats !== null)));
    const charts = await read_charts(page);
    assert.deepEqual(charts.total_nodes.labels, ['09:05', '09:06']);
    assert.deepEqual(charts.total_nodes.data, [7, 12]);
    assert.equal(charts.total_nodes.current, '12 nodes');
    assert.equal(charts.total_nodes.label, 'nodes');
    assert.deepEqual(charts.online_nodes.labels, ['09:05', '21:40']);
    assert.equal(charts.online_nodes.current, '5 nodes');
    // The analytics add a sample a second after start; the saved one stays first.
    assert.equal(charts.download_bandwidth.labels[0], '09:05');
    assert.equal(charts.download_bandwidth.data[0], '1.50');
    assert.equal(charts.upload_bandwidth.data[0], '1.50');
    assert.equal(charts.storage_used.data[0], '3.00');
    assert.equal(await page.isVisible('#node-offline'), true);
    assert.equal(await page.isVisible('#node-online'), false);
    assert.equal(await text_of(page, '#node-offline'), 'offline');

    // The current speed as the page writes it, for a sample of 1.5 MB in one second. The page's
    // own reads of the statistics get the same sample meanwhile: the node's would replace it.
    const one_sample = { ...node_stats, download_bandwidth: [[Date.now(), 1572864]] };
    await page.route('**/api/get_node_stats', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(one_sample) }));
    await page.evaluate((stats) => set_stats(stats), one_sample);
    // A read already under way when the route was set may still bring the node's samples once.
    await wait_until(async () => (await text_of(page, '#current-download-bandwidth')) === '1.50 MB/s', { timeout: 5000 })
      .catch(async () => assert.equal(await text_of(page, '#current-download-bandwidth'), '1.50 MB/s'));
    await page.unroute('**/api/get_node_stats');
    assert.deepEqual(page.errors, []);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'node-offline.png') });

    // A failed read goes to the console and the reads after it still run. The failures are
    // made by answering the page's own requests; the node cannot be made to fail them.
    await page.route('**/api/get_pinned_resources', (route) => route.fulfill({ status: 500, body: '' }));
    await page.route('**/api/get_node_info', (route) => route.fulfill({ status: 200, body: 'not json' }));
    // A read already under way when the routes were set may still succeed: wait for the failures
    // themselves, then for a statistics read after them.
    const failed = (what) => page.errors.some((error) => error.includes(what));
    await wait_until(async () => failed('pinned resources') && failed('node info'), { timeout: 10000 })
      .catch(() => assert.fail(page.errors.join('\n')));
    await page.evaluate(() => { node_stats = null; });
    await wait_until(async () => page.evaluate(() => node_stats !== null), { timeout: 5000 });
    assert.equal((await text_of(page, '.node-items')).trim(), 'no resources', 'the last list stays');
  } finally {
    await node.stop();
  }
});

test('resources in each state show their own buttons', async () => {
  const node = await start_node();
  try {
    // Magnets that no peer serves: the resources stay short of Seeding; one is paused by the route.
    const pinned = [['a-1', 'a-1', 'Code'], ['b-2', 'b-2', 'Dataset'], ['c-3', 'c-3', 'Paper'], ["q&a='1", '<b>x', 'Model']];
    await hub.add_resources(pinned.map(([id, name, category]) => ({
      ...description(id, name, 'magnet:?xt=urn:btih:' + '0'.repeat(40), category), namespace: 'ns<i>' })));
    for (const [id] of pinned) assert.equal((await node.api('/api/node_add_resource/' + encodeURIComponent(id))).text, 'OK');
    assert.equal((await node.api('/api/node_pause_resource/b-2')).text, 'OK');
    const page = await open_page(browser, node.url + '/node');
    await wait_until(async () => (await read_cards(page)).length === 4);
    const cards = await read_cards(page);
    assert.deepEqual(cards.map((card) => card.title), ['ns<i> / a-1', 'ns<i> / b-2', 'ns<i> / c-3', 'ns<i> / <b>x']);
    assert.deepEqual(cards.map((card) => card.chip), ['code', 'dataset', 'paper', 'model']);
    assert.deepEqual(cards.map((card) => card.classes.split(' ')[1]), ['code', 'dataset', 'paper', 'model']);
    assert.equal(cards[1].status, 'Paused');
    assert.deepEqual(cards[1].buttons, ['Resume', 'Delete']);
    for (const card of [cards[0], cards[2], cards[3]]) {
      assert.ok(['Pending', 'Downloading'].includes(card.status), card.status);
      assert.deepEqual(card.buttons, card.status === 'Downloading' ? ['Pause', 'Delete'] : ['Delete']);
    }
    // Markup from the hub stays text, and an id with reserved characters reaches the route intact.
    assert.equal(await page.locator('.node-items b, .node-items i').count(), 0);
    assert.equal(cards[3].link, '/hub/resource/ns%3Ci%3E/%3Cb%3Ex');
    await page.locator('.node-item', { hasText: '<b>x' }).locator('button', { hasText: 'Delete' }).click();
    await wait_until(async () => (await read_cards(page)).length === 3, { timeout: 10000 });
    assert.equal((await node.api('/api/is_resource_pinned/' + encodeURIComponent("q&a='1"))).text, 'false');
    assert.equal((await node.api('/api/is_resource_pinned/a-1')).text, 'true');
    assert.deepEqual(page.errors, []);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'node-states.png') });
  } finally {
    await node.stop();
  }
});
