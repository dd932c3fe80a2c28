// Resource page: one hub resource with its downloads chart and README, and "Get" to pin it.
// Everything here comes from the built-in hub (hub_url); pinning goes through the local node.

const months = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
  'September', 'October', 'November', 'December'];

let resource = null;

Handlebars.registerHelper('uri', (value) => encodeURIComponent(String(value ?? '')));
// A "namespace/name" reference as a resource path, each segment encoded on its own; dot segments
// are dropped so that a reference cannot climb out of /hub/resource/.
Handlebars.registerHelper('uri_path', (value) => String(value ?? '').split('/')
  .filter((segment) => segment !== '' && segment !== '.' && segment !== '..')
  .map(encodeURIComponent).join('/'));

// The hub's category names an icon file only when it is one of ours.
const known_categories = ['model', 'code', 'dataset', 'paper'];

const resource_templates = {
  view: Handlebars.compile(`
<div class="resource">
  <div class="resource-main">
    <div class="resource-header">
      <img class="resource-avatar" src="{{hub_url}}/static/img/users/{{namespace}}.png" alt="">
      <b><a href="/hub?search={{uri namespace}}">{{namespace}}</a> / {{name}}</b>
    </div>
    <div class="resource-chips">
      <a class="chip" href="/hub?{{uri category}}">{{#if icon}}<img src="/static/img/{{icon}}.svg" alt="">{{/if}}{{category}}</a>
      {{#each papers}}<a class="chip" href="/hub/resource/{{uri_path this}}">Paper: {{this}}</a>{{/each}}
      {{#each libraries}}<a class="chip" href="/hub/resource/{{uri_path this}}">Library: {{this}}</a>{{/each}}
      {{#each datasets}}<a class="chip" href="/hub/resource/{{uri_path this}}">Dataset: {{this}}</a>{{/each}}
      {{#each tags}}<a class="chip tag-chip" href="/hub?tag={{uri this}}">{{this}}</a>{{/each}}
    </div>
    <div class="resource-published">Published on {{published}}</div>
    <div class="resource-action"></div>
    <div class="resource-info">
      <div><span class="info-key">Label:</span> <span class="info-value">{{label}}</span></div>
      <div><span class="info-key">Varnholt ID:</span> <span class="info-value">{{varnholt_id}}</span></div>
      <div><span class="info-key">Torrent:</span> <span class="info-value torrent">{{torrent}}</span></div>
      <div><span class="info-key">Size:</span> <span class="info-value">{{size_text}}</span></div>
    </div>
  </div>
  <div class="resource-downloads">
    <div class="downloads-title">Downloads last month</div>
    <div class="downloads-total" id="downloads-total">~</div>
    <div class="downloads-chart"><canvas id="downloads"></canvas></div>
  </div>
</div>
<div class="readme-section">
  <div class="readme-title">README</div>
  <div class="readme" id="readme"></div>
</div>`),
  get_button: Handlebars.compile('<button class="button get-btn" id="get-btn" type="button">Get</button>'),
  show_in_node: Handlebars.compile('<a class="button show-in-node" href="/node">Show in node</a>'),
};

function format_published(value) {
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return `${date.getDate()} ${months[date.getMonth()]} ${date.getFullYear()}`;
}

async function fetch_ok(url) {
  const reply = await fetch(url);
  if (!reply.ok) throw new Error(`${url} answered ${reply.status}`);
  return reply;
}

// The hub's id goes into local API paths as it is. One that would change which route the path
// names (a separator, a dot segment, an escape, a character the URL parser drops) is not sent.
function local_path_piece(text) {
  const piece = String(text ?? '');
  if (piece === '' || piece === '.' || piece === '..' || /[\x00-\x20\x7f/\\?#%]/.test(piece)) {
    throw new Error(`unusable resource id ${JSON.stringify(piece)}`);
  }
  return piece;
}

async function fetch_is_pinned(varnholt_id) {
  try {
    const reply = await fetch_ok(api_url + '/is_resource_pinned/' + local_path_piece(varnholt_id));
    return (await reply.text()) === 'true';
  } catch (error) {
    console.error('pin state unavailable:', error);
    return false;
  }
}

async function fetch_downloads(varnholt_id) {
  try {
    const reply = await fetch_ok(hub_url + '/api/get_downloads_last_month/' + varnholt_id);
    const counts = await reply.json();
    if (!Array.isArray(counts) || !counts.every((n) => typeof n === 'number' && Number.isFinite(n))) {
      throw new Error('download counts are not an array of numbers');
    }
    return counts;
  } catch (error) {
    console.error('download counts unavailable:', error);
    return null;
  }
}

function show_action(pinned, varnholt_id) {
  const area = document.querySelector('.resource-action');
  if (pinned) {
    area.innerHTML = resource_templates.show_in_node({});
    return;
  }
  area.innerHTML = resource_templates.get_button({});
  area.querySelector('#get-btn').addEventListener('click', () => download_resource_pressed(varnholt_id));
}

async function download_resource_pressed(varnholt_id) {
  try {
    await fetch_ok(api_url + '/node_add_resource/' + local_path_piece(varnholt_id));
  } catch (error) {
    console.error('pinning failed:', error);
    return;
  }
  toast('Resource Pinned', 'success');
  show_action(true, varnholt_id);
}

function draw_chart(counts) {
  const canvas = document.getElementById('downloads');
  return new Chart(canvas, {
    type: 'line',
    data: {
      labels: Array.from({ length: 30 }, (_, i) => i + 1),
      datasets: [{
        label: 'downloads',
        data: counts,
        tension: 0.4,
        fill: true,
        backgroundColor: '#FB78003D',
        borderColor: '#FB7800',
        pointRadius: 0,
        pointHoverRadius: 0,
      }],
    },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      plugins: { legend: { display: false } },
      scales: {
        x: { ticks: { display: false }, grid: { display: false } },
        y: { grid: { display: false } },
      },
    },
  });
}

