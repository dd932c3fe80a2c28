// Node page: the node's id and online state, five statistics charts and the pinned resources
// with their controls. Everything is read from the local API every update_rate ms; a control
// only records a request, so its effect shows at a later update.

const update_rate = 2000;
const request_timeout = 10000;

let resources = null;
let node_info = null;
let node_stats = null;
let charts_created = false;
let charts = {};
let updating = false;
let shown_cards = null;
let render_cards = null;

// One card per pinned resource. Every value is inserted escaped by Handlebars; ids reach the
// click handler through data attributes.
const resource_cards_source = `
{{#each items}}
<div class="node-item {{category}}">
    <a class="node-item-top" href="{{link}}">
        <img class="node-item-avatar" src="{{avatar}}" alt="">
        <span class="node-item-title">{{namespace}} / {{name}}</span>
        <span class="node-item-chip"><img src="/static/img/{{category}}.svg" alt="">{{category}}</span>
    </a>
    <div class="node-item-body">
        <div class="node-item-row"><span class="node-item-label">Status: </span><span class="node-item-status status-{{status_class}}">{{status}}</span></div>
        <div class="node-item-row"><span class="node-item-label">progress: </span><span class="node-item-progress">{{download_progress}}</span></div>
        <div class="node-item-bar"><div class="node-item-bar-fill" style="width: {{percent}}%"></div></div>
        <div class="node-item-buttons">
            {{#if can_pause}}<button class="node-button" data-action="pause" data-varnholt-id="{{varnholt_id}}"><img src="/static/img/pause.svg" alt="">Pause</button>{{/if}}
            {{#if can_resume}}<button class="node-button" data-action="resume" data-varnholt-id="{{varnholt_id}}"><img src="/static/img/forward.svg" alt="">Resume</button>{{/if}}
            <button class="node-button delete" data-action="delete" data-varnholt-id="{{varnholt_id}}"><img src="/static/img/bin.svg" alt="">Delete</button>
        </div>
    </div>
</div>
{{else}}
<div class="node-empty">no resources</div>
{{/each}}
`;

// Series of NodeStats in chart order: element ids, data set label, value and current-value text.
const stat_series = [
    { key: 'total_nodes', id: 'total-nodes', label: 'nodes', value: (v) => v, current: (v) => v + ' nodes' },
    { key: 'online_nodes', id: 'online-nodes', label: 'nodes', value: (v) => v, current: (v) => v + ' nodes' },
    { key: 'storage_used', id: 'storage-used', label: 'GB', value: (v) => format_bytes_gb(v), current: (v) => format_bytes(v) },
    { key: 'download_bandwidth', id: 'download-bandwidth', label: 'MB/s', value: (v) => format_bytes_mb(v), current: (v) => format_bytes(v) + '/s', straight: true },
    { key: 'upload_bandwidth', id: 'upload-bandwidth', label: 'MB/s', value: (v) => format_bytes_mb(v), current: (v) => format_bytes(v) + '/s' },
];

async function get_json(path) {
    // A reply that never comes must not hold up the updates after it.
    const reply = await fetch(api_url + path, { signal: AbortSignal.timeout(request_timeout) });
    if (!reply.ok) throw new Error(`GET ${api_url}${path}: ${reply.status}`);
    return reply.json();
}

async function update() {
    if (updating) return;
    updating = true;
    try {
        try {
            set_resources(await get_json('/get_pinned_resources'));
        } catch (error) {
            console.error('pinned resources:', error);
        }
        try {
            set_node_info(await get_json('/get_node_info'));
        } catch (error) {
            console.error('node info:', error);
        }
        try {
            set_stats(await get_json('/get_node_stats'));
        } catch (error) {
            console.error('node stats:', error);
        }
    } finally {
        updating = false;
    }
}

function percent_of(progress) {
    const value = parseFloat(progress);
    if (!Number.isFinite(value)) return 0;
    return Math.min(100, Math.max(0, value));
}

function card_of(resource) {
    const category = String(resource.category).toLowerCase();
    return {
        category,
        namespace: resource.namespace,
        name: resource.name,
        link: '/hub/resource/' + encodeURIComponent(resource.namespace) + '/' + encodeURIComponent(resource.name),
        avatar: hub_url + '/static/img/users/' + encodeURIComponent(resource.namespace) + '.png',
        status: resource.status,
        status_class: String(resource.status).toLowerCase(),
        download_progress: resource.download_progress,
        percent: percent_of(resource.download_progress),
        varnholt_id: resource.varnholt_id,
        can_pause: resource.status === 'Downloading',
        can_resume: resource.status === 'Paused',
    };
}

