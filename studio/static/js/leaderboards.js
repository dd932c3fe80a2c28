// Leaderboards page: the hub's boards ranked by votes, the node's own votes marked, and voting
// through the node, which signs the vote. Handlebars is loaded after this script, so the template
// is compiled from the load handler.

let leaderboards = [];
let node_votes = [];

const leaderboards_source = `
<div class="leaderboards">
  {{#each boards}}
  <section class="board">
    <div class="board-title">{{name}}</div>
    <div class="board-items">{{{items}}}</div>
  </section>
  {{/each}}
</div>`;

const board_items_source = `
{{#each options}}
<div class="board-item{{#if rank_class}} {{rank_class}}{{/if}}" id="{{id}}">
  <div class="item-rank">{{rank}}</div>
  <div class="item-resource">
    <img class="item-avatar" src="{{avatar}}" alt="">
    <span class="item-name" title="{{namespace}}/{{name}}">{{namespace}}/{{name}}</span>
  </div>
  <div class="item-votes">{{votes_text}} votes</div>
  <button class="vote-button{{#if voted}} voted{{/if}}" data-category="{{../category}}" data-namespace="{{namespace}}" data-name="{{name}}">{{#if voted}}voted{{else}}vote{{/if}}</button>
</div>
{{/each}}`;

let leaderboards_template = null;
let board_items_template = null;

// Boards may hold thousands of options: each board shows its first options at once, the rest is
// added in later tasks that each stop after a few milliseconds, board after board, so the page
// keeps answering meanwhile. Each later batch goes into a block of its own that the browser skips
// while it is out of sight, so adding options does not lay out every option drawn so far.
const first_options = 30;
const options_per_block = 25;
const part_budget_ms = 8;
// An option's height and the gap between two, in pixels: the room a block takes until it is shown.
const option_height = 100;
const option_gap = 14;

// "Best Models" + meta/llama gives best-models_meta_llama.
function option_element_id(board_name, namespace, name) {
  const board = board_name.split(' ').map((word) => word.toLowerCase()).join('-');
  return board + '_' + namespace + '_' + name;
}

// Every count in the browser's number format, as toLocaleString() writes it. The page's first
// number format loads the locale's data, which holds the page for a tenth of a second or more, so
// a worker makes it and formats the counts; where no worker runs, the page formats them itself.
function format_in_worker() {
  const format = new Intl.NumberFormat();
  onmessage = ({ data }) => postMessage(data.map((count) => format.format(count)));
}

// Started with the page, so that the locale's data loads while the boards are on their way; null
// where no worker runs.
function start_count_formatter() {
  try {
    return new Worker(URL.createObjectURL(new Blob([`(${format_in_worker.toString()})();`], { type: 'text/javascript' })));
  } catch (error) {
    console.warn('leaderboards: formatting without a worker:', error.message ?? error);
    return null;
  }
}

let count_formatter = null;

function format_counts(counts) {
  const worker = count_formatter;
  count_formatter = null;
  const here = () => counts.map((count) => count.toLocaleString());
  if (!worker) return Promise.resolve(here());
  return new Promise((resolve) => {
    worker.onmessage = ({ data }) => { worker.terminate(); resolve(data); };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      console.warn('leaderboards: formatting without a worker:', event.message);
      resolve(here());
    };
    worker.postMessage(counts);
  });
}

async function format_votes(boards) {
  const options = boards.flatMap((board) => board.options);
  const texts = await format_counts(options.map((option) => option.votes));
  options.forEach((option, index) => { option.votes_text = texts[index]; });
}

// Highest votes first; Array.prototype.sort is stable, so ties keep the hub's order.
function rank_board(board) {
  const name = String(board.name);
  const options = (Array.isArray(board.options) ? board.options : [])
    .map((option) => ({ namespace: String(option.namespace), name: String(option.name), votes: Number(option.votes) }))
    .sort((a, b) => b.votes - a.votes)
    .map((option, index) => ({
      ...option,
      rank: index + 1,
      rank_class: index < 5 ? 'rank-' + (index + 1) : '',
      id: option_element_id(name, option.namespace, option.name),
      avatar: hub_url + '/static/img/users/' + encodeURIComponent(option.namespace) + '.png',
    }));
  return { name, options };
}

