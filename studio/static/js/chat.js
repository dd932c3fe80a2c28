// Chat page. The conversation lives on the node: the page polls it, redraws what changed, stores
// what the user sends and what the model answers, and streams the answers itself from the local
// model server (the node never relays them).

let sync_rate = 500;
let model_server_url = 'http://127.0.0.1:8000';
let old_state;
let new_state;
let active_chat = 0;
let old_active_chat = 0;
let first_run = true;
let waiting = false;
let accumulated = '';

let markdown_converter = null;
// Polls overlap when the node is slow; an older reply must not roll the page back.
let chat_poll_sent = 0;
let chat_poll_applied = 0;
// The poll runs in a worker: receiving and parsing megabytes of chat state twice a second would keep
// the page's own thread busy. The worker compares each reply with the state behind new_state (its
// version) and sends only the parts that changed; the page keeps the others, the very same
// objects, so comparing them again is at once.
let chat_state_worker = undefined;
let chat_state_version = 0;
let chat_state_request = 0;
const chat_state_replies = new Map();
// Rendering Markdown, cleaning and highlighting it is the costly part of a redraw: the rows of the
// messages drawn lately are kept, by sender and text, and copied when they are shown again.
const chat_row_cache = new Map();
const chat_row_cache_limit = 600;

const chat_network_error_text = 'Network Error, model server unreachable (try remounting model)';

// Beyond DOMPurify's defaults: nothing in a message may fetch from elsewhere (an image URL can
// carry a conversation out), restyle the page or hold a form.
const chat_purify_options = {
  FORBID_TAGS: ['img', 'picture', 'source', 'video', 'audio', 'track', 'style', 'form', 'input', 'button',
    'select', 'textarea'],
  FORBID_ATTR: ['style'],
};

window.addEventListener('load', async () => {
  main_load();
  document.getElementById('message-input').addEventListener('input', resize_message_input);
  document.getElementById('chat-view').addEventListener('click', chat_link_clicked);
  await sync_state();
  first_run = false;
  setInterval(sync_state, sync_rate);
  setInterval(ping_backend, ping_rate);
});

// ---- local API --------------------------------------------------------------------------------

async function chat_api(path, init) {
  try {
    const reply = await fetch(api_url + path, init);
    if (!reply.ok) throw new Error(`${path} answered ${reply.status}`);
    return reply;
  } catch (error) {
    console.error('chat:', error.message ?? error);
    return null;
  }
}

function chat_api_post(path, value) {
  return chat_api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(value),
  });
}

function add_session() {
  return chat_api_post('/chat_add_session', { name: 'new chat' });
}

function add_message(session_index, role, content) {
  return chat_api_post('/chat_add_message', { session_index, role, content });
}

async function sync_state() {
  const sequence = ++chat_poll_sent;
  const reply = await fetch_chat_state();
  if (reply && sequence > chat_poll_applied) {
    try {
      if (reply.text !== undefined) {
        new_state = JSON.parse(reply.text);
        chat_state_version = reply.version;
        chat_poll_applied = sequence;
      } else if (reply.patch !== undefined && reply.base === chat_state_version) {
        new_state = apply_state_patch(new_state, reply.patch);
        chat_state_version = reply.version;
        chat_poll_applied = sequence;
      } else if (reply.patch === undefined && reply.version === chat_state_version) {
        chat_poll_applied = sequence;
      }
    } catch (error) {
      console.error('chat: unreadable chat state:', error.message);
    }
  }
  update_ui();
}

