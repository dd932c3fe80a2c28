// devhub: a stand-in for the Velk hub, for tests and local demos.
//
//   node tools/devhub/devhub.mjs --port P [--host 127.0.0.1] [--catalogue FILE]
//                                [--state-dir DIR] [--latest-version V] [--verbose]
//
// Serves the catalogue calls the node and its pages make, checks the signatures of heartbeats and
// votes, records what nodes sent, and lets tests steer it through /__control/ (see README.md).

import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { avatar_png } from "./avatar.mjs";
import { Refusal, is_object, kNodeId, open_signed_body } from "./signed_body.mjs";

const kHost = "127.0.0.1";
const kDefaultCatalogue = fileURLToPath(new URL("catalogue.json", import.meta.url));
const kApiBodyLimit = 1 << 20;
const kFileBodyLimit = 64 << 20;
const kRecordedRequestsLimit = 10000;
const kRecordedBodyLimit = 4096;
const kTrendingCount = 12;
const kFileName = /^[A-Za-z0-9._-]{1,200}$/;
// Keys of a catalogue entry that are the hub's own and never part of a served description.
const kPrivateKeys = ["readme", "downloads_last_month"];

const kDefaultConfig = Object.freeze({
  latest_version: "1.0.2",
  online_seconds: 180,
  total_nodes: null, // null: the real count; a number: that count; a string: raw JSON text
  online_nodes: null,
  online_answer: null, // null: "true"/"false"; a string: sent as it is
  max_skew_seconds: null, // null: any ping timestamp is taken
  rewards: {},
});

// ---------------------------------------------------------------------------------------------
// Command line

function parse_args(argv) {
  const options = { port: null, host: kHost, catalogue: kDefaultCatalogue, stateDir: null,
    latestVersion: null, verbose: false };
  const takes_value = { "--port": "port", "--host": "host", "--catalogue": "catalogue",
    "--state-dir": "stateDir", "--latest-version": "latestVersion" };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--verbose") { options.verbose = true; continue; }
    if (arg === "--help" || arg === "-h") { usage(0); }
    const key = takes_value[arg];
    if (!key) die(`unknown argument: ${arg}`);
    if (i + 1 >= argv.length) die(`${arg} needs a value`);
    options[key] = argv[++i];
  }
  if (options.port === null) die("--port is required");
  if (!/^\d{1,5}$/.test(options.port) || Number(options.port) > 65535) die(`bad port: ${options.port}`);
  options.port = Number(options.port);
  if (options.host !== kHost) die(`devhub binds to ${kHost} only, not ${options.host}`);
  return options;
}

function usage(code) {
  process.stdout.write("usage: devhub.mjs --port P [--host 127.0.0.1] [--catalogue FILE] " +
    "[--state-dir DIR] [--latest-version V] [--verbose]\n");
  process.exit(code);
}

function die(message) {
  process.stderr.write(`devhub: ${message}\n`);
  process.exit(2);
}

// ---------------------------------------------------------------------------------------------
// Catalogue and state

function load_catalogue(file) {
  let data;
  try {
    data = JSON.parse(fs.readFileSync(file, "utf8"));
  } catch (error) {
    die(`cannot read catalogue ${file}: ${error.message}`);
  }
  const resources = data.resources ?? [];
  resources.forEach((entry, index) => {
    const problem = description_problem(entry);
    if (problem) die(`catalogue ${file}, resource ${index}: ${problem}`);
  });
  return { resources, leaderboards: data.leaderboards ?? [], rewards: data.rewards ?? {} };
}

// What the node requires of a description; entries of the catalogue file must meet it.
function description_problem(entry) {
  if (!is_object(entry)) return "not an object";
  for (const key of ["category", "varnholt_id", "namespace", "name", "torrent"]) {
    if (typeof entry[key] !== "string") return `${key} must be a string`;
  }
  for (const key of ["size", "time_published"]) {
    if (!Number.isSafeInteger(entry[key])) return `${key} must be an integer`;
  }
  if (!Array.isArray(entry.tags) || !entry.tags.every((t) => typeof t === "string")) {
    return "tags must be an array of strings";
  }
  const counts = entry.downloads_last_month;
  if (counts !== undefined && !(Array.isArray(counts) && counts.every(Number.isSafeInteger))) {
    return "downloads_last_month must be an array of integers";
  }
  return null;
}

