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
    <div class="board-items">
      {{#each options}}
      <div class="board-item{{#if rank_class}} {{rank_class}}{{/if}}" id="{{id}}">
        <div class="item-rank">{{rank}}</div>
        <div class="item-resource">
          <img class="item-avatar" src="{{avatar}}" alt="">
          <span class="item-name" title="{{namespace}}/{{name}}">{{namespace}}/{{name}}</span>
        </div>
        <div class="item-votes">{{votes_text}} votes</div>
        <button class="vote-button" data-category="{{../name}}" data-namespace="{{namespace}}" data-name="{{name}}">vote</button>
      </div>
      {{/each}}
    </div>
  </section>
  {{/each}}
</div>`;

let leaderboards_template = null;

// "Best Models" + meta/llama gives best-models_meta_llama.
function option_element_id(board_name, namespace, name) {
  const board = board_name.split(' ').map((word) => word.toLowerCase()).join('-');
  return board + '_' + namespace + '_' + name;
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
      votes_text: option.votes.toLocaleString(),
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
  return boards.filter((board) => board !== null && typeof board === 'object').map(rank_board);
}

async function get_node_votes() {
  const reply = await fetch(hub_url + '/api/get_node_leaderboard_votes/' + encodeURIComponent(node_id));
  if (!reply.ok) throw new Error('status ' + reply.status);
  const list = await reply.json();
  if (!Array.isArray(list)) throw new Error('the votes are not a list');
  return list;
}

function draw_leaderboards() {
  const view = document.getElementById('page-view');
  view.innerHTML = leaderboards_template({ boards: leaderboards });
  for (const button of view.querySelectorAll('.vote-button')) {
    button.addEventListener('click', () => vote_pressed(button));
  }
}

// A vote naming no shown option is skipped. A marked button still votes when pressed.
function mark_node_votes() {
  for (const vote of node_votes) {
    if (!Array.isArray(vote) || vote.length < 2 || vote[1] === null || typeof vote[1] !== 'object') continue;
    const id = option_element_id(String(vote[0]), String(vote[1].namespace), String(vote[1].name));
    const button = document.getElementById(id)?.querySelector('.vote-button');
    if (!button) continue;
    button.textContent = 'voted';
    button.classList.add('voted');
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
  try {
    leaderboards = await get_leaderboards();
    try {
      node_votes = await get_node_votes();
    } catch (error) {
      console.error('could not read the node\'s leaderboard votes:', error);
    }
    draw_leaderboards();
    mark_node_votes();
  } catch (error) {
    console.error('could not read the leaderboards:', error);
  }
  setInterval(ping_backend, ping_rate);
}

window.addEventListener('load', leaderboards_load);
