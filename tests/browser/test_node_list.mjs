// The node page with thousands of pinned resources draws only what changed at each update: after
// every update the list must be exactly what drawing the whole reply gives, and a changed status,
// a changed progress text and a removed resource show at the update whose reply has them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { open_page, start_stack, wait_until } from './harness.mjs';
import { Swarm } from './swarm.mjs';

const kPinned = 10000;
const kCategories = ['Model', 'Code', 'Dataset', 'Paper'];

let stack, hub, browser, swarm;
const files = { 'weights.gguf': randomBytes(2_000_000) };

// Magnet links with neither tracker nor peer: once the node has started them they stay
// Downloading at "N/A" until the test changes them.
function pinned(i) {
  const category = kCategories[i % kCategories.length];
  const name = `${category.toLowerCase()}-${i}.gguf`;
  return { status: 'Pending', category, download_progress: '0.00%', downloaded_bytes: 0, uploaded_bytes: 0,
    namespace: `publisher${i % 50}`, name, varnholt_id: `pinned-${i}`,
    torrent: `magnet:?xt=urn:btih:${(i + 1).toString(16).padStart(40, '0')}&dn=${name}`, torrent_id: 0, size: 1,
    time_published: 1700000000000, tags: ['gguf'], is_model: category === 'Model', is_code: category === 'Code',
    is_dataset: category === 'Dataset', is_paper: category === 'Paper', is_text_generation: false,
    should_delete: false, should_pause: false, should_unpause: false };
}

before(async () => {
  stack = await start_stack();
  ({ hub, browser } = stack);
  // The slow seeder makes one download last several updates, its progress text changing.
  swarm = await Swarm.start(join(stack.folder.path, 'swarm'), files, { upload_limit: '150K' });
  await swarm.wait_until_seeded();
  await hub.add_resources([{ category: 'Model', varnholt_id: 'live-1', namespace: 'browser', name: 'weights.gguf',
    torrent: await hub.put_file('weights.torrent', swarm.torrents['weights.gguf']), size: files['weights.gguf'].length,
    time_published: 1700000000000, tags: ['gguf'] }]);
});

after(async () => {
  await swarm?.stop();
  await stack?.stop();
});

// The list area's markup once a list of these cards' markup is drawn whole: the cards in blocks,
// or the empty list's text. Runs in the page (see open_list_page), with the page's own constants.
function whole_list_markup(cards) {
  if (cards.length === 0) return empty_list_html;
  let markup = '';
  for (let at = 0; at < cards.length; at += cards_per_block) {
    markup += '<div class="node-block">' + cards.slice(at, at + cards_per_block).join('') + '</div>';
  }
  return markup;
}

// The node page, with whole_list_markup defined in it.
function open_list_page(url, prepare) {
  return open_page(browser, url, { prepare: async (page) => {
    await page.addInitScript(`globalThis.whole_list_markup = ${whole_list_markup}`);
    await prepare?.(page);
  } });
}

// Whether the list area is what drawing the whole of `list` gives, with the page's own template.
function shows_whole(page, list) {
  return page.evaluate((list) => {
    const render = Handlebars.compile(resource_card_source);
    return document.querySelector('.node-items').innerHTML === whole_list_markup(list.map((resource) => render(card_of(resource))));
  }, list);
}

// What the page shows of the cards of these ids, and how many cards it shows.
function read_cards(page, ids) {
  return page.evaluate((ids) => {
    const area = document.querySelector('.node-items');
    const shown = {};
    for (const card of area.querySelectorAll('.node-item')) {
      const id = card.querySelector('button[data-action="delete"]').dataset.varnholtId;
      if (!ids.includes(id)) continue;
      shown[id] = { title: card.querySelector('.node-item-title').textContent,
        status: card.querySelector('.node-item-status').textContent,
        progress: card.querySelector('.node-item-progress').textContent,
        buttons: [...card.querySelectorAll('button')].map((button) => button.textContent.trim()) };
    }
    return { count: area.querySelectorAll('.node-item').length, shown };
  }, ids);
}

