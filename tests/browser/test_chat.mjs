// The chat page in chromium against the real node. Two kinds of model server answer on the fixed
// 127.0.0.1:8000 the page talks to: the stand-in package tests/llama_cpp, which the node itself
// starts on mount, and a scripted server of this file for byte-exact streams and broken answers
// (mounted on a node whose python finds no llama_cpp, so the node's child dies and leaves the port
// free). Either way, port 8000 is free again when a test ends.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';
import { REPO, open_page, screenshot, sleep, start_stack, wait_until } from './harness.mjs';

const MODEL = 'Tiny Chat Model';  // capitals and blanks: the page must send the name as it is
const NAMESPACE = 'chat';
const MODEL_PORT = 8000;
const NETWORK_ERROR = 'Network Error, model server unreachable (try remounting model)';

let stack;
let hub;
let browser;
let files;
const nodes = {};
const open_pages = [];
const servers = [];

// ---- fixture ----------------------------------------------------------------------------------

function port_in_use(port) {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('error', () => done(false));
  });
}

// A model resource that seeds at once: its file is put in the node's download folder before it is
// pinned, so the engine only checks it. The torrent comes from devhub over HTTP.
async function pin_seeded_model(node, varnholt_id, name) {
  const source = join(files.path, name);
  writeFileSync(source, `GGUF stand-in weights of ${name}\n`.repeat(64));
  const torrent = join(files.path, `${varnholt_id}.torrent`);
  execFileSync('mktorrent', ['-a', 'http://127.0.0.1:9/announce', '-o', torrent, source], { stdio: 'ignore' });
  const url = await hub.put_file(`${varnholt_id}.torrent`, readFileSync(torrent));
  await hub.add_resources([{ category: 'Model', varnholt_id, namespace: NAMESPACE, name, torrent: url, size: 1,
    time_published: 1700000000000, tags: ['gguf'] }]);
  const folder = join(node.runtime, 'resources', `${NAMESPACE}-${name}`);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, name), readFileSync(source));
  assert.equal((await node.api(`/api/node_add_resource/${varnholt_id}`)).status, 200);
  await wait_until(async () => {
    const reply = await node.api('/api/get_chat_state');
    return reply.status === 200 && JSON.parse(reply.text).models.some((model) => model.name === name);
  }, { timeout: 30000 });
}

async function start_chat_node(python_path, env = {}) {
  const node = await stack.start_node({ env: { PYTHONPATH: python_path, ...env } });
  await pin_seeded_model(node, `model-${node.port}`, MODEL);
  return node;
}

before(async () => {
  assert.equal(await port_in_use(MODEL_PORT), false, 'port 8000 must be free for the chat tests');
  stack = await start_stack();
  ({ hub, browser, folder: files } = stack);
  const empty = join(files.path, 'no-llama');
  mkdirSync(empty);
  [nodes.stand_in, nodes.scripted] = await Promise.all([
    start_chat_node(join(REPO, 'tests', 'llama_cpp'), { VELK_FAKE_LLAMA_RECORD: join(files.path, 'llama.json') }),
    start_chat_node(empty),
  ]);
});

after(async () => {
  await Promise.all(Object.values(nodes).map((node) => node.stop()));
  await stack?.stop();
});

// Every test leaves no page, no model server and no session behind.
afterEach(async () => {
  while (open_pages.length) await open_pages.pop().context().close();
  while (servers.length) await servers.pop().stop();
  for (const node of Object.values(nodes)) {
    await node.api('/api/unmount_model');
    for (;;) {
      const state = await chat_state(node);
      if (state.state.sessions.length === 0) break;
      await node.api('/api/chat_delete_session/0');
    }
  }
  await wait_until(async () => !(await port_in_use(MODEL_PORT)), { timeout: 10000 });
});

async function chat_state(node) {
  const reply = await node.api('/api/get_chat_state');
  assert.equal(reply.status, 200);
  return JSON.parse(reply.text);
}

