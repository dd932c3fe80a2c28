// Hub page: the catalogue listing, the typed search and the side panel's chips.
// Listing and search go to the hub named by the velk_hub_url setting; avatars come from hub_url.

const search_pause_ms = 1500;
const search_check_ms = 500;
const logo_src = '/static/img/icon.png';

let last_search_update_time = 0;
let edited = false;
// Only the reply to the latest listing request is shown; an older, slower one is dropped.
let search_generation = 0;
// A listing of thousands is a reply of megabytes: a worker receives and parses it and sends the
// page the cards' rows only, so the page's own thread stays free to answer meanwhile.
let ask_listing = null;

const hub_templates = {
  trending: Handlebars.compile(
    'Trending on <img class="banner-logo" src="{{logo}}" alt="Velk"> this week'),
  text_search: Handlebars.compile('search results for <b>"{{text}}"</b>'),
  tag_search: Handlebars.compile('search results for <b>"{{tag}}"</b> tag'),
  category: Handlebars.compile(
    '{{category}} on <img class="banner-logo" src="{{logo}}" alt="Velk">'),
  items: Handlebars.compile(`{{#each items}}
<div class="hub-item {{category}}">
  <a class="hub-item-top" href="/hub/resource/{{uri namespace}}/{{uri name}}">
    <img class="hub-item-avatar" src="{{../hub_url}}/static/img/users/{{namespace}}.png" alt="" loading="lazy">
    <span class="hub-item-title">{{namespace}} / {{name}}</span>
    <span class="chip type-chip">{{#if icon}}<img src="/static/img/{{icon}}.svg" alt="">{{/if}}{{category}}</span>
  </a>
</div>
{{else}}
<div class="hub-empty">no resources</div>
{{/each}}`),
  loading: Handlebars.compile('<img class="loading" src="/static/img/loading.gif" alt="loading">'),
};

Handlebars.registerHelper('uri', (value) => encodeURIComponent(String(value ?? '')));

function search_box() {
  return document.getElementById('search-input');
}

function banner() {
  return document.querySelector('.home-banner');
}

function result_area() {
  return document.querySelector('.hub-items');
}

function set_banner(html) {
  banner().innerHTML = html;
}

function show_loading() {
  result_area().innerHTML = hub_templates.loading({});
  set_banner('');
}

// The hub's category names an icon file only when it is one of ours: the text is the hub's, and a
// path made from it could point anywhere on this server.
const known_categories = ['model', 'code', 'dataset', 'paper'];

// What a card shows of a hub item; a null item makes it throw: the listing cannot be read.
function card_row(item) {
  const category = String(item.category ?? '').toLowerCase();
  return { category, icon: known_categories.includes(category) ? category : null, namespace: item.namespace, name: item.name };
}

// A long listing is drawn in parts: the first cards at once, the others in later tasks that each
// stop after a few milliseconds, so the page keeps answering while thousands of cards are built. A
// newer listing or the loading image (each a new generation) stops the parts still to come.
// The cards go into blocks of a fixed count, each a grid of its own that the browser skips while
// it is out of sight: adding cards then lays out one block, not every card drawn so far. The count
// is a multiple of every usual column count, so a block ends where a row ends.
// The first block's cards may be in sight, and painting cards is costly: there each part waits
// for the frame before it, so that one frame paints one part's cards at most.
const first_cards = 30;
const cards_per_part = 20;
const part_budget_ms = 8;
const cards_per_block = 840;

function show_items(cards) {
  const area = result_area();
  if (cards.length === 0) {
    area.innerHTML = hub_templates.items({ items: cards, hub_url });
    return;
  }
  area.replaceChildren();
  const generation = search_generation;
  let block = null;
  let next = 0;
  const draw = (count) => {
    if (next % cards_per_block === 0) {
      block = make_element('div', 'hub-block');
      // Until it is first shown, a block takes the room the first block takes for as many cards.
      if (next > 0) {
        const height = area.firstElementChild.getBoundingClientRect().height;
        const count_in_block = Math.min(cards_per_block, cards.length - next);
        block.style.containIntrinsicSize = `auto ${Math.round(height * count_in_block / cards_per_block)}px`;
      }
      area.append(block);
    }
    const end = Math.min(cards.length, next + count, next - (next % cards_per_block) + cards_per_block);
    block.insertAdjacentHTML('beforeend', hub_templates.items({ items: cards.slice(next, end), hub_url }));
    next = end;
  };
  const draw_part = () => {
    if (generation !== search_generation) return;
    const started = performance.now();
    do draw(cards_per_part);
    while (next < cards.length && next % cards_per_block !== 0 && performance.now() - started < part_budget_ms);
    schedule();
  };
  const schedule = () => {
    if (next >= cards.length) return;
    if (next < cards_per_block) requestAnimationFrame(() => setTimeout(draw_part, 0));
    else setTimeout(draw_part, 0);
  };
  draw(first_cards);
  schedule();
}

