// Page load of /hub, a resource page and /node in headless chromium, against the real program and
// devhub on loopback: time from navigation start to the load event (median of N), time until the
// page shows its content, and the bytes each load transfers.
//
//   node bench/page_load_bench.mjs [--runs 20] [--binary build/velk]
//
// Cold loads use a fresh browser context each (empty cache, as the window's first visit); warm
// loads repeat in one context (as later visits). Bytes are the encoded sizes, headers included,
// of every request of one load until its network is quiet (the hub's replies and avatars too).
import { parseArgs } from 'node:util';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const kRepo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const { values: options } = parseArgs({ options: {
  runs: { type: 'string', default: '20' },
  binary: { type: 'string', default: process.env.VELK_BINARY ?? resolve(kRepo, 'build', 'velk') },
} });
// The harness takes the program's path from the environment when it is loaded.
process.env.VELK_BINARY = resolve(options.binary);
const { Devhub, Node, launch_browser, start_xvfb, sleep } = await import('../tests/browser/harness.mjs');
const kRuns = Number(options.runs);
const kTargetMs = 150;
const kQuietMs = 500;

// What "content shown" means on each page (null: the load event is all there is to wait for).
const PAGES = [
  { name: '/hub', path: '/hub', ready: "document.querySelector('.hub-items .hub-item') !== null" },
  { name: 'resource page', path: '/hub/resource/meta/Lodestar-3-8B-Instruct-GGUF',
    ready: "document.querySelector('#readme h1') !== null && document.querySelector('#readme a') === null" },
  { name: '/node', path: '/node', ready: null },
];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

// Notes, inside the page and before its own scripts run, when the content first shows.
function ready_probe(condition) {
  return `window.__ready_at = null;
    new MutationObserver((changes, observer) => {
      if (window.__ready_at === null && (${condition})) { window.__ready_at = performance.now(); observer.disconnect(); }
    }).observe(document, { childList: true, subtree: true });`;
}

// The content probe watches every change to the document, which costs the load some time: the
// load event is timed in loads without it, the content in loads of their own.
async function new_page(browser, target, probe) {
  const context = await browser.newContext({ viewport: { width: 1500, height: 800 } });
  if (probe && target.ready) await context.addInitScript(ready_probe(target.ready));
  return context.newPage();
}

async function timed_load(page, url, target, probe) {
  await page.goto(url, { waitUntil: 'load' });
  const load_ms = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
  if (!probe || !target.ready) return { load_ms, content_ms: null };
  const handle = await page.waitForFunction(() => window.__ready_at, null, { timeout: 10000, polling: 20 })
    .catch((error) => { throw new Error(`${url}: content not shown: ${error.message}`); });
  return { load_ms, content_ms: await handle.jsonValue() };
}

// Encoded bytes (headers included) of every request of one load, through the DevTools protocol,
// until the page's network has been quiet for a while.
async function count_bytes(page, url) {
  const session = await page.context().newCDPSession(page);
  await session.send('Network.enable');
  const pending = new Set();
  let bytes = 0;
  let requests = 0;
  let last_activity = Date.now();
  session.on('Network.requestWillBeSent', ({ requestId }) => { pending.add(requestId); last_activity = Date.now(); });
  const finished = ({ requestId, encodedDataLength }) => {
    if (!pending.delete(requestId)) return;
    bytes += encodedDataLength ?? 0;
    requests += 1;
    last_activity = Date.now();
  };
  session.on('Network.loadingFinished', finished);
  session.on('Network.loadingFailed', (event) => finished({ ...event, encodedDataLength: 0 }));
  await page.goto(url, { waitUntil: 'load' });
  while (pending.size > 0 || Date.now() - last_activity < kQuietMs) await sleep(50);
  await session.detach();
  return { bytes, requests };
}

// Cold: a fresh context (empty cache) per load, as the window's first visit. Warm: one context,
// a first load to fill the cache, then the measured ones, as later visits.
async function measure(browser, node, target) {
  const url = node.url + target.path;
  const runs = async (probe) => {
    const cold = [];
    for (let run = 0; run < kRuns; run++) {
      const page = await new_page(browser, target, probe);
      cold.push(await timed_load(page, url, target, probe));
      await page.context().close();
    }
    const page = await new_page(browser, target, probe);
    await timed_load(page, url, target, probe);
    const warm = [];
    for (let run = 0; run < kRuns; run++) warm.push(await timed_load(page, url, target, probe));
    await page.context().close();
    return { cold, warm };
  };
  const timed = await runs(false);
  const shown = await runs(true);
  const cold = timed.cold.map((result, run) => ({ ...result, content_ms: shown.cold[run].content_ms }));
  const warm = timed.warm.map((result, run) => ({ ...result, content_ms: shown.warm[run].content_ms }));

  const bytes_page = await new_page(browser, target);
  const cold_bytes = await count_bytes(bytes_page, url);
  const warm_bytes = await count_bytes(bytes_page, url);
  await bytes_page.context().close();
  return { cold, warm, cold_bytes, warm_bytes };
}

const ms = (value) => (value === null ? '-' : Number(value.toFixed(1)));

function rows_of(target, { cold, warm, cold_bytes, warm_bytes }) {
  const stats = (results) => ({
    load_ms: ms(median(results.map((r) => r.load_ms))),
    max_load_ms: ms(Math.max(...results.map((r) => r.load_ms))),
    content_ms: target.ready ? ms(median(results.map((r) => r.content_ms))) : '-',
  });
  return [
    { page: target.name, cache: 'cold', ...stats(cold), kib: Number((cold_bytes.bytes / 1024).toFixed(1)), requests: cold_bytes.requests },
    { page: target.name, cache: 'warm', ...stats(warm), kib: Number((warm_bytes.bytes / 1024).toFixed(1)), requests: warm_bytes.requests },
  ];
}

const xvfb = await start_xvfb();
const hub = await Devhub.start();
let node;
let browser;
try {
  node = await Node.start({ display: xvfb.display, hub });
  browser = await launch_browser();
  // Let the node finish its start (its own window loads /hub too) and the browser warm up.
  await sleep(3000);
  for (const target of PAGES) {
    for (let run = 0; run < 3; run++) {
      const page = await new_page(browser, target);
      await timed_load(page, node.url + target.path, target);
      await page.context().close();
    }
  }
  const rows = [];
  for (const target of PAGES) rows.push(...rows_of(target, await measure(browser, node, target)));
  console.log(`median of ${kRuns} loads; load_ms: navigation start to the load event (target under ${kTargetMs} ms);`);
  console.log('content_ms: until the listing or the README shows; kib/requests: one load until its network is quiet');
  console.table(rows);
  const slow = rows.filter((row) => row.load_ms >= kTargetMs);
  console.log(slow.length ? `over target: ${slow.map((row) => `${row.page} (${row.cache})`).join(', ')}` : 'every page under target');
} finally {
  await browser?.close();
  await node?.stop();
  await hub.stop();
  await xvfb.stop();
}