async function chat_page(node) {
  const page = await open_page(browser);
  open_pages.push(page);
  await page.goto(node.url + '/chat', { waitUntil: 'load' });
  await page.waitForFunction(() => typeof first_run !== 'undefined' && !first_run);
  return page;
}

async function mount_from_page(page) {
  await page.waitForSelector(`#model-select option[value="${MODEL}"]`, { state: 'attached' });
  await page.selectOption('#model-select', MODEL);
  await page.click('#mount-btn');
  await page.waitForSelector('#unmount-btn', { state: 'visible', timeout: 15000 });
}

// The scripted node mounts a model whose server never comes up; the test's own server takes the port.
async function mount_scripted(page, handler) {
  const server = await ScriptedModelServer.start(handler);
  servers.push(server);
  await mount_from_page(page);
  return server;
}

async function type_and_send(page, text) {
  await page.fill('#message-input', text);
  await page.press('#message-input', 'Enter');
}

function messages_of(state, index = 0) {
  return state.state.sessions[index]?.messages ?? [];
}

async function wait_for_message(node, role, count = 1) {
  return wait_until(async () => {
    const found = messages_of(await chat_state(node)).filter((message) => message.role === role);
    return found.length >= count && found;
  }, { timeout: 20000 });
}

// ---- a model server whose every byte the test chooses -----------------------------------------

class ScriptedModelServer {
  // handler(request_body, response): writes the reply; CORS and the preflight are answered here.
  static async start(handler) {
    const server = new ScriptedModelServer();
    server.requests = [];
    server.replies = [];
    server.sockets = new Set();
    server.http = createServer(async (request, response) => {
      response.setHeader('Access-Control-Allow-Origin', '*');
      if (request.method === 'OPTIONS') {
        response.writeHead(204, { 'Access-Control-Allow-Methods': 'POST, OPTIONS',
          'Access-Control-Allow-Headers': request.headers['access-control-request-headers'] ?? '' });
        response.end();
        return;
      }
      let body = '';
      for await (const piece of request) body += piece;
      server.requests.push({ method: request.method, url: request.url,
        content_type: request.headers['content-type'], body: JSON.parse(body) });
      const reply = handler(server.requests.at(-1).body, response);
      server.replies.push(reply);
      await reply;
    });
    server.http.on('connection', (socket) => {
      server.sockets.add(socket);
      socket.once('close', () => server.sockets.delete(socket));
    });
    await new Promise((done, failed) => {
      server.http.once('error', failed);
      server.http.listen(MODEL_PORT, '127.0.0.1', done);
    });
    return server;
  }

  // After the replies under way are written: a reply cut by the stop is not the page's doing.
  async stop() {
    await Promise.allSettled(this.replies);
    for (const socket of this.sockets) socket.destroy();
    return new Promise((done) => this.http.close(done));
  }
}

function sse(content) {
  return `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content }, finish_reason: null }] })}\n\n`;
}

const SSE_END = `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\n`;

async function write_pieces(response, bytes, cuts, pause = 15) {
  response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  const ends = [...new Set(cuts)].filter((cut) => cut > 0 && cut < bytes.length).sort((a, b) => a - b);
  let at = 0;
  for (const end of [...ends, bytes.length]) {
    response.write(bytes.subarray(at, end));
    at = end;
    await sleep(pause);
  }
  response.end();
}

// Writes the text in pieces of `size` bytes.
function write_in_pieces(response, text, size) {
  const bytes = Buffer.from(text, 'utf8');
  const cuts = Array.from({ length: Math.ceil(bytes.length / size) }, (_, index) => index * size);
  return write_pieces(response, bytes, cuts);
}

