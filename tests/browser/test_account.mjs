// The account page against the real node and devhub: wallet address, balances, the node's votes,
// the purchase popup's input rules, and purchases with their success and failure notices.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { Contract, JsonRpcProvider, parseEther } from 'ethers';
import { REPO, sleep, wait_until } from './harness.mjs';
import { cast_vote_at_hub, hub, node, open_voting_page, page, stack, toast_text, use_voting_stack, wallet } from './voting_stack.mjs';

const kOddNamespace = '<img src=x onerror="window.__injected=1">';
const kCatalogue = {
  resources: [],
  leaderboards: [
    { name: 'Best Models', options: [{ namespace: 'meta', name: 'llama-small', votes: 10 }] },
    { name: 'Odd <i>Board</i>', options: [{ namespace: kOddNamespace, name: 'a & <b>b</b>', votes: 1 }] },
  ],
  rewards: {},
};

const kPanels = ['velk_main', 'velk_base', 'eth_main', 'eth_base', 'rewards_eth', 'rewards_base'];
const kTitles = ['$VELK Balance (MAINNET)', '$VELK Balance (BASE)', '$ETH Balance (MAINNET)', '$ETH Balance (BASE)',
  '$VELK Rewards Earned (MAINNET)', '$VELK Rewards Earned (BASE)'];

// The chain endpoints in the harness's settings refuse connections: every balance read fails.
use_voting_stack(kCatalogue);

// `prepare` runs before the page loads, for interceptions of the page's own requests.
const open_account = (prepare, at = node) => open_voting_page('/account', { prepare, at });

// Each panel's shown value: '' while its loading image is up, null before the view is drawn.
const panel_values = () => page.evaluate((keys) => keys.map((key) => document.getElementById('value-' + key)?.textContent ?? null), kPanels);
const wait_for_balances = () => wait_until(async () => (await panel_values()).every((text) => text), { timeout: 20000 });

// Interception of the node's balance route, for the figures a refused chain endpoint cannot give.
const kBalances = { eth_main: '1.500000', eth_base: '0.250000', velk_main: '1234567.890000', velk_base: '0.000000',
  rewards_eth: 5, rewards_base: 1000 };
function serve_balances(balances = kBalances) {
  return (target) => target.route('**/api/get_crypto_balance/**', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify(balances) }));
}

async function open_buy_popup(chain) {
  await page.locator(`.buy-button[data-chain="${chain}"]`).click();
  await page.waitForSelector('.buy-popup-box');
}

const popup_state = () => page.evaluate(() => ({
  title: document.querySelector('.buy-popup-title').textContent,
  balance: document.querySelector('.buy-popup-balance').textContent,
  amount: document.getElementById('buy-amount').value,
  estimate: document.getElementById('buy-estimate').textContent,
}));

test('balances that cannot be read: the wallet address, "~" in all six panels and no votes', async () => {
  await open_account();
  await wait_for_balances();
  assert.equal(await page.locator('.wallet-label').innerText(), 'wallet address:');
  assert.equal(await page.locator('#wallet-address').innerText(), wallet.address.toLowerCase());
  assert.deepEqual(await page.evaluate((keys) => keys.map((key) =>
    document.querySelector(`#panel-${key} .panel-title`).textContent), kPanels), kTitles);
  assert.deepEqual(await panel_values(), Array(6).fill('~'));
  assert.equal(await page.locator('.no-votes').innerText(), 'no votes');
  assert.deepEqual(await page.locator('.buy-button').allInnerTexts(), ['Buy $VELK', 'Buy $VELK']);
});

test('balances and rewards in the browser\'s number format', async () => {
  const requested = [];
  await open_account(async (target) => {
    target.on('request', (request) => { if (request.url().includes('/api/get_crypto_balance/')) requested.push(new URL(request.url()).pathname); });
    await serve_balances()(target);
  });
  await wait_for_balances();
  assert.deepEqual(requested, [`/api/get_crypto_balance/${wallet.address.toLowerCase()}`]);
  assert.deepEqual(await panel_values(), ['1,234,567.89', '0', '1.5', '0.25', '5', '1,000']);
  assert.deepEqual(page.errors, []);
});