// {version} when the state is the one of version chat_state_version, {version, base, patch} with
// what changed since version `base`, {version, text} for a whole state; null after a failure,
// which is written to the console.
async function fetch_chat_state() {
  chat_state_worker ??= start_chat_state_worker();
  if (!chat_state_worker) {
    const reply = await chat_api('/get_chat_state');
    if (!reply) return null;
    try {
      return { version: chat_state_version + 1, text: await reply.text() };
    } catch (error) {
      console.error('chat:', error.message ?? error);
      return null;
    }
  }
  const id = ++chat_state_request;
  const reply = await new Promise((resolve) => {
    chat_state_replies.set(id, resolve);
    chat_state_worker.postMessage({ id, url: new URL(api_url + '/get_chat_state', location.href).href,
      path: '/get_chat_state', held: chat_state_version });
  });
  if (reply.error !== undefined) {
    console.error('chat:', reply.error);
    return null;
  }
  return reply;
}

// A patch: {same} keeps the part of the base, {value} replaces it, {array, parts} rebuilds it from
// the patches of its keys.
function apply_state_patch(base, patch) {
  if (patch.same) return base;
  if ('value' in patch) return patch.value;
  const result = patch.array ? [] : {};
  for (const [key, part] of patch.parts) result[key] = apply_state_patch(base[key], part);
  return result;
}

// The worker's script is the function below (with the shared deepEqual), so the page keeps its one
// script file; null where workers cannot run, and the page fetches the state itself.
function start_chat_state_worker() {
  try {
    const source = `const deepEqual = ${deepEqual.toString()};\n(${chat_state_worker_body.toString()})();`;
    const worker = new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    worker.onmessage = ({ data }) => {
      const resolve = chat_state_replies.get(data.id);
      chat_state_replies.delete(data.id);
      resolve?.(data);
    };
    return worker;
  } catch (error) {
    console.warn('chat: polling without a worker:', error.message ?? error);
    return null;
  }
}

// Runs in the worker. Keeps the last few states it sent (text and value), by version, to tell
// what a reply changed in the one the page holds: the root, the chat state and each session are
// compared apart. One request at a time: requests that come meanwhile share the next one, which
// starts after them, so none gets a state older than itself.
function chat_state_worker_body() {
  const states = new Map();
  let last_version = 0;
  let waiting = [];
  let busy = false;

  const shaped = (value) => typeof value === 'object' && value !== null;
  const diff = (base, value, depth) => {
    if (deepEqual(base, value)) return { same: true };
    if (depth === 0 || !shaped(base) || !shaped(value) || Array.isArray(base) !== Array.isArray(value)) return { value };
    return { array: Array.isArray(value), parts: Object.keys(value).map((key) =>
      [key, Object.hasOwn(base, key) ? diff(base[key], value[key], depth - 1) : { value: value[key] }]) };
  };

  const answer = ({ id, held }, text, error) => {
    if (error !== undefined) {
      self.postMessage({ id, error });
      return;
    }
    const base = states.get(held);
    if (base?.text === text) {
      self.postMessage({ id, version: held });
      return;
    }
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      value = undefined;  // the page parses it again and says why it cannot be read
    }
    const version = ++last_version;
    if (value !== undefined) states.set(version, { text, value });
    for (const old of states.keys()) {
      if (states.size > 3 && old !== held) states.delete(old);
    }
    if (base === undefined || value === undefined) self.postMessage({ id, version, text });
    else self.postMessage({ id, version, base: held, patch: diff(base.value, value, 3) });
  };

  const run = async () => {
    busy = true;
    while (waiting.length > 0) {
      const requests = waiting;
      waiting = [];
      const { url, path } = requests[0];
      let text;
      let error;
      try {
        const reply = await fetch(url);
        if (!reply.ok) throw new Error(`${path} answered ${reply.status}`);
        text = await reply.text();
      } catch (failure) {
        error = String(failure.message ?? failure);
      }
      for (const request of requests) answer(request, text, error);
    }
    busy = false;
  };

  self.onmessage = ({ data }) => {
    waiting.push(data);
    if (!busy) run();
  };
}

// ---- drawing ----------------------------------------------------------------------------------