// Writes the text cut inside every multi-byte character, inside every "data: " and before every
// line feed, so that each of them reaches the page in two reads.
function write_cut_everywhere(response, text) {
  const cuts = [];
  let offset = 0;
  for (const character of text) {
    const size = Buffer.byteLength(character, 'utf8');
    if (size > 1) cuts.push(offset + 1);
    if (character === '\n') cuts.push(offset);
    offset += size;
  }
  const bytes = Buffer.from(text, 'utf8');
  for (let at = bytes.indexOf('data: '); at >= 0; at = bytes.indexOf('data: ', at + 1)) cuts.push(at + 3);
  return write_pieces(response, bytes, cuts, 10);
}

// Records the text of every notice the page shows.
function watch_toasts(page) {
  return page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const change of changes) for (const added of change.addedNodes) window.__toasts.push(added.textContent);
    }).observe(document.querySelector('.toast-container'), { childList: true });
  });
}

// Records every text the streaming row shows, to see the answer grow in the page, and whether the
// send image was disabled meanwhile.
function watch_pending_row(page) {
  return page.evaluate(() => {
    window.__pending_texts = [];
    new MutationObserver(() => {
      const text = document.querySelector('#chat-view .chat-message.pending .chat-message-text')?.textContent;
      if (text && text !== window.__pending_texts.at(-1)?.text) {
        window.__pending_texts.push({ text, send_disabled: document.querySelector('.send-btn').classList.contains('disabled') });
      }
    }).observe(document.getElementById('chat-view'), { childList: true, subtree: true, characterData: true });
  });
}

// ---- tests ------------------------------------------------------------------------------------

test('a model is mounted from the page, its answer streams in and is stored, the session is named',
  async () => {
    const node = nodes.stand_in;
    const page = await chat_page(node);
    assert.equal(await page.textContent('#chat-view'), 'How can I help you today?');
    await screenshot(page, 'chat-welcome');
    const options = await page.$$eval('#model-select option', (all) => all.map((o) => [o.textContent, o.value]));
    assert.deepEqual(options, [[MODEL, MODEL]]);
    assert.ok(await page.isVisible('#mount-btn'));
    assert.ok(!(await page.isVisible('#unmount-btn')) && !(await page.isVisible('#mounting-btn')));

    await page.selectOption('#model-select', MODEL);
    await page.click('#mount-btn');
    await page.waitForSelector('#mounting-btn', { state: 'visible' });
    assert.ok(await page.isDisabled('#model-select'));
    await page.waitForSelector('#unmount-btn', { state: 'visible', timeout: 15000 });
    assert.ok(!(await page.isVisible('#mount-btn')) && !(await page.isVisible('#mounting-btn')));
    const mounted = (await chat_state(node)).state;
    assert.deepEqual([mounted.mount_status, mounted.namespace, mounted.name], ['Mounted', NAMESPACE, MODEL]);
    const record_path = join(files.path, 'llama.json');
    await wait_until(async () => existsSync(record_path) && await port_in_use(MODEL_PORT), { timeout: 15000 });
    // The node started the server on the model's file, found by its exact name.
    const record = JSON.parse(readFileSync(record_path, 'utf8'));
    assert.deepEqual(record.argv.slice(1), ['-m', 'llama_cpp.server', '--model',
      `${node.runtime}/resources/${NAMESPACE}-${MODEL}/${MODEL}`]);
    assert.equal(record.model_exists, true);

    await watch_pending_row(page);
    const question = 'Tell me about streaming answers, please';
    await type_and_send(page, question);
    await page.waitForFunction(() => document.getElementById('message-input').value === '');

    await page.waitForFunction(() => window.__pending_texts.length >= 3);
    await screenshot(page, 'chat-streaming');
    const [answer] = await wait_for_message(node, 'assistant');
    const state = await chat_state(node);
    assert.deepEqual(messages_of(state).map((message) => message.role), ['system', 'user', 'assistant']);
    assert.equal(messages_of(state)[1].content, question + '\n', 'the line break typed by Enter is sent too');
    assert.equal(answer.content, `echo: ${question}\n`, 'the stand-in echoes the question');
    // The node names the session from the first message; the list shows it at the next poll.
    const name = state.state.sessions[0].name;
    assert.equal(name, 'Tell me about stream...');
    await page.waitForFunction((expected) =>
      document.querySelector('.chat-items .chat-item.active .chat-item-name')?.textContent === expected, name);

    const shown = await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('#chat-view .chat-message')];
      return rows.length === 2 && !document.querySelector('.pending') &&
        rows.map((row) => [row.querySelector('.chat-sender').textContent, row.querySelector('.chat-message-text').textContent.trim()]);
    });
    const [[user_sender, user_text], [ai_sender, ai_text]] = await shown.jsonValue();
    assert.deepEqual([user_sender, user_text, ai_sender], ['User', question, 'AI']);
    assert.equal(ai_text, answer.content.trim());

    const seen = await page.evaluate(() => window.__pending_texts);
    assert.ok(seen.every((snapshot) => snapshot.send_disabled), 'the send image is disabled during the stream');
    const pieces = seen.map((snapshot) => snapshot.text);
    const growing = pieces.filter((text) => text.length > 0 && text.length < ai_text.length);
    assert.ok(growing.length >= 2, `the answer appears in pieces, saw ${JSON.stringify(pieces)}`);
    for (const text of pieces) assert.ok(ai_text.startsWith(text.trim()), `${JSON.stringify(text)} begins the answer`);
    await page.waitForSelector('.send-btn:not(.disabled)');
    await screenshot(page, 'chat-conversation');

    await page.click('#unmount-btn');
    await page.waitForSelector('#mount-btn', { state: 'visible' });
    assert.ok(!(await page.isDisabled('#model-select')));
    await wait_until(async () => !(await port_in_use(MODEL_PORT)), { timeout: 10000 });
    assert.deepEqual(page.errors, []);
  });