class Hub {
  constructor(catalogue, stateDir, latestVersion) {
    this.catalogue = catalogue;
    this.stateDir = stateDir;
    this.baseConfig = { ...kDefaultConfig, ...(latestVersion ? { latest_version: latestVersion } : {}) };
    this.files = new Map();
    this.held = new Set(); // resume functions of requests a hold rule keeps waiting
    this.reset();
    if (stateDir) this.load_state();
  }

  // Back to the catalogue as loaded: no nodes, votes, runtime resources, failures or record.
  reset() {
    this.resources = this.catalogue.resources.map((entry) => structuredClone(entry));
    this.added = [];
    this.nodes = new Map(); // node_id -> time of the last accepted ping (ms)
    this.votes = []; // {node_id, category, namespace, name}
    this.completions = [];
    this.config = structuredClone(this.baseConfig);
    this.failures = [];
    this.clear_record();
  }

  clear_record() {
    this.record = { pings: [], online_queries: [], completions: [], votes: [], refused: [], requests: [] };
  }

  find(varnholt_id) {
    return this.resources.find((r) => r.varnholt_id === varnholt_id);
  }

  find_by_name(namespace, name) {
    return this.resources.find((r) => r.namespace === namespace && r.name === name);
  }

  // `added` keeps the entries as given, for --state-dir; downloads counted later are replayed
  // from the completions.
  add_resource(entry) {
    const served = structuredClone(entry);
    const index = this.resources.findIndex((r) => r.varnholt_id === entry.varnholt_id);
    if (index >= 0) this.resources[index] = served;
    else this.resources.push(served);
    this.added = this.added.filter((r) => r.varnholt_id !== entry.varnholt_id).concat([structuredClone(entry)]);
  }

  count_download(varnholt_id) {
    const resource = this.find(varnholt_id);
    if (!resource) return;
    const counts = resource.downloads_last_month ?? new Array(30).fill(0);
    counts[counts.length - 1] += 1;
    resource.downloads_last_month = counts;
  }

  is_online(node_id, now) {
    const last = this.nodes.get(node_id);
    return last !== undefined && now - last <= this.config.online_seconds * 1000;
  }

  online_count(now) {
    return [...this.nodes.keys()].filter((id) => this.is_online(id, now)).length;
  }

  rewards_of(node_id) {
    const table = { ...this.catalogue.rewards, ...this.config.rewards };
    const rewards = table[node_id] ?? table["*"] ?? {};
    return { rewards_eth: rewards.rewards_eth ?? 0, rewards_base: rewards.rewards_base ?? 0 };
  }

  leaderboards() {
    return this.catalogue.leaderboards.map((board) => ({
      name: board.name,
      options: board.options.map((option) => ({
        namespace: option.namespace,
        name: option.name,
        votes: option.votes + this.votes.filter((v) => v.category === board.name &&
          v.namespace === option.namespace && v.name === option.name).length,
      })),
    }));
  }

  // Throws a Refusal with the reason when the vote breaks a rule.
  register_vote(vote) {
    const board = this.catalogue.leaderboards.find((b) => b.name === vote.category);
    if (!board) throw new Refusal(`no leaderboard named "${vote.category}"`);
    const onBoard = board.options.some((o) => o.namespace === vote.namespace && o.name === vote.name);
    if (!onBoard) throw new Refusal(`${vote.namespace}/${vote.name} is not on the leaderboard "${vote.category}"`);
    if (this.votes.some((v) => v.node_id === vote.node_id && v.category === vote.category)) {
      throw new Refusal(`this node has already voted in "${vote.category}"`);
    }
    this.votes.push(vote);
  }

  // --- persistence with --state-dir: nodes, votes, completions, runtime resources and files.

  state_file() {
    return path.join(this.stateDir, "state.json");
  }

