// The page shell every page shares (head.html, end.html, main.css, main.js), in chromium against
// the real node and the stand-in hub.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import Handlebars from 'handlebars';
import { open_page, screenshot, start_stack, REPO } from './harness.mjs';

const RESOURCE_PATH = '/hub/resource/meta/Lodestar-3-8B-Instruct-GGUF';

// Per page flag: where it lives, its heading, and the style sheets and scripts of its head in order.
const PAGES = [
  {
    name: 'hub', path: '/hub', title: 'Velk Studio | Hub', heading: 'Velk Hub', active: '/hub',
    css: ['/static/css/hub.css'],
    js: ['/static/js/handlebars.js', '/static/js/hub.js'],
  },
  {
    name: 'resource', path: RESOURCE_PATH, title: 'Velk Studio | Hub ', heading: 'Velk Hub', active: '/hub',
    css: ['/static/css/hub.css', '/static/css/hub_resource.css', '/static/highlightjs/styles/agate.min.css'],
    js: ['/static/js/handlebars.js', '/static/js/showdown.js', '/static/js/chart.js',
      '/static/highlightjs/highlight.min.js', '/static/js/purify.js', '/static/js/hub_resource.js'],
  },
  {
    name: 'chat', path: '/chat', title: 'Velk Studio | Chat', heading: 'Velk Chat', active: '/chat',
    css: ['/static/css/chat.css', '/static/highlightjs/styles/agate.min.css'],
    js: ['/static/highlightjs/highlight.min.js', '/static/js/showdown.js', '/static/js/purify.js', '/static/js/chat.js'],
  },
  {
    name: 'node', path: '/node', title: 'Velk Studio | Node', heading: 'Velk Node', active: '/node',
    css: ['/static/css/node.css'],
    js: ['/static/js/handlebars.js', '/static/js/chart.js', '/static/js/node.js'],
  },
  {
    name: 'account', path: '/account', title: 'Velk Studio | Account', heading: 'Account', active: '/account',
    css: ['/static/css/account.css'],
    js: ['/static/js/account.js', '/static/js/handlebars.js'],
  },
  {
    name: 'leaderboards', path: '/leaderboards', title: 'Velk Studio | Leaderboards', heading: 'Leaderboards',
    active: '/leaderboards',
    css: ['/static/css/leaderboards.css'],
    js: ['/static/js/leaderboards.js', '/static/js/handlebars.js'],
  },
  {
    name: 'settings', path: '/settings', title: 'Velk Studio | Settings', heading: 'Settings', active: '/settings',
    css: ['/static/css/settings.css'],
    js: ['/static/js/settings.js'],
  },
];

const MENU = [
  ['/hub', 'Velk Hub', '/static/img/icon.png'],
  ['/chat', 'Chat', '/static/img/chat.svg'],
  ['/node', 'Node', '/static/img/node.svg'],
  ['/leaderboards', 'Leaderboards', '/static/img/leaderboards.svg'],
  ['/account', 'Account', '/static/img/account.svg'],
  ['/settings', 'Settings', '/static/img/gear.svg'],
];

const UNREACHABLE_TITLE = 'Backend Unreachable';
const UNREACHABLE_MESSAGE = 'The backend may have crashed. Restart Velk Studio';