test('Enter sends the message, Shift+Enter only breaks the line', async () => {
  const node = nodes.stand_in;
  const page = await chat_page(node);
  await mount_from_page(page);
  await page.click('#message-input');
  await page.keyboard.type('first line');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('second line');
  const height_before = await page.$eval('#message-input', (box) => box.clientHeight);
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('third line');
  assert.equal(await page.inputValue('#message-input'), 'first line\nsecond line\nthird line');
  assert.ok(await page.$eval('#message-input', (box) => box.clientHeight) > height_before, 'the box grows');
  await sleep(1500); // a while in which a message sent by Shift+Enter would reach the node
  assert.deepEqual(messages_of(await chat_state(node)), [], 'nothing was sent');

  await page.keyboard.press('Enter');
  const [sent] = await wait_for_message(node, 'user');
  assert.equal(sent.content, 'first line\nsecond line\nthird line\n');
  await wait_for_message(node, 'assistant');
  assert.deepEqual(page.errors, []);
});

test('sending with no model mounted only shows the notice', async () => {
  const node = nodes.stand_in;
  const page = await chat_page(node);
  await watch_toasts(page);
  await type_and_send(page, 'hello?');
  await page.waitForFunction(() => __toasts.some((text) => text.includes('model not mounted')));
  await sleep(2500); // a while in which a message sent anyway would reach the node
  assert.deepEqual((await chat_state(node)).state.sessions, []);
  assert.equal(await page.inputValue('#message-input'), 'hello?\n', 'the text stays in the box');
  assert.deepEqual(page.errors, []);
});

