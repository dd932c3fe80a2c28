// The pages at scale in headless chromium, against the real program and devhub on loopback: the
// chat page with 100 sessions of 40 messages (about 4 MB of chat state), the hub page listing
// 5,000 cards, the leaderboards page with 2,003 options and the node page with 1,000 and 10,000
// pinned resources.
//
//   node bench/page_scale_bench.mjs [--rounds 5] [--peer-rev REV] [--ours-dir DIR]
//                                   [--only chat,hub,leaderboards,node] [--binary build/velk]
//
// Figures per page: how long a click or a load takes until its result is drawn (the frame after
// the DOM shows it), and the longest main-thread task meanwhile, read from the DevTools timeline
// (CDP Tracing, "RunTask" events of the page's renderer main thread): a task over 50 ms is a page
// that does not answer. With --peer-rev, the page scripts and styles of that git revision are
// served in place of the program's own (the templates stay the program's), written into the
// node's static folder as its own are, in alternating rounds (ours, peer, ours, peer...), and the
// ratio ours/peer of the medians is given. The machine's load (/proc/loadavg, 1 minute) is
// printed with every figure. --ours-dir serves our own page scripts and styles from a folder
// (studio/static) instead, to try a change without a build.
// BENCH_EXPLAIN=1 prints what the longest task was made of and, for the node page, where the
// main thread's time went on load and during the updates.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const kRepo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { values: options } = parseArgs({ options: {
  rounds: { type: 'string', default: '5' },
  'peer-rev': { type: 'string' },
  'ours-dir': { type: 'string' },
  only: { type: 'string', default: 'chat,hub,leaderboards,node' },
  binary: { type: 'string', default: process.env.VELK_BINARY ?? resolve(kRepo, 'build', 'velk') },
} });
process.env.VELK_BINARY = resolve(options.binary);
const { Devhub, Node, TempDir, launch_browser, start_xvfb, sleep } = await import('../tests/browser/harness.mjs');

const kRounds = Number(options.rounds);
const kSessions = 100;
const kMessages = 40;
const kCards = 5000;
const kBoards = [['Best Models', 2000], ['Best Datasets', 3]];
const kClickedSessions = [37, 74, 11];

const load_1m = () => Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);

// ---- fixtures ---------------------------------------------------------------------------------

// About 1 KB of Markdown per message, a code block in every fourth answer; the first words name
// the session and the message so that a test can tell what is shown.
function message_text(session, index) {
  const words = `Message ${index} of session ${session}: the node keeps the conversation and the page draws it. `;
  let text = `**session ${session} message ${index}** ` + words.repeat(12);
  if (index % 4 === 1) text += '\n\n```python\ndef answer(x):\n    return [y * 2 for y in range(x) if y % 3]\n```\n';
  return text + '\n\n- one point\n- another point with `code`\n';
}

function chat_state() {
  const sessions = [];
  for (let s = 0; s < kSessions; s++) {
    const messages = [{ role: 'system', content: 'You are a helpful assistant.' }];
    for (let m = 1; m < kMessages; m++) messages.push({ role: m % 2 ? 'user' : 'assistant', content: message_text(s, m) });
    sessions.push({ name: `session ${s}`, messages });
  }
  return { mount_status: 'Unmounted', namespace: '', name: '', sessions };
}

function catalogue() {
  const publisher = (i) => `publisher${i % 200}`;
  const resources = [];
  for (let i = 0; i < kCards; i++) {
    resources.push({ category: 'Model', varnholt_id: `model-${i}`, namespace: publisher(i), name: `Model-${i}-GGUF`,
      torrent: 'magnet:?xt=urn:btih:' + String(i).padStart(40, '0'), size: 1000000 + i,
      time_published: 1700000000000 + i, tags: ['gguf', 'llm'], label: 'text-generation' });
  }
  const leaderboards = kBoards.map(([name, count]) => ({ name, options: Array.from({ length: count },
    (_, i) => ({ namespace: publisher(i), name: `Model-${i}-GGUF`, votes: (i * 7919) % 5000 })) }));
  return { resources, leaderboards, rewards: { '*': { rewards_eth: 0, rewards_base: 0 } } };
}

