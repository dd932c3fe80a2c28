// The hub and resource pages against the real program and the stand-in hub: listings, the typed
// search's pause, chips and query parameters, which hub each call goes to, the resource view with
// its chart and README, hostile READMEs and hub values (nothing runs, nothing reaches the node's own
// routes), and pinning with "Get".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Devhub, REPO, open_page, start_stack, wait_until, sleep } from './harness.mjs';

const CATALOGUE = JSON.parse(readFileSync(join(REPO, 'tools', 'devhub', 'catalogue.json'), 'utf8')).resources;
const FEATURED = CATALOGUE.find((r) => r.namespace === 'meta' && r.name === 'Lodestar-3-8B-Instruct-GGUF');

let stack, hub, node, browser, opener_log;

before(async () => {
  // No desktop here: a stand-in opener on PATH records what the node is asked to open.
  stack = await start_stack({ opener: true, node: true });
  ({ hub, node, browser } = stack);
  opener_log = stack.opener.log;
});

after(async () => {
  await stack?.stop();
});

// The cards shown, as the page draws them.
function cards(page) {
  return page.$$eval('.hub-items .hub-item', (items) => items.map((item) => ({
    classes: [...item.classList],
    href: item.querySelector('a.hub-item-top')?.getAttribute('href'),
    title: item.querySelector('.hub-item-title')?.textContent,
    avatar: item.querySelector('img.hub-item-avatar')?.getAttribute('src'),
    type: item.querySelector('.type-chip')?.textContent.trim(),
  })));
}

const names = (list) => list.map((r) => `${r.namespace} / ${r.name}`);
const banner_text = (page) => page.locator('.home-banner').evaluate((e) => e.textContent.replace(/\s+/g, ' ').trim());

// Waits for the listing that follows a load or a click, then gives its cards.
async function listing(page, expected_count) {
  await wait_until(async () => (await page.locator('.hub-items .hub-item, .hub-items .hub-empty').count()) > 0 &&
    (expected_count === undefined || (await page.locator('.hub-items .hub-item').count()) === expected_count),
  { timeout: 10000 });
  return cards(page);
}

// Hub listing requests the page sends, in order.
function watch_listing_requests(page) {
  const seen = [];
  page.on('request', (request) => {
    if (request.url().startsWith(hub.url + '/api/') && !request.url().includes('/static/')) {
      seen.push({ method: request.method(), path: request.url().slice(hub.url.length), body: request.postData() });
    }
  });
  return seen;
}

// Stops the page's clock a little ahead of its now; pauseAt only goes forward, and on a slow
// machine the page's now can pass a target set too close.
async function pause_clock(page) {
  for (let ahead = 300; ; ahead *= 2) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now()) + ahead);
      return;
    } catch (error) {
      if (!String(error).includes('past') || ahead > 20000) throw error;
    }
  }
}

function by_tag(tag) {
  return CATALOGUE.filter((r) => r.tags.some((t) => t.toLowerCase() === tag.toLowerCase()));
}

function trending() {
  const week = (r) => r.downloads_last_month.slice(-7).reduce((a, b) => a + b, 0);
  return CATALOGUE.map((r, i) => [r, i]).sort((a, b) => week(b[0]) - week(a[0]) || a[1] - b[1]).slice(0, 12).map(([r]) => r);
}