// The notices sit in the lower right corner, over the send image: a second try must reach the
// image at once, not the notice of the first, and the notice's own X must still close it.
test('the send image takes a click while a notice lies over it', async () => {
  const node = nodes.stand_in;
  const page = await chat_page(node);
  await watch_toasts(page);
  await page.click('.send-btn');
  await page.waitForFunction(() => __toasts.filter((text) => text.includes('model not mounted')).length === 1);
  await page.waitForFunction(() => getComputedStyle(document.querySelector('.toast')).opacity === '1');
  const [send, notice] = await Promise.all(['.send-btn', '.toast'].map((selector) => page.locator(selector).boundingBox()));
  const overlap = (a, b, axis, size) => Math.min(a[axis] + a[size], b[axis] + b[size]) - Math.max(a[axis], b[axis]);
  const [x, y] = [send.x + send.width / 2, send.y + send.height / 2];
  assert.ok(overlap(send, notice, 'x', 'width') > 0 && overlap(send, notice, 'y', 'height') > 0 &&
    x >= notice.x && x <= notice.x + notice.width && y >= notice.y && y <= notice.y + notice.height,
  `the notice ${JSON.stringify(notice)} lies over the send image's middle ${JSON.stringify(send)}`);

  await page.click('.send-btn', { timeout: 2000 });
  await page.waitForFunction(() => __toasts.filter((text) => text.includes('model not mounted')).length === 2,
    null, { timeout: 2000 });
  assert.equal(await page.locator('.toast').count(), 2);

  await page.locator('.toast .close-x').first().click({ timeout: 2000 });
  await page.waitForFunction(() => document.querySelectorAll('.toast').length === 1, null, { timeout: 2000 });
  assert.deepEqual((await chat_state(node)).state.sessions, []);
  assert.deepEqual(page.errors, []);
});

test('an answer whose stream is cut anywhere arrives whole, also without [DONE]', async () => {
  const node = nodes.scripted;
  const answer = 'Grüße — naïve café ✓ 東京 and **bold**.\n\nSecond paragraph 🙂 ends here.';
  // Pieces of the answer as the model would send them, then the finishing chunk; no [DONE].
  const words = answer.match(/\S+\s*/g);
  const stream = words.map(sse).join('') + SSE_END + 'event: ignored\n' + sse('never shown').replace('data: ', 'data: junk');
  const page = await chat_page(node);
  const server = await mount_scripted(page, (body, response) => write_cut_everywhere(response, stream));
  await type_and_send(page, 'say it');
  const [stored] = await wait_for_message(node, 'assistant');
  assert.equal(stored.content, answer);

  assert.equal(server.requests.length, 1);
  const [request] = server.requests;
  assert.deepEqual([request.method, request.url, request.content_type],
    ['POST', '/v1/chat/completions', 'application/json']);
  assert.deepEqual(request.body, {
    messages: [{ role: 'system', content: 'You are a helpful assistant.' }, { role: 'user', content: 'say it\n' }],
    stream: true, max_tokens: 20000, temperature: 0.7,
  });
  await page.waitForFunction(() => document.querySelectorAll('#chat-view .from-ai').length === 1 &&
    !document.querySelector('.pending'));
  assert.equal(await page.textContent('#chat-view .from-ai strong'), 'bold');
  assert.equal((await page.textContent('#chat-view .from-ai .chat-message-text')).replace(/\s+/g, ' ').trim(),
    answer.replace('**bold**', 'bold').replace(/\s+/g, ' '));
  assert.deepEqual(page.errors, []);
});