async function get_leaderboards() {
  const reply = await fetch(hub_url + '/api/get_leaderboards');
  if (!reply.ok) throw new Error('status ' + reply.status);
  const boards = await reply.json();
  if (!Array.isArray(boards)) throw new Error('the leaderboards are not a list');
  const ranked = boards.filter((board) => board !== null && typeof board === 'object').map(rank_board);
  await format_votes(ranked);
  return ranked;
}

async function get_node_votes() {
  const reply = await fetch(hub_url + '/api/get_node_leaderboard_votes/' + encodeURIComponent(node_id));
  if (!reply.ok) throw new Error('status ' + reply.status);
  const list = await reply.json();
  if (!Array.isArray(list)) throw new Error('the votes are not a list');
  return list;
}

// The node's votes are marked as the boards are drawn. One listener on the view serves every
// button.
function draw_leaderboards() {
  mark_node_votes();
  const items_of = (board, start, end) => board_items_template({ options: board.options.slice(start, end), category: board.name });
  const view = document.getElementById('page-view');
  // The items are the template's own output, every value in them escaped by it.
  view.innerHTML = leaderboards_template({ boards: leaderboards.map((board) => ({
    name: board.name, items: items_of(board, 0, first_options) })) });
  view.addEventListener('click', (event) => {
    const button = event.target.closest('.vote-button');
    if (button) vote_pressed(button);
  });
  const lists = view.querySelectorAll('.board-items');
  const blocks = [];
  leaderboards.forEach((board, index) => {
    for (let start = first_options; start < board.options.length; start += options_per_block) blocks.push([index, start]);
  });
  let next = 0;
  const draw_part = () => {
    const started = performance.now();
    do {
      const [index, start] = blocks[next++];
      const block = make_element('div', 'board-block');
      const html = items_of(leaderboards[index], start, start + options_per_block);
      const count = Math.min(options_per_block, leaderboards[index].options.length - start);
      block.style.containIntrinsicSize = `auto ${count * option_height + (count - 1) * option_gap}px`;
      block.insertAdjacentHTML('beforeend', html);
      lists[index].append(block);
    } while (next < blocks.length && performance.now() - started < part_budget_ms);
    if (next < blocks.length) setTimeout(draw_part, 0);
  };
  if (blocks.length > 0) setTimeout(draw_part, 0);
}

// A vote naming no shown option is skipped; where two options share an element id, the first one
// is the one that id names. A marked button still votes when pressed.
function mark_node_votes() {
  const voted = new Set();
  for (const vote of node_votes) {
    if (!Array.isArray(vote) || vote.length < 2 || vote[1] === null || typeof vote[1] !== 'object') continue;
    voted.add(option_element_id(String(vote[0]), String(vote[1].namespace), String(vote[1].name)));
  }
  const seen = new Set();
  for (const board of leaderboards) {
    for (const option of board.options) {
      option.voted = !seen.has(option.id) && voted.has(option.id);
      seen.add(option.id);
    }
  }
}

async function vote_pressed(button) {
  if (button.classList.contains('sending')) return;
  button.classList.add('sending');
  const { category, namespace, name } = button.dataset;
  const path = [category, namespace, name].map(encodeURIComponent).join('/');
  let reply = null;
  try {
    reply = await fetch(api_url + '/leaderboard_register_vote/' + path);
  } catch (error) {
    console.error('the vote request failed:', error);
  }
  button.classList.remove('sending');
  if (reply?.ok) {
    toast('Vote Successful', 'success');
    setTimeout(reload, 3000);
    return;
  }
  let reason = '';
  if (reply) {
    try { reason = await reply.text(); } catch (error) { console.error('the vote reply could not be read:', error); }
  }
  toast_big('Vote Failed', reason);
}

async function leaderboards_load() {
  main_load();
  leaderboards_template = Handlebars.compile(leaderboards_source);
  board_items_template = Handlebars.compile(board_items_source);
  count_formatter = start_count_formatter();
  try {
    leaderboards = await get_leaderboards();
    try {
      node_votes = await get_node_votes();
    } catch (error) {
      console.error('could not read the node\'s leaderboard votes:', error);
    }
    draw_leaderboards();
  } catch (error) {
    console.error('could not read the leaderboards:', error);
  }
  count_formatter?.terminate();
  count_formatter = null;
  setInterval(ping_backend, ping_rate);
}

window.addEventListener('load', leaderboards_load);
