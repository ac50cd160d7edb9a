// Time to picture, on this machine, through the project's own road: the
// development relay, a detector sharing this (Xvfb) display, an anchor, and
// real browsers as viewers. Run by run_time_bench.sh inside a loopback-only
// network namespace under xvfb-run; prints one JSON object per row.
//
//   node time_to_picture.mjs <build dir> [runs]
//
// Rows (median of `runs`, with min and max):
//   remote_now_to_first_frame   "立即远程" clicked → the viewer page (already
//                               running browser) shows its first picture
//   page_to_first_frame         page opened → first picture, per browser
//   detector_offer_to_answer    the detector's own time from offer in to
//                               answer out, read from its "WebRTC timing" log
//   first_picture_age           how old the first picture shown is: the screen
//                               shows a clock (screen_clock) the page reads
//   hand_over                   `live-receiver --alert` to a running instance,
//                               process start → exit; reference: --version
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchBrowser } from '../tests/browser/browsers.mjs';
import { makeRoad, readLines, relayPost as post, root, sleep, waitFor } from './road.mjs';

const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const RUNS = Math.max(3, Number(process.argv[3] ?? 5));

const RELAY = 'http://127.0.0.1:8765';
const TOPIC = 'room-bench';
const TOKEN = 'tok-bench';
const MACHINE = '检测机-bench';
const SCREEN_WIDTH = 1920;
const SQUARE = 48;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'time-to-picture-'));
const { start, receiverEnv, writeConfig, stopAll } = makeRoad(tmp);
const relayPost = (p, body) => post(RELAY, p, body);

function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}
const bubbleWindows = () => xdotool('search', '--onlyvisible', '--name', '^报警提醒$').split('\n').filter(Boolean);

// Where a bubble button is: found on screen by its colour (flat boxes of one
// colour each); gives its middle in screen coordinates.
function findButton(window, colour) {
  const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', window).split('\n').map(l => l.split('=')));
  const [x0, y0, w, h] = [Number(g.X), Number(g.Y), Number(g.WIDTH), Number(g.HEIGHT)];
  const shot = spawnSync('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-video_size', `${w}x${h}`,
                                    '-i', `${process.env.DISPLAY}+${x0},${y0}`, '-frames:v', '1',
                                    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 24 });
  const pixels = shot.stdout;
  let [minX, minY, maxX, maxY] = [w, h, -1, -1];
  for (let y = 0; y < h; ++y) {
    for (let x = 0; x < w; ++x) {
      const i = (y * w + x) * 3;
      if (pixels[i] === colour[0] && pixels[i + 1] === colour[1] && pixels[i + 2] === colour[2]) {
        minX = Math.min(minX, x); maxX = Math.max(maxX, x); minY = Math.min(minY, y); maxY = Math.max(maxY, y);
      }
    }
  }
  return maxX < 0 ? null : [x0 + ((minX + maxX) >> 1), y0 + ((minY + maxY) >> 1)];
}
const ACKNOWLEDGE = [0x33, 0x41, 0x55];  // "知道了"
const REMOTE_NOW = [0x0e, 0xa5, 0xe9];   // "立即远程"

// Run in every viewer page before its own scripts: when the first picture is
// presented, read the clock painted on the shared screen from it.
const FIRST_PICTURE = `(() => {
  window.firstPicture = null;
  const hooked = new WeakSet();
  function read(v) {
    const w = v.videoWidth, h = v.videoHeight;
    const canvas = document.createElement('canvas');
    canvas.width = w; canvas.height = h;
    const g = canvas.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0, w, h);
    const s = ${SQUARE} * w / ${SCREEN_WIDTH};
    // Gray code, most significant bit first: each plain bit is the previous
    // plain bit xor this square.
    let value = 0, previous = 0;
    for (let bit = 0; bit < 48; ++bit) {
      const x = Math.floor(((bit % 24) + 0.5) * s), y = Math.floor((Math.floor(bit / 24) + 0.5) * s);
      const p = g.getImageData(x, y, 1, 1).data;
      previous ^= (p[0] + p[1] + p[2]) / 3 > 128 ? 1 : 0;
      value = value * 2 + previous;
    }
    return value;
  }
  function hook(v) {
    if (hooked.has(v) || !v.requestVideoFrameCallback) return;
    hooked.add(v);
    v.requestVideoFrameCallback(() => {
      const shownAt = Date.now();
      const capturedAt = read(v);
      window.firstPicture = { shownAt, capturedAt, ageMs: shownAt - capturedAt, width: v.videoWidth };
    });
  }
  new MutationObserver(() => document.querySelectorAll('video').forEach(hook))
    .observe(document, { childList: true, subtree: true });
})();`;