test('a model server that is down or answers badly gives the network-error row and notice', async () => {
  const node = nodes.scripted;
  const page = await chat_page(node);
  const cases = [
    ['nothing listens on the port', null],
    ['a failing status', (body, response) => { response.writeHead(500); response.end('broken'); }],
    ['a chunk that is not JSON', (body, response) => write_in_pieces(response, sse('partial ') + 'data: {"choices": [\n\n', 5)],
    ['a chunk without choices', (body, response) => write_in_pieces(response, 'data: {"error": "overloaded"}\n\n', 64)],
  ];
  await mount_from_page(page);
  await watch_toasts(page);
  let server;
  let sent = 0;
  for (const [label, handler] of cases) {
    if (handler) {
      server = await ScriptedModelServer.start(handler);
      servers.push(server);
    }
    sent += 1;
    await type_and_send(page, `question ${sent}`);
    // The error row follows this question; the redraw at the next send clears it again.
    await page.waitForFunction((question) => {
      const rows = [...document.querySelectorAll('#chat-view .chat-message')];
      const asked = rows.findLastIndex((row) => row.classList.contains('from-user'));
      return asked >= 0 && rows[asked].textContent.includes(question) &&
        rows.slice(asked).some((row) => row.classList.contains('chat-error')) &&
        !document.querySelector('.send-btn.disabled, .pending');
    }, `question ${sent}`, { timeout: 15000 });
    const [text, color] = await page.$$eval('#chat-view .chat-error .chat-message-text', (all) =>
      [all.at(-1).textContent, getComputedStyle(all.at(-1)).color]);
    assert.equal(text, NETWORK_ERROR, label);
    assert.equal(color, 'rgb(255, 95, 86)', `${label}: the error is red`);
    await page.waitForFunction((count) => __toasts.filter((text) => text.includes('Network Error')).length === count, sent);
    const messages = messages_of(await chat_state(node));
    assert.deepEqual(messages.filter((m) => m.role === 'user').map((m) => m.content).at(-1), `question ${sent}\n`, label);
    assert.equal(messages.filter((m) => m.role === 'assistant').length, 0, `${label}: no answer is stored`);
    assert.deepEqual(await page.evaluate(() => [waiting, accumulated]), [false, ''], label);
    if (handler) {
      await server.stop();
      servers.pop();
    }
  }
  await screenshot(page, 'chat-network-error');
  // Only the browser's own reports of the refused connection and the failing status.
  assert.deepEqual(page.errors.filter((error) => !/ERR_CONNECTION_REFUSED|status of 500/.test(error)), []);
});