function set_resources(list) {
    if (!Array.isArray(list)) throw new Error('pinned resources: not a list');
    resources = list;
    const cards = list.map(card_of);
    // Rebuilding identical cards would only drop a click that lands during the swap.
    if (shown_cards !== null && deepEqual(cards, shown_cards)) return;
    shown_cards = cards;
    if (render_cards === null) render_cards = Handlebars.compile(resource_cards_source);
    document.querySelector('.node-items').innerHTML = render_cards({ items: cards });
}

function set_node_info(info) {
    node_info = info;
    document.getElementById('node-id').textContent = info.node_id;
    const online = info.status === 'Online';
    document.getElementById('node-online').classList.toggle('hidden', !online);
    document.getElementById('node-offline').classList.toggle('hidden', online);
}

function two_digits(number) {
    return String(number).padStart(2, '0');
}

function time_label(ms) {
    const time = new Date(ms);
    return two_digits(time.getHours()) + ':' + two_digits(time.getMinutes());
}

function create_chart(series) {
    const canvas = document.getElementById(series.id);
    return new Chart(canvas, {
        type: 'line',
        data: {
            labels: [],
            datasets: [{
                label: series.label,
                data: [],
                borderColor: '#FB7800',
                backgroundColor: 'rgba(251, 120, 0, 0.22)',
                borderWidth: 2,
                fill: true,
                // A lone sample draws no line: only then it gets a mark, or the chart looks empty.
                pointRadius: (context) => (context.dataset.data.length === 1 ? 3 : 0),
                pointBackgroundColor: '#FB7800',
                pointHoverRadius: 3,
                tension: series.straight ? 0 : 0.2,
            }],
        },
        options: {
            animation: false,
            responsive: true,
            maintainAspectRatio: false,
            interaction: { mode: 'index', intersect: false },
            plugins: { legend: { display: false } },
            scales: {
                x: {
                    ticks: { autoSkip: true, maxTicksLimit: 5, maxRotation: 0, color: '#848484' },
                    grid: { color: '#262626' },
                },
                y: {
                    beginAtZero: true,
                    ticks: { maxTicksLimit: 5, color: '#848484' },
                    grid: { color: '#262626' },
                },
            },
        },
    });
}

function set_stats(stats) {
    for (const series of stat_series) {
        if (!Array.isArray(stats[series.key])) throw new Error('node stats: no series ' + series.key);
    }
    node_stats = stats;
    if (!charts_created) {
        for (const series of stat_series) charts[series.key] = create_chart(series);
        charts_created = true;
    }
    for (const series of stat_series) {
        const samples = stats[series.key];
        const chart = charts[series.key];
        chart.data.labels = samples.map(([time]) => time_label(time));
        chart.data.datasets[0].data = samples.map(([, value]) => series.value(value));
        chart.update();
        if (samples.length > 0) {
            const last = samples[samples.length - 1][1];
            document.getElementById('current-' + series.id).textContent = series.current(last);
        }
    }
}

const controls = {
    pause: { path: '/node_pause_resource/', notice: 'Paused', type: 'pause' },
    resume: { path: '/node_unpause_resource/', notice: 'Resumed', type: 'success' },
    delete: { path: '/node_delete_resource/', notice: 'Deleted', type: 'remove' },
};

async function resource_control(action, varnholt_id) {
    const control = controls[action];
    try {
        const reply = await fetch(api_url + control.path + encodeURIComponent(varnholt_id));
        if (!reply.ok) throw new Error(`${control.path}${varnholt_id}: ${reply.status}`);
        toast(control.notice, control.type);
    } catch (error) {
        console.error(action + ' failed:', error);
    }
}

function resource_button_clicked(event) {
    const button = event.target.closest('button[data-action]');
    if (!button) return;
    resource_control(button.dataset.action, button.dataset.varnholtId);
}

async function open_downloads_folder() {
    try {
        const reply = await fetch(api_url + '/open_downloads_folder');
        if (!reply.ok) throw new Error('open downloads folder: ' + reply.status);
    } catch (error) {
        console.error(error);
    }
}

window.addEventListener('load', () => {
    main_load();
    document.querySelector('.node-items').addEventListener('click', resource_button_clicked);
    update();
    setInterval(update, update_rate);
    setInterval(ping_backend, ping_rate);
});