function update_ui() {
  if (!new_state) return;
  const first = first_run || old_state === undefined;
  if (first) old_state = new_state;

  const state = new_state.state;
  const sessions = state.sessions;
  // Another page may have deleted sessions under us.
  if (sessions.length > 0 && active_chat >= sessions.length) active_chat = 0;

  const state_changed = first || !deepEqual(old_state.state, state);
  const view_changed = state_changed || active_chat !== old_active_chat;

  if (first || !arraysAreEqual(old_state.models, new_state.models)) draw_model_list(new_state.models);
  if (state_changed) draw_mount_controls(state.mount_status);
  if (view_changed) draw_session_list(sessions);
  if (sessions.length === 0) {
    if (!waiting) show_welcome();
  } else if (view_changed && !waiting) {
    draw_conversation(sessions[active_chat].messages);
  }

  old_state = new_state;
  old_active_chat = active_chat;
}

function draw_model_list(models) {
  const select = document.getElementById('model-select');
  select.replaceChildren();
  if (models.length === 0) {
    const option = new Option('select model', '', true, true);
    option.disabled = true;
    select.append(option);
    return;
  }
  // The value is the exact name: the node looks the model up by it.
  for (const model of models) select.append(new Option(model.name, model.name));
}

function draw_mount_controls(mount_status) {
  const show = (id, shown) => { document.getElementById(id).style.display = shown ? '' : 'none'; };
  show('mount-btn', mount_status === 'Unmounted');
  show('mounting-btn', mount_status === 'Mounting');
  show('unmount-btn', mount_status !== 'Unmounted' && mount_status !== 'Mounting');
  document.getElementById('model-select').disabled = mount_status !== 'Unmounted';
}

// The items already there are kept and only their name and highlight brought up to date.
function draw_session_list(sessions) {
  const list = document.querySelector('.chat-items');
  while (list.children.length > sessions.length) list.lastElementChild.remove();
  while (list.children.length < sessions.length) list.append(session_item(list.children.length));
  sessions.forEach((session, index) => {
    const item = list.children[index];
    const class_name = index === active_chat ? 'chat-item active' : 'chat-item';
    if (item.className !== class_name) item.className = class_name;
    const name = item.firstElementChild;
    if (name.textContent !== session.name || !name.hasAttribute('title')) {
      name.textContent = session.name;
      name.title = session.name;
    }
  });
}

function session_item(index) {
  const item = document.createElement('div');
  item.addEventListener('click', () => chat_item_pressed(index));

  const name = document.createElement('span');
  name.className = 'chat-item-name';

  const bin = document.createElement('img');
  bin.className = 'chat-item-delete';
  bin.src = '/static/img/bin.svg';
  bin.alt = 'delete';
  bin.title = 'delete';
  bin.addEventListener('click', (event) => {
    event.stopPropagation();
    chat_options_pressed(index);
  });

  item.append(name, bin);
  return item;
}

function show_welcome() {
  conversation_generation += 1;
  const view = document.getElementById('chat-view');
  if (view.querySelector(':scope > .chat-welcome')) return;
  const welcome = document.createElement('div');
  welcome.className = 'chat-welcome';
  const logo = document.createElement('img');
  logo.src = '/static/img/icon.png';
  logo.alt = '';
  const text = document.createElement('div');
  text.textContent = 'How can I help you today?';
  welcome.append(logo, text);
  view.replaceChildren(welcome);
}

// The rows are drawn from the last one up, the ones in sight first, a few rows or milliseconds'
// worth per task (laying out the rows costs as much as building them), so a long conversation
// never holds the page; a newer drawing stops an older one.
let conversation_generation = 0;
const conversation_slice_ms = 20;
const conversation_slice_rows = 6;

