// Shared by every page: history buttons, the backend ping, popups, notices and small helpers.
// Anything shown in a popup or a notice goes in as text, never as markup.

let ping_rate = 5000;
let unreachable_count = 0;
let unreachable = false;

const kToastLifetimeMs = 6000;
const kFadeOutMs = 500;
const kToastIcons = new Map([
  ['success', '/static/img/check.png'],
  ['warn', '/static/img/warn.png'],
  ['remove', '/static/img/remove.png'],
  ['pause', '/static/img/pause.png'],
]);

function back_pressed() { history.back(); }
function forward_pressed() { history.forward(); }
function reload() { location.reload(); }

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function local_api() {
  return typeof api_url === 'string' ? api_url : '/api';
}

function make_element(tag, class_name, text) {
  const element = document.createElement(tag);
  if (class_name) element.className = class_name;
  if (text !== undefined) element.textContent = String(text);
  return element;
}

function close_button(on_click) {
  const button = make_element('span', 'close-x', 'X');
  button.setAttribute('role', 'button');
  button.setAttribute('aria-label', 'close');
  button.addEventListener('click', on_click);
  return button;
}

function popup(title, msg) {
  const outer = make_element('div', 'popup');
  const backdrop = make_element('div', 'popup-backdrop');
  backdrop.addEventListener('click', () => popup_outer_clicked(outer));
  const box = make_element('div', 'popup-box');
  box.setAttribute('role', 'dialog');
  box.append(close_button(() => popup_close_clicked(outer)),
    make_element('b', 'popup-title', title), make_element('div', 'popup-message', msg));
  outer.append(backdrop, box);
  document.getElementById('content').append(outer);
  return outer;
}

function popup_outer_clicked(element) { element.remove(); }
function popup_close_clicked(element) { element.remove(); }

// Nothing on it closes it: only a good ping does.
function popup_backend_unreachable() {
  const outer = make_element('div', 'popup popup-unreachable');
  outer.id = 'backend-unreachable';
  const box = make_element('div', 'popup-box');
  box.setAttribute('role', 'alertdialog');
  const image = make_element('img', 'popup-image');
  image.src = '/static/img/warn.png';
  image.alt = '';
  box.append(image, make_element('b', 'popup-title', 'Backend Unreachable'),
    make_element('div', 'popup-message', 'The backend may have crashed. Restart Velk Studio'));
  outer.append(make_element('div', 'popup-backdrop'), box);
  document.getElementById('content').append(outer);
}

function close_popup_backend_unreachable() {
  document.querySelectorAll('#backend-unreachable').forEach((element) => element.remove());
}

function show_toast(box) {
  document.querySelector('.toast-container').append(box);
  setTimeout(() => close_toast(box), kToastLifetimeMs);
  return box;
}

function toast(msg, toast_type) {
  const box = make_element('div', 'toast');
  const icon = kToastIcons.get(toast_type);
  if (icon) {
    const image = make_element('img', 'toast-icon');
    image.src = icon;
    image.alt = '';
    box.append(image);
  }
  box.append(make_element('b', 'toast-message', msg), close_button(() => close_toast(box)));
  return show_toast(box);
}

function toast_big(title, msg) {
  const box = make_element('div', 'toast toast-big');
  const head = make_element('div', 'toast-head');
  head.append(make_element('b', 'toast-title', title), close_button(() => close_toast(box)));
  box.append(head, make_element('div', 'toast-message', msg));
  return show_toast(box);
}

function close_toast(element) {
  if (element.classList.contains('closing')) return;
  element.classList.add('closing');
  // animationend never comes for a notice that is not rendered; the timer covers that.
  element.addEventListener('animationend', () => element.remove(), { once: true });
  setTimeout(() => element.remove(), kFadeOutMs + 100);
}

async function ping_backend() {
  let ok = false;
  try {
    ok = (await fetch(local_api() + '/ping')).ok;
  } catch {
    ok = false;
  }
  if (ok) {
    if (unreachable) {
      close_popup_backend_unreachable();
      unreachable = false;
    }
    return;
  }
  unreachable_count += 1;
  if (unreachable_count > 2 && !unreachable) {
    popup_backend_unreachable();
    unreachable = true;
  }
}

const kKiB = 1024;
const kMiB = kKiB * 1024;
const kGiB = kMiB * 1024;
const kTiB = kGiB * 1024;