// A README may format text, not act: no forms that could submit the window, no styles that could
// dress it up as the page's own controls, ids prefixed so they cannot shadow the page's, and
// pictures only through <img>, whose source readme_picture_source checks.
const readme_purify_options = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'video', 'audio', 'source',
    'track', 'picture'],
  FORBID_ATTR: ['style', 'srcset', 'background', 'poster'],
  SANITIZE_NAMED_PROPS: true,
};

// A README picture loads from the web or a data URL, relative ones from the resource's base
// address, and never from this page's own origin: a GET there could reach a local route.
function readme_picture_source(source, base) {
  try {
    const url = new URL(source, base);
    if (url.protocol === 'data:') return url.href;
    if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin !== window.location.origin) {
      return url.href;
    }
  } catch {
    // neither absolute nor relative to a usable base
  }
  return null;
}

let readme_base = undefined;

if (typeof DOMPurify !== 'undefined') {
  DOMPurify.addHook('afterSanitizeAttributes', (node) => {
    if (!node.hasAttribute || !node.hasAttribute('src')) return;
    const source = readme_picture_source(node.getAttribute('src'), readme_base);
    if (source === null) node.removeAttribute('src');
    else node.setAttribute('src', source);
  });
}

// README Markdown becomes HTML only through DOMPurify; without it the text is shown as it is.
function show_readme(markdown, base) {
  const area = document.getElementById('readme');
  if (markdown === 'no readme') {
    area.textContent = 'no readme';
    return;
  }
  if (typeof DOMPurify === 'undefined' || !DOMPurify.isSupported) {
    console.warn('DOMPurify is not loaded; the README is shown as plain text');
    area.classList.add('readme-plain');
    area.textContent = markdown;
    return;
  }
  const converter = new showdown.Converter();
  converter.setFlavor('github');
  readme_base = base;
  area.innerHTML = DOMPurify.sanitize(converter.makeHtml(markdown), readme_purify_options);
}

async function fetch_readme(namespace, name) {
  try {
    const reply = await fetch_ok(hub_url + '/api/get_resource_readme/' + namespace + '/' + name);
    return await reply.text();
  } catch (error) {
    console.error('README unavailable:', error);
    return null;
  }
}

function highlight_code() {
  document.querySelectorAll('pre code').forEach((block) => hljs.highlightElement(block));
}

async function resource_load() {
  const segments = window.location.pathname.split('/');
  const name = segments[segments.length - 1];
  const namespace = segments[segments.length - 2];

  try {
    const reply = await fetch_ok(hub_url + '/api/get_resource_by_name/' + namespace + '/' + name);
    resource = await reply.json();
    if (resource === null || typeof resource !== 'object' || Array.isArray(resource)) {
      throw new Error('the description is not an object');
    }
  } catch (error) {
    console.error('resource description unavailable:', error);
    resource = null;
  }
  setInterval(ping_backend, ping_rate);
  if (!resource) return;

  const list = (value) => (Array.isArray(value) ? value : []);
  const category = String(resource.category ?? '').toLowerCase();
  const view = {
    ...resource,
    hub_url,
    tags: list(resource.tags),
    papers: list(resource.papers),
    libraries: list(resource.libraries),
    datasets: list(resource.datasets),
    category,
    icon: known_categories.includes(category) ? category : null,
    published: format_published(resource.time_published),
    size_text: format_bytes(resource.size),
  };
  // The three requests do not depend on each other; the README is shown after the chart.
  const readme_request = fetch_readme(namespace, name);
  const [pinned, counts] = await Promise.all([fetch_is_pinned(resource.varnholt_id),
    fetch_downloads(resource.varnholt_id)]);

  document.querySelector('.resource-content').innerHTML = resource_templates.view(view);
  show_action(pinned, resource.varnholt_id);

  if (counts) {
    draw_chart(counts);
    document.getElementById('downloads-total').textContent =
      counts.reduce((total, n) => total + n, 0).toLocaleString();
  }

  const markdown = await readme_request;
  if (markdown !== null) show_readme(markdown, resource.alternative_base);
  highlight_code();
  replace_links_with_divs('#readme', resource.alternative_base);
}

window.addEventListener('load', resource_load);
