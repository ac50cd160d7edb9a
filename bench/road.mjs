// What the benchmarks that drive the project's own road share: starting and
// stopping its processes with their output kept, waiting for a condition,
// the receivers' private configuration and environment, and the relay's
// JSON calls.
//
//   const road = makeRoad(tmpDir);
//   const relay = road.start('relay', exe, args);            // output in relay.output and tmpDir/relay.log
//   await waitFor(() => relay.output.includes('listening on'), 5000);
//   road.writeConfig('detector', {...}); road.start('detector', exe, [], road.receiverEnv('detector'));
//   await road.stopAll();
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..');

export const sleep = ms => new Promise(r => setTimeout(r, ms));

// Polls `condition` every `step` ms until it gives a true value or `ms` have
// passed; gives its last value.
export async function waitFor(condition, ms, step = 5) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value || Date.now() > deadline) return value;
    await sleep(step);
  }
}

export const readLines = file => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);

// linkemu's per-second lines (its --log) of the detector → viewer direction
// whose second ends within [from, to + slackMs] (epoch ms; `t0`: when
// linkemu started). Empty without a log.
export function linkSeconds(log, t0, from, to, slackMs = 0) {
  if (!log || !fs.existsSync(log)) return [];
  const out = [];
  for (const line of fs.readFileSync(log, 'utf8').split('\n')) {
    const m = /^t=([\d.]+)s (\S+)->(\S+) frames=(\d+) arrive_kbit\/s=(\d+) lost=(\d+) queue_drops=(\d+) queue_ms=(\d+)(?: late_ms=([\d.]+))?/.exec(line);
    if (!m || !m[2].endsWith('-d')) continue;  // lnk-d → lnk-v: what the detector sends
    const at = t0 + Number(m[1]) * 1000;
    if (at < from || at > to + slackMs) continue;
    out.push({ kbit: Number(m[5]), lost: Number(m[6]), drops: Number(m[7]), queueMs: Number(m[8]),
               lateMs: m[9] === undefined ? null : Number(m[9]) });
  }
  return out;
}

export function relayPost(relay, p, body) {
  return fetch(relay + p, { method: 'POST', body: JSON.stringify(body) }).then(r => r.json());
}

// An X display number no server holds.
export function freeDisplay() {
  for (let n = 90; n < 200; ++n) {
    if (!fs.existsSync(`/tmp/.X${n}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  }
  throw new Error('no free X display number');
}

export function makeRoad(tmp) {
  const children = [];

  // `prefix`: a command the program runs under (e.g. `ip netns exec NS`),
  // which must exec it so that signals reach the program itself.
  function start(name, command, args, env = {}, { prefix = [] } = {}) {
    const [exe, ...rest] = [...prefix, command, ...args];
    const child = spawn(exe, rest, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    child.output = '';
    const log = fs.createWriteStream(path.join(tmp, `${name}.log`));
    for (const stream of [child.stdout, child.stderr]) {
      stream.on('data', chunk => { child.output += chunk; log.write(chunk); });
    }
    child.exited = new Promise(r => child.on('exit', code => r(code)));
    children.push(child);
    return child;
  }

  // SIGTERM to all, then SIGKILL to whatever still runs 3 s later.
  async function stopAll() {
    for (const child of children) child.kill('SIGTERM');
    await Promise.all(children.map(c => Promise.race([c.exited, sleep(3000)])));
    for (const child of children) child.kill('SIGKILL');
  }

  function receiverEnv(name) {
    return {
      LIVE_RECEIVER_CONFIG: path.join(tmp, name, 'config.json'),
      HOME: path.join(tmp, name),
      XDG_RUNTIME_DIR: path.join(tmp, name),
      BROWSER: path.join(root, 'tests/e2e/open_address.sh'),
      LIVE_E2E_OPENED: path.join(tmp, `${name}.opened`),
      LIVE_ALARM_PLAYER: '/bin/true',
    };
  }

  function writeConfig(name, config) {
    fs.mkdirSync(path.join(tmp, name), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(tmp, name, 'config.json'), JSON.stringify(config));
  }

  // The detector's side of a benchmark: a private Xvfb of `screen` on
  // `display`, a STUN server and the relay on `address` (under `place`, e.g.
  // a namespace's prefix), then `beforeDetector` (what must be on the screen
  // first), then the detector itself, configured for both. Resolves once its
  // stack is ready, with the relay's and the detector's processes.
  async function startDetectorSide({ build, display, screen, address, room, machine, place = {}, xvfbArgs = [],
                                     beforeDetector }) {
    start('xvfb', 'Xvfb', [display, '-screen', '0', `${screen[0]}x${screen[1]}x24`, '-nolisten', 'tcp', ...xvfbArgs],
          {}, place);
    if (!await waitFor(() => fs.existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), 10000, 20)) {
      throw new Error('no Xvfb');
    }
    // The detector's one STUN server, on its own address: its answer leaves
    // without waiting for public servers (nothing can reach them from here).
    start('stun', 'turnserver', ['-n', `--listening-ip=${address}`, '--listening-port=3478', '--stun-only',
                                 '--no-cli', '--no-tls', '--no-dtls', '--log-file=stdout'], {}, place);
    const relay = start('relay', path.join(build, 'bin/live-relay'),
                        ['--store', ':memory:', '--listen', `${address}:8765`, '--room', `${room.topic}:${room.token}`, '--viewer-ice', '[]'],
                        {}, place);
    if (!await waitFor(() => relay.output.includes('listening on'), 5000)) throw new Error('the relay did not start');
    if (beforeDetector) await beforeDetector();
    writeConfig('detector', { receiver_mode: 'detector', machine_name: machine,
                              cloud: { server: `http://${address}:8765`, topic: room.topic, token: room.token },
                              ice_servers: [`stun:${address}:3478`] });
    const detector = start('detector', path.join(build, 'bin/live-receiver'), [],
                           { ...receiverEnv('detector'), DISPLAY: display, QT_QPA_PLATFORM: undefined }, place);
    if (!await waitFor(() => detector.output.includes('WebRTC stack ready'), 30000)) throw new Error('no detector');
    return { relay, detector };
  }

  return { tmp, children, start, stopAll, receiverEnv, writeConfig, startDetectorSide };
}