describe('page shell', () => {
  let stack;
  let hub;
  let node;
  let browser;

  before(async () => {
    stack = await start_stack({ node: true });
    ({ hub, node, browser } = stack);
  });

  after(async () => { await stack?.stop(); });

  // A page whose own fetches of /api/ping and /api/open_link the test answers; nothing reaches the
  // node's open_link, which would start a real browser on this machine.
  const CLOCK_START = Date.parse('2026-01-05T10:00:00Z');

  async function shell_page(path = '/settings', { clock = false } = {}) {
    const page = await open_page(browser);
    page.ping_ok = true;
    page.opened = [];
    page.open_link_status = 200;
    await page.route('**/api/ping', (route) => (page.ping_ok
      ? route.fulfill({ status: 200, body: 'pong' })
      : route.fulfill({ status: 500, body: '' })));
    await page.route('**/api/open_link', async (route) => {
      page.opened.push({ method: route.request().method(), body: route.request().postData() });
      if (page.open_link_status === 'abort') return route.abort('connectionrefused');
      return route.fulfill({ status: page.open_link_status, body: '' });
    });
    if (clock) {
      // Paused before the page exists, so a slow machine cannot let the page's timers run ahead.
      // pauseAt only goes forward: the hour covers however long the install took.
      await page.clock.install({ time: CLOCK_START });
      await page.clock.pauseAt(CLOCK_START + 3600 * 1000);
    }
    await page.goto(node.url + path, { waitUntil: 'load' });
    return page;
  }

  const popup_texts = (page) => page.$$eval('#content > .popup', (popups) => popups.map((p) => ({
    title: p.querySelector('.popup-title')?.textContent,
    message: p.querySelector('.popup-message')?.textContent,
  })));

  test('every page loads inside the shell with its menu item, heading and head entries', async () => {
    for (const spec of PAGES) {
      const page = await open_page(browser);
      const broken = [];
      const uncaught = [];
      page.on('pageerror', (error) => uncaught.push(String(error)));
      page.on('response', (reply) => {
        const url = new URL(reply.url());
        if (url.origin === node.url && /^\/(static|dynamic)\//.test(url.pathname) && reply.status() !== 200) {
          broken.push(`${reply.status()} ${url.pathname}`);
        }
      });
      page.on('requestfailed', (request) => {
        if (/\/(static|dynamic)\//.test(new URL(request.url()).pathname)) broken.push(`failed ${request.url()}`);
      });
      const started = await watch_start_up(page);
      await page.goto(node.url + spec.path, { waitUntil: 'load' });
      await started();
      const shell = await page.evaluate(() => ({
        title: document.querySelector('title').textContent,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name=viewport]')?.content,
        icons: [...document.querySelectorAll('link[rel~=icon], link[rel=apple-touch-icon]')]
          .map((l) => [l.rel, l.getAttribute('sizes'), l.getAttribute('href')]),
        css: [...document.querySelectorAll('head link[rel=stylesheet]')].map((l) => l.getAttribute('href')),
        js: [...document.querySelectorAll('head script')].map((s) => s.getAttribute('src')),
        scripts_in_body: document.querySelectorAll('body script').length,
        heading: document.querySelector('.title-bar b').textContent,
        active: [...document.querySelectorAll('.left-menu .active')].map((a) => a.getAttribute('href')),
        menu: [...document.querySelectorAll('.left-menu a')].map((a) => [a.getAttribute('href'),
          a.dataset.tooltip, a.querySelector('img').getAttribute('src')]),
        side_nav: [...document.querySelectorAll('.side-nav button')].map((b) => b.title),
        toast_container: document.querySelector('#content > .toast-container')?.childElementCount,
        footer: document.querySelector('footer').textContent.replace(/\s+/g, ' ').trim(),
        footer_link: document.querySelector('footer .link').textContent,
        loaded: typeof ping_backend === 'function' && typeof api_url === 'string',
      }));
      assert.equal(shell.title, spec.title, spec.path);
      assert.equal(shell.charset, 'UTF-8');
      assert.equal(shell.viewport, 'width=device-width, initial-scale=1');
      assert.deepEqual(shell.icons, [
        ['apple-touch-icon', '180x180', '/static/img/icon/apple-touch-icon.png'],
        ['icon', '32x32', '/static/img/icon/favicon-32x32.png'],
        ['icon', '16x16', '/static/img/icon/favicon-16x16.png'],
      ]);
      assert.deepEqual(shell.css, ['/static/css/main.css', ...spec.css], spec.path);
      assert.deepEqual(shell.js, ['/dynamic/const.js', '/static/js/main.js', ...spec.js], spec.path);
      assert.equal(shell.scripts_in_body, 0);
      assert.equal(shell.heading, spec.heading);
      assert.deepEqual(shell.active, [spec.active], spec.path);
      assert.deepEqual(shell.menu, MENU);
      assert.deepEqual(shell.side_nav, ['go back', 'go forward', 'reload']);
      assert.equal(shell.toast_container, 0, 'the notice container starts empty');
      assert.equal(shell.footer, 'Velk Studio by Brenvik');
      assert.equal(shell.footer_link, 'Brenvik');
      assert.ok(shell.loaded, 'const.js and main.js ran');
      assert.deepEqual(broken, [], `${spec.path}: every file of the head and the shell is served`);
      // Page scripts may report their own failed fetches (the account page's chain endpoints are
      // unreachable here); nothing may throw, and nothing may point at the shell.
      assert.deepEqual(uncaught, [], spec.path);
      const shell_errors = page.errors.filter((text) => /main\.js|const\.js|is not defined/.test(text));
      assert.deepEqual(shell_errors, [], spec.path);
      await screenshot(page, `shell-${spec.name}`);
      await page.context().close();
    }
  });

  test('the node renders head.html and end.html as Handlebars.js does', async () => {
    const template = (name) => Handlebars.compile(readFileSync(join(REPO, 'studio', 'templates', name), 'utf8'));
    const head = template('head.html');
    const end = template('end.html')({});
    for (const spec of PAGES.filter((p) => p.name !== 'hub')) {
      const html = await (await fetch(node.url + spec.path)).text();
      const expected_head = head({ title: spec.title, [`is_${spec.name}`]: true });
      assert.ok(html.includes(expected_head), `${spec.path}: head`);
      assert.ok(html.includes(end), `${spec.path}: end`);
      assert.ok(html.indexOf(expected_head) < html.lastIndexOf(end));
    }
  });

  test('look: the shell\'s sizes and colours', async () => {
    const page = await shell_page('/chat');
    await page.evaluate(() => { toast('a', 'success'); toast_big('b', 'c'); });
    const cases = [
      ['body', 'font-family', 'Roboto, sans-serif'],
      ['body', 'color', 'rgb(255, 255, 255)'],
      ['.left-menu', 'width', '65px'],
      ['.left-menu', 'background-color', 'rgb(13, 13, 13)'],
      ['.menu-item.active', 'background-color', 'rgb(55, 55, 55)'],
      ['.menu-item', 'width', '60px'],
      ['.menu-item', 'height', '65px'],
      ['.menu-item img', 'width', '30px'],
      ['.side-panel', 'width', '300px'],
      ['.side-panel', 'background-color', 'rgb(19, 19, 19)'],
      ['.side-nav', 'height', '60px'],
      ['.side-nav', 'background-color', 'rgb(13, 13, 13)'],
      ['.main-column', 'background-color', 'rgb(23, 23, 23)'],
      ['.title-bar', 'height', '60px'],
      ['.title-bar', 'background-color', 'rgb(13, 13, 13)'],
      ['.page-heading', 'font-weight', '700'],
      ['footer', 'height', '60px'],
      ['footer', 'background-color', 'rgb(19, 19, 19)'],
      ['footer', 'color', 'rgb(132, 132, 132)'],
      ['footer .link', 'color', 'rgb(255, 255, 255)'],
      ['#mount-btn', 'background-color', 'rgb(251, 120, 0)'],
      ['#mount-btn', 'border-radius', '15px'],
      ['#mount-btn', 'min-width', '120px'],
      ['#mount-btn', 'min-height', '42px'],
      ['.toast-container', 'width', '330px'],
      ['.toast-container', 'right', '20px'],
      ['.toast-container', 'bottom', '70px'],
      ['.toast:not(.toast-big)', 'width', '300px'],
      ['.toast:not(.toast-big)', 'background-color', 'rgba(106, 65, 28, 0.66)'],
      ['.toast-big', 'background-color', 'rgb(106, 65, 28)'],
      ['.toast-big', 'animation-duration', '0.5s'],
    ];
    const got = await page.evaluate((list) => list.map(([selector, property]) =>
      getComputedStyle(document.querySelector(selector)).getPropertyValue(property)), cases);
    cases.forEach(([selector, property, expected], i) => assert.equal(got[i], expected, `${selector} ${property}`));
    const link = await page.evaluate(() => {
      const span = document.createElement('span');
      span.className = 'link';
      document.querySelector('.page-content').append(span);
      return getComputedStyle(span).color;
    });
    assert.equal(link, 'rgb(30, 128, 255)');
    await page.context().close();
  });

  test('hub side panel: search box, four categories, the node\'s tags and publishers as data', async () => {
    const page = await shell_page('/hub');
    const side = await page.evaluate(() => {
      const box = document.getElementById('search-input');
      const headings = [...document.querySelectorAll('.side-heading')].map((h) => h.textContent);
      const [categories, tags, publishers] = [...document.querySelectorAll('.side-content .chips')];
      return {
        placeholder: box.placeholder, tooltip: box.title, headings,
        categories: [...categories.children].map((c) => [c.textContent.trim(), c.querySelector('img').getAttribute('src')]),
        tags: [...tags.children].map((c) => c.textContent),
        publishers: [...publishers.children].map((c) => [c.textContent, c.querySelector('img').getAttribute('src')]),
      };
    });
    assert.equal(side.placeholder, 'search models, datasets, papers, code');
    assert.equal(side.tooltip, 'search models, datasets, papers, code');
    assert.deepEqual(side.headings, ['categories', 'tags', 'publishers']);
    assert.deepEqual(side.categories, [['Models', '/static/img/model.svg'], ['Code', '/static/img/code.svg'],
      ['Datasets', '/static/img/dataset.svg'], ['Papers', '/static/img/paper.svg']]);
    assert.equal(side.tags.length, 20);
    assert.deepEqual(side.tags.slice(0, 3), ['llm', 'gguf', 'llama']);
    assert.equal(side.tags[10], 'mixture of experts');
    assert.equal(side.publishers.length, 16);
    assert.deepEqual(side.publishers[0], ['meta', `${hub.url}/static/img/users/meta.png`]);
    assert.deepEqual(side.publishers[15], ['2noise', `${hub.url}/static/img/users/2noise.png`]);

    // Each chip hands its own text to the page function; swap the functions in to see the calls.
    const calls = await page.evaluate(() => {
      const seen = [];
      window.search_category = (value) => seen.push(['category', value]);
      window.search_tag = (value) => seen.push(['tag', value]);
      window.search_string = (value) => seen.push(['string', value]);
      window.search_key_pressed = () => seen.push(['key']);
      const [categories, tags, publishers] = [...document.querySelectorAll('.side-content .chips')];
      categories.children[2].click();
      tags.children[10].click();
      publishers.children[1].click();
      document.getElementById('search-input').dispatchEvent(new KeyboardEvent('keyup', { key: 'a' }));
      return seen;
    });
    assert.deepEqual(calls, [['category', 'datasets'], ['tag', 'mixture of experts'], ['string', 'mistralai'], ['key']]);
    await page.context().close();
  });

  test('chat and node side panels hold their controls; other pages nothing beyond the history row', async () => {
    const chat = await shell_page('/chat');
    const controls = await chat.evaluate(() => ({
      options: [...document.querySelectorAll('#model-select option')].length,
      buttons: ['mount-btn', 'unmount-btn', 'mounting-btn'].map((id) => document.getElementById(id)?.textContent),
      new_chat: document.querySelector('.chat-side > button.new-chat-button')?.textContent.trim(),
      new_chat_icon: document.querySelector('.new-chat-button img')?.getAttribute('src'),
      session_list: document.querySelectorAll('.side-panel .chat-items').length,
    }));
    assert.ok(controls.options >= 1, 'the model list is there');
    assert.deepEqual(controls.buttons, ['Mount', 'Unmount', 'Mounting']);
    assert.equal(controls.new_chat, 'New Chat');
    assert.equal(controls.new_chat_icon, '/static/img/add.png');
    assert.equal(controls.session_list, 1);
    await chat.context().close();

    // The shell's own markup of the chat list, before any script changed it.
    const html = await (await fetch(node.url + '/chat')).text();
    assert.match(html, /<select id="model-select"[^>]*>\s*<option value="">--choose a model--<\/option>\s*<\/select>/);

    const node_page = await shell_page('/node');
    const button = await node_page.evaluate(() => {
      const found = document.querySelector('.side-content button');
      return { text: found.textContent.trim(), icon: found.querySelector('img').getAttribute('src') };
    });
    assert.deepEqual(button, { text: 'show downloads', icon: '/static/img/folder.svg' });
    await node_page.context().close();

    for (const path of ['/account', '/leaderboards', '/settings']) {
      const page = await shell_page(path);
      const children = await page.$$eval('.side-panel > *', (list) => list.map((e) => e.className));
      assert.deepEqual(children, ['side-nav'], path);
      await page.context().close();
    }
  });

  test('backend ping: third failure overall shows the unclosable popup, a good ping removes it', async () => {
    // The page's own ping timer stays still: only the calls below ping.
    const page = await shell_page('/settings', { clock: true });
    const ping = async (ok) => {
      page.ping_ok = ok;
      await page.evaluate(() => ping_backend());
      return popup_texts(page);
    };
    assert.deepEqual(await ping(false), []);
    assert.deepEqual(await ping(false), []);
    assert.deepEqual(await ping(true), []);
    assert.deepEqual(await ping(false), [{ title: UNREACHABLE_TITLE, message: UNREACHABLE_MESSAGE }],
      'the third failure, though not consecutive');
    assert.deepEqual(await page.evaluate(() => [unreachable_count, unreachable]), [3, true]);
    await animations_ended(page);
    await screenshot(page, 'shell-backend-unreachable');

    // Neither the backdrop nor anything else on it closes it.
    await page.click('#backend-unreachable .popup-backdrop', { position: { x: 5, y: 5 } });
    assert.equal((await popup_texts(page)).length, 1);
    assert.equal(await page.locator('#backend-unreachable .close-x').count(), 0);
    assert.equal(await page.locator('#backend-unreachable img').getAttribute('src'), '/static/img/warn.png');

    assert.deepEqual(await ping(false), [{ title: UNREACHABLE_TITLE, message: UNREACHABLE_MESSAGE }],
      'a failure while it is shown adds no second one');
    assert.deepEqual(await ping(true), []);
    assert.deepEqual(await ping(true), []);
    assert.deepEqual(await ping(false), [{ title: UNREACHABLE_TITLE, message: UNREACHABLE_MESSAGE }],
      'the count is never reset: the next failure shows it again at once');
    await page.context().close();
  });

  test('each page runs the ping on its own timer every 5000 ms', async () => {
    for (const spec of PAGES) {
      const page = await shell_page(spec.path, { clock: true });
      page.ping_ok = false;
      // Stop the flow of time at load, then let the page settle its own first fetches.
        await page.waitForLoadState('networkidle');
      await page.clock.runFor(4000);
      await page.waitForTimeout(200); // a while in which a ping sent too early would be answered
      assert.equal(await page.evaluate(() => unreachable_count), 0, `${spec.path}: no ping before 5 s`);
      await page.clock.runFor(11500);
      await assert_eventually(() => page.evaluate(() => unreachable_count === 3));
      assert.deepEqual(await popup_texts(page), [{ title: UNREACHABLE_TITLE, message: UNREACHABLE_MESSAGE }],
        `${spec.path}: the third failed ping at 15 s`);
      await page.context().close();
    }
  });

  test('popup: texts shown literally; the X and the backdrop close it', async () => {
    const page = await shell_page();
    const markup = ['<img src=x onerror="window.injected=1">', '<b>bold</b> & "quoted"'];
    for (const closer of ['.close-x', '.popup-backdrop']) {
      await page.evaluate(([title, msg]) => popup(title, msg), markup);
      assert.deepEqual(await popup_texts(page), [{ title: markup[0], message: markup[1] }]);
      assert.equal(await page.locator('.popup img, .popup-message b').count(), 0, 'no markup was made');
      const box = await page.$eval('.popup-box', (b) => [b.offsetWidth, b.offsetHeight]);
      assert.deepEqual(box, [450, 250], '30 % of the window wide, 250 px high');
      if (closer === '.close-x') {
        await animations_ended(page);
        await screenshot(page, 'shell-popup');
      }
      await page.click(`.popup ${closer}`, { position: closer === '.popup-backdrop' ? { x: 5, y: 5 } : undefined });
      assert.deepEqual(await popup_texts(page), [], closer);
    }
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await page.context().close();
  });

  test('toast: icon by type, literal text, newest at the bottom, closes itself after 6000 ms', async () => {
    const page = await shell_page('/settings', { clock: true });
    const cases = [
      ['success', '/static/img/check.png'],
      ['warn', '/static/img/warn.png'],
      ['remove', '/static/img/remove.png'],
      ['pause', '/static/img/pause.png'],
      ['info', null],
      ['constructor', null],
      [undefined, null],
    ];
    for (const [type, icon] of cases) {
      await page.evaluate((t) => toast(`<i>${t}</i>`, t), type);
    }
    const shown = await page.$$eval('.toast-container > .toast', (boxes) => boxes.map((b) => ({
      text: b.querySelector('b').textContent,
      icon: b.querySelector('img')?.getAttribute('src') ?? null,
      markup: b.querySelectorAll('i').length,
    })));
    assert.deepEqual(shown, cases.map(([type, icon]) => ({ text: `<i>${type}</i>`, icon, markup: 0 })));
    await page.evaluate(() => toast_big('Version Outdated', 'update to the latest version'));
    await animations_ended(page);
    await screenshot(page, 'shell-toasts');
    await page.evaluate(() => document.querySelector('.toast-big').remove());

    await page.clock.runFor(5900);
    assert.equal(await page.locator('.toast').count(), cases.length, 'still there before 6000 ms');
    await page.clock.runFor(200);
    assert.equal(await page.locator('.toast.closing').count(), cases.length, 'fading out after 6000 ms');
    await page.clock.runFor(700);
    assert.equal(await page.locator('.toast').count(), 0, 'gone after the fade');

    // toast_big: title and message as text, its X closes it early.
    await page.evaluate(() => toast_big('<u>Title</u>', '<script>window.injected=1</script>line'));
    const big = await page.evaluate(() => {
      const box = document.querySelector('.toast-big');
      return [box.querySelector('.toast-title').textContent, box.querySelector('.toast-message').textContent,
        box.querySelectorAll('u, script').length];
    });
    assert.deepEqual(big, ['<u>Title</u>', '<script>window.injected=1</script>line', 0]);
    await page.click('.toast-big .close-x');
    await page.clock.runFor(700);
    assert.equal(await page.locator('.toast-big').count(), 0);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    await page.context().close();
  });

  test('format_bytes and its MB and GB forms', async () => {
    const page = await shell_page();
    const KB = 1024;
    const cases = [
      [0, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1536, '1.50 KB'],
      [KB * KB - 1, '1024.00 KB'], [KB ** 2, '1.00 MB'], [5.25 * KB ** 2, '5.25 MB'],
      [KB ** 3, '1.00 GB'], [123.456 * KB ** 3, '123.46 GB'], [KB ** 4, '1.00 TB'], [3 * KB ** 5, '3072.00 TB'],
    ];
    const got = await page.evaluate((values) => values.map((v) => format_bytes(v)), cases.map(([v]) => v));
    assert.deepEqual(got, cases.map(([, text]) => text));
    assert.deepEqual(await page.evaluate(() => [format_bytes_mb(1572864), format_bytes_mb(0), format_bytes_gb(3 * 1024 ** 3),
      format_bytes_gb(512 * 1024 ** 2)]), ['1.50', '0.00', '3.00', '0.50']);
    await page.context().close();
  });

  test('deepEqual and arraysAreEqual', async () => {
    const page = await shell_page();
    const results = await page.evaluate(() => {
      const shared = { a: 1 };
      const deep = [
        [1, 1, true], [1, '1', false], ['a', 'a', true], [null, null, true], [null, {}, false], [{}, null, false],
        [undefined, null, false], [shared, shared, true], [{ a: 1, b: [1, 2] }, { b: [1, 2], a: 1 }, true],
        [{ a: 1 }, { a: 1, b: 2 }, false], [{ a: 1, b: 2 }, { a: 1 }, false], [{ a: undefined }, { b: undefined }, false],
        [{ a: { b: { c: [1, { d: 'x' }] } } }, { a: { b: { c: [1, { d: 'x' }] } } }, true],
        [{ a: { b: { c: [1, { d: 'x' }] } } }, { a: { b: { c: [1, { d: 'y' }] } } }, false],
        [[1, 2, 3], [1, 2, 3], true], [[1, 2, 3], [1, 2], false], [[1, [2, 3]], [1, [2, 4]], false],
        [{ 0: 'x' }, ['x'], true], [{}, [], true],
      ].map(([a, b, expected]) => [deepEqual(a, b), expected]);
      const arrays = [
        [[], [], true], [[1], [1, 2], false], [[{ role: 'user', content: 'hi' }], [{ content: 'hi', role: 'user' }], true],
        [[{ role: 'user', content: 'hi' }], [{ role: 'user', content: 'hi!' }], false], [['1'], [1], false],
      ].map(([a, b, expected]) => [arraysAreEqual(a, b), expected]);
      return [...deep, ...arrays];
    });
    results.forEach(([got, expected], index) => assert.equal(got, expected, `case ${index}`));
    await page.context().close();
  });

  test('replace_links_with_divs: absolute targets kept, others become the base path, clicks open the link', async () => {
    const page = await shell_page();
    const base = 'https://hub.example/meta/Lodestar/';
    const result = await page.evaluate((base_path) => {
      const area = document.createElement('div');
      area.id = 'readme';
      area.innerHTML = '<p><a href="https://example.org/a?b=1">abs <b>bold</b></a> <a href="http://plain.example/">plain</a>'
        + ' <a href="docs/setup.md">relative</a> <a href="#top">anchor</a> <a href="javascript:alert(1)">js</a>'
        + ' <a>bare</a></p>';
      const outside = document.createElement('div');
      outside.innerHTML = '<a href="docs/outside.md">outside</a>';
      document.querySelector('.page-content').append(area, outside);
      replace_links_with_divs('#readme', base_path);
      return {
        links_left: area.querySelectorAll('a').length,
        outside_kept: outside.querySelectorAll('a').length,
        spans: [...area.querySelectorAll('span.link')].map((s) => [s.title, s.innerHTML]),
      };
    }, base);
    assert.equal(result.links_left, 0);
    assert.equal(result.outside_kept, 1, 'only inside the selected element');
    assert.deepEqual(result.spans, [
      ['https://example.org/a?b=1', 'abs <b>bold</b>'],
      ['http://plain.example/', 'plain'],
      [base, 'relative'],
      [base, 'anchor'],
      [base, 'js'],
      [base, 'bare'],
    ]);
    const before_url = page.url();
    await page.click('#readme span.link >> nth=0');
    await page.click('#readme span.link >> nth=2');
    await page.waitForFunction(() => true);
    await assert_eventually(() => page.opened.length === 2);
    assert.deepEqual(page.opened, [
      { method: 'POST', body: 'https://example.org/a?b=1' },
      { method: 'POST', body: base },
    ]);
    assert.equal(page.url(), before_url, 'the window stays where it was');
    assert.deepEqual(await popup_texts(page), []);
    // No selected element: nothing happens.
    await page.evaluate(() => replace_links_with_divs('#nothing-here', 'x'));
    await page.context().close();
  });

  test('open_link: the body is the URL; a failure shows the closable backend popup', async () => {
    const page = await shell_page();
    const expected = { title: 'backend unreachable',
      message: 'the backend may have crashed. restart the backend service and reload the page' };
    await page.evaluate(() => open_link('https://brenvik.example/docs?x=1&y=2'));
    assert.deepEqual(page.opened, [{ method: 'POST', body: 'https://brenvik.example/docs?x=1&y=2' }]);
    assert.deepEqual(await popup_texts(page), []);
    for (const status of [500, 404, 'abort']) {
      page.open_link_status = status;
      await page.evaluate(() => open_link('https://brenvik.example/'));
      assert.deepEqual(await popup_texts(page), [expected], String(status));
      await page.click('.popup .close-x');
    }
    // The footer's maker link goes the same way.
    page.open_link_status = 200;
    await page.click('footer .link');
    await assert_eventually(() => page.opened.length === 5);
    assert.deepEqual(page.opened.at(-1), { method: 'POST', body: 'https://brenvik.example' });
    await page.context().close();
  });

  test('version outdated: main_load shows the big notice only when const.js says so', async () => {
    const page = await shell_page();
    assert.equal(await page.evaluate(() => version_outdated), false, 'a fresh node is not outdated');
    await page.evaluate(() => main_load());
    assert.equal(await page.locator('.toast').count(), 0);
    await page.evaluate(() => { version_outdated = true; main_load(); });
    assert.deepEqual(await page.$$eval('.toast-big', (boxes) => boxes.map((b) => [
      b.querySelector('.toast-title').textContent, b.querySelector('.toast-message').textContent])),
    [['Version Outdated', 'update to the latest version']]);
    await page.context().close();

    // The page's own load runs it: serve the node's const.js with the flag turned on.
    const outdated = await open_page(browser);
    await outdated.route('**/dynamic/const.js', async (route) => {
      const reply = await route.fetch();
      const text = await reply.text();
      assert.match(text, /let version_outdated = false;/);
      await route.fulfill({ response: reply, body: text.replace('version_outdated = false', 'version_outdated = true') });
    });
    await outdated.goto(node.url + '/settings', { waitUntil: 'load' });
    await assert_eventually(async () => (await outdated.locator('.toast-big .toast-title').allTextContents())
      .includes('Version Outdated'));
    await screenshot(outdated, 'shell-version-outdated');
    await outdated.context().close();
  });
});