  files_dir() {
    return path.join(this.stateDir, "files");
  }

  load_state() {
    fs.mkdirSync(this.files_dir(), { recursive: true });
    for (const name of fs.readdirSync(this.files_dir())) {
      if (kFileName.test(name)) this.files.set(name, fs.readFileSync(path.join(this.files_dir(), name)));
    }
    if (!fs.existsSync(this.state_file())) return;
    const state = JSON.parse(fs.readFileSync(this.state_file(), "utf8"));
    for (const entry of state.added ?? []) this.add_resource(entry);
    this.nodes = new Map(Object.entries(state.nodes ?? {}));
    this.votes = state.votes ?? [];
    for (const id of state.completions ?? []) this.count_download(id);
    this.completions = state.completions ?? [];
  }

  save_state() {
    if (!this.stateDir) return;
    const state = { nodes: Object.fromEntries(this.nodes), votes: this.votes,
      completions: this.completions, added: this.added };
    const temp = this.state_file() + ".tmp";
    fs.writeFileSync(temp, JSON.stringify(state));
    fs.renameSync(temp, this.state_file());
  }

  store_file(name, bytes) {
    this.files.set(name, bytes);
    if (this.stateDir) fs.writeFileSync(path.join(this.files_dir(), name), bytes);
  }
}

function description_of(entry) {
  const description = { ...entry };
  for (const key of kPrivateKeys) delete description[key];
  return description;
}

function downloads_of(entry) {
  return entry.downloads_last_month ?? new Array(30).fill(0);
}

function sum(values) {
  return values.reduce((a, b) => a + b, 0);
}

// ---------------------------------------------------------------------------------------------
// Heartbeats

function check_ping_payload(hub, payload, now) {
  if (!Number.isSafeInteger(payload.timestamp) || payload.timestamp < 0) {
    throw new Refusal("timestamp must be a non-negative integer (milliseconds)");
  }
  const skew = hub.config.max_skew_seconds;
  if (skew !== null && Math.abs(now - payload.timestamp) > skew * 1000) {
    throw new Refusal(`timestamp is more than ${skew} seconds away from the hub's clock`);
  }
}

// ---------------------------------------------------------------------------------------------
// Replies

const json = (value, status = 200) => ({ status, type: "application/json", body: JSON.stringify(value) });
const text = (body, status = 200, type = "text/plain; charset=utf-8") => ({ status, type, body });
const items = (list) => json({ items: list.map(description_of) });
const not_found = (what) => text(`${what} not found`, 404);

function count_reply(override, real) {
  if (override === null) return json({ count: real });
  if (typeof override === "string") return text(`{"count":${override}}`, 200, "application/json");
  return json({ count: override });
}

function parse_json_body(body) {
  try {
    return JSON.parse(body.toString("utf8"));
  } catch {
    throw new Refusal("body is not JSON");
  }
}

// ---------------------------------------------------------------------------------------------
// Hub API handlers. Each takes (hub, request) and returns a reply; request has params, body
// (a Buffer) and now (ms).

function node_hub_ping(hub, req) {
  const { payload, payloadText, address } = open_signed_body(req.body.toString("utf8"), ["node_id", "timestamp"]);
  check_ping_payload(hub, payload, req.now);
  hub.nodes.set(payload.node_id, req.now);
  hub.record.pings.push({ node_id: payload.node_id, timestamp: payload.timestamp,
    payload: payloadText, address, time: req.now });
  hub.save_state();
  return json({ version: hub.config.latest_version });
}

function is_node_online(hub, req) {
  const { payload, address } = open_signed_body(req.body.toString("utf8"), ["node_id", "timestamp"]);
  check_ping_payload(hub, payload, req.now);
  if (payload.node_id !== req.params.node_id) {
    throw new Refusal("the node id in the path is not the one in the payload");
  }
  const online = hub.is_online(payload.node_id, req.now);
  const answer = hub.config.online_answer ?? String(online);
  hub.record.online_queries.push({ node_id: payload.node_id, address, online, answer, time: req.now });
  return text(answer);
}