function draw_conversation(messages) {
  if (messages.length < 2) {
    show_welcome();
    return;
  }
  const generation = ++conversation_generation;
  const shown = messages.filter((message) => message.role === 'user' || message.role === 'assistant');
  const view = document.getElementById('chat-view');
  let end = shown.length;
  const draw_slice = (first) => {
    const started = performance.now();
    const rows = [];
    while (end > 0 && rows.length < conversation_slice_rows &&
      (rows.length === 0 || performance.now() - started < conversation_slice_ms)) {
      const message = shown[--end];
      rows.unshift(cached_message_row(message.role === 'user' ? 'User' : 'AI', message.content));
    }
    if (first) {
      view.replaceChildren(...rows);
      scroll_to_end();
    } else {
      // Rows above keep what is in sight where it was.
      const from_bottom = view.scrollHeight - view.scrollTop;
      view.prepend(...rows);
      view.scrollTop = view.scrollHeight - from_bottom;
    }
    if (end > 0) {
      setTimeout(() => {
        if (generation === conversation_generation) draw_slice(false);
      }, 0);
    }
  };
  draw_slice(true);
}

// A copy of the row drawn last time for the same sender and text; the least recently shown rows
// leave the cache first.
function cached_message_row(sender, text) {
  const key = sender + '\n' + text;
  let row = chat_row_cache.get(key);
  if (row) {
    chat_row_cache.delete(key);
  } else {
    row = message_row(sender, text).row;
    if (chat_row_cache.size >= chat_row_cache_limit) chat_row_cache.delete(chat_row_cache.keys().next().value);
  }
  chat_row_cache.set(key, row);
  return row.cloneNode(true);
}

// A row: avatar, sender in bold, and the text rendered from Markdown.
function message_row(sender, text) {
  const row = document.createElement('div');
  row.className = sender === 'AI' ? 'chat-message from-ai' : 'chat-message from-user';

  const avatar = document.createElement('img');
  avatar.className = 'chat-avatar';
  avatar.src = sender === 'AI' ? '/static/img/icon.png' : '/static/img/account.svg';
  avatar.alt = '';

  const body = document.createElement('div');
  body.className = 'chat-message-body';
  const name = document.createElement('b');
  name.className = 'chat-sender';
  name.textContent = sender;
  const content = document.createElement('div');
  content.className = 'chat-message-text';
  render_markdown(content, text);

  body.append(name, content);
  row.append(avatar, body);
  return { row, content };
}

// Answers come from a model, messages from anyone: the HTML goes through DOMPurify before it
// touches the page.
function render_markdown(element, text) {
  markdown_converter ??= new showdown.Converter();
  element.innerHTML = DOMPurify.sanitize(markdown_converter.makeHtml(text), chat_purify_options);
  for (const block of element.querySelectorAll('pre code')) hljs.highlightElement(block);
}

// A link in a message must not take the window away from the app: web links open outside it.
function chat_link_clicked(event) {
  const link = event.target.closest('a[href]');
  if (!link) return;
  event.preventDefault();
  if (/^https?:\/\//i.test(link.getAttribute('href'))) open_link(link.href);
}

function scroll_to_end() {
  const view = document.getElementById('chat-view');
  view.scrollTop = view.scrollHeight;
}

function set_send_enabled(enabled) {
  document.querySelector('.send-btn').classList.toggle('disabled', !enabled);
}

function resize_message_input() {
  const input = document.getElementById('message-input');
  input.style.height = 'auto';
  input.style.height = input.scrollHeight + 'px';
}

// ---- sending and streaming --------------------------------------------------------------------

// Enter sends on its release, so the line break it typed is part of the message; Shift+Enter only
// breaks the line.
function handle_message_key_press(event) {
  if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) send_message_pressed();
}