test('a balance reply missing a member leaves every placeholder', async () => {
  const { rewards_base, ...partial } = kBalances;
  assert.equal(rewards_base, 1000);
  await open_account(serve_balances(partial));
  await wait_for_balances();
  assert.deepEqual(await panel_values(), Array(6).fill('~'));
});

test('the node\'s votes from the hub, each a link to the leaderboards page, outside text as text', async () => {
  await cast_vote_at_hub('Best Models', 'meta', 'llama-small');
  await cast_vote_at_hub('Odd <i>Board</i>', kOddNamespace, 'a & <b>b</b>');
  await open_account();
  await page.waitForSelector('.vote');
  const votes = await page.evaluate(() => [...document.querySelectorAll('.vote')].map((vote) => ({
    board: vote.querySelector('.vote-board').textContent,
    href: vote.querySelector('a').getAttribute('href'),
    avatar: vote.querySelector('a img').getAttribute('src'),
    text: vote.querySelector('a').textContent.trim(),
  })));
  assert.deepEqual(votes, [
    { board: 'Best Models', href: '/leaderboards', avatar: `${hub.url}/static/img/users/meta.png`, text: 'meta/llama-small' },
    { board: 'Odd <i>Board</i>', href: '/leaderboards', avatar: `${hub.url}/static/img/users/${encodeURIComponent(kOddNamespace)}.png`,
      text: `${kOddNamespace}/a & <b>b</b>` },
  ]);
  assert.equal(await page.locator('.no-votes').count(), 0);
  assert.equal(await page.locator('.votes-section i, .votes-section b').count(), 0);
  assert.equal(await page.evaluate(() => window.__injected), undefined);
  await page.locator('.vote-link').first().click();
  await page.waitForURL(node.url + '/leaderboards');
});

test('the purchase popup: balance, prefilled amount, estimate and the input rules', async () => {
  await open_account(serve_balances());
  await wait_for_balances();
  await open_buy_popup('MAINNET');
  assert.deepEqual(await popup_state(), { title: 'Buy $VELK (MAINNET)', balance: 'ETH Balance (MAINNET): 1.5',
    amount: '1.5', estimate: '= 540,000 $VELK' });
  assert.equal(await page.locator('.buy-popup-unit').innerText(), 'ETH');
  assert.equal(await page.locator('#buy-submit').innerText(), 'Buy');

  const input = page.locator('#buy-amount');
  await input.press('End');
  // Each step: keys typed at the end, then the input's text and the estimate.
  const steps = [
    ['a', '1.5', '= 540,000 $VELK'],
    ['5', '1.55', '= 558,000 $VELK'],
    ['Backspace', '1.5', '= 540,000 $VELK'],
    ['x', '1.5', '= 540,000 $VELK'],
  ];
  for (const [key, amount, estimate] of steps) {
    await input.press(key);
    const state = await popup_state();
    assert.deepEqual([state.amount, state.estimate], [amount, estimate], `after ${key}`);
  }
  await input.fill('');
  assert.deepEqual(await popup_state().then((state) => [state.amount, state.estimate]), ['', '= 0 $VELK']);
  await input.pressSequentially('2e');
  assert.deepEqual(await popup_state().then((state) => [state.amount, state.estimate]), ['2', '= 720,000 $VELK']);
  await input.fill('1e-7');
  assert.deepEqual(await popup_state().then((state) => [state.amount, state.estimate]), ['1e-7', '= 0.036 $VELK']);

  await page.mouse.click(20, 780);
  assert.equal(await page.locator('#buy-popup').count(), 0, 'a click beside the box closes the popup');

  await open_buy_popup('BASE');
  assert.deepEqual(await popup_state(), { title: 'Buy $VELK (BASE)', balance: 'ETH Balance (BASE): 0.25',
    amount: '0.25', estimate: '= 90,000 $VELK' });
  assert.deepEqual(page.errors, []);
});

test('the popup before the balances arrive shows "~" as balance and amount', async () => {
  await open_account((target) => target.route('**/api/get_crypto_balance/**', () => { /* never answered */ }));
  await page.waitForSelector('.buy-button');
  await open_buy_popup('BASE');
  const state = await popup_state();
  assert.equal(state.balance, 'ETH Balance (BASE): ~');
  assert.equal(state.amount, '~');
});

