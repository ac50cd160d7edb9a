// Click → visible change over one emulated link: a viewer page (rd.html as
// the development relay serves it) in headless Chromium clicks on the
// detector's picture; the click goes the page's real input road (data
// channel → detector → XTest) to click_target on the detector's Xvfb, which
// recolours the square it hit; the page times the first presented frame that
// shows the new colour. Run by network_bench.sh from inside the viewer's
// network namespace; the relay, the detector, Xvfb and click_target run in
// the detector's namespace (`ip netns exec`), so everything the viewer gets
// crosses the link.
//
//   node click_to_change.mjs --build DIR --link NAME --det-ns NS --det-addr ADDR
//        (--clicks N | --seconds S [--interval-ms MS]) [--moving] [--cap-kbit K]
//        [--linkemu-log FILE --linkemu-t0 EPOCH_MS] [--logs DIR]
//   node click_to_change.mjs --table RESULTS.jsonl      the readable table
//
// Prints one JSON object for the link on stdout.
import fs from 'node:fs';
import path from 'node:path';

import { launchBrowser } from '../tests/browser/browsers.mjs';
import { freeDisplay, linkSeconds as linkSecondsOf, makeRoad, relayPost, sleep, waitFor } from './road.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};
const flag = name => argv.includes(`--${name}`);

// ---- figures ---------------------------------------------------------------

const sorted = values => values.filter(Number.isFinite).sort((a, b) => a - b);
const quantile = (values, q) => {
  const v = sorted(values);
  return v.length ? v[Math.min(v.length - 1, Math.floor(q * v.length))] : null;
};
const mean = values => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : null);
const round = x => (x === null || x === undefined || !Number.isFinite(x) ? null : Math.round(x * 10) / 10);

// Least squares of y over x: the slope.
function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return null;
  const mx = mean(xs), my = mean(ys);
  let num = 0, den = 0;
  for (let i = 0; i < n; ++i) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den ? num / den : null;
}

// ---- the table -------------------------------------------------------------

function printTable(file) {
  const rows = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(l => JSON.parse(l));
  const columns = [
    ['link', r => r.link],
    ['clicks', r => `${r.clicks}${r.missed ? ` (${r.missed} unseen)` : ''}`],
    ['median', r => r.click_to_change_ms.median],
    ['p90', r => r.click_to_change_ms.p90],
    ['max', r => r.click_to_change_ms.max],
    ['first10', r => r.click_to_change_ms.first10_mean],
    ['last10', r => r.click_to_change_ms.last10_mean],
    ['ms/min', r => r.click_to_change_ms.trend_ms_per_min],
    ['in-leg', r => r.input_leg_ms.median],
    ['recv', r => r.frame_received_ms?.median],
    ['jb', r => r.viewer_jitter_buffer_ms],
    ['frozen s', r => `${r.frozen.seconds} (${r.frozen.freezes}x)`],
    ['kbit/s med/max', r => `${r.video_kbit_s.median}/${r.video_kbit_s.max}${r.video_kbit_s.cap ? ` cap ${r.video_kbit_s.cap}` : ''}`],
    ['link offered', r => (r.link_det_to_view.offered_kbit_s_median === null ? '-' :
                           `${r.link_det_to_view.offered_kbit_s_median}/${r.link_det_to_view.offered_kbit_s_max}`)],
    ['q-drops', r => r.link_det_to_view.queue_drops ?? '-'],
    ['NACK', r => r.counters.nackCount],
    ['RTX', r => r.counters.retransmittedPacketsReceived ?? 'n/a'],
    ['lost', r => r.counters.packetsLost],
    ['keyfr', r => r.counters.keyFramesDecoded],
    ['PLI', r => r.counters.pliCount],
    ['rate lines', r => `${r.detector_bit_rate.lines}${r.detector_bit_rate.last_target !== null ? ` → ${Math.round(r.detector_bit_rate.last_target / 1000)}k` : ''}`],
  ];
  const cells = [columns.map(c => c[0]), ...rows.map(r => columns.map(c => String(c[1](r) ?? '-')))];
  const widths = columns.map((_, i) => Math.max(...cells.map(row => [...row[i]].length)));
  for (const row of cells) console.log(row.map((cell, i) => cell.padStart(widths[i])).join('  '));
  console.log('(ms unless named; click → first presented frame showing the change; in-leg: click → press on the X ' +
              'server; recv: click → that frame\'s last packet in (median); jb: mean jitter-buffer delay; frozen: Chromium totalFreezesDuration/freezeCount during the clicks; counters: during the clicks)');
}

