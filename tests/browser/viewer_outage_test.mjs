// The relay's viewer page (rd.html) through network outages it must get
// over by itself: the page in a real browser on the client side of an
// outage lab (tests/support/netns_lab.sh; this script runs there, started by
// in_outage_lab.sh), the real live-relay and the detector (fake_detector.js
// in a Chromium of its own, doing its own signalling) on the relay side.
// The link between is cut without a word (every packet dropped, no ICMP,
// no interface down) or the client's interface is unplugged, for a while;
// then restored. Nobody clicks: the page must be showing new pictures
// again, with its own reconnects where the outage outlasted the connection.
// Each case prints its figures (restore -> connected again, -> new pictures
// decoded) on an "outage figures" line. Waits have generous deadlines and
// nothing is timed.
// Usage (on the lab's client side, LIVE_NETNS_LAB and LIVE_NETNS_LAB_SCRIPT
// set): node viewer_outage_test.mjs <live-relay> <rd.html> <chromium|firefox> [words of a case name]
// Exit status: 0 all passed, 1 a case failed, 77 skipped (no browser, no lab).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from './browsers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [relayExe, pagePath, browserName = 'chromium', only = ''] = process.argv.slice(2);
const LAB = process.env.LIVE_NETNS_LAB;
const LAB_SCRIPT = process.env.LIVE_NETNS_LAB_SCRIPT;
const RELAY_ADDR = '198.18.2.2';
const ROOM = { topic: 'room-outage', token: 'tok' };
const MACHINE = 'pc-outage';
// Waits for what must happen with the network up: generous, so that a
// loaded 2-core machine makes them too.
const WAIT_MS = 30000;
// From the restore to new pictures on the page. The page tries again at
// most 10 s apart, a connect begun in the outage may first wait out its
// SYN back-off (1, 2, 4, 8, 16 s), and an answer takes a poll and ICE.
const RECOVER_MS = 40000;

if (!LAB || !LAB_SCRIPT) {
  console.log('SKIP: run under in_outage_lab.sh (no outage lab)');
  process.exit(77);
}
const browserExe = browserName === 'firefox' ? '/usr/bin/firefox-esr' : '/usr/bin/chromium';
if (!fs.existsSync(browserExe) || !fs.existsSync('/usr/bin/chromium')) {
  console.log('SKIP: no ' + browserExe);
  process.exit(77);
}
for (const driver of ['playwright-core', browserName === 'firefox' ? 'puppeteer-core' : 'playwright-core']) {
  if (!fs.existsSync(path.join(here, 'node_modules', driver))) {
    console.log(`SKIP: ${driver} is not installed (scripts/setup installs it)`);
    process.exit(77);
  }
}

class Failure extends Error {}
function check(condition, what, detail) {
  if (!condition) throw new Failure(what + (detail === undefined ? '' : ': ' + JSON.stringify(detail)));
}

// ---- the lab ---------------------------------------------------------------------

function lab(...args) {
  return new Promise((resolve, reject) => {
    const run = spawn('bash', [LAB_SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
    let said = '';
    run.stdout.on('data', chunk => { said += chunk; });
    run.stderr.on('data', chunk => { said += chunk; });
    run.once('error', reject);
    run.once('exit', code => (code === 0 ? resolve() : reject(new Error(`netns_lab.sh ${args.join(' ')}: ${code} ${said}`))));
  });
}

// A script that starts the browser on the relay side: the driver's pipes
// (and every other descriptor) go through `ip netns exec` unchanged.
function relaySideBrowser(dir, exe) {
  const wrapper = path.join(dir, 'relay-side-' + path.basename(exe));
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${LAB}-r' '${exe}' "$@"\n`, { mode: 0o755 });
  return wrapper;
}

// ---- the relay -------------------------------------------------------------------

let relayLog = '';
async function startRelay() {
  const relay = spawn('bash', [LAB_SCRIPT, 'exec', LAB, 'r', relayExe, '--store', ':memory:', '--listen', `${RELAY_ADDR}:0`,
                               '--room', `${ROOM.topic}:${ROOM.token}`, '--page', pagePath],
                      { stdio: ['ignore', 'pipe', 'pipe'] });
  relay.stderr.on('data', chunk => { relayLog += chunk; });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: relay.stdout }).once('line', resolve);
    relay.once('exit', code => reject(new Error('relay ended with ' + code + ': ' + relayLog)));
  });
  const match = /listening on (http:\/\/\S+)/.exec(line);
  if (!match) throw new Error('relay said: ' + line);
  return { process: relay, base: match[1] };
}

