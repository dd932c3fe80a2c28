// The leaderboards page against the real node and devhub: ranking, ids, rank styles, the node's
// own votes, and votes cast from the page travelling through the node's signing route to the hub.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sleep, wait_until } from './harness.mjs';
import { cast_vote_at_hub, hub, open_voting_page, page, toast_text, use_voting_stack, wallet } from './voting_stack.mjs';

// Hub order on purpose: the ranking must come from the votes, ties keeping this order.
const kOddBoard = 'Odd <i>Board</i>';
const kOddNamespace = '<img src=x onerror="window.__injected=1">';
const kOddName = 'it\'s "quoted" & <b>bold</b>';
const kCatalogue = {
  resources: [],
  leaderboards: [
    {
      name: 'Best Models',
      options: [
        { namespace: 'meta', name: 'llama-small', votes: 10 },
        { namespace: 'mistralai', name: 'mixtral-big', votes: 1000 },
        { namespace: 'tinygrad', name: 'tie-first', votes: 377 },
        { namespace: 'allenai', name: 'tie-second', votes: 377 },
        { namespace: '2noise', name: 'tts', votes: 5 },
        { namespace: 'pytorch', name: 'vision', votes: 2 },
        { namespace: 'huggingface', name: 'tiny', votes: 1 },
      ],
    },
    {
      name: kOddBoard,
      options: [
        { namespace: 'plain', name: 'two words', votes: 0 },
        { namespace: kOddNamespace, name: kOddName, votes: 12345678 },
      ],
    },
    { name: 'Best Code', options: [{ namespace: 'mozilla-ocho', name: 'llamafile', votes: 3 }] },
  ],
  rewards: {},
};

// Width, background and glow colour, then font sizes of number, name, votes, and the avatar's side.
const kRankLooks = {
  1: [800, 'rgb(157, 116, 19)', 70, 35, 18, 45],
  2: [750, 'rgb(103, 2, 132)', 55, 30, 16, 40],
  3: [700, 'rgb(85, 45, 6)', 50, 25, 15, 35],
  4: [650, 'rgb(11, 76, 140)', 45, 20, 14, 30],
  5: [600, 'rgb(5, 96, 5)', 40, 18, 13, 25],
  later: [800, 'rgba(0, 0, 0, 0)', 70, 35, 18, 45],
};

use_voting_stack(kCatalogue);

const open_leaderboards = () => open_voting_page('/leaderboards');

const wait_for_boards = () => page.waitForSelector('.board-item', { timeout: 15000 });

function read_boards() {
  return page.evaluate(() => [...document.querySelectorAll('.board')].map((board) => ({
    title: board.querySelector('.board-title').textContent,
    items: [...board.querySelectorAll('.board-item')].map((item) => {
      const style = getComputedStyle(item);
      const size = (selector) => parseFloat(getComputedStyle(item.querySelector(selector)).fontSize);
      const avatar = item.querySelector('.item-avatar');
      const button = item.querySelector('.vote-button');
      return {
        id: item.id,
        rank: item.querySelector('.item-rank').textContent,
        name: item.querySelector('.item-name').textContent,
        votes: item.querySelector('.item-votes').textContent,
        avatar: avatar.getAttribute('src'),
        look: [Math.round(item.getBoundingClientRect().width), style.backgroundColor,
          size('.item-rank'), size('.item-name'), size('.item-votes'), Math.round(avatar.getBoundingClientRect().width)],
        glow: style.boxShadow,
        height: Math.round(item.getBoundingClientRect().height),
        radius: style.borderTopLeftRadius,
        button: button.textContent,
        button_background: getComputedStyle(button).backgroundColor,
        button_cursor: getComputedStyle(button).cursor,
      };
    }),
  })));
}

// The messages of the large notices with that title, as shown.
const big_notices = (title) => page.evaluate((wanted) => [...document.querySelectorAll('.toast-big')]
  .filter((box) => box.querySelector('.toast-title')?.textContent === wanted)
  .map((box) => box.querySelector('.toast-message').textContent), title);