// Before a page loads: gives a wait for the end of its own start-up work, that is every promise of
// its load handlers settled and none of its requests in flight (the chat page polls every 500 ms,
// so the network is never idle for long). A load handler's rejection still reaches the page as an
// uncaught error.
async function watch_start_up(page) {
  const in_flight = new Set();
  page.on('request', (request) => in_flight.add(request));
  page.on('requestfinished', (request) => in_flight.delete(request));
  page.on('requestfailed', (request) => in_flight.delete(request));
  await page.addInitScript(() => {
    const add = window.addEventListener;
    window.__load_work = [];
    window.addEventListener = function (type, listener, options) {
      if (type !== 'load' || typeof listener !== 'function') return add.call(this, type, listener, options);
      return add.call(this, type, function (event) {
        const result = listener.call(this, event);
        window.__load_work.push(Promise.resolve(result).then(() => {}, (error) => { setTimeout(() => { throw error; }); }));
        return result;
      }, options);
    };
  });
  return () => assert_eventually(async () => in_flight.size === 0 &&
    page.evaluate(() => Promise.all(window.__load_work).then(() => true)), 20000);
}

// Until the page's animations (a popup's or a notice's fade-in) have run to their end.
function animations_ended(page) {
  return assert_eventually(() => page.evaluate(() => document.getAnimations().every((a) => a.playState !== 'running')));
}

async function assert_eventually(predicate, timeout = 5000) {
  const deadline = Date.now() + timeout;
  while (!(await predicate())) {
    if (Date.now() > deadline) assert.fail(`not met within ${timeout} ms: ${predicate}`);
    await new Promise((done) => setTimeout(done, 25));
  }
}