function get_total_nodes(hub) {
  return count_reply(hub.config.total_nodes, hub.nodes.size);
}

function get_online_nodes(hub, req) {
  return count_reply(hub.config.online_nodes, hub.online_count(req.now));
}

function get_resource(hub, req) {
  const resource = hub.find(req.params.id);
  return resource ? json(description_of(resource)) : not_found(`resource ${req.params.id}`);
}

function get_resource_by_name(hub, req) {
  const { namespace, name } = req.params;
  const resource = hub.find_by_name(namespace, name);
  return resource ? json(description_of(resource)) : not_found(`resource ${namespace}/${name}`);
}

function get_downloads_last_month(hub, req) {
  const resource = hub.find(req.params.id);
  return resource ? json(downloads_of(resource)) : not_found(`resource ${req.params.id}`);
}

function get_resource_readme(hub, req) {
  const { namespace, name } = req.params;
  const resource = hub.find_by_name(namespace, name);
  if (!resource) return not_found(`resource ${namespace}/${name}`);
  return resource.readme ? text(resource.readme, 200, "text/markdown; charset=utf-8") : text("no readme");
}

function download_complete(hub, req) {
  hub.record.completions.push(req.params.id);
  hub.completions.push(req.params.id);
  hub.count_download(req.params.id);
  hub.save_state();
  return text("OK");
}

// "Trending": the most downloaded over the last seven days.
function get_trending(hub) {
  const week = (r) => sum(downloads_of(r).slice(-7));
  const ranked = hub.resources.map((r, i) => [r, i]).sort((a, b) => week(b[0]) - week(a[0]) || a[1] - b[1]);
  return items(ranked.slice(0, kTrendingCount).map(([r]) => r));
}

const by_category = (category) => (hub) => items(hub.resources.filter((r) => r.category === category));

function search_tag(hub, req) {
  const tag = req.params.tag.toLowerCase();
  return items(hub.resources.filter((r) => Array.isArray(r.tags) &&
    r.tags.some((t) => typeof t === "string" && t.toLowerCase() === tag)));
}

// Every word of the search must appear in the resource's namespace, name, label or tags.
function search_string(hub, req) {
  const words = req.body.toString("utf8").toLowerCase().split(/\s+/).filter(Boolean);
  const haystack = (r) => [r.namespace, r.name, `${r.namespace}/${r.name}`, r.label,
    ...(Array.isArray(r.tags) ? r.tags : [])].filter((s) => typeof s === "string").join("\n").toLowerCase();
  return items(hub.resources.filter((r) => words.every((w) => haystack(r).includes(w))));
}

function get_node_rewards(hub, req) {
  if (!kNodeId.test(req.params.node_id)) throw new Refusal("node id must be VELKN and 40 lowercase hex digits");
  return json(hub.rewards_of(req.params.node_id));
}

function leaderboard_register_vote(hub, req) {
  let vote = null;
  try {
    const { payload, address } = open_signed_body(req.body.toString("utf8"),
      ["node_id", "category", "namespace", "name"]);
    for (const key of ["category", "namespace", "name"]) {
      if (typeof payload[key] !== "string") throw new Refusal(`${key} must be a string`);
    }
    vote = { ...payload, address };
    hub.register_vote({ node_id: payload.node_id, category: payload.category,
      namespace: payload.namespace, name: payload.name });
  } catch (error) {
    if (vote) hub.record.votes.push({ ...vote, accepted: false, reason: error.message, time: req.now });
    throw error;
  }
  hub.record.votes.push({ ...vote, accepted: true, time: req.now });
  hub.save_state();
  return text("OK");
}

function get_leaderboards(hub) {
  return json(hub.leaderboards());
}

function get_node_leaderboard_votes(hub, req) {
  const votes = hub.votes.filter((v) => v.node_id === req.params.node_id);
  return json(votes.map((v) => [v.category, { namespace: v.namespace, name: v.name }]));
}