// Our own page scripts and styles (the libraries come from npm, not from git), read by `read`
// (a path under studio/static), to be served in place of the program's.
const kOwnScripts = ['main.js', 'hub.js', 'hub_resource.js', 'chat.js', 'node.js', 'leaderboards.js', 'account.js', 'settings.js'];
const kOwnStyles = ['account.css', 'chat.css', 'hub.css', 'hub_resource.css', 'leaderboards.css', 'main.css', 'node.css', 'settings.css'];

function page_files(read) {
  const files = new Map();
  for (const name of kOwnScripts) files.set(`/static/js/${name}`, { type: 'application/javascript', body: read(`js/${name}`) });
  for (const name of kOwnStyles) files.set(`/static/css/${name}`, { type: 'text/css', body: read(`css/${name}`) });
  return files;
}

const files_of_rev = (rev) => page_files((path) => execFileSync('git', ['-C', kRepo, 'show', `${rev}:studio/static/${path}`]));
const files_of_dir = (dir) => page_files((path) => readFileSync(join(dir, path)));

// ---- the timeline -----------------------------------------------------------------------------

// Records the DevTools timeline of a page; stop() gives the durations (ms, {wall, cpu}) of the
// renderer main thread's tasks that ran between the marks `from` and `to`.
class Timeline {
  static async start(page) {
    const timeline = new Timeline();
    timeline.session = await page.context().newCDPSession(page);
    timeline.events = [];
    timeline.session.on('Tracing.dataCollected', ({ value }) => timeline.events.push(...value));
    const explained = process.env.BENCH_EXPLAIN ? ['v8.execute'] : [];
    await timeline.session.send('Tracing.start', { transferMode: 'ReportEvents', traceConfig: {
      includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink.user_timing', ...explained] } });
    return timeline;
  }

  async stop() {
    const done = new Promise((finish) => this.session.once('Tracing.tracingComplete', finish));
    await this.session.send('Tracing.end');
    await done;
    await this.session.detach();
    const mains = new Set(this.events.filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`));
    const marks = new Map(this.events.filter((e) => e.name === 'bench-from' || e.name === 'bench-to').map((e) => [e.name, e.ts]));
    const from = marks.get('bench-from') ?? -Infinity;
    const to = marks.get('bench-to') ?? Infinity;
    const tasks = this.events.filter((e) => e.name === 'RunTask' && e.ph === 'X' && mains.has(`${e.pid}:${e.tid}`) &&
      e.ts + e.dur >= from && e.ts <= to);
    this.main_events = this.events.filter((e) => mains.has(`${e.pid}:${e.tid}`) && e.ts <= to &&
      e.ts + (e.dur ?? 0) >= from);
    if (process.env.BENCH_EXPLAIN && tasks.length) {
      // What the longest task was made of: the events inside it, by name.
      const longest = tasks.reduce((a, b) => (b.dur > a.dur ? b : a));
      const inside = new Map();
      for (const e of this.events) {
        if (e.pid !== longest.pid || e.tid !== longest.tid || e === longest) continue;
        if (e.ts < longest.ts || e.ts > longest.ts + longest.dur) continue;
        const key = e.name + (e.args?.data?.functionName ? ':' + e.args.data.functionName : '') + (e.args?.data?.url ? ' ' + e.args.data.url.split('/').pop() : '');
        inside.set(key + '/' + e.ph, (inside.get(key + '/' + e.ph) ?? 0) + (e.dur ?? 0) / 1000);
      }
      console.error(`longest task ${(longest.dur / 1000).toFixed(1)} ms:`, [...inside].sort((a, b) => b[1] - a[1]).slice(0, 12)
        .map(([k, v]) => `${k} ${v.toFixed(1)}`).join(' | '));
    }
    // Wall time is what the user waits; thread time (tdur) leaves out the time the thread was not
    // running, which on a loaded machine tells the page's own cost from the machine's.
    return tasks.map((e) => ({ wall: e.dur / 1000, cpu: (e.tdur ?? e.dur) / 1000 }));
  }
}

// Where the main thread's time went between the marks: the self time of each kind of event
// (time inside it that no event nested in it accounts for), largest first, with the total of the
// tasks; "FunctionCall" and the like are script, "ParseHTML" making elements from markup,
// "UpdateLayoutTree" style, "Layout", "Paint" and "PrePaint" drawing.
// Only the busiest renderer's main thread counts: the page's, not another tab's or a helper's.
function breakdown(timeline) {
  const busy = new Map();
  for (const e of timeline.main_events) {
    if (e.name === 'RunTask' && e.ph === 'X') busy.set(`${e.pid}:${e.tid}`, (busy.get(`${e.pid}:${e.tid}`) ?? 0) + e.dur);
  }
  const page_thread = [...busy].sort((a, b) => b[1] - a[1])[0]?.[0];
  const spans = [];
  const begun = [];
  for (const e of timeline.main_events.filter((e) => `${e.pid}:${e.tid}` === page_thread).sort((a, b) => a.ts - b.ts)) {
    if (e.ph === 'X') spans.push({ name: e.name, ts: e.ts, end: e.ts + (e.dur ?? 0) });
    else if (e.ph === 'B') begun.push(e);
    else if (e.ph === 'E' && begun.length) {
      const begin = begun.pop();
      spans.push({ name: begin.name, ts: begin.ts, end: e.ts });
    }
  }
  spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const self = new Map();
  const stack = [];
  let total = 0;
  const close = (until) => {
    while (stack.length && stack.at(-1).end <= until) {
      const done = stack.pop();
      self.set(done.name, (self.get(done.name) ?? 0) + done.end - done.ts - done.children);
      if (stack.length) stack.at(-1).children += done.end - done.ts;
    }
  };
  for (const span of spans) {
    close(span.ts);
    if (span.name === 'RunTask' && stack.length === 0) total += span.end - span.ts;
    stack.push({ ...span, children: 0 });
  }
  close(Infinity);
  return { total: total / 1000, parts: [...self].map(([name, us]) => [name === 'RunTask' ? '(tasks, not traced)' : name, us / 1000])
    .sort((a, b) => b[1] - a[1]) };
}

function print_breakdown(label, timeline) {
  const { total, parts } = breakdown(timeline);
  console.error(`${label}: main thread busy ${total.toFixed(0)} ms: ` + parts.slice(0, 14)
    .map(([name, ms]) => `${name} ${ms.toFixed(0)}`).join(' | '));
}

function longest(results, label, tasks) {
  results[label] = Math.max(0, ...tasks.map((t) => t.wall));
  results[label + ' (thread time)'] = Math.max(0, ...tasks.map((t) => t.cpu));
}

const mark = (page, name) => page.evaluate((n) => performance.mark(n), name);

// In the page: resolves with performance.now() at the first frame after `condition` holds.
function drawn_when(page, condition, arg) {
  return page.evaluate(([source, value]) => new Promise((done) => {
    const test = new Function('value', `return (${source});`);
    const check = () => {
      if (!test(value)) return false;
      requestAnimationFrame(() => setTimeout(() => done(performance.now()), 0));
      return true;
    };
    if (check()) return;
    const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
    observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  }), [condition, arg]);
}

// The variant's page scripts and styles go into the node's own static folder, which it reads on
// every request: both variants are served alike, by the node itself, as a user's window gets
// them (the peer's used to come through Playwright's interception, ours not). With `files` null,
// the node's own files, as it wrote them at start.
const shipped = new Map();  // node -> its own files, read before any variant replaced them
function serve_variant(node, files) {
  const folder = join(node.runtime, 'static');
  if (!shipped.has(node)) shipped.set(node, page_files((path) => readFileSync(join(folder, path))));
  for (const [path, { body }] of files ?? shipped.get(node)) writeFileSync(join(folder, path.replace(/^\/static\//, '')), body);
}

async function open(browser, node, path, files) {
  serve_variant(node, files);
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(String(error)));
  if (path) await page.goto(node.url + path, { waitUntil: 'load' });
  return page;
}

// ---- the measures -----------------------------------------------------------------------------

async function measure_chat(browser, node, files) {
  const results = {};
  const page = await open(browser, node, '/chat', files);
  await page.waitForFunction(() => typeof first_run !== 'undefined' && !first_run &&
    document.querySelectorAll('.chat-items .chat-item').length === 100, null, { timeout: 60000 });
  await sleep(1000);

  // Polls while nothing changes: five seconds, ten polls.
  let timeline = await Timeline.start(page);
  await sleep(5000);
  let tasks = await timeline.stop();
  longest(results, 'chat idle polls: longest task', tasks);
  results['chat idle polls: busy ms per poll (thread time)'] = tasks.reduce((sum, t) => sum + t.cpu, 0) / 10;

  // A message added to the shown session: the next poll redraws.
  timeline = await Timeline.start(page);
  await mark(page, 'bench-from');
  const marker = `added-${Date.now()}`;
  const shown = drawn_when(page, "document.getElementById('chat-view').textContent.includes(value)", marker);
  const sent_at = await page.evaluate(() => performance.now());
  await node.api('/api/chat_add_message', { method: 'POST', body: JSON.stringify({ session_index: 0, role: 'user', content: marker }) });
  const drawn_at = await shown;
  await mark(page, 'bench-to');
  tasks = await timeline.stop();
  results['chat new message: drawn after (ms, poll wait included)'] = drawn_at - sent_at;
  longest(results, 'chat new message: longest task', tasks);

  // Clicks on sessions: from the click's input event to the frame that shows the session.
  const click_ms = [];
  const click_tasks = [];
  for (const index of kClickedSessions) {
    await sleep(700);
    timeline = await Timeline.start(page);
    await page.evaluate(() => {
      window.__clicked_at = null;
      document.addEventListener('click', (event) => { window.__clicked_at = event.timeStamp; }, { capture: true, once: true });
    });
    await mark(page, 'bench-from');
    const session_shown = drawn_when(page, "document.getElementById('chat-view').textContent.includes(value)",
      `session ${index} message 39`);
    await page.click(`.chat-items .chat-item >> nth=${index}`);
    const at = await session_shown;
    await mark(page, 'bench-to');
    click_ms.push(at - await page.evaluate(() => window.__clicked_at));
    click_tasks.push(...(await timeline.stop()));
  }
  results['chat session click: shown after (median of 3)'] = click_ms.sort((a, b) => a - b)[1];
  longest(results, 'chat session click: longest task', click_tasks);
  if (page.errors.length) throw new Error('chat page errors: ' + page.errors.join('; '));
  await page.context().close();
  return results;
}

async function measure_hub(browser, node, files) {
  const results = {};
  const page = await open(browser, node, null, files);
  await page.goto(node.url + '/hub');  // the page and its scripts warm up; trending is small
  await page.waitForSelector('.hub-items .hub-item');
  let timeline = await Timeline.start(page);
  await page.evaluate(() => performance.mark('bench-from'));
  const nav_start = Date.now();
  await page.goto(node.url + '/hub?model', { waitUntil: 'load' });
  const all_at = await drawn_when(page, `document.querySelectorAll('.hub-items .hub-item').length === value`, kCards);
  await sleep(1000);  // the avatars that load meanwhile count too
  await mark(page, 'bench-to');
  let tasks = await timeline.stop();
  results['hub load, 5,000 cards: all drawn after'] = all_at;
  longest(results, 'hub load: longest task', tasks);
  void nav_start;

  // A click on the Models chip: the same 5,000 cards again, through the hub's reply. A plain mouse
  // click where the chip stands: Playwright's own checks before a click run in the page, and
  // they are no work of the page's.
  const chip = await page.locator('.side-content .chips >> nth=0 >> .chip >> nth=0').boundingBox();
  timeline = await Timeline.start(page);
  await page.evaluate(() => {
    window.__clicked_at = null;
    document.addEventListener('click', (event) => { window.__clicked_at = event.timeStamp; }, { capture: true, once: true });
    window.__loading_seen = false;
    new MutationObserver((changes, observer) => {
      if (document.querySelector('.hub-items img.loading')) { window.__loading_seen = true; observer.disconnect(); }
    }).observe(document.querySelector('.hub-items'), { childList: true });
  });
  await mark(page, 'bench-from');
  const first = drawn_when(page, "window.__loading_seen && document.querySelector('.hub-items .hub-item') !== null");
  const all = drawn_when(page, "window.__loading_seen && document.querySelectorAll('.hub-items .hub-item').length === value", kCards);
  const listings = [];
  const record = (request) => { if (new URL(request.url()).pathname === '/api/get_models') listings.push(request); };
  page.on('requestfinished', record);
  await page.mouse.click(chip.x + chip.width / 2, chip.y + chip.height / 2);
  const [first_at, every_at] = [await first, await all];
  await sleep(1000);
  await mark(page, 'bench-to');
  tasks = await timeline.stop();
  page.off('requestfinished', record);
  const clicked = await page.evaluate(() => window.__clicked_at);
  results['hub click Models: first cards drawn after (hub reply included)'] = first_at - clicked;
  results['hub click Models: all cards drawn after'] = every_at - clicked;
  longest(results, 'hub click Models: longest task', tasks);
  if (page.errors.length) throw new Error('hub page errors: ' + page.errors.join('; '));
  // The hub's part of the click as the browser's network log has it: its reply from the request's
  // start to the last byte received, and what the page took from that last byte to the first cards.
  const [timing] = await Promise.all(listings.map((request) => request.timing()));
  if (!timing) throw new Error('the click sent no listing request to the hub');
  const clicked_epoch = await page.evaluate((at) => performance.timeOrigin + at, clicked);
  results["hub click Models: the hub's reply, request to last byte"] = timing.responseEnd - timing.requestStart;
  results["hub click Models: first cards drawn after the reply's last byte"] =
    first_at - clicked - (timing.startTime + timing.responseEnd - clicked_epoch);
  await page.context().close();
  return results;
}

async function measure_leaderboards(browser, node, files) {
  const results = {};
  const total = kBoards.reduce((sum, [, count]) => sum + count, 0);
  const page = await open(browser, node, null, files);
  await page.goto(node.url + '/hub');
  const timeline = await Timeline.start(page);
  await page.evaluate(() => performance.mark('bench-from'));
  await page.goto(node.url + '/leaderboards', { waitUntil: 'load' });
  const at = await drawn_when(page, `document.querySelectorAll('.board-item').length === value &&
    document.querySelectorAll('.vote-button.voted').length === 2`, total);
  await sleep(1000);
  await mark(page, 'bench-to');
  const tasks = await timeline.stop();
  results['leaderboards load, 2,003 options: drawn after'] = at;
  longest(results, 'leaderboards: longest task', tasks);
  if (page.errors.length) throw new Error('leaderboards page errors: ' + page.errors.join('; '));
  await page.context().close();
  return results;
}

// Pinned resources as save.sdb holds them, of the four categories in turn: magnet links with
// neither tracker nor peer, so that after the start every one stays Downloading at "N/A" and the
// list changes only where the bench changes it.
const kPinnedCounts = [1000, 10000];
const kCategories = ['Model', 'Code', 'Dataset', 'Paper'];

function pinned_resource(i) {
  const category = kCategories[i % kCategories.length];
  const name = `${category.toLowerCase()}-${String(i).padStart(6, '0')}.gguf`;
  return { status: 'Pending', category, download_progress: '0.00%', downloaded_bytes: 0, uploaded_bytes: 0, namespace: `publisher${i % 200}`, name, varnholt_id: `pinned-${i}`,
    torrent: `magnet:?xt=urn:btih:${(i + 1).toString(16).padStart(40, '0')}&dn=${name}`, torrent_id: i + 1,
    size: 4368439584, time_published: 1700000000000 + i, tags: ['gguf', 'llm'], is_model: category === 'Model',
    is_code: category === 'Code', is_dataset: category === 'Dataset', is_paper: category === 'Paper',
    is_text_generation: false, should_delete: false, should_pause: false, should_unpause: false };
}

// The node's API, asked again after a transport failure: a kept connection that the node closed
// after its idle time can fail the request sent on it at that moment. Every path asked is
// idempotent.
async function node_api(node, path) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await node.api(path);
    } catch (error) {
      if (attempt === 2) throw error;
    }
  }
}

const pinned_list = async (node) => JSON.parse((await node_api(node, '/api/get_pinned_resources')).text);

// A node with `count` pinned resources, once the service loop has handed every one to the engine.
async function pinned_node(display, hub, count) {
  const node = await Node.start({ display, hub, save_state: { resources: Array.from({ length: count }, (_, i) => pinned_resource(i)) } });
  const deadline = Date.now() + 120000;
  while ((await pinned_list(node)).some((r) => r.status === 'Pending')) {
    if (Date.now() > deadline) throw new Error(`${count} resources still pending after 120 s`);
    await sleep(500);
  }
  return { node, count };
}

// In the page: from the click's input event to the frame that shows the notice `text`.
// In the page: from the click's input event to the frame that shows the notice `text`. The button
// is the first of `action` in the card `index`, found by plain DOM calls: Playwright's own look-ups
// of an element run in the page, over thousands of cards, and they are no work of the page's. An
// update may draw the card anew meanwhile; the click lands where the button stands.
async function click_answered(page, index, action, text) {
  const box = await within(page.evaluate(async ([index, action]) => {
    for (;;) {
      const area = document.querySelector('.node-items');
      const card = area.firstElementChild?.classList.contains('node-block')
        ? area.children[Math.floor(index / 840)]?.children[index % 840] : area.children[index];
      const button = card?.querySelector(`button[data-action="${action}"]`);
      if (button) {
        button.scrollIntoView({ block: 'center' });
        await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
        const { x, y, width, height } = button.getBoundingClientRect();
        return { x, y, width, height };
      }
      await new Promise((done) => setTimeout(done, 100));
    }
  }, [index, action]), `the button ${action}`);
  await page.evaluate(() => {
    window.__clicked_at = null;
    document.addEventListener('click', (event) => { window.__clicked_at = event.timeStamp; }, { capture: true, once: true });
  });
  const shown = drawn_when(page, "document.querySelector('.toast-container').textContent.includes(value)", text);
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const at = await within(shown, `the notice ${text}`);
  return at - await page.evaluate(() => window.__clicked_at);
}

// A bench that waits for ever tells nothing.
function within(promise, what, ms = 120000) {
  let timer;
  return Promise.race([promise, new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: not within ${ms} ms`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// In the page: whether the list shows `count` cards, counted without walking them (the page keeps
// them in the list area itself or in blocks there), for the check runs at every change.
function every_card_shown(count) {
  const area = document.querySelector('.node-items');
  const first = area.firstElementChild;
  if (first?.classList.contains('node-item')) return area.childElementCount === count;
  if (!first?.classList.contains('node-block')) return false;
  let shown = 0;
  for (const block of area.children) shown += block.childElementCount;
  return shown === count;
}

async function measure_node(browser, { node, count }, files) {
  const results = {};
  const label = `node ${count.toLocaleString('en-US')}`;
  const explain = Boolean(process.env.BENCH_EXPLAIN);
  const page = await open(browser, node, null, files);
  const shown_count = (await pinned_list(node)).length;

  // Load: from the load event to the frame that shows every card. The page tells it itself, from
  // a script of the bench that runs before the page's own: a call of Playwright's in the page
  // would first load Playwright's script there, a long task of its own in the time measured.
  let drawn;
  const drawn_reply = new Promise((done) => { drawn = done; });
  await page.exposeFunction('__bench_drawn', (at, loaded) => drawn({ at, loaded }));
  await page.addInitScript(([every_card_shown, count]) => {
    if (location.pathname !== '/node') return;
    const shown = new Function('count', `return (${every_card_shown})(count);`);
    addEventListener('DOMContentLoaded', () => {
      const observer = new MutationObserver(() => {
        if (!shown(count)) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => {
          const at = performance.now();
          const when_loaded = () => {
            const loaded = performance.getEntriesByType('navigation')[0].loadEventEnd;
            if (loaded === 0) return setTimeout(when_loaded, 10);
            window.__bench_drawn(at, loaded);
            setTimeout(() => performance.mark('bench-to'), 1500);
          };
          when_loaded();
        }, 0));
      });
      observer.observe(document.querySelector('.node-items'), { childList: true, subtree: true });
    });
  }, [every_card_shown.toString(), shown_count]);
  let timeline = await Timeline.start(page);
  await mark(page, 'bench-from');
  await page.goto(node.url + '/node', { waitUntil: 'load' });
  const { at: drawn_at, loaded: loaded_at } = await within(drawn_reply, `${label}: the list drawn`);
  await sleep(2000);
  let tasks = await timeline.stop();
  results[`${label}: list drawn after the load event`] = drawn_at - loaded_at;
  // Work moved ahead of the load event shortens the figure above but not the user's wait.
  results[`${label}: list drawn after the page was asked for`] = drawn_at;
  longest(results, `${label} load: longest task`, tasks);
  if (explain) print_breakdown(`${label} load`, timeline);

  // Updates for 12 s, six of them: every 2 s the bench pauses 20 resources spread over the list
  // and resumes the 20 it paused before, through the node's API, so that every update carries
  // changes near the top and far down; meanwhile Pause, Resume and Delete are clicked on the page.
  const list = await pinned_list(node);
  const flipped = Array.from({ length: 40 }, (_, i) => list[10 + Math.floor(i * (list.length - 11) / 40)].varnholt_id);
  timeline = await Timeline.start(page);
  await mark(page, 'bench-from');
  const started = Date.now();
  let stop_flips = false;
  const flips = (async () => {
    for (let turn = 0; !stop_flips; turn++) {
      const half = turn % 2 ? flipped.slice(0, 20) : flipped.slice(20);
      const other = turn % 2 ? flipped.slice(20) : flipped.slice(0, 20);
      for (const id of half) await node_api(node, '/api/node_pause_resource/' + id);
      for (const id of other) await node_api(node, '/api/node_unpause_resource/' + id);
      await sleep(2000);
    }
  })();
  await sleep(1000);
  const clicks = {};
  const deleted = list[1];
  try {
    clicks.Pause = await click_answered(page, 0, 'pause', 'Paused');
    clicks.Resume = await click_answered(page, 0, 'resume', 'Resumed');
    await sleep(1500);
    clicks.Delete = await click_answered(page, 1, 'delete', 'Deleted');
  } catch (error) {
    // A notice that never came (seen twice at a peer's Delete, not since): where, and the node's log.
    const log = node.output().split('\n').slice(-20).join('\n');
    throw new Error(`${label}, ${files ? 'peer' : 'ours'}: ${error.message}; the node's last lines:\n${log}`);
  }
  await sleep(Math.max(0, 12000 - (Date.now() - started)));
  await mark(page, 'bench-to');
  stop_flips = true;
  await flips;
  const seconds = (Date.now() - started) / 1000;
  tasks = await timeline.stop();
  longest(results, `${label} updates: longest task`, tasks);
  results[`${label} updates: ms of long tasks a second`] = tasks.reduce((sum, t) => sum + Math.max(0, t.wall - 50), 0) / seconds;
  for (const [name, ms] of Object.entries(clicks)) results[`${label} updates: ${name} answered after`] = ms;
  if (explain) print_breakdown(`${label} updates`, timeline);
  if (page.errors.length) throw new Error('node page errors: ' + page.errors.join('; '));
  await page.context().close();

  // The same list for the next round: the flipped ones resumed, the deleted one pinned again (at the end).
  for (const id of flipped) await node_api(node, '/api/node_unpause_resource/' + id);
  await hub.add_resources([{ category: deleted.category, varnholt_id: deleted.varnholt_id, namespace: deleted.namespace,
    name: deleted.name, torrent: deleted.torrent, size: deleted.size, time_published: deleted.time_published, tags: deleted.tags }]);
  // Not idempotent: asked again only when the first request left it unpinned.
  while ((await node_api(node, '/api/is_resource_pinned/' + deleted.varnholt_id)).text !== 'true') {
    let again = null;
    try {
      again = await node.api('/api/node_add_resource/' + deleted.varnholt_id);
    } catch (error) {
      if (!(error instanceof TypeError)) throw error;  // a transport failure
    }
    if (again && again.status !== 200) throw new Error('pinning the deleted resource again: ' + again.status);
  }
  while ((await pinned_list(node)).some((r) => r.status === 'Pending' || r.status === 'Paused')) await sleep(300);
  return results;
}

// ---- the run ----------------------------------------------------------------------------------

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  return { min: sorted[0], median, max: sorted.at(-1) };
};
const f = (value) => value.toFixed(1);

const folder = new TempDir();
const catalogue_file = join(folder.path, 'catalogue.json');
writeFileSync(catalogue_file, JSON.stringify(catalogue()));
const xvfb = await start_xvfb();
const hub = await Devhub.start(['--catalogue', catalogue_file]);
let node;
let browser;
const node_pages = [];
try {
  node = await Node.start({ display: xvfb.display, hub, save_state: { chat: chat_state() } });
  const wallet = node.wallet();
  await hub.register_vote(wallet, 'Best Models', 'publisher7', 'Model-7-GGUF');
  await hub.register_vote(wallet, 'Best Datasets', 'publisher1', 'Model-1-GGUF');
  const state_bytes = (await node.api('/api/get_chat_state')).text.length;
  if (options.only.split(',').includes('node')) {
    for (const count of kPinnedCounts) {
      node_pages.push(await pinned_node(xvfb.display, hub, count));
      console.error(`node with ${count} pinned resources ready (load ${load_1m()})`);
    }
  }
  browser = await launch_browser();
  await sleep(3000);  // the node's own window loads /hub meanwhile
  const peer = options['peer-rev'] ? files_of_rev(options['peer-rev']) : null;
  const ours = options['ours-dir'] ? files_of_dir(options['ours-dir']) : null;
  const variants = peer ? [['ours', ours], ['peer', peer]] : [['ours', ours]];
  const figures = new Map();  // metric -> variant -> [{value, load}]
  console.log(`chat state ${(state_bytes / 1048576).toFixed(2)} MiB; ${kRounds} rounds; ` +
    (peer ? `peer: page scripts and styles of ${options['peer-rev']}` : 'no peer') +
    (ours ? `; ours: page scripts and styles of ${options['ours-dir']}` : ''));
  for (let round = 0; round < kRounds; round++) {
    for (const [variant, files] of variants) {
      const measures = { chat: measure_chat, hub: measure_hub, leaderboards: measure_leaderboards,
        node: node_pages.map((fixture) => (browser_, node_, files_) => measure_node(browser_, fixture, files_)) };
      for (const measure of options.only.split(',').flatMap((name) => measures[name])) {
        const load = load_1m();
        const results = await measure(browser, node, files);
        for (const [metric, value] of Object.entries(results)) {
          if (!figures.has(metric)) figures.set(metric, new Map());
          const per = figures.get(metric);
          if (!per.has(variant)) per.set(variant, []);
          per.get(variant).push({ value, load });
        }
      }
      console.error(`round ${round + 1} ${variant} done (load ${load_1m()})`);
    }
  }
  for (const [metric, per] of figures) {
    const line = [metric.padEnd(62)];
    let medians = {};
    for (const [variant] of variants) {
      const runs = per.get(variant);
      const s = stats(runs.map((r) => r.value));
      const loads = runs.map((r) => r.load);
      medians[variant] = s.median;
      line.push(`${variant} ${f(s.min)}/${f(s.median)}/${f(s.max)} ms (load ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)})`);
    }
    if (peer) line.push(`ours/peer ${(medians.ours / medians.peer).toFixed(3)}`);
    console.log(line.join('  '));
  }
  console.log('min/median/max over the rounds; a longest task over 50 ms blocks the page');
} finally {
  await browser?.close();
  for (const fixture of node_pages) await fixture.node.stop();
  await node?.stop();
  await hub.stop();
  await xvfb.stop();
  folder.cleanup();
}
