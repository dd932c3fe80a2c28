// The hub and leaderboards pages with listings of thousands, which they draw over many tasks: the
// end must be what a short listing shows (every card or option once, in order, rows unbroken from
// one drawn part to the next at any column count), and a listing chosen while another is still
// being drawn shows its own cards only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { open_page, start_stack, wait_until } from './harness.mjs';

const kModels = 1000;
const kCode = 300;
const kOptions = 700;
const kCodeOptions = 300;

function resource(category, i) {
  return { category, varnholt_id: `${category}-${i}`, namespace: `publisher${i % 50}`,
    // Now and then a name long enough to wrap: its row is taller than the others.
    name: `${category}-${i}` + (i % 97 === 5 ? '-with-a-name-long-enough-to-take-a-second-line-on-its-card' : ''),
    torrent: 'magnet:?xt=urn:btih:' + String(i).padStart(40, '0'), size: 1000 + i, time_published: 1700000000000 + i,
    tags: ['gguf'], label: 'text-generation' };
}

const kResources = [
  ...Array.from({ length: kModels }, (_, i) => resource('Model', i)),
  ...Array.from({ length: kCode }, (_, i) => resource('Code', i)),
];
// Votes in no order, with ties, up to seven digits.
const kBoard = Array.from({ length: kOptions }, (_, i) => ({ namespace: `publisher${i % 50}`, name: `option-${i}`,
  votes: (i * 7919) % 1201 * 997 }));
const kCatalogue = {
  resources: kResources,
  leaderboards: [{ name: 'Best Models', options: kBoard }, { name: 'Best Code', options: kBoard.slice(0, kCodeOptions) }],
  rewards: {},
};

let stack, hub, node, browser;

before(async () => {
  stack = await start_stack({ catalogue: kCatalogue, node: true });
  ({ hub, node, browser } = stack);
});

after(async () => { await stack?.stop(); });

const titles = (list) => list.map((r) => `${r.namespace} / ${r.name}`);
const shown_titles = (page) => page.$$eval('.hub-items .hub-item .hub-item-title', (items) => items.map((item) => item.textContent));
const card_count = (page) => page.locator('.hub-items .hub-item').count();

test('a long listing shows every card once, in the hub order, in unbroken rows at any width', async () => {
  const models = kResources.filter((r) => r.category === 'Model');
  // Three, six and nine columns.
  for (const width of [1500, 2600, 3300]) {
    const page = await open_page(browser, node.url + '/hub?model', { context: { viewport: { width, height: 800 } } });
    await wait_until(async () => (await card_count(page)) === kModels, { timeout: 30000 });
    assert.deepEqual(await shown_titles(page), titles(models), `width ${width}`);
    // Where each card stands: the n-th card of a row stands where the n-th card of the first row
    // does, and every card of a row shares the row's top.
    const boxes = await page.$$eval('.hub-items .hub-item', (items) => items.map((item) => {
      const box = item.getBoundingClientRect();
      return [Math.round(box.left), Math.round(box.top)];
    }));
    const columns = boxes.filter(([, top]) => top === boxes[0][1]).length;
    assert.ok(columns >= 3, `width ${width}: ${columns} columns`);
    boxes.forEach(([left, top], index) => {
      const first_of_row = boxes[index - (index % columns)];
      assert.deepEqual([left, top], [boxes[index % columns][0], first_of_row[1]], `width ${width}, card ${index}`);
      if (index >= columns && index % columns === 0) assert.ok(top > boxes[index - columns][1], `width ${width}, card ${index}`);
    });
    assert.deepEqual(page.errors, [], `width ${width}`);
    await page.context().close();
  }
});