if (option('table')) {
  printTable(option('table'));
  process.exit(0);
}

// ---- the run ---------------------------------------------------------------

const build = path.resolve(option('build', 'build'));
const LINK = option('link', 'link');
const DET_NS = option('det-ns', 'lr-det');
const DET_ADDR = option('det-addr', '198.18.0.1');
const CLICKS = Number(option('clicks', 0));
const SECONDS = Number(option('seconds', 0));
const INTERVAL_MS = Number(option('interval-ms', 2000));
const MOVING = flag('moving');
const CAP_KBIT = Number(option('cap-kbit', 0)) || null;
const LINKEMU_LOG = option('linkemu-log', null);
const LINKEMU_T0 = Number(option('linkemu-t0', 0));
const logs = path.resolve(option('logs', fs.mkdtempSync('/tmp/click-to-change-')));
fs.mkdirSync(logs, { recursive: true });

const RELAY = `http://${DET_ADDR}:8765`;
const TOPIC = 'room-net';
const TOKEN = 'tok-net';
const MACHINE = 'detector-net';
const SCREEN = [1920, 1080];
const CELL = 96;
// Clickable cells: rows 1–2 (row 0 lies under the page's status bar), away
// from the moving part that click_target --moving draws from y = 384.
const SPOTS = [];
for (let row = 1; row <= 2; ++row) for (let col = 1; col <= 18; ++col) SPOTS.push([col, row]);
const CHANGE_TIMEOUT_MS = 30000;

const inDet = { prefix: ['ip', 'netns', 'exec', DET_NS] };
const { start, stopAll, startDetectorSide } = makeRoad(logs);

// In every page before its own scripts: keep the peer connections, watch each
// presented frame at the spots being waited for, and sample the inbound
// video's stats once a second.
const HOOK = `(() => {
  const Native = window.RTCPeerConnection;
  const b = window.__bench = { pcs: [], frames: 0, probes: [], samples: [] };
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); b.pcs.push(this); }
  };
  // click_target's background and its two colours. A spot is read as the
  // nearest of them: a coarsely coded square (faded colour) still counts.
  const REFERENCES = [[0x18, 0x18, 0x18], [0x3c, 0x78, 0xfa], [0xfa, 0xe6, 0x28]];
  const distance = (a, c) => Math.hypot(a[0] - c[0], a[1] - c[1], a[2] - c[2]);
  const nearest = c => REFERENCES.reduce((best, r, i) => (distance(c, r) < distance(c, REFERENCES[best]) ? i : best), 0);
  let g = null;
  // Mean colour of 5 x 5 pixels of the video's current frame around (fx, fy).
  function colourAt(v, fx, fy) {
    if (!g) {
      const canvas = document.createElement('canvas');
      canvas.width = 5; canvas.height = 5;
      g = canvas.getContext('2d', { willReadFrequently: true });
    }
    const x = Math.round(fx * v.videoWidth), y = Math.round(fy * v.videoHeight);
    g.drawImage(v, x - 2, y - 2, 5, 5, 0, 0, 5, 5);
    const d = g.getImageData(0, 0, 5, 5).data;
    const c = [0, 0, 0];
    for (let i = 0; i < d.length; i += 4) { c[0] += d[i]; c[1] += d[i + 1]; c[2] += d[i + 2]; }
    return c.map(x => Math.round(x / 25));
  }
  // Before a click: the spot's colour as shown now; the change is a frame
  // whose spot reads as another of click_target's colours.
  b.arm = (id, fx, fy) => {
    const v = document.querySelector('video');
    const before = colourAt(v, fx, fy);
    b.probes.push({ id, fx, fy, before, clickedAt: null, clickedWall: null, done: null });
    return before;
  };
  addEventListener('mousedown', () => {
    const t = performance.now();
    for (const p of b.probes) if (p.clickedAt === null) { p.clickedAt = t; p.clickedWall = Date.now(); }
  }, true);
  const hooked = new WeakSet();
  function hook(v) {
    if (hooked.has(v) || !v.requestVideoFrameCallback) return;
    hooked.add(v);
    const step = (now, meta) => {
      b.frames++;
      const shown = meta.presentationTime || now;
      for (const p of b.probes) {
        if (p.done || p.clickedAt === null || shown < p.clickedAt) continue;
        const c = colourAt(v, p.fx, p.fy);
        p.last = c;
        // The first frame where the spot moved at all (a coarse version of
        // the square may come before the right colour).
        if (!p.moved && distance(c, p.before) > 40) p.moved = { ms: shown - p.clickedAt, colour: c };
        if (nearest(c) !== nearest(p.before)) {
          // receiveTime (WebRTC sources): the frame's last packet in; what
          // lies between it and the shown time is the viewer's own decode and playout.
          p.done = { ms: shown - p.clickedAt, wall: p.clickedWall + (shown - p.clickedAt), colour: c,
                     receivedMs: typeof meta.receiveTime === 'number' ? meta.receiveTime - p.clickedAt : null };
        }
      }
      v.requestVideoFrameCallback(step);
    };
    v.requestVideoFrameCallback(step);
  }
  new MutationObserver(() => document.querySelectorAll('video').forEach(hook))
    .observe(document, { childList: true, subtree: true });
  setInterval(async () => {
    const pc = b.pcs[b.pcs.length - 1];
    if (!pc) return;
    try {
      const report = await pc.getStats();
      const sample = { t: Date.now() };
      report.forEach(s => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          for (const [k, v] of Object.entries(s)) if (typeof v === 'number') sample[k] = v;
        }
        if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded' &&
            typeof s.currentRoundTripTime === 'number') sample.rttMs = s.currentRoundTripTime * 1000;
      });
      if ('bytesReceived' in sample) b.samples.push(sample);
    } catch (e) {
      // a peer closing under us
    }
  }, 1000);
})();`;

