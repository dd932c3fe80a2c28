// Node page: the node's id and online state, five statistics charts and the pinned resources
// with their controls. Everything is read from the local API every update_rate ms; a control
// only records a request, so its effect shows at a later update.

const update_rate = 2000;
const request_timeout = 10000;

let node_info = null;
let node_stats = null;
let charts_created = false;
let charts = {};
let charts_made = null;
let updating = false;
// The version of the pinned list that the list area shows (see pinned_reader); null while it shows
// none, as before the first reply or while a list is being drawn.
let shown_version = null;

// One card per pinned resource, no space around it: the cards stand one after the other, so that
// a card drawn anew is what drawing the whole list gives in its place. Line breaks and the
// indentation after them are left out of the markup. Every value is inserted escaped by
// Handlebars; ids reach the click handler through data attributes. An avatar is fetched once its
// card nears the view: a list of thousands would otherwise start an image for every card, the
// costliest part of making one.
const resource_card_source = `
<div class="node-item {{category}}">
    <a class="node-item-top" href="{{link}}">
        <img class="node-item-avatar" src="{{avatar}}" alt="" loading="lazy">
        <span class="node-item-title">{{namespace}} / {{name}}</span>
        <span class="node-item-chip">{{category}}</span>
    </a>
    <div class="node-item-body">
        <div class="node-item-row"><span class="node-item-label">Status: </span><span class="node-item-status status-{{status_class}}">{{status}}</span></div>
        <div class="node-item-row"><span class="node-item-label">progress: </span><span class="node-item-progress">{{download_progress}}</span></div>
        <div class="node-item-bar"><div class="node-item-bar-fill" style="width: {{percent}}%"></div></div>
        <div class="node-item-buttons">
            {{#if can_pause}}<button class="node-button" data-action="pause" data-varnholt-id="{{varnholt_id}}">Pause</button>{{/if}}
            {{#if can_resume}}<button class="node-button" data-action="resume" data-varnholt-id="{{varnholt_id}}">Resume</button>{{/if}}
            <button class="node-button delete" data-action="delete" data-varnholt-id="{{varnholt_id}}">Delete</button>
        </div>
    </div>
</div>
`.replace(/\n */g, '');
const empty_list_html = '<div class="node-empty">no resources</div>';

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
            await update_pinned();
        } catch (error) {
            console.error('pinned resources:', error);
        }
        // After the frame that shows the list: the first chart is a long task. The node's
        // figures are shown with their charts.
        charts_made ??= next_frame().then(make_charts);
        try {
            await charts_made;
        } catch (error) {
            console.error('charts:', error);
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

// The splices that turn the cards drawn before into the new ones, each [index, cards removed,
// cards inserted] at its index in the list as the splices before it left it. A card is found again
// by its resource (its id, and how many cards of that id come before it), so that a resource
// removed or added touches its own place only; a card whose resource stays but whose markup
// differs is drawn anew, one whose markup is the same is left as it is.
function list_edits(before, after) {
    const where = new Map(before.keys.map((key, index) => [key, index]));
    const edits = [];
    const splice = (index, removed, added) => {
        const last = edits.at(-1);
        if (last && last[0] + last[2].length === index) {
            last[1] += removed;
            last[2].push(...added);
        } else {
            edits.push([index, removed, added]);
        }
    };
    // The list as edited so far is after's first `index` cards, then before's from `next` on.
    let next = 0;
    after.keys.forEach((key, index) => {
        const old = where.get(key);
        if (old === undefined || old < next) {
            splice(index, 0, [after.cards[index]]);
            return;
        }
        const same = before.cards[old] === after.cards[index];
        if (old > next || !same) splice(index, old - next + (same ? 0 : 1), same ? [] : [after.cards[index]]);
        next = old + 1;
    });
    if (next < before.keys.length) splice(after.keys.length, before.keys.length - next, []);
    return edits;
}

// Reads the pinned list at `url` and answers with its cards' markup: {version, edits} (list_edits)
// when the page shows the version `held` that this reader gave last; else the whole list, as
// {version, cards} when it is empty, or in parts {version, from, cards} handed over with `tell` as
// they are made, then {version, count}, so that the page draws the first cards while the rest are
// made; {error} when the list cannot be had (before any part). Runs in the worker, where the
// page's thread is not held by a reply of megabytes and thousands of cards; on the page where no
// worker runs. `where` tells one reader's versions from another's.
function pinned_reader(where) {
    // In the worker the list is asked for at once, before Handlebars is loaded and the template
    // made, so that the node answers meanwhile: it is the first update's read.
    let early = where === 'worker' ? fetch(pinned_url, { signal: AbortSignal.timeout(request_timeout) }) : null;
    if (typeof Handlebars === 'undefined') importScripts(handlebars_script);
    // The card needs no helper but `if` and no @data: said so, the template skips looking for them
    // at every value (about a third less time for 10,000 cards).
    const render_card = Handlebars.compile(resource_card_source, { knownHelpers: { if: true }, knownHelpersOnly: true, data: false });
    // Compiled now, while the page loads, not at the first list.
    render_card({});
    const first_part = 100;
    const part_size = 1000;
    let last = null;
    let count = 0;
    return async ({ url, held }, tell) => {
        try {
            const asked = early !== null && url === pinned_url ? early : fetch(url, { signal: AbortSignal.timeout(request_timeout) });
            early = null;
            const reply = await asked;
            if (!reply.ok) throw new Error(`GET ${url}: ${reply.status}`);
            const list = await reply.json();
            if (!Array.isArray(list)) throw new Error('pinned resources: not a list');
            const keys = [];
            const seen = new Map();
            for (const resource of list) {
                const id = String(resource.varnholt_id);
                const earlier = seen.get(id) ?? 0;
                seen.set(id, earlier + 1);
                keys.push(id + '\n' + earlier);
            }
            const now = { version: `${where}-${++count}`, keys, cards: [] };
            const base = last !== null && last.version === held ? last : null;
            last = now;
            // The empty list shows no card but a text: it is always drawn whole.
            if (base === null || base.cards.length === 0 || list.length === 0) {
                for (let from = 0; from < list.length;) {
                    const to = Math.min(list.length, from === 0 ? first_part : from + part_size);
                    for (let at = from; at < to; at++) now.cards.push(render_card(card_of(list[at])));
                    tell({ version: now.version, from, cards: now.cards.slice(from, to) });
                    from = to;
                }
                return list.length === 0 ? { version: now.version, cards: [] } : { version: now.version, count: list.length };
            }
            for (const resource of list) now.cards.push(render_card(card_of(resource)));
            return { version: now.version, edits: list_edits(base, now) };
        } catch (error) {
            return { error: { name: String(error?.name ?? 'Error'), message: String(error?.message ?? error) } };
        }
    };
}

// Drawing thousands of cards takes longer than a page should stop answering: the cards go in a
// few dozen at a time, and after a few milliseconds the page's other work (a click, a frame) comes
// first. The area shows no version meanwhile.
const cards_per_insert = 40;
const draw_part_ms = 8;
// The cards stand in blocks, block k holding the list's cards from k * cards_per_block on, as a
// drawing of the whole list places them. Out of sight a block is skipped whole by the browser (its
// layout, paint, hit tests and checks of what is in view), so a list of thousands costs the page
// about what the cards near the view cost. The count is a multiple of every column count up to
// eight, so a block ends where a row ends.
const cards_per_block = 840;

// A page out of sight draws no frame: then the timer ends the wait.
function next_frame() {
    return new Promise((resume) => {
        requestAnimationFrame(() => setTimeout(resume, 0));
        setTimeout(resume, 100);
    });
}

function next_part() {
    if (globalThis.scheduler?.yield) return scheduler.yield();
    return new Promise((resume) => setTimeout(resume, 0));
}

function new_block(area) {
    return area.appendChild(make_element('div', 'node-block'));
}

// Takes the cards from..to-1 out of the block, as one fragment.
function take_cards(block, from, to) {
    const range = document.createRange();
    range.setStartBefore(block.children[from]);
    range.setEndAfter(block.children[to - 1]);
    return range.extractContents();
}

// Every block before the one of `index` is full.
function remove_cards(area, index, count) {
    let block = area.children[Math.floor(index / cards_per_block)];
    let offset = index % cards_per_block;
    while (count > 0) {
        const taken = Math.min(count, block.childElementCount - offset);
        take_cards(block, offset, offset + taken);
        count -= taken;
        block = block.nextElementSibling;
        offset = 0;
    }
}

// Cards added at the end fill the blocks in turn; cards added before others all go before the card
// at their place, in its block, which settle_blocks then evens out.
async function insert_cards(area, index, cards, part) {
    let at = 0;
    while (at < cards.length) {
        const block = area.children[Math.floor(index / cards_per_block)] ?? new_block(area);
        const before = block.children[index % cards_per_block] ?? null;
        if (before) {
            for (; at < cards.length; at += cards_per_insert) {
                before.insertAdjacentHTML('beforebegin', cards.slice(at, at + cards_per_insert).join(''));
                await part();
            }
            return;
        }
        const count = Math.min(cards_per_insert, cards.length - at, cards_per_block - block.childElementCount);
        block.insertAdjacentHTML('beforeend', cards.slice(at, at + count).join(''));
        at += count;
        index += count;
        await part();
    }
}

// Makes the node `shown` what `wanted` is, keeping every element whose name and attribute names
// stay. A card whose status or progress changed keeps its avatar, which is then neither asked for
// nor watched for coming into view anew, and the browser styles and lays out only what changed:
// with 10,000 cards an update of 40 of them takes half the main thread's time it took with the
// cards drawn anew. A button or link whose attributes change is replaced, not changed: one that
// has the focus must not turn into another control (Pause into Delete) under the keyboard.
function morph(shown, wanted) {
    let replace = shown.nodeType !== wanted.nodeType || shown.nodeName !== wanted.nodeName;
    if (!replace && shown.nodeType === Node.ELEMENT_NODE) {
        const control = shown.nodeName === 'BUTTON' || shown.nodeName === 'A';
        const after = wanted.attributes;
        replace = shown.attributes.length !== after.length || Array.from(shown.attributes).some(({ name, value }, at) =>
            name !== after[at].name || (control && value !== after[at].value));
    }
    if (replace) {
        shown.replaceWith(wanted);
        return;
    }
    if (shown.nodeType !== Node.ELEMENT_NODE) {
        if (shown.nodeValue !== wanted.nodeValue) shown.nodeValue = wanted.nodeValue;
        return;
    }
    for (const { name, value } of wanted.attributes) {
        if (shown.getAttribute(name) !== value) shown.setAttribute(name, value);
    }
    let child = shown.firstChild;
    for (let other = wanted.firstChild; other !== null;) {
        const next_other = other.nextSibling;
        if (child === null) {
            shown.append(other);
        } else {
            const next_child = child.nextSibling;
            morph(child, other);
            child = next_child;
        }
        other = next_other;
    }
    while (child !== null) {
        const next_child = child.nextSibling;
        child.remove();
        child = next_child;
    }
}

// The cards from `index` on made what `cards` are, in place. A template's content is parsed without
// fetching anything: only what morph moves into the page is fetched, once there.
async function morph_cards(area, index, cards, part) {
    if (cards.length === 0) return;
    const holder = document.createElement('template');
    let shown = area.children[Math.floor(index / cards_per_block)].children[index % cards_per_block];
    for (let at = 0; at < cards.length; at += cards_per_insert) {
        holder.innerHTML = cards.slice(at, at + cards_per_insert).join('');
        for (const wanted of Array.from(holder.content.children)) {
            const next = shown.nextElementSibling ?? shown.parentElement.nextElementSibling?.firstElementChild;
            morph(shown, wanted);
            shown = next;
        }
        await part();
    }
}

// From block `first` on, moves cards from block to block until every block but the last is full
// and none is empty.
function settle_blocks(area, first) {
    let block = area.children[first] ?? null;
    while (block) {
        let next = block.nextElementSibling;
        if (block.childElementCount > cards_per_block) {
            next ??= new_block(area);
            next.prepend(take_cards(block, cards_per_block, block.childElementCount));
        }
        while (next && block.childElementCount < cards_per_block) {
            const count = Math.min(cards_per_block - block.childElementCount, next.childElementCount);
            block.append(take_cards(next, 0, count));
            if (next.childElementCount === 0) {
                const emptied = next;
                next = next.nextElementSibling;
                emptied.remove();
            }
        }
        if (block.childElementCount === 0) block.remove();
        block = next;
    }
}

// The parts of a reply as they come, in order, for `for await`; the last once end() is called.
function arriving_parts() {
    const parts = [];
    let wake = () => {};
    let ended = false;
    return {
        add(part) {
            parts.push(part);
            wake();
        },
        end() {
            ended = true;
            wake();
        },
        async *[Symbol.asyncIterator]() {
            for (;;) {
                if (parts.length > 0) yield parts.shift();
                else if (ended) return;
                else await new Promise((resume) => { wake = resume; });
            }
        },
    };
}

// Draws a reply of pinned_reader: `parts`, the parts of a whole list as they come, before
// `reply` (or a promise of it). A part of another version than the one drawn starts the list
// anew: a reader that took over from a failed one starts from the first card again.
async function draw_pinned(reply, parts = []) {
    const area = document.querySelector('.node-items');
    shown_version = null;
    let part_started = performance.now();
    const part = async () => {
        if (performance.now() - part_started < draw_part_ms) return;
        await next_part();
        part_started = performance.now();
    };
    let drawing = null;
    let drawn = 0;
    for await (const { version, from, cards } of parts) {
        if (version !== drawing || from !== drawn) {
            if (from !== 0) continue;
            area.replaceChildren();
            drawing = version;
            drawn = 0;
        }
        await insert_cards(area, drawn, cards, part);
        drawn += cards.length;
    }
    reply = await reply;
    if (reply.error !== undefined) {
        const error = new Error(reply.error.message);
        error.name = reply.error.name;
        throw error;
    }
    if (reply.count !== undefined) {
        if (drawing !== reply.version || drawn !== reply.count) throw new Error('pinned resources: parts of the list missing');
    } else if (reply.cards !== undefined) {
        area.replaceChildren();
        if (reply.cards.length === 0) area.innerHTML = empty_list_html;
        else await insert_cards(area, 0, reply.cards, part);
    } else {
        for (const [index, removed, added] of reply.edits) {
            // As many cards as the edit removes and adds are changed in place.
            const kept = Math.min(removed, added.length);
            await morph_cards(area, index, added.slice(0, kept), part);
            if (removed === kept && added.length === kept) continue;
            if (removed > kept) remove_cards(area, index + kept, removed - kept);
            await insert_cards(area, index + kept, added.slice(kept), part);
            settle_blocks(area, Math.floor(index / cards_per_block));
        }
    }
    shown_version = reply.version;
}

const pinned_url = new URL(api_url + '/get_pinned_resources', location.href).href;
const ask_pinned = page_worker('node: pinned resources', { request_timeout, hub_url, pinned_url,
    handlebars_script: new URL('/static/js/handlebars.js', location.href).href,
    resource_card_source, percent_of, card_of, list_edits }, pinned_reader);

function read_pinned() {
    const parts = arriving_parts();
    const reply = ask_pinned({ url: pinned_url, held: shown_version }, (part) => parts.add(part));
    reply.then(() => parts.end());
    return { reply, parts };
}

// The first update's read starts as the script runs: the worker reads the list and makes its
// cards while the page loads, and the update at load draws them.
let first_read = read_pinned();

async function update_pinned() {
    const { reply, parts } = first_read ?? read_pinned();
    first_read = null;
    await draw_pinned(reply, parts);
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

// The first chart also sets up the browser's number formatting (its axis labels; about 30 ms here)
// and measures the first text in the charts' font (about 10 ms): done first, each in a task of its
// own, they leave the first chart a short task.
async function warm_up_charts() {
    new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 }).format(0.5);
    await next_part();
    const context = document.createElement('canvas').getContext('2d');
    context.font = Chart.helpers.toFont(Chart.defaults.font).string;
    context.measureText('0.5');
    await next_part();
}

// Making a chart is the page's costliest single step at load, the first above all (Chart.js's code
// runs for the first time): the five are made one a task, once the first list is drawn, while the
// update waits for the node's other replies.
async function make_charts() {
    await warm_up_charts();
    for (const series of stat_series) {
        if (charts_created) return;
        charts[series.key] ??= create_chart(series);
        await next_part();
    }
    charts_created = true;
}

function set_stats(stats) {
    for (const series of stat_series) {
        if (!Array.isArray(stats[series.key])) throw new Error('node stats: no series ' + series.key);
    }
    node_stats = stats;
    if (!charts_created) {
        for (const series of stat_series) charts[series.key] ??= create_chart(series);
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