test('a chip clicked while a long listing is still being drawn ends with its own cards only', async () => {
  const page = await open_page(browser);
  // The click comes from the page itself, as soon as the first cards of the long listing show.
  await page.addInitScript((total) => {
    window.__cards_at_click = null;
    addEventListener('DOMContentLoaded', () => {
      new MutationObserver((changes, observer) => {
        const count = document.querySelectorAll('.hub-items .hub-item').length;
        if (count === 0) return;
        observer.disconnect();
        window.__cards_at_click = count;
        if (count < total) document.querySelector('.chips .chip[onclick*="\'code\'"]').click();
      }).observe(document.querySelector('.hub-items'), { childList: true, subtree: true });
    });
  }, kModels);
  await page.goto(node.url + '/hub?model', { waitUntil: 'load' });
  await wait_until(() => page.evaluate(() => window.__cards_at_click !== null), { timeout: 30000 });
  const at_click = await page.evaluate(() => window.__cards_at_click);
  assert.ok(at_click > 0 && at_click < kModels, `${at_click} cards shown at the click`);

  const code = titles(kResources.filter((r) => r.category === 'Code'));
  await wait_until(async () => (await card_count(page)) === kCode, { timeout: 30000 });
  // As many frames as the whole first listing takes to draw at one part a frame (the page's own
  // pace, a frame then a task): its parts, had they gone on, would all have run by then.
  await page.evaluate((total) => new Promise((done) => {
    const next = (left) => (left === 0 ? done() : requestAnimationFrame(() => setTimeout(() => next(left - 1), 0)));
    next(Math.ceil(total / cards_per_part) + 10);
  }), kModels);
  assert.deepEqual(await shown_titles(page), code);
  assert.match(await page.locator('.home-banner').textContent(), /code on/);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test('boards of hundreds are drawn whole and ranked, the node\'s vote marked and every button voting', async () => {
  await hub.reset();
  const rank = (options) => options.map((option, index) => [option, index]).sort((a, b) => b[0].votes - a[0].votes || a[1] - b[1])
    .map(([option]) => option);
  // The node's own vote for an option ranked far down the board, which the hub counts.
  const voted = { ...rank(kBoard)[kOptions - 40] };
  await hub.register_vote(node.wallet(), 'Best Models', voted.namespace, voted.name);
  voted.votes += 1;
  const ranked = rank(kBoard.map((option) => (option.name === voted.name ? voted : option)));

  const page = await open_page(browser, node.url + '/leaderboards', { context: { locale: 'en-US' } });
  await wait_until(() => page.evaluate((total) => document.querySelectorAll('.board-item').length === total &&
    document.querySelectorAll('.vote-button.voted').length === 1, kOptions + kCodeOptions), { timeout: 30000 });
  const items = await page.$$eval('.board:first-child .board-item', (list) => list.map((item) => [
    item.querySelector('.item-rank').textContent, item.querySelector('.item-name').textContent,
    item.querySelector('.item-votes').textContent, item.id, item.querySelector('.vote-button').textContent]));
  assert.deepEqual(items, ranked.map((option, index) => [String(index + 1), `${option.namespace}/${option.name}`,
    `${option.votes.toLocaleString('en-US')} votes`, `best-models_${option.namespace}_${option.name}`,
    option === voted ? 'voted' : 'vote']));
  assert.deepEqual(await page.$$eval('.board:last-child .item-name', (list) => list.map((item) => item.textContent)),
    rank(kBoard.slice(0, kCodeOptions)).map((option) => `${option.namespace}/${option.name}`));

  // The page's last button, drawn in the last part, votes through the node (one vote a board).
  const last = rank(kBoard.slice(0, kCodeOptions)).at(-1);
  await page.locator('.board:last-child .board-item').last().locator('.vote-button').click();
  await wait_until(async () => (await page.locator('.toast-container').textContent()).includes('Vote Successful'), { timeout: 15000 });
  await wait_until(async () => (await hub.record()).votes.some((vote) => vote.accepted && vote.category === 'Best Code' &&
    vote.namespace === last.namespace && vote.name === last.name), { timeout: 10000 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