test('a purchase the node confirms: spinner, "Transaction Successful", popup closed, reload after 2 s', async () => {
  let release;
  const held = new Promise((done) => { release = done; });
  const purchases = [];
  await open_account(async (target) => {
    await serve_balances()(target);
    // Interception: holds the reply open to see the spinner and the guard against a second send,
    // which an instant-mining chain answers too fast to watch; the chain tests below buy for real.
    await target.route('**/api/buy_velk/**', async (route) => {
      purchases.push(new URL(route.request().url()).pathname);
      await held;
      await route.fulfill({ status: 200, body: '' });
    });
  });
  await wait_for_balances();
  await open_buy_popup('BASE');
  await page.locator('#buy-amount').fill('0.125');
  await page.locator('#buy-submit').click();
  await wait_until(() => purchases.length === 1);
  assert.deepEqual(purchases, ['/api/buy_velk/base/0.125']);
  assert.match(await page.locator('#buy-submit img').getAttribute('src'), /\/static\/img\/spinner\.gif$/);
  await page.locator('#buy-submit').click({ force: true });
  await sleep(200); // a while in which a second send would show
  assert.equal(purchases.length, 1, 'a pending purchase is not sent twice');

  const reloaded = page.waitForEvent('load', { timeout: 10000 });
  const answered = Date.now();
  release();
  await wait_until(async () => (await toast_text()).includes('Transaction Successful'));
  assert.equal(await page.locator('#buy-popup').count(), 0);
  await reloaded;
  assert.ok(Date.now() - answered >= 1900, 'the page reloads about 2 s after the purchase');
});

// Failures the real node gives: no route for an empty amount, "~" is no amount, and the chain
// endpoint of the settings refuses connections.
const kFailedPurchases = [
  { chain: 'MAINNET', amount: '', path: '/api/buy_velk/mainnet/' },
  { chain: 'MAINNET', amount: '~', path: '/api/buy_velk/mainnet/~' },
  { chain: 'BASE', amount: '0.5', path: '/api/buy_velk/base/0.5' },
];

for (const { chain, amount, path } of kFailedPurchases) {
  test(`a failed purchase (${chain}, "${amount}"): "Transaction Failed", popup open, no reload`, async () => {
    await open_account();
    await wait_for_balances();
    await open_buy_popup(chain);
    await page.locator('#buy-amount').fill(amount);
    await page.evaluate(() => { window.__same_page = true; });
    const [reply] = await Promise.all([
      page.waitForResponse((response) => response.url().includes('/api/buy_velk/'), { timeout: 20000 }),
      page.locator('#buy-submit').click(),
    ]);
    assert.equal(decodeURIComponent(new URL(reply.url()).pathname), path);
    assert.ok(reply.status() >= 400, `status ${reply.status()}`);
    await wait_until(async () => (await toast_text()).includes('Transaction Failed'));
    assert.ok(!(await toast_text()).includes('Transaction Successful'));
    assert.equal(await page.locator('#buy-popup').count(), 1);
    assert.equal(await page.locator('#buy-submit').innerText(), 'Buy');
    assert.equal(await page.locator('#buy-submit').isEnabled(), true);
    await sleep(2500); // past the 2 s after which a successful purchase reloads the page
    assert.equal(await page.evaluate(() => window.__same_page), true, 'no reload after a failed purchase');
  });
}