function stats(values, extra = {}) {
  const v = values.filter(x => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return { n: 0, ...extra };
  return { median_ms: v[v.length >> 1], min_ms: v[0], max_ms: v[v.length - 1], n: v.length, ...extra };
}
const report = (row, figures) => console.log(JSON.stringify({ row, ...figures }));

// One viewer visit to a fresh session of the detector; gives page opened →
// first picture and that picture's age.
async function visit(browser) {
  const started = await relayPost('/rd/start', { topic: TOPIC, machine: MACHINE, token: TOKEN, kind: 'detector' });
  if (!started.ok) throw new Error(`/rd/start: ${JSON.stringify(started)}`);
  const url = `${RELAY}/rd.html?sid=${started.sid}&view=${started.view_token}&name=bench&quality=balance&auto=1`;
  const page = await browser.newPage();
  const opened = Date.now();
  await page.goto(url);
  await page.waitFor(() => window.firstPicture !== null, 20000);
  const first = await page.evaluate(() => window.firstPicture);
  const marks = await page.evaluate(() => window.viewerState && window.viewerState.marks).catch(() => null);
  await relayPost('/rd/stop', { sid: started.sid, topic: TOPIC, token: TOKEN });
  await page.close();
  return { toFirst: first.shownAt - opened, age: first.ageMs, sid: started.sid, marks: marks ?? {} };
}

let code = 0;
try {
  start('stun', 'turnserver', ['-n', '--listening-ip=127.0.0.1', '--listening-port=3478', '--stun-only',
                               '--no-cli', '--no-tls', '--no-dtls', '--log-file=stdout']);
  const relay = start('relay', path.join(build, 'bin/live-relay'),
                      ['--store', ':memory:', '--room', `${TOPIC}:${TOKEN}`, '--viewer-ice', '[{"urls": "stun:127.0.0.1:3478"}]']);
  if (!await waitFor(() => relay.output.includes('listening on'), 5000)) throw new Error('the relay did not start');
  start('clock', path.join(build, 'bench/screen_clock'), [String(SQUARE)]);

  const cloud = { server: RELAY, topic: TOPIC, token: TOKEN };
  writeConfig('detector', { receiver_mode: 'detector', machine_name: MACHINE, cloud,
                            ice_servers: ['stun:127.0.0.1:3478'] });
  const detector = start('detector', path.join(build, 'bin/live-receiver'), [], receiverEnv('detector'));
  writeConfig('anchor', { receiver_mode: 'anchor', cloud, remote_auto_close: 'after_done', remote_max_windows: 1,
                          alert_type_settings: { notice: { remote_policy: 'notice', speak: false } } });
  const anchor = start('anchor', path.join(build, 'bin/live-receiver'), [], receiverEnv('anchor'));
  if (!await waitFor(() => detector.output.includes('WebRTC stack ready'), 20000)) throw new Error('no detector');
  if (!await waitFor(() => anchor.output.includes('started in anchor mode'), 20000)) throw new Error('no anchor');
  await sleep(1500);  // the detector's poll is held by the relay

  // --- page opened → first picture, and its age, per browser ---
  const ages = [];
  const answerTimes = [];
  for (const name of ['chromium', 'firefox']) {
    const browser = await launchBrowser(name, { init: FIRST_PICTURE });
    await visit(browser);  // the browser's own first start of WebRTC is not the page's time
    const times = [];
    const steps = {};  // the page's own marks (ms since it began to load), where the time went
    for (let i = 0; i < RUNS; ++i) {
      const v = await visit(browser);
      times.push(v.toFirst);
      for (const [step, at] of Object.entries(v.marks)) (steps[step] ??= []).push(at);
      ages.push(v.age);
      await waitFor(() => detector.output.includes(`remote session ${v.sid} ended`), 10000, 20);
    }
    await browser.close();
    const medians = Object.fromEntries(Object.entries(steps)
      .map(([step, at]) => [step, at.sort((a, b) => a - b)[at.length >> 1]]).sort((a, b) => a[1] - b[1]));
    report(`page_to_first_frame/${name}`, stats(times, { page_marks_median_ms: medians, target_median_ms: 500 }));
  }
  report('first_picture_age', stats(ages, { target_median_ms: 100 }));
  for (const m of detector.output.matchAll(/WebRTC timing .*?answer out after (\d+(?:\.\d+)?) ms/g)) {
    answerTimes.push(Number(m[1]));
  }
  report('detector_offer_to_answer', stats(answerTimes, { target_median_ms: 200 }));

  // --- "立即远程" → first picture in the streamer's running browser ---
  const browser = await launchBrowser('chromium', { init: FIRST_PICTURE });
  const remoteNow = [];
  const clickToAddress = [];  // the anchor's part: the relay's session, the address handed to the browser
  for (let i = 0; i < RUNS; ++i) {
    const openedBefore = readLines(path.join(tmp, 'anchor.opened')).length;
    await relayPost('/alerts/publish', { topic: TOPIC, token: TOKEN,
      alert: { machine: MACHINE, countdown: 30, message: '平台通知：请查看', priority: 'high', offline: false,
               alert_key: 'notice' } });
    const bubble = await waitFor(() => bubbleWindows()[0], 10000, 10);
    await sleep(300);  // painted
    const button = bubble && findButton(bubble, REMOTE_NOW);
    if (!button) throw new Error('no "立即远程" on the bubble');
    const page = await browser.newPage();
    const pressed = Date.now();
    xdotool('mousemove', String(button[0]), String(button[1]), 'click', '1');
    const url = await waitFor(() => readLines(path.join(tmp, 'anchor.opened'))[openedBefore], 10000, 2);
    if (!url) throw new Error('"立即远程" opened no page');
    clickToAddress.push(Date.now() - pressed);
    await page.goto(url);
    await page.waitFor(() => window.firstPicture !== null, 20000);
    remoteNow.push((await page.evaluate(() => window.firstPicture)).shownAt - pressed);
    const ack = findButton(bubbleWindows()[0], ACKNOWLEDGE);
    if (ack) xdotool('mousemove', String(ack[0]), String(ack[1]), 'click', '1');
    await waitFor(() => bubbleWindows().length === 0, 10000, 20);
    await page.close();
    await sleep(500);
  }
  await browser.close();
  report('remote_now_to_first_frame', stats(remoteNow, { click_to_page_address: stats(clickToAddress),
                                                        target_median_ms: 1000 }));

  // --- the hand-over: a second start that gives its alert to the anchor ---
  const run = args => {
    const t0 = process.hrtime.bigint();
    const r = spawnSync(path.join(build, 'bin/live-receiver'), args, { env: { ...process.env, ...receiverEnv('anchor') } });
    if (r.status !== 0) throw new Error(`live-receiver ${args.join(' ')}: exit ${r.status}`);
    return Number(process.hrtime.bigint() - t0) / 1e6;
  };
  const handOver = [];
  const versionOnly = [];
  for (let i = 0; i < Math.max(RUNS, 10); ++i) {
    versionOnly.push(run(['--version']));
    handOver.push(run(['--alert', JSON.stringify({ machine: `m-${i}`, message: 'x', alert_key: 'notice' })]));
  }
  report('hand_over', stats(handOver.map(Math.round), { reference_version_only: stats(versionOnly.map(Math.round)),
                                                        target_median_ms: 100 }));
} catch (e) {
  console.error(`time_to_picture: ${e.stack}`);
  console.error(`logs kept in ${tmp}`);
  code = 1;
} finally {
  await stopAll();
}
if (!code) fs.rmSync(tmp, { recursive: true, force: true });
process.exit(code);