test('markup in an answer or a session name is shown, not run; Markdown and code are rendered', async () => {
  const node = nodes.scripted;
  const hostile_name = '<img src=x onerror="window.__pwned = \'name\'"><b>bold</b>';
  const answer = [
    'Here is **strong** text and `inline` code.',
    '<img src=x onerror="window.__pwned = \'answer\'"> <script>window.__pwned = \'script\'</script>',
    '[click](javascript:window.__pwned=\'link\') and [the site](https://example.org/page)',
    '![pixel](http://127.0.0.1:9/pixel.png) <div style="position:fixed;inset:0">cover</div>',
    '<style>body { display: none }</style>',
    '',
    '```python',
    'def greet(name):',
    '    return f"hi {name}"',
    '```',
  ].join('\n');
  const page = await chat_page(node);
  await mount_scripted(page, (body, response) => write_in_pieces(response, sse(answer) + 'data: [DONE]\n\n', 40));
  assert.equal((await node.api('/api/chat_add_session', { method: 'POST', body: JSON.stringify({ name: hostile_name }) })).status, 200);
  await page.waitForSelector('.chat-items .chat-item');
  assert.equal(await page.textContent('.chat-items .chat-item-name'), hostile_name);
  assert.equal(await page.$$eval('.chat-items img', (images) => images.map((image) => image.getAttribute('src')).join()),
    '/static/img/bin.svg');
  assert.equal(await page.getAttribute('.chat-items .chat-item-delete', 'title'), 'delete');

  await type_and_send(page, 'show me');
  await wait_for_message(node, 'assistant');
  await page.waitForSelector('#chat-view .from-ai pre code .hljs-keyword');
  await page.waitForFunction(() => !document.querySelector('.pending'));
  const view = await page.$eval('#chat-view', (element) => ({
    strong: element.querySelector('.from-ai strong')?.textContent,
    inline: element.querySelector('.from-ai :not(pre) > code')?.textContent,
    code: element.querySelector('.from-ai pre code')?.textContent,
    highlighted: element.querySelector('.from-ai pre code')?.classList.contains('hljs'),
    handlers: [...element.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
    scripts: element.querySelectorAll('script').length,
    hrefs: [...element.querySelectorAll('a')].map((a) => a.getAttribute('href')),
    loads: [...element.querySelectorAll('.chat-message-text img, .chat-message-text style, [style]')].length,
    cover: element.textContent.includes('cover'),
  }));
  assert.deepEqual(view, { strong: 'strong', inline: 'inline', code: 'def greet(name):\n    return f"hi {name}"\n',
    highlighted: true, handlers: 0, scripts: 0, hrefs: [null, 'https://example.org/page'], loads: 0, cover: true });
  assert.ok(await page.isVisible('#chat-view'));

  // A web link opens outside the window, through the node; the page stays where it is.
  const opened = [];
  await page.route('**/api/open_link', (route) => {
    opened.push(route.request().postData());
    return route.fulfill({ status: 200, body: 'OK' });
  });
  const here = page.url();
  await page.click('#chat-view a[href="https://example.org/page"]');
  await page.click('#chat-view a:not([href])');
  await wait_until(() => opened.length === 1);
  await sleep(300); // a while in which the link without an address would be opened too
  assert.deepEqual(opened, ['https://example.org/page']);
  assert.equal(page.url(), here);
  await sleep(300); // a while in which a script of the answer would run
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal((await chat_state(node)).state.sessions[0].name, 'show me\n', 'the first message renames the session');
  await screenshot(page, 'chat-markdown');
  assert.deepEqual(page.errors, []);
});

test('sessions: New Chat adds and shows one, a click shows another, the bin deletes without selecting',
  async () => {
    const node = nodes.scripted;
    for (const name of ['alpha', 'beta']) {
      await node.api('/api/chat_add_session', { method: 'POST', body: JSON.stringify({ name }) });
    }
    for (const [index, text] of [[0, 'first in alpha'], [1, 'first in beta']]) {
      await node.api('/api/chat_add_message', { method: 'POST',
        body: JSON.stringify({ session_index: index, role: 'user', content: text }) });
    }
    const page = await chat_page(node);
    const shown = () => page.$$eval('#chat-view .chat-message-text', (all) => all.map((e) => e.textContent.trim()));
    const names = () => page.$$eval('.chat-items .chat-item', (all) =>
      all.map((e) => (e.classList.contains('active') ? '*' : '') + e.textContent));
    assert.deepEqual(await names(), ['*first in alpha', 'first in beta']);
    assert.deepEqual(await shown(), ['first in alpha']);

    await page.click('.chat-items .chat-item >> nth=1');
    await page.waitForFunction(() => document.querySelector('#chat-view')?.textContent.includes('first in beta'));
    assert.deepEqual(await names(), ['first in alpha', '*first in beta']);

    await page.click('button:has-text("New Chat")');
    await page.waitForFunction(() => document.querySelectorAll('.chat-items .chat-item').length === 3);
    assert.deepEqual(await names(), ['first in alpha', 'first in beta', '*new chat']);
    assert.equal(await page.textContent('#chat-view'), 'How can I help you today?');

    // Deleting the shown session shows the first one; the bin's click does not also select.
    await page.click('.chat-items .chat-item >> nth=2 >> .chat-item-delete');
    await page.waitForFunction(() => document.querySelectorAll('.chat-items .chat-item').length === 2);
    assert.deepEqual(await names(), ['*first in alpha', 'first in beta']);
    assert.deepEqual(await shown(), ['first in alpha']);
    await page.click('.chat-items .chat-item >> nth=0 >> .chat-item-delete');
    await page.waitForFunction(() => document.querySelectorAll('.chat-items .chat-item').length === 1);
    assert.deepEqual(await names(), ['*first in beta']);
    assert.deepEqual((await chat_state(node)).state.sessions.map((session) => session.name), ['first in beta']);
    assert.deepEqual(page.errors, []);
  });