function format_bytes(bytes) {
  if (bytes < kKiB) return bytes + ' B';
  if (bytes < kMiB) return (bytes / kKiB).toFixed(2) + ' KB';
  if (bytes < kGiB) return (bytes / kMiB).toFixed(2) + ' MB';
  if (bytes < kTiB) return (bytes / kGiB).toFixed(2) + ' GB';
  return (bytes / kTiB).toFixed(2) + ' TB';
}

function format_bytes_mb(bytes) { return (bytes / kMiB).toFixed(2); }
function format_bytes_gb(bytes) { return (bytes / kGiB).toFixed(2); }

function deepEqual(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || a === null || typeof b !== 'object' || b === null) return false;
  const keys_a = Object.keys(a);
  const keys_b = new Set(Object.keys(b));
  if (keys_a.length !== keys_b.size) return false;
  return keys_a.every((key) => keys_b.has(key) && deepEqual(a[key], b[key]));
}

function arraysAreEqual(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; ++i) {
    if (!deepEqual(a[i], b[i])) return false;
  }
  return true;
}

async function open_link(url) {
  try {
    const reply = await fetch(local_api() + '/open_link', { method: 'POST', body: String(url) });
    if (reply.ok) return;
    console.error('open_link: status', reply.status);
  } catch (error) {
    console.error('open_link:', error);
  }
  popup('backend unreachable', 'the backend may have crashed. restart the backend service and reload the page');
}

// The window must never navigate away from the app: links become spans that open in the browser.
function replace_links_with_divs(selector, base_path) {
  const root = document.querySelector(selector);
  if (!root) return;
  for (const link of root.querySelectorAll('a')) {
    const href = link.getAttribute('href') ?? '';
    const target = href.startsWith('http://') || href.startsWith('https://') ? href : base_path;
    const span = make_element('span', 'link');
    span.title = target;
    span.addEventListener('click', () => open_link(target));
    span.append(...link.childNodes);
    link.replaceWith(span);
  }
}

// Work that would hold the page's thread, as reading and parsing a reply of megabytes, runs in a
// worker made of `shared` (constants, and functions by their source) and `make_answer`, a function
// of one text ("worker" or "page") that gives the function answering one message: answer(message,
// tell) gives a promise of the reply, and may hand parts of it over first with tell(part), so that
// the page can start on a long reply before its end. The worker comes from the page's own script,
// so a page keeps its one script file; it starts at once, to be ready by the first message. The
// result asks: ask(message, on_part) resolves with the reply, each part going to on_part before.
// Where no worker can run, or once the worker has failed, the page answers itself, the messages
// still waiting included (from the start, their parts too).
function page_worker(label, shared, make_answer) {
  let worker;
  let here = null;
  let asked = 0;
  const waiting = new Map();
  const answer_here = (message, on_part) => {
    here ??= make_answer('page');
    return here(message, on_part ?? (() => {}));
  };
  const without_worker = (why) => {
    console.warn(`${label} without a worker:`, why);
    worker?.terminate();
    worker = null;
    for (const { message, on_part, resolve } of waiting.values()) answer_here(message, on_part).then(resolve);
    waiting.clear();
  };
  const start = () => {
    try {
      const source = Object.entries(shared).map(([name, value]) =>
        `const ${name} = ${typeof value === 'function' ? value.toString() : JSON.stringify(value)};`);
      source.push(`const answer = (${make_answer.toString()})('worker');`,
        'self.onmessage = async ({ data: { id, message } }) =>',
        '  self.postMessage({ id, reply: await answer(message, (part) => self.postMessage({ id, part })) });');
      worker = new Worker(URL.createObjectURL(new Blob([source.join('\n')], { type: 'text/javascript' })));
      worker.onmessage = ({ data: { id, part, reply } }) => {
        const asker = waiting.get(id);
        if (part !== undefined) {
          asker?.on_part?.(part);
          return;
        }
        waiting.delete(id);
        asker?.resolve(reply);
      };
      worker.onerror = (event) => {
        event.preventDefault();
        without_worker(event.message);
      };
    } catch (error) {
      without_worker(error.message ?? error);
    }
  };
  start();
  return (message, on_part) => {
    if (worker === null) return answer_here(message, on_part);
    const id = ++asked;
    return new Promise((resolve) => {
      waiting.set(id, { message, on_part, resolve });
      worker.postMessage({ id, message });
    });
  };
}

function main_load() {
  if (typeof version_outdated !== 'undefined' && version_outdated === true) {
    toast_big('Version Outdated', 'update to the latest version');
  }
}