// A ganache chain with the test token and crowdsale deployed (tests/wallet/chain.mjs).
class Chain {
  static async start(chain_id) {
    const chain = new Chain();
    chain.child = spawn(process.execPath, [join(REPO, 'tests', 'wallet', 'chain.mjs'), '--chain-id', String(chain_id)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    const line = await new Promise((done, failed) => {
      let text = '';
      chain.child.stdout.on('data', (chunk) => { text += chunk; if (text.includes('\n')) done(text.split('\n')[0]); });
      chain.child.once('exit', (code) => failed(new Error(`chain.mjs exited with ${code}`)));
    });
    chain.child.stdout.resume();
    Object.assign(chain, JSON.parse(line));
    chain.provider = new JsonRpcProvider(chain.rpc, chain_id, { cacheTimeout: -1, staticNetwork: true });
    return chain;
  }

  async send_ether(to, ether) {
    const owner = await this.provider.getSigner(0);
    await (await owner.sendTransaction({ to, value: parseEther(ether) })).wait();
  }

  token_balance(holder) {
    return new Contract(this.token, ['function balanceOf(address) view returns (uint256)'], this.provider).balanceOf(holder);
  }

  async set_paused(paused) {
    const sale = new Contract(this.crowdsale, ['function setPaused(bool)'], await this.provider.getSigner(0));
    await (await sale.setPaused(paused)).wait();
  }

  async stop() {
    this.provider?.destroy();
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const ended = new Promise((done) => this.child.once('exit', done));
      this.child.kill('SIGTERM');
      await ended;
    }
    try { process.kill(this.pid, 'SIGKILL'); } catch { /* ganache ended with its runner */ }
  }
}

describe('on two local chains', () => {
  let mainnet, base, chain_node, address;
  const kRate = 360000n;

  before(async () => {
    [mainnet, base] = await Promise.all([Chain.start(1), Chain.start(8453)]);
    chain_node = await stack.start_node({ settings: {
      eth_rpc: mainnet.rpc, base_rpc: base.rpc, velk_contract_eth: mainnet.token, velk_contract_base: base.token,
      crowdsale_contract_eth: mainnet.crowdsale, crowdsale_contract_base: base.crowdsale } });
    address = chain_node.wallet().address;
    await Promise.all([mainnet.send_ether(address, '2'), base.send_ether(address, '0.5')]);
  });

  after(async () => {
    await chain_node?.stop();
    await mainnet?.stop();
    await base?.stop();
  });

  test('balances from both chains and rewards from the hub', async () => {
    await hub.control('POST', '/__control/config',
      { rewards: { ['VELKN' + address.toLowerCase().slice(2)]: { rewards_eth: 7, rewards_base: 12000 } } });
    await open_account(undefined, chain_node);
    await wait_for_balances();
    assert.deepEqual(await panel_values(), ['0', '0', '2', '0.5', '7', '12,000']);
    assert.deepEqual(page.errors, []);
  });

  // Each purchase: the popup's chain, the amount typed, and the token units the chain must credit.
  const kPurchases = [
    { chain: 'MAINNET', amount: '0.25', on: () => mainnet, shown: 0, tokens: '90,000' },
    { chain: 'BASE', amount: '0.125', on: () => base, shown: 1, tokens: '45,000' },
  ];
  for (const { chain, amount, on, shown, tokens } of kPurchases) {
    test(`a purchase on ${chain} is mined, credits tokens and shows them after the reload`, async () => {
      await open_account(undefined, chain_node);
      await wait_for_balances();
      const before_tokens = await on().token_balance(address);
      await open_buy_popup(chain);
      await page.locator('#buy-amount').fill(amount);
      const reloaded = page.waitForEvent('load', { timeout: 60000 });
      await page.locator('#buy-submit').click();
      await wait_until(async () => (await toast_text()).includes('Transaction Successful'), { timeout: 60000 });
      assert.equal(await page.locator('#buy-popup').count(), 0);
      assert.equal(await on().token_balance(address) - before_tokens, parseEther(amount) * kRate);
      await reloaded;
      await wait_for_balances();
      assert.equal((await panel_values())[shown], tokens);
    });
  }

  test('a purchase the crowdsale refuses: "Transaction Failed" and no tokens', async () => {
    await base.set_paused(true);
    try {
      await open_account(undefined, chain_node);
      await wait_for_balances();
      const before_tokens = await base.token_balance(address);
      await open_buy_popup('BASE');
      await page.locator('#buy-amount').fill('0.01');
      await page.locator('#buy-submit').click();
      await wait_until(async () => (await toast_text()).includes('Transaction Failed'), { timeout: 60000 });
      assert.ok(!(await toast_text()).includes('Transaction Successful'));
      assert.equal(await page.locator('#buy-submit').innerText(), 'Buy');
      assert.equal(await base.token_balance(address), before_tokens);
    } finally {
      await base.set_paused(false);
    }
  });

  test('a purchase beyond the wallet\'s ether: "Transaction Failed"', async () => {
    await open_account(undefined, chain_node);
    await wait_for_balances();
    await open_buy_popup('MAINNET');
    await page.locator('#buy-amount').fill('100');
    await page.locator('#buy-submit').click();
    await wait_until(async () => (await toast_text()).includes('Transaction Failed'), { timeout: 60000 });
    assert.ok(!(await toast_text()).includes('Transaction Successful'));
  });
});