test('with 10,000 pinned each update shows what drawing its whole reply shows', { timeout: 400000 }, async () => {
  const node = await stack.start_node({ save_state: { resources: Array.from({ length: kPinned }, (_, i) => pinned(i)) } });
  try {
    const list_now = async () => JSON.parse((await node.api('/api/get_pinned_resources')).text);
    await wait_until(async () => (await list_now()).every((r) => r.status === 'Downloading'), { timeout: 120000 });

    // The test runs the page's updates itself, one at a time, and reads each reply as the page got
    // it; so when an update has ended, the list shown is known to be that reply's. (Holding the
    // page's own timed updates back in an interception instead delayed their requests past the
    // page's request timeout on a loaded machine, and the reply the test waited for never came.)
    let reads = 0;
    let last_reply = null;
    const page = await open_list_page(null, (page) => page.on('response', (response) => {
      if (new URL(response.url()).pathname !== '/api/get_pinned_resources') return;
      reads += 1;
      // A read that failed is never drawn, and its reply never awaited.
      last_reply = response.text().then(JSON.parse, () => null);
    }));
    await page.goto(node.url + '/node', { waitUntil: 'load' });
    // Once the update of the page's load has ended, the page's timer starts none: `updating` stays
    // set. The area is then taken as showing no version, so the next update draws the whole list.
    await page.evaluate(async () => {
      while (updating) await new Promise((resume) => setTimeout(resume, 50));
      updating = true;
      shown_version = null;
    });
    // One update of the page's own; false when it drew nothing (its read failed).
    const run_update = () => page.evaluate(async () => {
      const before = shown_version;
      updating = false;
      await update();
      updating = true;
      return shown_version !== null && shown_version !== before;
    });
    const next_update = async () => {
      for (;;) {
        const asked = reads;
        if (!(await run_update())) continue;
        await wait_until(() => reads > asked, { timeout: 20000 });
        assert.equal(reads, asked + 1, 'one read of the list an update');
        return last_reply;
      }
    };
    let list = await next_update();
    assert.ok(await shows_whole(page, list), 'the first list drawn whole');
    assert.equal((await read_cards(page, [])).count, kPinned);

    // Paused near the top and far down, removed near the top, from the middle and at the end of a
    // block, and one added at the end that downloads.
    const paused = ['pinned-1', 'pinned-9000'];
    const removed = ['pinned-3', 'pinned-5000', 'pinned-1679'];
    // A card whose status changes is changed in place: its avatar stays the element it was, neither
    // fetched nor watched for coming into view anew.
    await page.evaluate((ids) => {
      globalThis.avatar_of = (id) => document.querySelector(`button[data-action="delete"][data-varnholt-id="${id}"]`)
        .closest('.node-item').querySelector('.node-item-avatar');
      globalThis.avatars_before = ids.map(avatar_of);
    }, paused);
    // A focused control whose resource changes must not become another control under the keyboard.
    assert.ok(await page.evaluate(() => {
      const pause = document.querySelector('button[data-action="pause"][data-varnholt-id="pinned-1"]');
      pause.focus();
      return document.activeElement === pause;
    }), 'the Pause button of pinned-1 focused');
    for (const id of paused) assert.equal((await node.api('/api/node_pause_resource/' + id)).text, 'OK');
    for (const id of removed) assert.equal((await node.api('/api/node_delete_resource/' + id)).text, 'OK');
    assert.equal((await node.api('/api/node_add_resource/live-1')).text, 'OK');

    const watched = [...paused, ...removed, 'live-1', 'pinned-0', 'pinned-9999'];
    const progress_seen = new Set();
    let statuses_seen = false;
    let removals_seen = false;
    for (let update = 0; update < 150; update++) {
      list = await next_update();
      assert.ok(await shows_whole(page, list), `update ${update}: the list shown is its reply's`);
      // Beside the whole list, the watched cards read against the reply field by field.
      const { count, shown } = await read_cards(page, watched);
      assert.equal(count, list.length);
      for (const id of watched) {
        const resource = list.find((r) => r.varnholt_id === id);
        if (!resource) {
          assert.equal(shown[id], undefined, id);
          continue;
        }
        assert.deepEqual(shown[id], { title: `${resource.namespace} / ${resource.name}`, status: resource.status,
          progress: resource.download_progress,
          buttons: { Downloading: ['Pause', 'Delete'], Paused: ['Resume', 'Delete'] }[resource.status] ?? ['Delete'] }, id);
      }
      const live = list.find((r) => r.varnholt_id === 'live-1');
      if (live) progress_seen.add(live.download_progress);
      statuses_seen ||= paused.every((id) => list.find((r) => r.varnholt_id === id)?.status === 'Paused');
      removals_seen ||= removed.every((id) => !list.some((r) => r.varnholt_id === id));
      if (statuses_seen && removals_seen && live?.status === 'Seeding' && progress_seen.size >= 3) break;
    }
    assert.ok(statuses_seen, 'the paused ones shown Paused');
    assert.ok(await page.evaluate((ids) => ids.every((id, at) => avatar_of(id) === avatars_before[at]), paused),
      'the paused cards keep their avatar elements');
    assert.equal(await page.evaluate(() => document.activeElement?.dataset?.action ?? null), null,
      'the focused Pause button is not now the Resume button');
    assert.ok(removals_seen, 'the removed ones gone');
    assert.ok(progress_seen.size >= 3, `several progress texts shown: ${[...progress_seen]}`);
    assert.ok(progress_seen.has('100.00%'), `the download shown finished: ${[...progress_seen]}`);

    // Resumed again, and the list back to what it was at first, but for the removed ones.
    for (const id of paused) assert.equal((await node.api('/api/node_unpause_resource/' + id)).text, 'OK');
    await wait_until(async () => {
      list = await next_update();
      assert.ok(await shows_whole(page, list), 'the list shown is its reply\'s');
      return list.filter((r) => paused.includes(r.varnholt_id)).every((r) => r.status === 'Downloading');
    }, { timeout: 60000, poll: 0 });
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await node.stop();
  }
});