test('ranks every board by votes with ids, rank styles and English number format', async () => {
  await open_leaderboards();
  await wait_for_boards();
  const boards = await read_boards();

  assert.deepEqual(boards.map((board) => board.title), ['Best Models', kOddBoard, 'Best Code']);
  const models = boards[0].items;
  assert.deepEqual(models.map((item) => [item.rank, item.name, item.votes]), [
    ['1', 'mistralai/mixtral-big', '1,000 votes'],
    ['2', 'tinygrad/tie-first', '377 votes'],
    ['3', 'allenai/tie-second', '377 votes'],
    ['4', 'meta/llama-small', '10 votes'],
    ['5', '2noise/tts', '5 votes'],
    ['6', 'pytorch/vision', '2 votes'],
    ['7', 'huggingface/tiny', '1 votes'],
  ]);
  assert.equal(models[0].id, 'best-models_mistralai_mixtral-big');
  assert.equal(models[6].id, 'best-models_huggingface_tiny');
  assert.equal(models[0].avatar, `${hub.url}/static/img/users/mistralai.png`);

  for (const item of models) {
    const look = kRankLooks[item.rank] ?? kRankLooks.later;
    assert.deepEqual(item.look, look, `rank ${item.rank}`);
    assert.equal(item.height, 100);
    assert.equal(item.radius, '15px');
    if (kRankLooks[item.rank]) assert.ok(item.glow.includes(look[1]), `rank ${item.rank} glows: ${item.glow}`);
    else assert.equal(item.glow, 'none');
    assert.equal(item.button, 'vote');
  }

  // Outside text stays text: in the title, the names and the ids.
  const odd = boards[1].items;
  assert.deepEqual(odd.map((item) => [item.name, item.votes]),
    [[`${kOddNamespace}/${kOddName}`, '12,345,678 votes'], ['plain/two words', '0 votes']]);
  assert.equal(odd[0].id, `odd-<i>board</i>_${kOddNamespace}_${kOddName}`);
  assert.equal(odd[1].id, 'odd-<i>board</i>_plain_two words');
  assert.equal(await page.locator('.board i, .board b, .board-items img:not(.item-avatar)').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);

  const loaded = await page.evaluate(() => [...document.querySelectorAll('.item-avatar')].slice(0, 3)
    .every((image) => image.complete && image.naturalWidth > 0));
  assert.ok(loaded, 'the hub\'s avatars load');
  assert.deepEqual(page.errors, []);
});

test('marks the options the hub holds as the node\'s votes, and only those', async () => {
  await cast_vote_at_hub('Best Models', 'allenai', 'tie-second');
  await cast_vote_at_hub(kOddBoard, kOddNamespace, kOddName);
  await open_leaderboards();
  await wait_for_boards();
  const items = (await read_boards()).flatMap((board) => board.items);
  const voted = items.filter((item) => item.button === 'voted');
  assert.deepEqual(voted.map((item) => item.id),
    ['best-models_allenai_tie-second', `odd-<i>board</i>_${kOddNamespace}_${kOddName}`]);
  for (const item of voted) {
    assert.equal(item.button_background, 'rgb(60, 52, 47)');
    assert.equal(item.button_cursor, 'not-allowed');
  }
  const unvoted = items.find((item) => item.id === 'best-models_mistralai_mixtral-big');
  assert.equal(unvoted.button, 'vote');
  assert.notEqual(unvoted.button_background, 'rgb(60, 52, 47)');
  // The node's vote counts on the board too: 378 now ranks tie-second above tie-first.
  assert.equal(items[1].id, 'best-models_allenai_tie-second');
  assert.equal(items[1].votes, '378 votes');
  assert.deepEqual(page.errors, []);
});

