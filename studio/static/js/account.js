// Account page: the node wallet's balances and hub rewards on both chains, its leaderboard votes,
// and token purchases from the crowdsale contract. Handlebars is loaded after this script, so the
// templates are compiled from the load handler.

let eth_main = '~';
let eth_base = '~';
let velk_main = '~';
let velk_base = '~';
let rewards_eth = '~';
let rewards_base = '~';
let votes = [];
let eth_input = '~';
const buy_rate = 360000;

// Panels in display order: the balance reply's key, the title, and the chain a purchase uses.
const account_panels = [
  [
    { key: 'velk_main', title: '$VELK Balance (MAINNET)', chain: 'MAINNET' },
    { key: 'velk_base', title: '$VELK Balance (BASE)', chain: 'BASE' },
  ],
  [
    { key: 'eth_main', title: '$ETH Balance (MAINNET)' },
    { key: 'eth_base', title: '$ETH Balance (BASE)' },
  ],
  [
    { key: 'rewards_eth', title: '$VELK Rewards Earned (MAINNET)' },
    { key: 'rewards_base', title: '$VELK Rewards Earned (BASE)' },
  ],
];

const account_view_source = `
<div class="account">
  <div class="wallet-row">
    <img class="wallet-icon" src="/static/img/id.svg" alt="">
    <span class="wallet-label">wallet address:</span>
    <span class="wallet-address" id="wallet-address">{{wallet_address}}</span>
  </div>
  {{#each rows}}
  <div class="panel-row">
    {{#each this}}
    <div class="panel" id="panel-{{key}}">
      <div class="panel-text">
        <div class="panel-title">{{title}}</div>
        <div class="panel-value" id="value-{{key}}"><img class="panel-loading" src="/static/img/loading.gif" alt="loading"></div>
      </div>
      {{#if chain}}<button class="account-button buy-button" data-chain="{{chain}}">Buy $VELK</button>{{/if}}
    </div>
    {{/each}}
  </div>
  {{/each}}
  <div class="votes-section">
    <div class="votes-title">Leaderboard Votes</div>
    {{#each votes}}
    <div class="vote">
      <div class="vote-board">{{board}}</div>
      <a class="vote-link" href="/leaderboards">
        <img class="vote-avatar" src="{{avatar}}" alt="">
        <span class="vote-resource">{{namespace}}/{{name}}</span>
      </a>
    </div>
    {{else}}
    <div class="no-votes">no votes</div>
    {{/each}}
  </div>
</div>`;

const buy_popup_source = `
<div class="buy-popup" id="buy-popup">
  <div class="buy-popup-backdrop"></div>
  <div class="buy-popup-box" role="dialog" aria-label="Buy $VELK ({{chain}})">
    <div class="buy-popup-title">Buy $VELK ({{chain}})</div>
    <div class="buy-popup-balance">ETH Balance ({{chain}}): {{balance}}</div>
    <div class="buy-popup-amount">
      <input class="buy-popup-input" id="buy-amount" type="text" value="{{amount}}" autocomplete="off" spellcheck="false">
      <span class="buy-popup-unit">ETH</span>
    </div>
    <div class="buy-popup-estimate" id="buy-estimate"></div>
    <button class="account-button buy-popup-submit" id="buy-submit">Buy</button>
  </div>
</div>`;

let account_view_template = null;
let buy_popup_template = null;

function as_number_text(value) {
  if (typeof value !== 'number' || Number.isNaN(value)) return '~';
  return value.toLocaleString();
}

function avatar_url(namespace) {
  return hub_url + '/static/img/users/' + encodeURIComponent(namespace) + '.png';
}

// The hub's reply is a list of [board name, {namespace, name}]; anything else counts as no votes.
async function get_node_votes() {
  try {
    const reply = await fetch(hub_url + '/api/get_node_leaderboard_votes/' + encodeURIComponent(node_id));
    if (!reply.ok) throw new Error('status ' + reply.status);
    const list = await reply.json();
    if (!Array.isArray(list)) throw new Error('the votes are not a list');
    return list
      .filter((vote) => Array.isArray(vote) && vote.length >= 2 && vote[1] !== null && typeof vote[1] === 'object')
      .map(([board, resource]) => ({
        board: String(board),
        namespace: String(resource.namespace),
        name: String(resource.name),
        avatar: avatar_url(String(resource.namespace)),
      }));
  } catch (error) {
    console.error('could not read the node\'s leaderboard votes:', error);
    return [];
  }
}