function user_image(hub, req) {
  const match = /^(.+)\.png$/.exec(req.params.file);
  if (!match) return not_found(`image ${req.params.file}`);
  return { status: 200, type: "image/png", body: avatar_png(match[1]) };
}

function serve_file(hub, req) {
  const bytes = hub.files.get(req.params.name);
  if (!bytes) return not_found(`file ${req.params.name}`);
  const type = req.params.name.endsWith(".torrent") ? "application/x-bittorrent" : "application/octet-stream";
  return { status: 200, type, body: bytes };
}

// ---------------------------------------------------------------------------------------------
// Control API

function control_record(hub) {
  return json(hub.record);
}

function control_clear_record(hub) {
  hub.clear_record();
  return text("OK");
}

function control_reset(hub) {
  hub.reset();
  hub.save_state();
  return text("OK");
}

function control_add_resources(hub, req) {
  const value = parse_json_body(req.body);
  const entries = Array.isArray(value) ? value : [value];
  for (const entry of entries) {
    if (!is_object(entry) || ["varnholt_id", "namespace", "name"].some((k) => typeof entry[k] !== "string")) {
      throw new Refusal("each resource needs the strings varnholt_id, namespace and name");
    }
  }
  entries.forEach((entry) => hub.add_resource(entry));
  hub.save_state();
  return json({ added: entries.length });
}

function control_set_failure(hub, req) {
  const rule = parse_json_body(req.body);
  if (!is_object(rule) || typeof rule.path !== "string" || !rule.path.startsWith("/")) {
    throw new Refusal("a failure needs a path starting with /");
  }
  if (!["status", "body", "stall", "hold", "reset"].includes(rule.mode)) {
    throw new Refusal("mode must be status, body, stall, hold or reset");
  }
  if ((rule.mode === "status" || rule.mode === "body") &&
      !(Number.isInteger(rule.status) && rule.status >= 100 && rule.status <= 599)) {
    throw new Refusal("status must be an integer from 100 to 599");
  }
  if (rule.mode === "stall" && !(typeof rule.seconds === "number" && rule.seconds >= 0)) {
    throw new Refusal("stall needs seconds");
  }
  if (rule.times !== undefined && !(Number.isInteger(rule.times) && rule.times > 0)) {
    throw new Refusal("times must be a positive integer");
  }
  hub.failures = hub.failures.filter((f) => f.path !== rule.path || f.method !== rule.method);
  hub.failures.push(rule);
  return json(hub.failures);
}

function control_held(hub) {
  return json({ held: hub.held.size });
}

// Every held request goes on and is answered as usual; hold rules are dropped so none is held again.
function control_release(hub) {
  const released = hub.held.size;
  for (const resume of hub.held) resume();
  hub.held.clear();
  hub.failures = hub.failures.filter((f) => f.mode !== "hold");
  return json({ released });
}

function control_clear_failures(hub) {
  hub.failures = [];
  return text("OK");
}

const kConfigChecks = {
  latest_version: (v) => typeof v === "string",
  online_seconds: (v) => typeof v === "number" && v >= 0,
  total_nodes: (v) => v === null || typeof v === "string" || Number.isSafeInteger(v),
  online_nodes: (v) => v === null || typeof v === "string" || Number.isSafeInteger(v),
  online_answer: (v) => v === null || typeof v === "string",
  max_skew_seconds: (v) => v === null || (typeof v === "number" && v >= 0),
  rewards: (v) => is_object(v) && Object.values(v).every(is_object),
};

function control_set_config(hub, req) {
  const changes = parse_json_body(req.body);
  if (!is_object(changes)) throw new Refusal("config must be a JSON object");
  for (const [key, value] of Object.entries(changes)) {
    const check = kConfigChecks[key];
    if (!check) throw new Refusal(`unknown config key: ${key}`);
    if (!check(value)) throw new Refusal(`bad value for ${key}`);
  }
  for (const [key, value] of Object.entries(changes)) {
    hub.config[key] = key === "rewards" ? { ...hub.config.rewards, ...value } : value;
  }
  return json(hub.config);
}

function control_get_config(hub) {
  return json(hub.config);
}