// linkemu's seconds inside the window [from, to] (epoch ms).
const linkSeconds = (from, to) => linkSecondsOf(LINKEMU_LOG, LINKEMU_T0, from, to);

let code = 0;
let browser = null;
try {
  if (!CLICKS && !SECONDS) throw new Error('give --clicks N or --seconds S');
  const displayNumber = freeDisplay();
  const DISPLAY = `:${displayNumber}`;
  let target = null;  // click_target: it logs every press it receives
  const { detector } = await startDetectorSide({
    build, display: DISPLAY, screen: SCREEN, address: DET_ADDR, room: { topic: TOPIC, token: TOKEN }, machine: MACHINE,
    place: inDet,
    beforeDetector: async () => {
      target = start('target', path.join(build, 'bench/click_target'),
                           [String(CELL), ...(MOVING ? ['--moving'] : [])], { DISPLAY }, inDet);
      if (!await waitFor(() => target.output.includes('click target:'), 5000)) throw new Error('no click_target');
    },
  });
  await sleep(1500);  // the detector's poll is held by the relay
  browser = await launchBrowser('chromium', { init: HOOK });
  const started = await relayPost(RELAY, '/rd/start', { topic: TOPIC, machine: MACHINE, token: TOKEN, kind: 'detector' });
  if (!started.ok) throw new Error(`/rd/start: ${JSON.stringify(started)}`);
  const viewer = await browser.newPage();
  const page = viewer.raw;
  const opened = Date.now();
  await viewer.goto(`${RELAY}/rd.html?sid=${started.sid}&view=${started.view_token}&name=bench&quality=balance&auto=1`);
  await viewer.waitFor(() => window.__bench.frames > 0, 30000);
  const firstFrameAt = Date.now();
  await sleep(2000);  // the first key frame and the rate's start are not what a click meets

  const sample = () => page.evaluate(() => window.__bench.samples[window.__bench.samples.length - 1] ?? {});
  const before = await sample();
  const clicks = [];  // { id, spot, before, clickedWall, ms }
  const busy = new Set();
  let nextSpot = 0;
  let id = 0;
  const measureStart = Date.now();

  async function click() {
    let spot;
    for (let tries = 0; tries < SPOTS.length; ++tries) {
      spot = SPOTS[nextSpot++ % SPOTS.length];
      if (!busy.has(spot)) break;
    }
    busy.add(spot);
    const [col, row] = spot;
    const cx = (col + 0.5) * CELL, cy = (row + 0.5) * CELL;
    const probe = [(cx - CELL / 4) / SCREEN[0], (cy - CELL / 4) / SCREEN[1]];
    const entry = { id: ++id, cell: spot, sentWall: Date.now() };
    const point = await page.evaluate(([i, sx, sy, fx, fy]) => {
      window.__bench.arm(i, sx, sy);
      const v = document.querySelector('video');
      const box = v.getBoundingClientRect();
      const scale = Math.min(box.width / v.videoWidth, box.height / v.videoHeight);
      const w = v.videoWidth * scale, h = v.videoHeight * scale;
      const left = box.left + (box.width - w) / 2, top = box.top + (box.height - h) / 2;
      return { x: left + fx * w, y: top + fy * h };
    }, [entry.id, probe[0], probe[1], cx / SCREEN[0], cy / SCREEN[1]]);
    await page.mouse.click(point.x, point.y);
    clicks.push(entry);
    entry.seen = waitFor(() => page.evaluate(i => window.__bench.probes.find(p => p.id === i), entry.id)
                                 .then(p => p && p.done && p), CHANGE_TIMEOUT_MS, 20)
      .then(p => {
        entry.clickedWall = p ? p.clickedWall : null;
        entry.ms = p ? p.done.ms : null;
        entry.movedMs = p && p.moved ? p.moved.ms : null;
        entry.receivedMs = p ? p.done.receivedMs : null;
        busy.delete(spot);
      });
    return entry;
  }

  if (CLICKS) {
    for (let i = 0; i < CLICKS; ++i) {
      const entry = await click();
      await entry.seen;
      await sleep(400 + Math.random() * 400);
    }
  } else {
    const end = measureStart + SECONDS * 1000;
    for (let k = 0; Date.now() < end; ++k) {
      await click();
      const next = measureStart + (k + 1) * INTERVAL_MS + (Math.random() - 0.5) * 200;
      await sleep(Math.max(0, next - Date.now()));
    }
  }
  await Promise.all(clicks.map(c => c.seen));
  // Clicks whose change was never seen: what the page had of them.
  for (const c of clicks) {
    if (c.ms !== null) continue;
    const p = await page.evaluate(i => window.__bench.probes.find(p => p.id === i) ?? null, c.id);
    c.clickedWall = p ? p.clickedWall : null;
    c.unseen = p && { clicked: p.clickedAt !== null, before: p.before, moved: p.moved ?? null, last: p.last ?? null };
  }
  const measureEnd = Date.now();
  const after = await sample();
  const samples = await page.evaluate(() => window.__bench.samples);

  // The way in: each click's press as click_target logged it (same cell,
  // the first not taken since the click).
  const presses = [...target.output.matchAll(/^press \d+ (\d+) (\d+) (\d+)$/gm)]
    .map(m => ({ cell: [Math.floor(Number(m[1]) / CELL), Math.floor(Number(m[2]) / CELL)], wall: Number(m[3]), used: false }));
  for (const c of clicks) {
    const p = presses.find(p => !p.used && p.cell[0] === c.cell[0] && p.cell[1] === c.cell[1] &&
                                c.clickedWall !== null && p.wall >= c.clickedWall - 5);
    if (p) { p.used = true; c.inputMs = p.wall - c.clickedWall; }
  }

  const seen = clicks.filter(c => c.ms !== null);
  const times = seen.map(c => c.ms);
  const rates = [];
  for (let i = 1; i < samples.length; ++i) {
    const a = samples[i - 1], b = samples[i];
    if (a.t < firstFrameAt + 5000 || b.t > measureEnd) continue;
    rates.push((b.bytesReceived - a.bytesReceived) * 8 / (b.t - a.t));  // kbit/s
  }
  const link = linkSeconds(firstFrameAt + 5000, measureEnd);
  const delta = key => (typeof after[key] === 'number' ? after[key] - (before[key] ?? 0) : null);
  const rateLines = [...detector.output.matchAll(/^.*video bit rate (\d+) -> (\d+).*$/gm)];
  const rtts = samples.filter(s => s.t >= measureStart && typeof s.rttMs === 'number').map(s => s.rttMs);
  const result = {
    link: LINK,
    clicks: clicks.length,
    missed: clicks.length - seen.length,
    click_to_change_ms: {
      median: round(quantile(times, 0.5)), p90: round(quantile(times, 0.9)),
      min: round(sorted(times)[0] ?? null), max: round(sorted(times).at(-1) ?? null),
      first10_mean: round(mean(times.slice(0, 10))), last10_mean: round(mean(times.slice(-10))),
      trend_ms_per_min: round((slope(seen.map(c => (c.clickedWall - measureStart) / 60000), times))),
      unseen_after_ms: CHANGE_TIMEOUT_MS,
    },
    first_move_ms: { median: round(quantile(seen.map(c => c.movedMs), 0.5)),
                     max: round(sorted(seen.map(c => c.movedMs)).at(-1) ?? null) },
    frame_received_ms: { median: round(quantile(seen.map(c => c.receivedMs), 0.5)),
                         max: round(sorted(seen.map(c => c.receivedMs)).at(-1) ?? null) },
    input_leg_ms: { median: round(quantile(clicks.map(c => c.inputMs), 0.5)),
                    max: round(sorted(clicks.map(c => c.inputMs)).at(-1) ?? null),
                    presses_matched: clicks.filter(c => c.inputMs !== undefined).length },
    frozen: { seconds: round(delta('totalFreezesDuration')), freezes: delta('freezeCount'),
              before: { totalFreezesDuration: before.totalFreezesDuration ?? null, freezeCount: before.freezeCount ?? null },
              after: { totalFreezesDuration: after.totalFreezesDuration ?? null, freezeCount: after.freezeCount ?? null } },
    video_kbit_s: { median: round(quantile(rates, 0.5)), max: round(sorted(rates).at(-1) ?? null), cap: CAP_KBIT,
                    seconds: rates.length },
    link_det_to_view: {
      offered_kbit_s_median: link.length ? quantile(link.map(s => s.kbit), 0.5) : null,
      offered_kbit_s_max: link.length ? Math.max(...link.map(s => s.kbit)) : null,
      queue_drops: link.length ? link.reduce((a, s) => a + s.drops, 0) : null,
      random_loss: link.length ? link.reduce((a, s) => a + s.lost, 0) : null,
      max_queue_ms: link.length ? Math.max(...link.map(s => s.queueMs)) : null,
      max_emulator_late_ms: link.length ? Math.max(...link.map(s => s.lateMs)) : null,
    },
    counters: Object.fromEntries(['nackCount', 'retransmittedPacketsReceived', 'packetsLost', 'keyFramesDecoded',
                                  'pliCount', 'firCount', 'framesDecoded', 'framesDropped', 'packetsReceived']
      .map(k => [k, delta(k)])),
    totals_at_end: { keyFramesDecoded: after.keyFramesDecoded ?? null, pliCount: after.pliCount ?? null,
                     nackCount: after.nackCount ?? null, frameWidth: after.frameWidth ?? null,
                     frameHeight: after.frameHeight ?? null },
    viewer_jitter_buffer_ms: delta('jitterBufferEmittedCount') ?
      round(1000 * delta('jitterBufferDelay') / delta('jitterBufferEmittedCount')) : null,
    viewer_decode_ms: delta('framesDecoded') ? round(1000 * delta('totalDecodeTime') / delta('framesDecoded')) : null,
    viewer_rtt_ms: { median: round(quantile(rtts, 0.5)), max: round(sorted(rtts).at(-1) ?? null) },
    detector_bit_rate: {
      lines: rateLines.length,
      last_target: rateLines.length ? Number(rateLines.at(-1)[2]) : null,
      min_target: rateLines.length ? Math.min(...rateLines.map(m => Number(m[2]))) : null,
      max_target: rateLines.length ? Math.max(...rateLines.map(m => Number(m[2]))) : null,
      last_line: rateLines.length ? rateLines.at(-1)[0].trim() : null,
    },
    page_to_first_frame_ms: firstFrameAt - opened,
    measured_s: round((measureEnd - measureStart) / 1000),
    unseen: clicks.filter(c => c.ms === null).slice(0, 5).map(c => ({ id: c.id, cell: c.cell, ...c.unseen })),
    per_click_ms: clicks.map(c => (c.ms === null ? null : Math.round(c.ms))),
    per_click_received_ms: clicks.map(c => (typeof c.receivedMs === 'number' ? Math.round(c.receivedMs) : null)),
    logs,
  };
  console.log(JSON.stringify(result));
  // What the viewer showed last, for a look at the content and the squares.
  await page.screenshot({ path: path.join(logs, 'viewer.png') }).catch(() => {});
  await viewer.close();
} catch (e) {
  console.error(`click_to_change (${LINK}): ${e.stack}`);
  console.error(`logs kept in ${logs}`);
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopAll();
}
process.exit(code);