// Lists of a few blocks changed at random: cards changed, removed, added in the middle and at the
// end, ids pinned twice, the list emptied and filled again. The page's own drawing of the
// changes must end where drawing the whole list ends, every time.
test('any change of the list is drawn as drawing the whole list draws it', async () => {
  const node = await stack.start_node();
  try {
    const page = await open_list_page(node.url + '/node');
    await wait_until(async () => (await page.locator('.node-items').textContent()).includes('no resources'));
    const failures = await page.evaluate(async () => {
      // Updates from the node would draw over the test's lists.
      while (updating) await new Promise((resume) => setTimeout(resume, 50));
      updating = true;
      let seed = 7;
      const random = (n) => {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        return seed % n;
      };
      const card = ([id, look]) => `<div class="node-item" data-id="${id}">${id} ${look}</div>`;
      const keyed = (list) => {
        const seen = new Map();
        return { keys: list.map(([id]) => { const n = seen.get(id) ?? 0; seen.set(id, n + 1); return id + '\n' + n; }),
          cards: list.map(card) };
      };
      const failures = [];
      let list = [];
      let shown = keyed(list);
      let next_id = 0;
      await draw_pinned({ version: 'test-0', cards: [] });
      for (let step = 1; step <= 60; step++) {
        const changed = list.map((item) => [...item]);
        const kind = step % 15 === 0 ? 'empty' : step % 15 === 1 ? 'fill'
          : ['change', 'remove', 'insert', 'append', 'mixed'][random(5)];
        const times = kind === 'fill' ? 1000 + random(1500) : 1 + random(step % 4 === 0 ? 900 : 30);
        if (kind === 'empty') changed.length = 0;
        for (let n = 0; n < times && kind !== 'empty'; n++) {
          const what = kind === 'mixed' ? ['change', 'remove', 'insert', 'append'][random(4)] : kind === 'fill' ? 'append' : kind;
          const at = random(changed.length + 1);
          if (what === 'change' && changed.length) changed[at % changed.length][1] = 'look' + random(3);
          if (what === 'remove' && changed.length) changed.splice(at % changed.length, 1 + random(3));
          // Now and then an id that is pinned already.
          const id = random(10) === 0 && changed.length ? changed[random(changed.length)][0] : 'r' + next_id++;
          if (what === 'insert') changed.splice(at, 0, [id, 'look0']);
          if (what === 'append') changed.push([id, 'look0']);
        }
        const now = keyed(changed);
        const reply = list.length && changed.length
          ? { version: `test-${step}`, edits: list_edits(shown, now) }
          : { version: `test-${step}`, cards: now.cards };
        await draw_pinned(reply);
        if (document.querySelector('.node-items').innerHTML !== whole_list_markup(changed.map(card))) failures.push(`step ${step} (${kind}, ${times})`);
        if (shown_version !== `test-${step}`) failures.push(`step ${step}: version ${shown_version}`);
        list = changed;
        shown = now;
      }
      return failures;
    });
    assert.deepEqual(failures, []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await node.stop();
  }
});

// A whole list comes in parts as the reader makes them. The list shown once the reply is in is
// the whole list; a reader that starts over (the page took over from a failed worker) is drawn
// from its first card, and parts that never came leave the list shown as no version, for the next
// update to draw whole.
test('a list drawn from its parts is the whole list', async () => {
  const node = await stack.start_node();
  try {
    const page = await open_list_page(node.url + '/node');
    await wait_until(async () => (await page.locator('.node-items').textContent()).includes('no resources'));
    const outcomes = await page.evaluate(async () => {
      while (updating) await new Promise((resume) => setTimeout(resume, 50));
      updating = true;
      const cards = (prefix, count) => Array.from({ length: count }, (_, i) => `<div class="node-item">${prefix}${i}</div>`);
      const a = cards('a', 1900);
      const b = cards('b', 1000);
      const cases = [
        ['in parts', [{ version: 'w-1', from: 0, cards: a.slice(0, 100) }, { version: 'w-1', from: 100, cards: a.slice(100, 1100) },
          { version: 'w-1', from: 1100, cards: a.slice(1100) }], { version: 'w-1', count: 1900 }, a],
        ['started over', [{ version: 'w-2', from: 0, cards: a.slice(0, 100) }, { version: 'w-2', from: 100, cards: a.slice(100, 1100) },
          { version: 'p-1', from: 0, cards: b.slice(0, 100) }, { version: 'w-2', from: 1100, cards: a.slice(1100) },
          { version: 'p-1', from: 100, cards: b.slice(100) }], { version: 'p-1', count: 1000 }, b],
        ['a part missing', [{ version: 'w-3', from: 0, cards: a.slice(0, 100) }, { version: 'w-3', from: 1100, cards: a.slice(1100) }],
          { version: 'w-3', count: 1900 }, null],
      ];
      const outcomes = [];
      for (const [name, parts, reply, expected] of cases) {
        // The parts come while the drawing runs, as from the worker.
        const arriving = arriving_parts();
        const drawing = draw_pinned(new Promise((resolve) => setTimeout(() => resolve(reply), 30)), arriving);
        for (const part of parts) {
          await new Promise((resume) => setTimeout(resume, 5));
          arriving.add(part);
        }
        setTimeout(() => arriving.end(), 30);
        let failed = null;
        try {
          await drawing;
        } catch (error) {
          failed = error.message;
        }
        const markup = document.querySelector('.node-items').innerHTML;
        outcomes.push(expected === null
          ? { name, ok: failed !== null && shown_version === null }
          : { name, ok: failed === null && shown_version === reply.version && markup === whole_list_markup(expected) });
      }
      return outcomes;
    });
    for (const outcome of outcomes) assert.ok(outcome.ok, outcome.name);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    await node.stop();
  }
});