function draw_account_view() {
  const view = document.getElementById('page-view');
  view.innerHTML = account_view_template({ wallet_address, rows: account_panels, votes });
  for (const button of view.querySelectorAll('.buy-button')) {
    button.addEventListener('click', () => buy_pressed(button.dataset.chain));
  }
}

function show_balances() {
  const shown = { eth_main, eth_base, velk_main, velk_base, rewards_eth, rewards_base };
  for (const [key, value] of Object.entries(shown)) {
    const element = document.getElementById('value-' + key);
    if (element) element.textContent = as_number_text(value);
  }
}

// Fills in all six values, or none: a reply without every member leaves the placeholders.
async function load_balances() {
  try {
    const reply = await fetch(api_url + '/get_crypto_balance/' + encodeURIComponent(wallet_address));
    if (!reply.ok) throw new Error('status ' + reply.status);
    const balance = await reply.json();
    const keys = ['eth_main', 'eth_base', 'velk_main', 'velk_base', 'rewards_eth', 'rewards_base'];
    const values = keys.map((key) => parseFloat(balance?.[key]));
    if (values.some(Number.isNaN)) throw new Error('the balance reply lacks a value');
    [eth_main, eth_base, velk_main, velk_base, rewards_eth, rewards_base] = values;
  } catch (error) {
    console.error('could not read the balances:', error);
  }
  show_balances();
}

function show_estimate() {
  const estimate = document.getElementById('buy-estimate');
  if (estimate) estimate.textContent = '= ' + as_number_text(eth_input * buy_rate) + ' $VELK';
}

function close_buy_popup(popup) {
  popup.remove();
}

function buy_pressed(chain) {
  document.getElementById('buy-popup')?.remove();
  const balance = chain === 'MAINNET' ? eth_main : eth_base;
  eth_input = String(balance);
  const holder = document.createElement('div');
  holder.innerHTML = buy_popup_template({ chain, balance: as_number_text(balance), amount: eth_input });
  const popup = holder.firstElementChild;
  document.getElementById('content').appendChild(popup);

  const input = popup.querySelector('#buy-amount');
  const submit = popup.querySelector('#buy-submit');
  popup.querySelector('.buy-popup-backdrop').addEventListener('click', () => close_buy_popup(popup));
  // Empty text and exponent forms pass the browser's number test; anything else is undone.
  input.addEventListener('input', () => {
    if (isNaN(input.value)) input.value = eth_input;
    else eth_input = input.value;
    show_estimate();
  });
  submit.addEventListener('click', () => buy_submit(chain, popup, submit));
  show_estimate();
  input.focus();
}

// The route answers once the transaction is confirmed or has failed, which can take long.
async function buy_submit(chain, popup, button) {
  if (button.disabled) return;
  button.disabled = true;
  const spinner = document.createElement('img');
  spinner.className = 'buy-spinner';
  spinner.src = '/static/img/spinner.gif';
  spinner.alt = 'sending';
  button.replaceChildren(spinner);
  let done = false;
  try {
    const reply = await fetch(api_url + '/buy_velk/' + encodeURIComponent(chain.toLowerCase()) + '/' +
                              encodeURIComponent(eth_input));
    done = reply.ok;
  } catch (error) {
    console.error('the purchase request failed:', error);
  }
  if (done) {
    toast('Transaction Successful', 'success');
    close_buy_popup(popup);
    setTimeout(reload, 2000);
  } else {
    toast('Transaction Failed', 'warn');
    button.textContent = 'Buy';
    button.disabled = false;
  }
}

async function account_load() {
  main_load();
  account_view_template = Handlebars.compile(account_view_source);
  buy_popup_template = Handlebars.compile(buy_popup_source);
  votes = await get_node_votes();
  draw_account_view();
  await load_balances();
  setInterval(ping_backend, ping_rate);
}

window.addEventListener('load', account_load);