async function send_message_pressed() {
  if (new_state?.state?.mount_status !== 'Mounted') {
    toast('model not mounted', 'warn');
    return;
  }
  if (waiting) return;
  if (new_state.state.sessions.length === 0) {
    await add_session();
    active_chat = 0;
  }

  const input = document.getElementById('message-input');
  const text = input.value;
  input.value = '';
  resize_message_input();

  // The answer belongs to the session the question was asked in, whatever is shown meanwhile.
  const session_index = active_chat;
  await sleep(1000);
  await add_message(session_index, 'user', text);
  set_send_enabled(false);
  update_ui();
  await sleep(1000);

  waiting = true;
  const view = document.getElementById('chat-view');
  view.querySelector(':scope > .chat-welcome')?.remove();
  const pending = message_row('AI', '');
  pending.row.classList.add('pending');
  view.append(pending.row);
  scroll_to_end();

  try {
    const session = new_state.state.sessions[session_index];
    const messages = (session?.messages ?? []).map(({ role, content }) => ({ role, content }));
    const reply = await fetch(model_server_url + '/v1/chat/completions', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ messages, stream: true, max_tokens: 20000, temperature: 0.7 }),
    });
    if (!reply.ok) throw new Error(`model server answered ${reply.status}`);
    await read_answer_stream(reply.body, (piece) => {
      // Follow the answer down unless the user has scrolled up to read.
      const following = view.scrollHeight - view.scrollTop - view.clientHeight < 60;
      accumulated += piece;
      render_markdown(pending.content, accumulated);
      if (following) scroll_to_end();
    });
  } catch (error) {
    console.warn('chat: answer failed:', error.message ?? error);
    pending.row.classList.remove('pending');
    const failure = error_row();
    if (accumulated === '') pending.row.replaceWith(failure);
    else view.append(failure);
    scroll_to_end();
    toast('Network Error', 'warn');
    accumulated = '';
    waiting = false;
    set_send_enabled(true);
    update_ui();
    return;
  }

  await add_message(session_index, 'assistant', accumulated);
  accumulated = '';
  waiting = false;
  pending.row.classList.remove('pending');
  await sleep(1000);
  set_send_enabled(true);
  update_ui();
}

function error_row() {
  const { row, content } = message_row('AI', '');
  row.classList.add('chat-error');
  content.textContent = chat_network_error_text;
  return row;
}

// Reads the server-sent stream of "data: {json}" lines and hands each piece of answer text to
// on_piece. Chunks cut lines (and UTF-8 characters) anywhere, so the unfinished tail of each chunk
// waits for the next. Throws on a chunk it cannot read.
async function read_answer_stream(stream, on_piece) {
  const reader = stream.getReader();
  try {
    const decoder = new TextDecoder();
    let carried = '';
    for (;;) {
      const { value, done } = await reader.read();
      const lines = (carried + (done ? decoder.decode() : decoder.decode(value, { stream: true }))).split('\n');
      carried = done ? '' : lines.pop();
      for (const line of lines) {
        if (line === '') continue;
        const rest = line.replace('data: ', '').replace(/\r$/, '');
        if (rest === '[DONE]') break;
        if (!rest.startsWith('{')) continue;
        const chunk = JSON.parse(rest);
        const choice = Array.isArray(chunk.choices) ? chunk.choices[0] : undefined;
        if (choice === undefined || choice === null) throw new Error('stream chunk without choices');
        const content = choice.delta?.content;
        if (choice.finish_reason == null && content != null) on_piece(String(content));
      }
      if (done) return;
    }
  } catch (error) {
    // The rest of a broken answer is of no use: stop the download instead of leaving it running.
    reader.cancel().catch(() => {});
    throw error;
  }
}

// ---- sessions and model controls ---------------------------------------------------------------

// The session is drawn from the last poll at once; the poll that follows brings any change.
function chat_item_pressed(index) {
  active_chat = index;
  update_ui();
  sync_state();
}

async function chat_options_pressed(index) {
  await chat_api('/chat_delete_session/' + index);
  active_chat = 0;
  await sync_state();
}

async function add_chat_pressed() {
  await add_session();
  await sync_state();
  if (new_state) active_chat = Math.max(new_state.state.sessions.length - 1, 0);
  update_ui();
}

async function mount_model_pressed() {
  const name = document.getElementById('model-select').value;
  if (name === '') return;
  if (await chat_api('/mount_model/' + encodeURIComponent(name))) update_ui();
}

async function unmount_model_pressed() {
  if (await chat_api('/unmount_model')) update_ui();
}