function control_put_file(hub, req) {
  if (!kFileName.test(req.params.name) || req.params.name.startsWith(".")) {
    throw new Refusal("file names are letters, digits, dot, dash and underscore, not starting with a dot");
  }
  hub.store_file(req.params.name, req.body);
  return text("OK");
}

// ---------------------------------------------------------------------------------------------
// Route table: method, path pattern (":name" takes one decoded segment), handler.

const routes = [
  ["POST", "/api/node_hub_ping", node_hub_ping],
  ["POST", "/api/is_node_online/:node_id", is_node_online],
  ["GET", "/api/get_total_nodes", get_total_nodes],
  ["GET", "/api/get_online_nodes", get_online_nodes],
  ["GET", "/api/get_resource/:id", get_resource],
  ["GET", "/api/get_resource_by_name/:namespace/:name", get_resource_by_name],
  ["GET", "/api/get_downloads_last_month/:id", get_downloads_last_month],
  ["GET", "/api/get_resource_readme/:namespace/:name", get_resource_readme],
  ["GET", "/api/download_complete/:id", download_complete],
  ["GET", "/api/get_trending", get_trending],
  ["GET", "/api/get_models", by_category("Model")],
  ["GET", "/api/get_code", by_category("Code")],
  ["GET", "/api/get_datasets", by_category("Dataset")],
  ["GET", "/api/get_papers", by_category("Paper")],
  ["GET", "/api/search_tag/:tag", search_tag],
  ["POST", "/api/search_string", search_string],
  ["GET", "/api/get_node_rewards/:node_id", get_node_rewards],
  ["POST", "/api/leaderboard_register_vote", leaderboard_register_vote],
  ["GET", "/api/get_leaderboards", get_leaderboards],
  ["GET", "/api/get_node_leaderboard_votes/:node_id", get_node_leaderboard_votes],
  ["GET", "/static/img/users/:file", user_image],
  ["GET", "/files/:name", serve_file],
  ["GET", "/__control/record", control_record],
  ["DELETE", "/__control/record", control_clear_record],
  ["POST", "/__control/reset", control_reset],
  ["POST", "/__control/resources", control_add_resources],
  ["POST", "/__control/fail", control_set_failure],
  ["DELETE", "/__control/fail", control_clear_failures],
  ["GET", "/__control/held", control_held],
  ["POST", "/__control/release", control_release],
  ["GET", "/__control/config", control_get_config],
  ["POST", "/__control/config", control_set_config],
  ["PUT", "/__control/file/:name", control_put_file],
].map(([method, pattern, handler]) => ({ method, parts: pattern.split("/"), handler }));

function match_route(method, segments) {
  const lookup = method === "HEAD" ? "GET" : method;
  for (const route of routes) {
    if (route.method !== lookup || route.parts.length !== segments.length) continue;
    const params = {};
    const ok = route.parts.every((part, i) => {
      if (part.startsWith(":")) {
        params[part.slice(1)] = segments[i];
        return segments[i] !== "";
      }
      return part === segments[i];
    });
    if (ok) return { handler: route.handler, params };
  }
  return null;
}

// ---------------------------------------------------------------------------------------------
// Server

const kCors = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Methods": "GET, POST, PUT, DELETE, OPTIONS",
  "Access-Control-Max-Age": "600",
};

function failure_for(hub, method, pathname) {
  const candidates = hub.failures.filter((f) => pathname.startsWith(f.path) && (!f.method || f.method === method));
  candidates.sort((a, b) => b.path.length - a.path.length);
  const rule = candidates[0];
  if (!rule) return null;
  if (rule.times !== undefined && --rule.times === 0) hub.failures = hub.failures.filter((f) => f !== rule);
  return rule;
}

function read_body(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > limit) reject(new Error("body too large"));
      else chunks.push(chunk);
    });
    req.on("end", () => resolve(Buffer.concat(chunks)));
    req.on("error", reject);
  });
}

