// What the account and leaderboards page tests share: devhub with the test file's leaderboards, the
// real node, whose own key casts votes straight at the hub, and one page at a time in an English
// locale. The exported bindings are live: an importer sees the stack once it runs, and each page
// as it is opened.
import { after, afterEach, before, beforeEach } from 'node:test';
import { open_page, start_stack } from './harness.mjs';

export let stack, hub, node, browser, wallet;
export let page = null;

// Hooks for the test file: the stack before its tests, the hub back to `catalogue` before each
// test, the page closed after each.
export function use_voting_stack(catalogue) {
  before(async () => {
    stack = await start_stack({ catalogue, node: true });
    ({ hub, node, browser } = stack);
    wallet = node.wallet();
  });
  after(async () => { await stack?.stop(); });
  beforeEach(async () => { await hub.reset(); });
  afterEach(async () => {
    await page?.context().close();
    page = null;
  });
}

// The page at `path` of the node `at`; `prepare` runs before the load, for interceptions of the
// page's own requests.
export async function open_voting_page(path, { prepare, at = node } = {}) {
  page = await open_page(browser, at.url + path, { prepare, context: { locale: 'en-US' } });
  return page;
}

// A vote signed with the node's own key, straight to the hub, as the node would send it.
export const cast_vote_at_hub = (category, namespace, name) => hub.register_vote(wallet, category, namespace, name);

export const toast_text = () => page.locator('.toast-container').innerText();
