// Templates edited on disk: a user's hub.html written in more of the Handlebars language (with,
// each with block parameters, lookup, subexpressions, sections, raw blocks) shows on the next
// load in a real browser, without a restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { open_page, start_stack } from './harness.mjs';

let stack, node, browser;

before(async () => {
  stack = await start_stack({ node: true });
  ({ node, browser } = stack);
});

after(async () => {
  await stack?.stop();
});

// The hub page's context holds is_home, then the rendered head and end.
const EDITED_HUB = `{{head}}
<div id="edited">
  {{#with this as |page|}}
  <p class="home">{{lookup page "is_home"}}</p>
  {{/with}}
  <ol>
    {{#each this as |value key|}}
    <li data-index="{{@index}}">{{key}}{{#if (lookup ../this key)}} set{{/if}}{{#if @last}} last{{/if}}</li>
    {{/each}}
  </ol>
  {{#is_home}}<p class="section">home</p>{{/is_home}}{{^missing}}<p class="inverted">no missing</p>{{/missing}}
  <pre class="raw">{{{{is_home}}}}{{not rendered}}{{{{/is_home}}}}</pre>
  <p class="unknown">{{lookup this "nothing"}}|{{lookup (lookup this "is_home") "x"}}</p>
</div>
{{end}}
`;

test('an edit of hub.html using with, each as |x i| and lookup shows on the next load', async () => {
  const hub_file = join(node.runtime, 'templates', 'hub.html');
  const original = readFileSync(hub_file, 'utf8');
  const page = await open_page(browser, node.url + '/hub');
  assert.equal(await page.locator('#edited').count(), 0);
  assert.equal(await page.locator('.hub-content').count(), 1);

  writeFileSync(hub_file, EDITED_HUB);
  await page.reload({ waitUntil: 'load' });
  assert.equal(await page.locator('#edited .home').textContent(), 'true');
  const items = await page.locator('#edited li').evaluateAll((lis) => lis.map((li) => [li.dataset.index, li.textContent]));
  assert.deepEqual(items, [['0', 'is_home set'], ['1', 'head set'], ['2', 'end set last']]);
  assert.equal(await page.locator('#edited .section').textContent(), 'home');
  assert.equal(await page.locator('#edited .inverted').textContent(), 'no missing');
  // A raw block keeps its mustaches as text.
  assert.equal(await page.locator('#edited .raw').textContent(), '{{not rendered}}');
  assert.equal(await page.locator('#edited .unknown').textContent(), '|');
  // The shell around the edit is the one head.html and end.html render.
  assert.equal(await page.title(), 'Velk Studio | Hub');
  assert.equal(await page.locator('.hub-content').count(), 0);

  // An unknown helper fails the page, the way Handlebars.js refuses it; restoring the file heals it.
  writeFileSync(hub_file, '{{head}}{{shout "hi"}}{{end}}');
  const failed = await node.api('/hub');
  assert.ok(failed.status < 200 || failed.status > 299, `status ${failed.status}`);
  writeFileSync(hub_file, original);
  await page.reload({ waitUntil: 'load' });
  assert.equal(await page.locator('.hub-content').count(), 1);
});