// The checks of a hub reply, here and in the worker: the items array of a listing, or a throw.
function listing_items(data, path) {
  if (data === null || typeof data !== 'object' || !Array.isArray(data.items)) {
    throw new Error(`hub reply to ${path} has no items array`);
  }
  return data.items;
}

// GET or POST on the hub at `url`; resolves to {rows} with the cards' rows, or {error} when no
// listing came; {error, listed} when the hub sent a listing whose items could not be read. Runs in
// the worker too.
async function read_listing(url, path, init) {
  let items;
  try {
    const reply = await fetch(url, init);
    if (!reply.ok) throw new Error(`hub answered ${reply.status} to ${path}`);
    items = listing_items(await reply.json(), path);
  } catch (error) {
    return { error };
  }
  try {
    return { rows: items.map(card_row) };
  } catch (error) {
    return { error, listed: true };
  }
}

// Answers a listing request [url, path, init] as read_listing does, an error as its name and
// message: in the worker, or on the page where none runs (page_worker).
function listing_reader() {
  return async (request) => {
    const { rows, error, listed } = await read_listing(...request);
    if (error === undefined) return { rows };
    return { error: { name: String(error?.name ?? 'Error'), message: String(error?.message ?? error) }, listed };
  };
}

// The listing at `path` of the velk_hub_url hub, read in the worker where one runs.
async function fetch_listing(path, init) {
  let url;
  try {
    url = new URL(settings.velk_hub_url + path, location.href).href;
  } catch (error) {
    return { error };
  }
  ask_listing ??= page_worker('hub: listing', { known_categories, card_row, listing_items, read_listing }, listing_reader);
  const reply = await ask_listing([url, path, init]);
  if (reply.error === undefined) return reply;
  const error = new Error(reply.error.message);
  error.name = reply.error.name;
  return { error, listed: reply.listed };
}

// Runs one listing: loading image, the hub call, then the banner and the cards.
async function run_listing(path, init, banner_html) {
  const generation = ++search_generation;
  show_loading();
  const listing = await fetch_listing(path, init);
  if (generation !== search_generation) return;
  if (listing.error === undefined || listing.listed) set_banner(banner_html);
  if (listing.error !== undefined) console.error('hub listing failed:', listing.error);
  else show_items(listing.rows);
}

function show_trending() {
  return run_listing('/api/get_trending', undefined, hub_templates.trending({ logo: logo_src }));
}

function search_string(text) {
  if (text === '') return show_trending();
  return run_listing('/api/search_string', {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
    body: text,
  }, hub_templates.text_search({ text }));
}

function search_tag(tag) {
  return run_listing('/api/search_tag/' + tag, undefined, hub_templates.tag_search({ tag }));
}

function search_category(category) {
  return run_listing('/api/get_' + category, undefined, hub_templates.category({ category, logo: logo_src }));
}

function search_key_pressed() {
  last_search_update_time = Date.now();
  edited = true;
}

function check_search() {
  if (!edited) return;
  if (Date.now() - last_search_update_time > search_pause_ms) {
    edited = false;
    search_string(search_box()?.value ?? '');
  } else {
    search_generation += 1; // a reply still on its way would be for older text
    show_loading();
  }
}

// The first parameter present wins: a category by name alone, then tag, then search.
function load_from_query(params) {
  const categories = [['model', 'models'], ['code', 'code'], ['dataset', 'datasets'], ['paper', 'papers']];
  for (const [parameter, category] of categories) {
    if (params.has(parameter)) return search_category(category);
  }
  if (params.has('tag')) return search_tag(params.get('tag'));
  if (params.has('search')) {
    const text = params.get('search');
    const box = search_box();
    if (box) box.value = text;
    return search_string(text);
  }
  return undefined;
}

function hub_load() {
  main_load();
  const box = search_box();
  if (box) box.value = '';
  const params = new URLSearchParams(window.location.search);
  if ([...params.keys()].length > 0) load_from_query(params);
  else show_trending();
  setInterval(check_search, search_check_ms);
  setInterval(ping_backend, ping_rate);
}

window.addEventListener('load', hub_load);