function send(res, reply) {
  const headers = { "Access-Control-Allow-Origin": "*", "Cache-Control": "no-store" };
  if (reply.type) headers["Content-Type"] = reply.type;
  const body = typeof reply.body === "string" ? Buffer.from(reply.body, "utf8") : reply.body;
  headers["Content-Length"] = String(body.length);
  res.writeHead(reply.status, headers);
  res.end(body);
}

function start(options) {
  const hub = new Hub(load_catalogue(options.catalogue), options.stateDir, options.latestVersion);
  const stalls = new Set();
  const sleep = (ms) => new Promise((resolve) => {
    const timer = setTimeout(() => { stalls.delete(timer); resolve(); }, ms);
    stalls.add(timer);
  });

  async function handle(req, res) {
    const url = new URL(req.url, `http://${kHost}`);
    const pathname = url.pathname;
    const isControl = pathname.startsWith("/__control/");
    const now = Date.now();
    const entry = { time: now, method: req.method, path: req.url, status: null };
    if (!isControl) {
      hub.record.requests.push(entry);
      if (hub.record.requests.length > kRecordedRequestsLimit) hub.record.requests.shift();
    }
    res.on("finish", () => {
      entry.status = res.statusCode;
      if (options.verbose) process.stdout.write(`${req.method} ${req.url} ${res.statusCode}\n`);
    });

    if (req.method === "OPTIONS") {
      const headers = { ...kCors,
        "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] ?? "Content-Type" };
      if (req.headers["access-control-request-private-network"]) {
        headers["Access-Control-Allow-Private-Network"] = "true";
      }
      res.writeHead(204, headers);
      res.end();
      return;
    }

    let body;
    try {
      body = await read_body(req, pathname.startsWith("/__control/file/") ? kFileBodyLimit : kApiBodyLimit);
    } catch {
      send(res, text("body too large", 413));
      req.destroy();
      return;
    }
    if (body.length > 0 && !isControl) {
      entry.body = body.subarray(0, kRecordedBodyLimit).toString("utf8");
    }

    const failure = isControl ? null : failure_for(hub, req.method, pathname);
    if (failure?.mode === "reset") {
      entry.status = "reset";
      req.socket.destroy();
      return;
    }
    if (failure?.mode === "status" || failure?.mode === "body") {
      const reply = text(failure.body ?? http.STATUS_CODES[failure.status] ?? "", failure.status,
        failure.content_type ?? (failure.mode === "body" ? null : "text/plain; charset=utf-8"));
      send(res, reply);
      return;
    }
    if (failure?.mode === "stall") {
      await sleep(failure.seconds * 1000);
      if (req.socket.destroyed) return;
    }
    if (failure?.mode === "hold") {
      await new Promise((resolve) => {
        hub.held.add(resolve);
        // A client that gives up is no longer held.
        res.on("close", () => { hub.held.delete(resolve); resolve(); });
      });
      if (req.socket.destroyed) return;
    }

    let segments;
    try {
      segments = pathname.split("/").map(decodeURIComponent);
    } catch {
      send(res, text("bad percent-encoding in path", 400));
      return;
    }
    const route = match_route(req.method, segments);
    if (!route) {
      send(res, text(`no route for ${req.method} ${pathname}`, 404));
      return;
    }
    try {
      send(res, route.handler(hub, { params: route.params, body, now }));
    } catch (error) {
      if (!(error instanceof Refusal)) throw error;
      if (!isControl) hub.record.refused.push({ time: now, path: pathname, reason: error.message, body: entry.body ?? "" });
      send(res, text(error.message, 400));
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((error) => {
      process.stderr.write(`devhub: ${error.stack}\n`);
      if (!res.headersSent) send(res, text("internal error", 500));
      else res.destroy();
    });
  });

  const stop = () => {
    for (const timer of stalls) clearTimeout(timer);
    server.close();
    server.closeAllConnections();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);

  server.on("error", (error) => die(`cannot listen on ${kHost}:${options.port}: ${error.message}`));
  server.listen(options.port, kHost, () => {
    process.stdout.write(`devhub listening on http://${kHost}:${server.address().port}\n`);
  });
}

start(parse_args(process.argv.slice(2)));