test('the hub page lists the trending resources as linked cards', async () => {
  const page = await open_page(browser, node.url + '/hub');
  const shown = await listing(page, 12);
  assert.deepEqual(shown.map((c) => c.title), names(trending()));
  assert.equal(await banner_text(page), 'Trending on this week');
  assert.equal(await page.locator('.home-banner img').getAttribute('src'), '/static/img/icon.png');
  for (const [card, resource] of shown.map((c, i) => [c, trending()[i]])) {
    const category = resource.category.toLowerCase();
    assert.ok(card.classes.includes(category), `${card.title}: ${card.classes}`);
    assert.equal(card.href, `/hub/resource/${encodeURIComponent(resource.namespace)}/${encodeURIComponent(resource.name)}`);
    assert.equal(card.avatar, `${hub.url}/static/img/users/${resource.namespace}.png`);
    assert.equal(card.type, category);
  }
  // Each category wears its own card background.
  const backgrounds = await page.$$eval('.hub-item', (items) => Object.fromEntries(items.map((item) =>
    [item.classList[1], getComputedStyle(item).backgroundImage])));
  for (const [category, n] of [['model', 1], ['code', 2], ['dataset', 3], ['paper', 4]]) {
    if (backgrounds[category]) assert.match(backgrounds[category], new RegExp(`gradient-${n}\\.svg`));
  }
  // The first card opens its resource page.
  await page.locator('.hub-item a.hub-item-top').first().click();
  await page.waitForURL(/\/hub\/resource\//);
  await page.locator('.resource-header').waitFor();
  assert.equal(await page.locator('.resource-header').textContent().then((t) => t.replace(/\s+/g, ' ').trim()),
    names([trending()[0]])[0]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('typing searches once, 1.5 to 2 s after the last key, for the whole text', async () => {
  // The page's clock is ours, so a slow machine's gaps between keys cannot start a search early.
  const page = await open_page(browser, node.url + '/hub', { prepare: (p) => p.clock.install() });
  await listing(page, 12);
  await pause_clock(page);
  const requests = watch_listing_requests(page);
  const box = page.locator('#search-input');
  await box.click();
  await box.pressSequentially('lode');
  await page.clock.runFor(1000); // a pause shorter than the search's
  assert.equal(await page.locator('.hub-items img.loading').count(), 1, 'loading image while typing');
  assert.equal(await banner_text(page), '');
  await box.pressSequentially('star');
  await page.clock.runFor(1500);
  await sleep(300); // a while in which a search sent too early would show
  assert.deepEqual(requests, [], 'no search within 1.5 s of the last key');
  await page.clock.runFor(500);
  await wait_until(() => requests.length > 0, { timeout: 5000 });
  await page.clock.resume();
  const hub_posts = async () => (await hub.record()).requests.filter((r) => r.path === '/api/search_string' && r.body === 'lodestar');
  await wait_until(async () => (await hub_posts()).length > 0, { timeout: 10000 });
  const shown = await listing(page);
  await sleep(2500); // the page's clock runs again: a while in which a second search would follow
  assert.deepEqual(requests.map((r) => [r.method, r.path, r.body]), [['POST', '/api/search_string', 'lodestar']]);
  assert.equal((await hub_posts()).length, 1);
  assert.deepEqual(shown.map((c) => c.title).sort(),
    names(CATALOGUE.filter((r) => r.name.toLowerCase().includes('lodestar'))).sort());
  assert.equal(await banner_text(page), 'search results for "lodestar"');

  // Clearing the box brings the trending list back, banner and all.
  requests.length = 0;
  await box.press('Control+A');
  await box.press('Backspace');
  await wait_until(() => requests.length > 0, { timeout: 5000 });
  assert.deepEqual(requests.map((r) => [r.method, r.path]), [['GET', '/api/get_trending']]);
  await listing(page, 12);
  assert.equal(await banner_text(page), 'Trending on this week');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('chips run their listings on the velk_hub_url hub', async () => {
  const page = await open_page(browser, node.url + '/hub');
  await listing(page, 12);
  const requests = watch_listing_requests(page);
  const cases = [
    { chip: '.chip[onclick*="datasets"]', request: ['GET', '/api/get_datasets'], expected: CATALOGUE.filter((r) => r.category === 'Dataset'),
      banner: 'datasets on' },
    { chip: '.tag-chip[data-tag="gguf"]', request: ['GET', '/api/search_tag/gguf'], expected: by_tag('gguf'),
      banner: 'search results for "gguf" tag' },
    { chip: '.tag-chip[data-tag="mixture of experts"]', request: ['GET', '/api/search_tag/mixture%20of%20experts'],
      expected: by_tag('mixture of experts'), banner: 'search results for "mixture of experts" tag' },
    { chip: '.publisher-chip[data-publisher="mistralai"]', request: ['POST', '/api/search_string', 'mistralai'],
      expected: CATALOGUE.filter((r) => r.namespace === 'mistralai'), banner: 'search results for "mistralai"' },
  ];
  for (const { chip, request, expected, banner } of cases) {
    requests.length = 0;
    await page.locator(chip).click();
    await wait_until(async () => (await banner_text(page)) === banner, { timeout: 5000 });
    const shown = await listing(page, expected.length);
    assert.deepEqual(shown.map((c) => c.title), names(expected), chip);
    assert.deepEqual(requests.map((r) => [r.method, r.path, ...(r.body ? [r.body] : [])]), [request], chip);
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a failed or unreadable listing leaves the loading image and says why in the console', async () => {
  const page = await open_page(browser, node.url + '/hub');
  await listing(page, 12);
  const models_chip = page.locator('.chip[onclick*="models"]');
  const loading_shown = async () => ({ loading: await page.locator('.hub-items img.loading').count(),
    cards: await page.locator('.hub-items .hub-item, .hub-items .hub-empty').count(), banner: await banner_text(page) });
  // What the hub sends, the console error and whether the banner shows (it did when the items
  // themselves could not be read).
  const cases = [
    [{ mode: 'status', status: 500 }, /hub listing failed: Error: hub answered 500 to \/api\/get_models/, ''],
    [{ mode: 'reset' }, /hub listing failed: TypeError: Failed to fetch/, ''],
    [{ mode: 'body', status: 200, body: 'not json' }, /hub listing failed: SyntaxError: .*JSON/, ''],
    [{ mode: 'body', status: 200, body: '{"items": {"0": {}}}' }, /hub listing failed: Error: hub reply to \/api\/get_models has no items array/, ''],
    [{ mode: 'body', status: 200, body: '[]' }, /has no items array/, ''],
    [{ mode: 'body', status: 200, body: '{"items": [{"category": "Model", "namespace": "a", "name": "b"}, null]}' },
      /hub listing failed: TypeError: .*null/, 'models on'],
  ];
  for (const [failure, error, banner] of cases) {
    const what = JSON.stringify(failure);
    await hub.fail({ path: '/api/get_models', ...failure });
    page.errors.length = 0;
    await models_chip.click();
    await wait_until(() => page.errors.some((text) => text.includes('hub listing failed')), { timeout: 5000 });
    assert.match(page.errors.find((text) => text.includes('hub listing failed')), error, what);
    assert.deepEqual(await loading_shown(), { loading: 1, cards: 0, banner }, what);
  }
  await hub.clear_failures();

  // A listing held by the hub does not keep a later one waiting, and shows nothing once it comes.
  await hub.fail({ path: '/api/get_models', mode: 'hold' });
  await models_chip.click();
  await wait_until(async () => (await hub.control('GET', '/__control/held')).held === 1, { timeout: 5000 });
  await page.locator('.chip[onclick*="papers"]').click();
  const papers = CATALOGUE.filter((r) => r.category === 'Paper');
  assert.deepEqual((await listing(page, papers.length)).map((c) => c.title), names(papers));
  await hub.control('POST', '/__control/release');
  await wait_until(async () => (await hub.record()).requests.some((r) => r.path === '/api/get_models' && r.status === 200), { timeout: 5000 });
  await sleep(500); // a while in which the late listing would be drawn
  assert.deepEqual((await cards(page)).map((c) => c.title), names(papers));
  assert.equal(await banner_text(page), 'papers on');

  // The same page lists again once the hub answers.
  await models_chip.click();
  const models = CATALOGUE.filter((r) => r.category === 'Model');
  assert.deepEqual((await listing(page, models.length)).map((c) => c.title), names(models));
  assert.equal(await banner_text(page), 'models on');
  await page.context().close();
});

test('query parameters choose the listing; the first one present wins', async () => {
  const cases = [
    ['?model', 'GET /api/get_models', CATALOGUE.filter((r) => r.category === 'Model'), 'models on'],
    ['?dataset', 'GET /api/get_datasets', CATALOGUE.filter((r) => r.category === 'Dataset'), 'datasets on'],
    ['?paper=1', 'GET /api/get_papers', CATALOGUE.filter((r) => r.category === 'Paper'), 'papers on'],
    ['?code', 'GET /api/get_code', CATALOGUE.filter((r) => r.category === 'Code'), 'code on'],
    ['?tag=gguf', 'GET /api/search_tag/gguf', by_tag('gguf'), 'search results for "gguf" tag'],
    ['?search=meta', 'POST /api/search_string', CATALOGUE.filter((r) => r.namespace === 'meta'), 'search results for "meta"'],
    ['?search=meta&code', 'GET /api/get_code', CATALOGUE.filter((r) => r.category === 'Code'), 'code on'],
    ['?tag=llm&search=meta', 'GET /api/search_tag/llm', by_tag('llm'), 'search results for "llm" tag'],
  ];
  for (const [query, request, expected, banner] of cases) {
    const page = await open_page(browser);
    const requests = watch_listing_requests(page);
    await page.goto(node.url + '/hub' + query, { waitUntil: 'load' });
    const shown = await listing(page, expected.length);
    assert.deepEqual(shown.map((c) => c.title), names(expected), query);
    assert.equal(await banner_text(page), banner, query);
    assert.deepEqual(requests.map((r) => `${r.method} ${r.path}`), [request], query);
    const search_text = new URLSearchParams(query).get('search');
    if (request.startsWith('POST')) assert.equal(await page.locator('#search-input').inputValue(), search_text);
    assert.deepEqual(page.errors, [], query);
    await page.context().close();
  }

  // Another parameter alone loads nothing: the loading image stays.
  const page = await open_page(browser);
  const requests = watch_listing_requests(page);
  await page.goto(node.url + '/hub?foo=bar', { waitUntil: 'load' });
  await sleep(1500); // a while in which a listing would be asked for
  assert.deepEqual(requests, []);
  assert.equal(await page.locator('.hub-items img.loading').count(), 1);
  assert.equal(await page.locator('.hub-items .hub-item').count(), 0);
  await page.context().close();
});

test('markup in the search text and in hub values is shown as text', async () => {
  const hostile = '<img src="data:," onerror="window.__pwned=1"><b>bold</b>&amp;';
  await hub.add_resources({
    category: 'Model', varnholt_id: 'markup-1', namespace: 'markup-ns', name: 'markup-name', torrent: 'magnet:?xt=urn:btih:' + '1'.repeat(40),
    size: 1, time_published: 0, tags: ['<b>tag&"\''], label: '<b>label</b>',
  });
  const page = await open_page(browser);
  let dialogs = 0;
  page.on('dialog', (dialog) => { dialogs += 1; dialog.dismiss(); });
  await page.goto(node.url + '/hub?search=' + encodeURIComponent(hostile), { waitUntil: 'load' });
  await listing(page);
  assert.equal(await banner_text(page), `search results for "${hostile}"`);
  assert.equal(await page.locator('.home-banner img').count(), 0);
  assert.equal(await page.locator('#search-input').inputValue(), hostile);

  // A tag with markup, found on the hub and shown as text in the banner.
  const tag = '<b>tag&"\'';
  await page.goto(node.url + '/hub?tag=' + encodeURIComponent(tag), { waitUntil: 'load' });
  const [card] = await listing(page, 1);
  assert.equal(card.title, 'markup-ns / markup-name');
  assert.equal(await banner_text(page), `search results for "${tag}" tag`);
  assert.equal(await page.locator('.home-banner b b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(dialogs, 0);
  await page.context().close();
});

test('listing and search use the velk_hub_url setting; avatars and resource pages the built-in hub', async () => {
  const listing_hub = await Devhub.start();
  const own = await stack.start_node({ settings: { velk_hub_url: listing_hub.url } });
  try {
    await listing_hub.add_resources({ category: 'Code', varnholt_id: 'only-on-listing-hub', namespace: 'tomas-reyes', name: 'listing-only',
      torrent: 'magnet:?xt=urn:btih:' + '6'.repeat(40), size: 1, time_published: 0, tags: [], label: 'x' });
    await fetch(hub.url + '/__control/record', { method: 'DELETE' });
    const page = await open_page(browser, own.url + '/hub?search=listing-only');
    const [card] = await listing(page, 1);
    assert.equal(card.title, 'tomas-reyes / listing-only');
    assert.equal(card.avatar, `${hub.url}/static/img/users/tomas-reyes.png`);
    const asked = (await listing_hub.record()).requests.map((r) => `${r.method} ${r.path}`);
    assert.ok(asked.includes('POST /api/search_string'), asked.join());
    const built_in = (await hub.record()).requests.map((r) => r.path);
    assert.ok(!built_in.some((path) => path.startsWith('/api/search_string') || path.startsWith('/api/get_trending')), built_in.join());
    // The resource page asks the built-in hub, which does not know this entry.
    await page.locator('.hub-item a.hub-item-top').click();
    await page.waitForURL(/listing-only$/);
    await wait_until(async () => (await hub.record()).requests.some((r) => r.path === '/api/get_resource_by_name/tomas-reyes/listing-only'));
    assert.equal(await page.locator('.resource').count(), 0);
    await page.context().close();
  } finally {
    await own.stop();
    await listing_hub.stop();
  }
});

// --- resource page

async function open_resource(namespace, name, { timezone = 'UTC' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 }, timezoneId: timezone, locale: 'en-US' });
  const page = await context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on('console', (message) => { if (message.type() === 'error') page.errors.push(message.text()); });
  page.on('pageerror', (error) => page.errors.push(String(error)));
  page.on('dialog', (dialog) => { page.dialogs.push(dialog.message()); dialog.dismiss(); });
  await page.goto(`${node.url}/hub/resource/${namespace}/${name}`, { waitUntil: 'load' });
  return page;
}

const readme_done = (page) => wait_until(async () =>
  (await page.locator('#readme').count()) === 1 && (await page.locator('#readme').evaluate((e) => e.childNodes.length)) > 0 &&
  (await page.locator('#readme a').count()) === 0, { timeout: 10000 });

test('the resource page shows the description, chart, total and README', async () => {
  const r = FEATURED;
  writeFileSync(opener_log, '');
  const page = await open_resource(r.namespace, r.name);
  await readme_done(page);
  const text = (selector) => page.locator(selector).evaluate((e) => e.textContent.replace(/\s+/g, ' ').trim());

  assert.equal(await text('.resource-header'), `${r.namespace} / ${r.name}`);
  assert.equal(await page.locator('.resource-header a').getAttribute('href'), `/hub?search=${r.namespace}`);
  assert.equal(await page.locator('.resource-avatar').getAttribute('src'), `${hub.url}/static/img/users/${r.namespace}.png`);
  const chips = await page.$$eval('.resource-chips .chip', (items) => items.map((a) => [a.textContent.trim(), a.getAttribute('href')]));
  assert.deepEqual(chips, [
    ['model', '/hub?model'],
    ...r.papers.map((x) => [`Paper: ${x}`, `/hub/resource/${x}`]),
    ...r.libraries.map((x) => [`Library: ${x}`, `/hub/resource/${x}`]),
    ...r.datasets.map((x) => [`Dataset: ${x}`, `/hub/resource/${x}`]),
    ...r.tags.map((t) => [t, `/hub?tag=${encodeURIComponent(t)}`]),
  ]);
  assert.equal(await page.locator('.resource-chips img').first().getAttribute('src'), '/static/img/model.svg');
  assert.equal(await text('.resource-published'), 'Published on 18 April 2024');
  assert.equal(await text('.resource-action'), 'Get');
  assert.equal(await text('.resource-info'),
    `Label: ${r.label} Varnholt ID: ${r.varnholt_id} Torrent: ${r.torrent} Size: 4.58 GB`);

  // Chart and total from the hub's counts.
  const chart = await page.evaluate(() => {
    const c = Chart.getChart('downloads');
    const set = c.data.datasets[0];
    return { type: c.config.type, labels: c.data.labels, label: set.label, data: set.data, tension: set.tension, fill: set.fill,
      background: set.backgroundColor, border: set.borderColor, legend: c.options.plugins.legend.display,
      animation: c.options.animation, x_ticks: c.options.scales.x.ticks.display, x_grid: c.options.scales.x.grid.display,
      y_grid: c.options.scales.y.grid.display, points: set.pointRadius };
  });
  assert.deepEqual(chart, { type: 'line', labels: Array.from({ length: 30 }, (_, i) => i + 1), label: 'downloads',
    data: r.downloads_last_month, tension: 0.4, fill: true, background: '#FB78003D', border: '#FB7800', legend: false,
    animation: false, x_ticks: false, x_grid: false, y_grid: false, points: 0 });
  const total = r.downloads_last_month.reduce((a, b) => a + b, 0);
  assert.equal(await text('#downloads-total'), total.toLocaleString('en-US'));

  // README: rendered, code highlighted, every link a span that opens in the system browser.
  assert.equal(await text('#readme h1'), 'Lodestar-3-8B-Instruct (GGUF)');
  assert.ok((await page.locator('#readme pre code.hljs span[class^="hljs-"]').count()) > 0, 'highlighted code');
  assert.ok((await page.locator('#readme img[src^="data:image/svg+xml"]').count()) >= 1);
  const links = await page.$$eval('#readme span.link', (spans) => spans.map((s) => [s.textContent, s.title]));
  assert.deepEqual(links, [
    ['licence', r.alternative_base],
    ['usage policy', r.alternative_base],
    ['the model card', 'https://mirror.velk.example/meta/Lodestar-3-8B/'],
  ]);
  await page.locator('#readme span.link', { hasText: 'licence' }).click();
  await page.locator('#readme span.link', { hasText: 'the model card' }).click();
  await wait_until(() => existsSync(opener_log) && readFileSync(opener_log, 'utf8').split('\n').length >= 3, { timeout: 5000 });
  assert.deepEqual(readFileSync(opener_log, 'utf8').trim().split('\n'), [r.alternative_base, 'https://mirror.velk.example/meta/Lodestar-3-8B/']);
  assert.equal(page.url(), `${node.url}/hub/resource/${r.namespace}/${r.name}`);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('every catalogue entry\'s page renders without console errors', async () => {
  const page = await open_resource(CATALOGUE[0].namespace, CATALOGUE[0].name);
  for (const r of CATALOGUE) {
    page.errors.length = 0;
    await page.goto(`${node.url}/hub/resource/${r.namespace}/${r.name}`, { waitUntil: 'load' });
    await readme_done(page);
    const readme = (await page.locator('#readme').textContent()).trim();
    if (r.readme) assert.notEqual(readme, 'no readme', r.name);
    else assert.equal(readme, 'no readme', r.name);
    assert.equal((await page.locator('#downloads-total').textContent()).trim(),
      r.downloads_last_month.reduce((a, b) => a + b, 0).toLocaleString('en-US'), r.name);
    assert.deepEqual(page.errors, [], r.name);
  }
  await page.context().close();
});

test('the published date is read in the browser\'s local time', async () => {
  // 23:30 UTC on 31 December is already 1 January in Tokyo.
  await hub.add_resources({ category: 'Paper', varnholt_id: 'date-1', namespace: 'dates', name: 'new-year', torrent: 'magnet:?xt=urn:btih:' + '2'.repeat(40),
    size: 1023, time_published: Date.UTC(2023, 11, 31, 23, 30), tags: [], label: 'paper', alternative_base: 'https://mirror.velk.example/' });
  for (const [timezone, expected] of [['UTC', '31 December 2023'], ['Asia/Tokyo', '1 January 2024']]) {
    const page = await open_resource('dates', 'new-year', { timezone });
    await page.locator('.resource-published').waitFor();
    assert.equal((await page.locator('.resource-published').textContent()).trim(), `Published on ${expected}`);
    assert.match(await page.locator('.resource-info').textContent(), /Size:\s*1023 B/);
    await readme_done(page);
    assert.equal((await page.locator('#readme').textContent()).trim(), 'no readme');
    await page.context().close();
  }
});

test('a hostile README runs nothing and cannot navigate the window', async () => {
  const base = 'https://mirror.velk.example/hostile/';
  const readme = [
    '# Hostile',
    '<script>window.__ran = "script"</script>',
    '<img src="data:image/png;base64,AAAA" onerror="window.__ran = \'img onerror\'">',
    '<img src="data:image/png;base64,AAAA" onerror="alert(\'img onerror\')"> <body onload="alert(\'body\')">',
    '<svg><animate onbegin="window.__ran = \'svg\'" attributeName="x" dur="1s"/></svg>',
    '<iframe srcdoc="<script>parent.__ran = \'iframe\'</script>"></iframe>',
    '<a href="javascript:window.__ran = \'anchor\'">anchor link</a>',
    '[markdown link](javascript:window.__ran=\'markdown\')',
    '<form action="javascript:window.__ran=\'form\'"><button id="evil-submit">go</button></form>',
    '<details open ontoggle="window.__ran = \'details\'"><summary>s</summary></details>',
    '<style>.resource-header { display: none }</style><div id="get-btn" style="position:fixed;inset:0">cover</div>',
    '<a href="/api/force_exit">exit</a> and [relative](docs/setup.md)',
    '```html\n<script>window.__ran = "code"</script>\n```',
  ].join('\n\n');
  await hub.add_resources({ category: 'Code', varnholt_id: 'hostile-1', namespace: 'hostile', name: 'readme', torrent: 'magnet:?xt=urn:btih:' + '3'.repeat(40),
    size: 1, time_published: 0, tags: [], label: 'x', alternative_base: base, readme });
  const page = await open_resource('hostile', 'readme');
  await readme_done(page);
  await sleep(1200); // the svg animation and any late handler
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(await page.locator('#readme :is(script, iframe, form, button, style, [style], [onerror], [ontoggle], [onbegin])').count(), 0);
  // Its ids cannot stand in for the page's own.
  assert.equal(await page.locator('#readme #get-btn').count(), 0);
  assert.equal(await page.locator('#readme #user-content-get-btn').count(), 1);
  assert.ok(await page.locator('.resource-header').isVisible());
  // The fenced block shows the markup as code text.
  assert.match(await page.locator('#readme pre code').textContent(), /<script>window.__ran = "code"<\/script>/);
  // Every link became a span; clicking them asks the node to open URLs and never moves the window.
  const spans = await page.$$eval('#readme span.link', (items) => items.map((s) => [s.textContent, s.title]));
  assert.deepEqual(spans, [['anchor link', base], ['markdown link', base], ['exit', base], ['relative', base]]);
  writeFileSync(opener_log, '');
  for (const span of await page.locator('#readme span.link').all()) await span.click();
  await wait_until(() => readFileSync(opener_log, 'utf8') === `${base}\n`.repeat(spans.length), { timeout: 5000 });
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(page.url(), `${node.url}/hub/resource/hostile/readme`);
  assert.deepEqual(page.dialogs, []);
  assert.equal((await node.api('/api/ping')).status, 200, 'the node still runs');
  await page.context().close();
});

test('a README cannot make the page request the local server', async () => {
  // Harmless local routes stand in for harmful ones such as /api/force_exit.
  const probe = (tag) => `/api/node_delete_resource/probe-${tag}`;
  const readme = [
    '# Pictures',
    `![relative to the site](${probe('markdown')})`,
    `<img src="${probe('img')}"> <img src="${node.url}${probe('absolute')}">`,
    `<img srcset="${probe('srcset')} 1x"> <table background="${probe('table')}"><tr><td>t</td></tr></table>`,
    `<video poster="${probe('poster')}" src="${probe('video')}"></video> <audio src="${probe('audio')}"></audio>`,
    `<picture><source srcset="${probe('source')}"><img alt="p"></picture>`,
    `<svg><image href="${probe('svg-image')}"/><use href="${probe('svg-use')}#a"/></svg>`,
    `<input type="image" src="${probe('input')}"> <object data="${probe('object')}"></object> <embed src="${probe('embed')}">`,
    `<link rel="stylesheet" href="${probe('link')}"> <img src="x.png">`,
    `![from the hub](${hub.url}/static/img/users/hub-picture.png) ![relative on the hub](relative-picture.png)`,
  ].join('\n\n');
  // The base sends relative pictures to the hub; a second resource points its base at the node.
  await hub.add_resources([
    { category: 'Code', varnholt_id: 'pictures-1', namespace: 'hostile', name: 'pictures', torrent: 'magnet:?xt=urn:btih:' + '7'.repeat(40),
      size: 1, time_published: 0, tags: [], label: 'x', alternative_base: `${hub.url}/static/img/users/`, readme },
    { category: 'Code', varnholt_id: 'pictures-2', namespace: 'hostile', name: 'local-base', torrent: 'magnet:?xt=urn:btih:' + '8'.repeat(40),
      size: 1, time_published: 0, tags: [], label: 'x', alternative_base: `${node.url}${probe('base')}/`, readme: '![x](x.png)' },
  ]);
  // Hub texts that end up in addresses: the category (icon and chip) and a paper reference.
  await hub.add_resources({ category: `../../api/node_delete_resource/probe-category?`, varnholt_id: '../node_delete_resource/probe-id', namespace: 'hostile',
    name: 'paths', torrent: 'magnet:?xt=urn:btih:' + '9'.repeat(40), size: 1, time_published: 0, tags: ['probe-paths'], label: 'x',
    papers: ['../../api/node_delete_resource/probe-paper'], libraries: ['..'], datasets: [], alternative_base: hub.url + '/' });
  const listing_page = await open_page(browser);
  const from_listing = [];
  listing_page.on('request', (request) => { if (request.url().startsWith(node.url + '/api/node_delete_resource/')) from_listing.push(request.url()); });
  await listing_page.goto(node.url + '/hub?tag=probe-paths', { waitUntil: 'load' });
  await listing(listing_page, 1);
  await sleep(500); // a while in which the drawn listing's pictures would be asked for
  assert.deepEqual(from_listing, []);
  await listing_page.context().close();

  for (const name of ['pictures', 'local-base', 'paths']) {
    const page = await open_resource('hostile', name);
    const local = [];
    page.on('request', (request) => { if (request.url().startsWith(node.url + '/api/node_delete_resource/')) local.push(request.url()); });
    await readme_done(page);
    await sleep(800); // a while in which the README's pictures and media would be asked for
    assert.deepEqual(local, [], name);
    if (name === 'paths') {
      await page.locator('.resource-chips').waitFor();
      const targets = await page.$$eval('.resource-chips a', (links) => links.map((a) => new URL(a.href).pathname));
      assert.ok(targets.every((path) => !path.startsWith('/api/')), targets.join());
      assert.ok(targets.includes('/hub/resource/api/node_delete_resource/probe-paper'), targets.join());
      // Its id would climb out of /api/node_add_resource/: pressing "Get" sends nothing.
      await page.locator('#get-btn').click();
      await sleep(300); // a while in which a pin would be asked for and noticed
      assert.equal(await page.locator('.toast-container .toast').count(), 0);
    }
    if (name === 'pictures') {
      // Relative sources resolve against the base, on the hub; the node's own address is dropped.
      const sources = await page.$$eval('#readme img', (images) => images.map((image) => image.getAttribute('src')).filter(Boolean));
      assert.deepEqual(sources, [`${hub.url}${probe('markdown')}`, `${hub.url}${probe('img')}`, `${hub.url}/static/img/users/x.png`,
        `${hub.url}/static/img/users/hub-picture.png`, `${hub.url}/static/img/users/relative-picture.png`]);
      const shown = await page.$$eval('#readme img', (images) => images.filter((i) => i.complete && i.naturalWidth > 0).map((i) => i.getAttribute('src')));
      assert.deepEqual(shown, sources.slice(2));
    }
    await page.context().close();
  }
});

test('"Get" pins the resource: notice, then "Show in node"', async () => {
  await hub.add_resources({ category: 'Model', varnholt_id: 'pin-me-1', namespace: 'ada-lindqvist', name: 'pin-test-GGUF',
    torrent: 'magnet:?xt=urn:btih:' + '4'.repeat(40), size: 2048, time_published: 1700000000000, tags: ['gguf'], label: 'text-generation',
    alternative_base: 'https://mirror.velk.example/' });
  const page = await open_resource('ada-lindqvist', 'pin-test-GGUF');
  await page.locator('#get-btn').waitFor();
  assert.equal((await node.api('/api/is_resource_pinned/pin-me-1')).text, 'false');
  await page.locator('#get-btn').click();
  await wait_until(async () => (await page.locator('.toast-container').textContent()).includes('Resource Pinned'), { timeout: 10000 });
  assert.equal(await page.locator('.toast-container img').first().getAttribute('src'), '/static/img/check.png');
  assert.equal(await page.locator('.resource-action a').textContent(), 'Show in node');
  assert.equal(await page.locator('.resource-action a').getAttribute('href'), '/node');
  assert.equal(await page.locator('#get-btn').count(), 0);
  // The node fetched the description from the hub and keeps it.
  assert.ok((await hub.record()).requests.some((r) => r.method === 'GET' && r.path === '/api/get_resource/pin-me-1' && r.status === 200));
  const pinned = JSON.parse((await node.api('/api/get_pinned_resources')).text);
  assert.deepEqual(pinned.filter((p) => p.varnholt_id === 'pin-me-1').map((p) => [p.namespace, p.name]), [['ada-lindqvist', 'pin-test-GGUF']]);

  // A later visit starts with "Show in node".
  await page.reload({ waitUntil: 'load' });
  await page.locator('.resource-action a').waitFor();
  assert.equal(await page.locator('.resource-action').textContent().then((t) => t.trim()), 'Show in node');
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('a failed pin shows no notice and keeps "Get"', async () => {
  await hub.add_resources({ category: 'Model', varnholt_id: 'pin-fail-1', namespace: 'ada-lindqvist', name: 'pin-fail',
    torrent: 'magnet:?xt=urn:btih:' + '5'.repeat(40), size: 1, time_published: 0, tags: [], label: 'x', alternative_base: 'https://mirror.velk.example/' });
  const page = await open_resource('ada-lindqvist', 'pin-fail');
  await page.locator('#get-btn').waitFor();
  await hub.fail({ path: '/api/get_resource/pin-fail-1', mode: 'status', status: 404 });
  try {
    const reply = page.waitForResponse((response) => response.url().endsWith('/api/node_add_resource/pin-fail-1'));
    await page.locator('#get-btn').click();
    assert.ok(!(await reply).ok());
    await sleep(300); // a while in which the page, wrongly, would notice it
    assert.equal(await page.locator('.toast-container .toast').count(), 0);
    assert.equal(await page.locator('#get-btn').count(), 1);
    assert.equal((await node.api('/api/is_resource_pinned/pin-fail-1')).text, 'false');
  } finally {
    await hub.clear_failures();
  }
  await page.context().close();
});

test('without download counts the chart stays empty, the total "~", and the README still shows', async () => {
  await hub.fail({ path: `/api/get_downloads_last_month/${FEATURED.varnholt_id}`, mode: 'status', status: 503 });
  try {
    const page = await open_resource(FEATURED.namespace, FEATURED.name);
    await readme_done(page);
    assert.equal(await page.evaluate(() => Chart.getChart('downloads') ?? null), null);
    assert.equal((await page.locator('#downloads-total').textContent()).trim(), '~');
    assert.equal((await page.locator('#readme h1').textContent()).trim(), 'Lodestar-3-8B-Instruct (GGUF)');
    await page.context().close();
  } finally {
    await hub.clear_failures();
  }
});

test('an unknown resource leaves the loading image', async () => {
  const page = await open_resource('nobody', 'nothing');
  await wait_until(async () => (await hub.record()).requests.some((r) => r.path === '/api/get_resource_by_name/nobody/nothing'));
  await sleep(800); // a while in which the page, wrongly, would draw something
  assert.equal(await page.locator('.resource-content img.loading').count(), 1);
  assert.equal(await page.locator('.resource').count(), 0);
  await page.context().close();
});
