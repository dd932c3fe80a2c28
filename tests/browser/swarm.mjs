// A loopback BitTorrent swarm for page tests: opentracker in whitelist mode and one aria2c seeder
// of the files given, with torrents made by mktorrent. Everything binds to 127.0.0.1; stop() ends it.
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connect } from 'node:net';
import { free_port, wait_until } from './harness.mjs';

function listens(port) {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('error', () => done(false));
  });
}

// The hex SHA-1 of a single-file torrent's bencoded info dictionary; mktorrent writes it last.
export function info_hash(torrent) {
  const start = torrent.indexOf('4:info') + '4:info'.length;
  return createHash('sha1').update(torrent.subarray(start, torrent.length - 1)).digest('hex');
}

function stop_child(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => { child.once('exit', done); child.kill('SIGTERM'); });
}

export class Swarm {
  // files: { name: Buffer }. upload_limit (aria2c's per-torrent limit, e.g. '256K') slows the
  // seeder so that a download lasts long enough to be watched and paused.
  static async start(directory, files, { upload_limit } = {}) {
    const swarm = new Swarm();
    swarm.directory = directory;
    mkdirSync(directory, { recursive: true });
    swarm.tracker_port = await free_port();
    swarm.seeder_port = await free_port();
    swarm.torrents = {};
    for (const [name, data] of Object.entries(files)) {
      writeFileSync(join(directory, name), data);
      const torrent = join(directory, `${name}.torrent`);
      execFileSync('mktorrent', ['-a', `http://127.0.0.1:${swarm.tracker_port}/announce`, '-o', torrent,
        join(directory, name)], { stdio: 'ignore' });
      swarm.torrents[name] = readFileSync(torrent);
    }
    writeFileSync(join(directory, 'whitelist.txt'),
      Object.values(swarm.torrents).map((t) => info_hash(t) + '\n').join(''));
    swarm.tracker = spawn('opentracker', ['-i', '127.0.0.1', '-p', String(swarm.tracker_port),
      '-P', String(await free_port()), '-d', directory, '-w', 'whitelist.txt'], { stdio: 'ignore' });
    // The tracker must be listening before aria2c's first announce. aria2c seeds the files without
    // hashing them first, so that announce already counts it as a seeder.
    await wait_until(() => {
      if (swarm.tracker.exitCode !== null) throw new Error('opentracker ended at start');
      return listens(swarm.tracker_port);
    }, { timeout: 20000 });
    swarm.seeder = spawn('aria2c', ['--seed-ratio=0.0', '--interface=127.0.0.1', '--enable-dht=false',
      '--bt-enable-lpd=false', '--enable-peer-exchange=false', `--listen-port=${swarm.seeder_port}`,
      '--bt-seed-unverified=true', `--dir=${directory}`, '--quiet=true',
      ...(upload_limit ? [`--max-upload-limit=${upload_limit}`] : []),
      ...Object.keys(files).map((name) => join(directory, `${name}.torrent`))], { stdio: 'ignore' });
    return swarm;
  }

  // Until the tracker lists the seeder for every torrent, so a client's first announce finds it.
  async wait_until_seeded(timeout = 60000) {
    for (const torrent of Object.values(this.torrents)) {
      const hash = Buffer.from(info_hash(torrent), 'hex');
      const query = [...hash].map((byte) => '%' + byte.toString(16).padStart(2, '0')).join('');
      const url = `http://127.0.0.1:${this.tracker_port}/scrape?info_hash=${query}`;
      await wait_until(async () => {
        try {
          return (await (await fetch(url)).text()).includes('8:completei1e');
        } catch {
          return false;
        }
      }, { timeout, poll: 100 });
    }
  }

  magnet(name) {
    return `magnet:?xt=urn:btih:${info_hash(this.torrents[name])}&dn=${encodeURIComponent(name)}` +
      `&x.pe=127.0.0.1:${this.seeder_port}`;
  }

  async stop() {
    await Promise.all([stop_child(this.seeder), stop_child(this.tracker)]);
  }
}