async function post(base, route, body) {
  const response = await fetch(base + route, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// ---- the page --------------------------------------------------------------------

const stateOf = page => page.evaluate(() => {
  const s = window.viewerState;
  return s && { status: s.status, connected: s.connected, frozen: s.frozen, framesDecoded: s.framesDecoded,
                reconnects: s.reconnects, ended: s.ended, statusLog: s.statusLog };
});

// Waits until `test` holds on the page's state; returns that state.
async function waitState(page, test, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const state = await stateOf(page);
    if (state && test(state)) return state;
    if (Date.now() > deadline) throw new Failure(what + '; state: ' + JSON.stringify(state));
    await new Promise(r => setTimeout(r, 50));
  }
}

const showing = s => s.connected && !s.frozen && s.status === '已连接' && s.framesDecoded > 0;

// ---- the cases -------------------------------------------------------------------

// `mustReconnect`: the outage outlasts the connection (ICE disconnected for
// 4 s, a picture frozen for 8 s), so only a new one brings the picture
// back. Without it the page may ride the outage out or reconnect.
const CASES = [
  { name: 'silent cut of 25 s: the page reconnects by itself', outage: 'cut', seconds: 25, mustReconnect: true },
  { name: 'silent cut of 5 s: the page is showing again', outage: 'cut', seconds: 5, mustReconnect: false },
  { name: 'client unplugged for 25 s: the page reconnects by itself', outage: 'unplug', seconds: 25,
    mustReconnect: true },
];

async function runCase(c, { page, detectorPage }) {
  const before = await stateOf(page);
  const offersBefore = await detectorPage.evaluate(() => window.detector.offers);
  const cutAt = Date.now();
  await lab(c.outage, LAB);
  let restored = false;
  try {
    // The outage is real: the page stops showing pictures. Then it lasts
    // its time from the cut on.
    await waitState(page, s => !showing(s), c.seconds * 1000 + WAIT_MS, 'the page never noticed the outage');
    const left = cutAt + c.seconds * 1000 - Date.now();
    if (left > 0) await new Promise(r => setTimeout(r, left));
    const during = await stateOf(page);
    await lab('restore', LAB);
    restored = true;
    const restoredAt = Date.now();
    const back = await waitState(page, showing, RECOVER_MS,
                                 `not showing pictures again ${RECOVER_MS / 1000} s after the restore`);
    const connectedAt = Date.now();
    check(!back.ended, 'still live', back);
    // New pictures: decoded frames go on counting on this connection.
    const more = await waitState(page, s => showing(s) && s.reconnects === back.reconnects &&
                                           s.framesDecoded >= back.framesDecoded + 10,
                                 WAIT_MS, 'no new pictures decoded');
    const framesAt = Date.now();
    const reconnects = more.reconnects - before.reconnects;
    const offers = (await detectorPage.evaluate(() => window.detector.offers)) - offersBefore;
    if (c.mustReconnect) {
      check(reconnects >= 1, 'reconnected by itself', { reconnects, statusLog: more.statusLog });
      check(offers >= 1, 'a new offer reached the detector', offers);
    }
    await detectorPage.waitFor(() => window.detector.ready(), WAIT_MS);
    console.log(`outage figures: ${browserName}: ${c.outage} ${c.seconds} s: restore -> connected again ` +
                `${connectedAt - restoredAt} ms, -> 10 new frames ${framesAt - restoredAt} ms; ` +
                `reconnects ${reconnects}, offers ${offers}; at the restore: ${JSON.stringify(during.status)}`);
  } finally {
    if (!restored) await lab('restore', LAB);
  }
}

// ---- running them ------------------------------------------------------------------

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'viewer-outage-'));
  const relay = await startRelay();
  let detectorBrowser = null, viewerBrowser = null;
  let failed = 0;
  try {
    detectorBrowser = await launchBrowser('chromium', {
      init: fs.readFileSync(path.join(here, 'fake_detector.js'), 'utf8'),
      executablePath: relaySideBrowser(dir, '/usr/bin/chromium'),
    });
    viewerBrowser = await launchBrowser(browserName);
    for (const c of CASES) {
      if (only && !c.name.includes(only)) continue;
      const detectorPage = await detectorBrowser.newPage();
      let page = null, sid = null;
      const began = Date.now();
      try {
        await detectorPage.goto(relay.base + '/');
        await detectorPage.evaluate(([room, machine]) => window.detector.serve(room, machine), [ROOM, MACHINE]);
        await detectorPage.waitFor(() => window.detector.serving, WAIT_MS);
        // Online: the detector's first poll has reached the relay.
        const online = async () => (await post(relay.base, '/rd/start', { ...ROOM, machine: MACHINE, kind: 'detector' })).body;
        let started = await online();
        for (const deadline = Date.now() + WAIT_MS; !started.sid && Date.now() < deadline;) {
          await new Promise(r => setTimeout(r, 100));
          started = await online();
        }
        check(started.sid, 'a session', started);
        sid = started.sid;
        page = await viewerBrowser.newPage();
        await page.goto(`${relay.base}/rd.html?sid=${started.sid}&view=${started.view_token}&name=${MACHINE}` +
                        '&quality=balance&auto=1');
        await waitState(page, showing, WAIT_MS, 'connected');
        await detectorPage.waitFor(() => window.detector.ready(), WAIT_MS);
        await runCase(c, { page, detectorPage });
        console.log(`PASS ${browserName}: ${c.name} (${Date.now() - began} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${browserName}: ${c.name}\n  ${e instanceof Failure ? e.message : e.stack}`);
      } finally {
        if (page) await page.close().catch(() => {});
        await detectorPage.evaluate(() => window.detector.stopServing()).catch(() => {});
        await detectorPage.close().catch(() => {});
        if (sid) await post(relay.base, '/rd/stop', { ...ROOM, sid }).catch(() => {});
      }
    }
  } finally {
    if (viewerBrowser) await viewerBrowser.close().catch(() => {});
    if (detectorBrowser) await detectorBrowser.close().catch(() => {});
    relay.process.kill('SIGTERM');
    fs.rmSync(dir, { recursive: true, force: true });
  }
  if (failed) console.log(relayLog.split('\n').slice(-40).join('\n'));
  return failed ? 1 : 0;
}

process.exit(await main());