test('a vote from the page reaches the hub signed by the node, shows success and reloads', async () => {
  await open_leaderboards();
  await wait_for_boards();
  const { node_id, wallet_address } = await page.evaluate(() => ({ node_id, wallet_address }));
  const item = page.locator(`[id="odd-<i>board</i>_${kOddNamespace.replaceAll('"', '\\"')}_${kOddName.replaceAll('"', '\\"')}"]`);
  const clicked = Date.now();
  const reloaded = page.waitForEvent('load', { timeout: 15000 });
  await item.locator('.vote-button').click();
  await wait_until(async () => (await toast_text()).includes('Vote Successful'), { timeout: 10000 });
  await reloaded;
  assert.ok(Date.now() - clicked >= 2900, 'the page reloads about 3 s after the vote');

  const votes = (await hub.record()).votes;
  assert.equal(votes.length, 1);
  assert.deepEqual(
    { node_id: votes[0].node_id, category: votes[0].category, namespace: votes[0].namespace, name: votes[0].name,
      address: votes[0].address, accepted: votes[0].accepted },
    { node_id, category: kOddBoard, namespace: kOddNamespace, name: kOddName, address: wallet_address, accepted: true });
  assert.equal(node_id, 'VELKN' + wallet.address.toLowerCase().slice(2));

  await wait_for_boards();
  const odd = (await read_boards())[1].items[0];
  assert.equal(odd.button, 'voted');
  assert.equal(odd.votes, '12,345,679 votes');
  assert.deepEqual(page.errors, []);
});

// Failures of the vote: the hub's own refusal, the hub answering an error, and the hub gone.
// A marked button still sends its vote: the hub is the one to refuse it.
const kVoteFailures = [
  { what: 'a second vote on the same board', setup: () => cast_vote_at_hub('Best Models', 'mistralai', 'mixtral-big'),
    message: 'this node has already voted in "Best Models"', button: 'voted' },
  { what: 'the hub answering 503', setup: () => hub.fail({ path: '/api/leaderboard_register_vote', mode: 'status', status: 503, body: 'down <b>for</b> maintenance' }),
    message: 'down <b>for</b> maintenance', button: 'vote' },
  { what: 'the hub closing the connection', setup: () => hub.fail({ path: '/api/leaderboard_register_vote', mode: 'reset' }),
    message: 'Hub unreachable', button: 'vote' },
];

for (const { what, setup, message, button } of kVoteFailures) {
  test(`${what}: "Vote Failed" with the reason as text, no reload`, async () => {
    await setup();
    await open_leaderboards();
    await wait_for_boards();
    await page.evaluate(() => { window.__same_page = true; });
    const accepted_before = (await hub.record()).votes.filter((vote) => vote.accepted).length;
    const pressed = page.locator('#best-models_mistralai_mixtral-big .vote-button');
    assert.equal(await pressed.innerText(), button);
    await pressed.click();
    await wait_until(async () => (await toast_text()).includes('Vote Failed'), { timeout: 10000 });
    assert.deepEqual(await big_notices('Vote Failed'), [message]);
    assert.ok(!(await toast_text()).includes('Vote Successful'));
    await sleep(3500); // past the 3 s after which a successful vote reloads the page
    assert.equal(await page.evaluate(() => window.__same_page), true, 'no reload after a failed vote');
    assert.equal((await hub.record()).votes.filter((vote) => vote.accepted).length, accepted_before);
  });
}

test('a vote request with no reply at all: "Vote Failed" with an empty message', async () => {
  await open_leaderboards();
  await wait_for_boards();
  // Interception: the node always answers, so the lost reply is made in the browser.
  await page.route('**/api/leaderboard_register_vote/**', (route) => route.abort('connectionreset'));
  await page.locator('#best-models_meta_llama-small .vote-button').click();
  await wait_until(async () => (await toast_text()).includes('Vote Failed'), { timeout: 10000 });
  assert.deepEqual(await big_notices('Vote Failed'), ['']);
});

test('boards unavailable: the loading image stays and the ping still runs', async () => {
  await hub.fail({ path: '/api/get_leaderboards', mode: 'status', status: 500 });
  await open_leaderboards();
  const pinged = page.waitForRequest((request) => request.url().endsWith('/api/ping'), { timeout: 12000 });
  await pinged;
  assert.equal(await page.locator('.board-item').count(), 0);
  assert.equal(await page.locator('#page-view img.loading').count(), 1);
  assert.ok(page.errors.length > 0, 'the failure is written to the console');
});

test('the node\'s votes unavailable: boards drawn without marks', async () => {
  await cast_vote_at_hub('Best Code', 'mozilla-ocho', 'llamafile');
  await hub.fail({ path: '/api/get_node_leaderboard_votes/', mode: 'status', status: 500 });
  await open_leaderboards();
  await wait_for_boards();
  const items = (await read_boards()).flatMap((board) => board.items);
  assert.equal(items.length, 10);
  assert.ok(items.every((item) => item.button === 'vote'));
});
