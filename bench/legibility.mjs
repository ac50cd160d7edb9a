// How legible small Chinese text is in the viewer's picture, and how soon:
// bench/text_dialog shows a dialog of known text on the detector's private
// Xvfb; the viewer page (rd.html as the development relay serves it, in
// headless Chromium) draws its video to a canvas at the picture's own size
// 0.25, 0.5, 1, 2 and 4 s after the dialog's pixels reached the X server;
// each grab is scaled back to screen coordinates and its dialog crop scored
// against the screen's own (OCR character accuracy, SSIM and PSNR of luma).
// One session per quality, on a still screen and on a busy one (a small
// window beside the dialog repaints a moving pattern), with the detector's
// CPU per frame. Run by run_legibility_bench.sh, once per link.
//
//   node legibility.mjs --build DIR --link NAME --logs DIR
//        [--det-ns NS --det-addr ADDR]  the detector's side in another namespace (the capped lab)
//        [--linkemu-log FILE --linkemu-t0 EPOCH_MS] [--settle-ms MS]
//        [--qualities smooth,balance,clear] [--screens still,busy] [--run N]
//   node legibility.mjs --table RESULTS.jsonl      the readable tables
//
// Prints one JSON object per quality and screen on stdout.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { launchBrowser } from '../tests/browser/browsers.mjs';
import { freeDisplay, linkSeconds as linkSecondsOf, makeRoad, relayPost, sleep, waitFor } from './road.mjs';

const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : fallback;
};

const GRAB_OFFSETS_MS = [250, 500, 1000, 2000, 4000];
const SCREEN = [1920, 1080];
// Beside the detector's own window (top left) and apart from each other.
const DIALOG_AT = [1180, 640];
const BUSY_AT = [1320, 140, 480, 270];

const round = (x, digits = 1) =>
  (x === null || x === undefined || !Number.isFinite(x) ? null : Math.round(x * 10 ** digits) / 10 ** digits);
const median = values => {
  const v = values.filter(Number.isFinite).sort((a, b) => a - b);
  return v.length ? v[v.length >> 1] : null;
};

// ---- the tables ------------------------------------------------------------

// Several runs of one row show as their range, "min–max".
function span(values, digits = 1) {
  const v = values.filter(x => typeof x === 'number' && !Number.isNaN(x));
  if (!v.length) return '-';
  const text = x => (x === Infinity ? 'inf' : x.toFixed(digits));
  const lo = Math.min(...v), hi = Math.max(...v);
  return text(lo) === text(hi) ? text(lo) : `${text(lo)}–${text(hi)}`;
}

function printTable(file) {
  const results = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(l => JSON.parse(l));
  // One row per quality, screen and link, in the order they ran; each cell over its runs.
  const groups = new Map();
  for (const r of results) {
    const key = `${r.quality}|${r.screen}|${r.link}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(r);
  }
  const rows = [...groups.values()];
  const grab = (r, ms) => r.grabs.find(g => g.offset_ms === ms) ?? {};
  const over = (runs, pick, digits) => span(runs.map(pick), digits);
  const columns = [
    ['quality', runs => runs[0].quality],
    ['screen', runs => runs[0].screen],
    ['link', runs => runs[0].link],
    ['picture', runs => runs[0].picture],
    ...GRAB_OFFSETS_MS.map(ms => [`OCR@${ms / 1000}s`, runs => over(runs, r => grab(r, ms).ocr_pct, 0)]),
    ['src OCR', runs => over(runs, r => r.source_ocr_pct, 0)],
    ['SSIM@1s', runs => over(runs, r => grab(r, 1000).ssim, 3)],
    ['SSIM@4s', runs => over(runs, r => grab(r, 4000).ssim, 3)],
    ['PSNR@4s', runs => over(runs, r => grab(r, 4000).psnr_db, 1)],
    ['kbit/s', runs => over(runs, r => r.video_kbit_s, 0)],
    ['queue max', runs => over(runs, r => r.link_queue_ms?.max_during_dialog, 0)],
    ['CPU/frame', runs => over(runs, r => r.detector.cpu_ms_per_frame, 2)],
    ['frames', runs => over(runs, r => r.detector.frames, 0)],
  ];
  const print = (header, lines) => {
    const cells = [header, ...lines];
    const widths = header.map((_, i) => Math.max(...cells.map(row => [...String(row[i])].length)));
    for (const row of cells) console.log(row.map((cell, i) => String(cell).padStart(widths[i])).join('  '));
  };
  const runCount = Math.max(...rows.map(runs => runs.length));
  print(columns.map(c => c[0]), rows.map(runs => columns.map(c => c[1](runs))));
  console.log(`(${runCount > 1 ? `${runCount} runs, each cell min–max; ` : ''}OCR: character accuracy (%) of ` +
              'tesseract chi_sim on the dialog crop, upscaled 2x, against the known text; src OCR: the same on the ' +
              'screen itself, the ceiling; SSIM/PSNR (dB): luma of the dialog crop in screen coordinates; kbit/s: ' +
              'video received from show to the 4 s grab; queue max: the longest queue delay (ms) linkemu saw in a ' +
              'second of that window; CPU/frame: the detector\'s utime+stime (ms) over the frames the viewer ' +
              'received, from 1 s after the first picture to the last grab)');

  // The detector's CPU per frame by quality, with the sizes it sent.
  console.log('');
  const qualities = [...new Set(rows.map(runs => runs[0].quality))];
  const links = [...new Set(rows.map(runs => runs[0].link))];
  const cpu = (quality, link, screen) => {
    const runs = rows.find(g => g[0].quality === quality && g[0].link === link && g[0].screen === screen);
    if (!runs) return '-';
    const perSecond = runs.map(r => (r.detector.seconds ? r.detector.cpu_ms / r.detector.seconds : null));
    return `${over(runs, r => r.detector.cpu_ms_per_frame, 2)} ms (${span(perSecond, 0)} ms/s, ` +
           `${over(runs, r => r.detector.frames, 0)} fr, ${[...new Set(runs.map(r => r.picture))].join(' ')})`;
  };
  print(['quality', ...links.flatMap(l => [`${l} still`, `${l} busy`])],
        qualities.map(q => [q, ...links.flatMap(l => ['still', 'busy'].map(screen => cpu(q, l, screen)))]));
  console.log('(the detector\'s CPU per frame sent, its CPU per second, the frames counted and the picture sizes; ' +
              'on a still screen about one frame a second goes out, so the figure there is mostly the idle process)');

  const capped = rows.filter(runs => runs[0].link_queue_ms);
  if (capped.length) {
    console.log('');
    for (const runs of capped) {
      const q = pick => over(runs, r => pick(r.link_queue_ms), 0);
      console.log(`link queue ${runs[0].link} ${runs[0].quality}/${runs[0].screen}: longest per second ` +
                  `${q(l => l.max_during_dialog)} ms while the dialog came (median second ${q(l => l.median_during_dialog)} ms), ` +
                  `${q(l => l.max_session)} ms over the session, ${q(l => l.queue_drops)} queue drops`);
    }
  }
}

if (option('table')) {
  printTable(option('table'));
  process.exit(0);
}

// ---- scoring ---------------------------------------------------------------

function run(command, args, env = {}) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: { ...process.env, ...env }, maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`${command} ${args.join(' ')}: ${stderr || error.message}`));
      else resolve({ stdout, stderr });
    });
  });
}

// At most `limit` scoring jobs at a time.
function pool(limit) {
  let active = 0;
  const waiting = [];
  const next = () => {
    if (active >= limit || !waiting.length) return;
    ++active;
    const { job, resolve, reject } = waiting.shift();
    job().then(resolve, reject).finally(() => { --active; next(); });
  };
  return job => new Promise((resolve, reject) => { waiting.push({ job, resolve, reject }); next(); });
}
const scoring = pool(Math.max(1, Math.min(6, os.cpus().length >> 1)));

// Text as the reading is compared: full-width forms folded to ASCII (tesseract
// gives either for colons and commas), no white space.
const normalise = text => text.normalize('NFKC').replace(/\s+/g, '');

function editDistance(a, b) {
  const x = [...a], y = [...b];
  let previous = Array.from({ length: y.length + 1 }, (_, j) => j);
  for (let i = 1; i <= x.length; ++i) {
    const current = [i];
    for (let j = 1; j <= y.length; ++j) {
      current[j] = Math.min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (x[i - 1] === y[j - 1] ? 0 : 1));
    }
    previous = current;
  }
  return previous[y.length];
}

// Character accuracy in %: 100 × (1 − edits / length of the known text),
// never below 0.
function accuracy(read, known) {
  const k = normalise(known);
  return round(Math.max(0, 100 * (1 - editDistance(normalise(read), k) / [...k].length)));
}

// The dialog's crop of a picture in screen coordinates: a smaller picture is
// first scaled back up to the screen's size, the way a viewer enlarges it.
async function crop(picture, size, rect, out) {
  const [x, y, w, h] = rect;
  const scale = size[0] === SCREEN[0] && size[1] === SCREEN[1] ? '' : `scale=${SCREEN[0]}:${SCREEN[1]}:flags=bicubic,`;
  await run('ffmpeg', ['-loglevel', 'error', '-y', '-i', picture, '-vf', `${scale}crop=${w}:${h}:${x}:${y}`, out]);
  return out;
}

async function readText(cropFile) {
  const doubled = cropFile.replace(/\.png$/, '.2x.png');
  await run('ffmpeg', ['-loglevel', 'error', '-y', '-i', cropFile, '-vf', 'scale=iw*2:ih*2:flags=bicubic', doubled]);
  const { stdout } = await run('tesseract', [doubled, 'stdout', '-l', 'chi_sim', '--psm', '6'], { OMP_THREAD_LIMIT: '1' });
  return stdout;
}

async function compare(cropFile, sourceCrop) {
  const { stderr } = await run('ffmpeg', [
    '-hide_banner', '-i', cropFile, '-i', sourceCrop, '-lavfi',
    '[0:v]format=gray,split[a1][a2];[1:v]format=gray,split[b1][b2];[a1][b1]ssim;[a2][b2]psnr', '-f', 'null', '-']);
  const ssim = /SSIM .*All:([\d.]+)/.exec(stderr);
  const psnr = /PSNR .*average:([\d.]+|inf)/.exec(stderr);
  return { ssim: ssim ? round(Number(ssim[1]), 4) : null,
           psnr_db: psnr ? (psnr[1] === 'inf' ? Infinity : round(Number(psnr[1]), 2)) : null };
}

// ---- the run ---------------------------------------------------------------

const build = path.resolve(option('build', 'build'));
const LINK = option('link', 'loopback');
const RUN = Number(option('run', 1));
const DET_NS = option('det-ns', null);
const DET_ADDR = option('det-addr', '127.0.0.1');
const LINKEMU_LOG = option('linkemu-log', null);
const LINKEMU_T0 = Number(option('linkemu-t0', 0));
const SETTLE_MS = Number(option('settle-ms', 5000));
const QUALITIES = option('qualities', 'smooth,balance,clear').split(',');
const SCREENS = option('screens', 'still,busy').split(',');
const logs = path.resolve(option('logs', fs.mkdtempSync('/tmp/legibility-')));
fs.mkdirSync(logs, { recursive: true });

const RELAY = `http://${DET_ADDR}:8765`;
const TOPIC = 'room-legible';
const TOKEN = 'tok-legible';
const MACHINE = 'detector-legible';
const inDet = { prefix: DET_NS ? ['ip', 'netns', 'exec', DET_NS] : [] };
const { start, stopAll, receiverEnv, startDetectorSide } = makeRoad(logs);

// In every page before its own scripts: keep the peer connections, follow
// the presented frames, and grab the picture at given wall-clock times.
const HOOK = `(() => {
  const Native = window.RTCPeerConnection;
  const b = window.__legible = { pcs: [], frames: 0, last: null, grabs: [] };
  window.RTCPeerConnection = class extends Native {
    constructor(...args) { super(...args); b.pcs.push(this); }
  };
  const hooked = new WeakSet();
  function hook(v) {
    if (hooked.has(v) || !v.requestVideoFrameCallback) return;
    hooked.add(v);
    const step = (now, meta) => {
      b.frames++;
      // Wall-clock time the shown frame's last packet came in.
      b.last = { receivedWall: typeof meta.receiveTime === 'number' ? performance.timeOrigin + meta.receiveTime : null,
                 presentedFrames: meta.presentedFrames };
      v.requestVideoFrameCallback(step);
    };
    v.requestVideoFrameCallback(step);
  }
  new MutationObserver(() => document.querySelectorAll('video').forEach(hook))
    .observe(document, { childList: true, subtree: true });
  // The picture as decoded, at its own size, at each of the given times;
  // encoded to PNG only after the last, so that no grab waits for another.
  b.grabAt = (times) => new Promise(resolve => {
    const v = document.querySelector('video');
    let left = times.length;
    for (const [i, t] of times.entries()) {
      setTimeout(() => {
        const canvas = document.createElement('canvas');
        canvas.width = v.videoWidth; canvas.height = v.videoHeight;
        canvas.getContext('2d').drawImage(v, 0, 0);
        b.grabs[i] = { canvas, at: Date.now(), width: v.videoWidth, height: v.videoHeight, frame: b.last };
        if (--left === 0) resolve(b.grabs.map(g => ({ at: g.at, width: g.width, height: g.height, frame: g.frame })));
      }, Math.max(0, t - Date.now()));
    }
  });
  b.png = i => b.grabs[i].canvas.toDataURL('image/png').slice('data:image/png;base64,'.length);
  b.stats = async () => {
    const pc = b.pcs[b.pcs.length - 1];
    const out = { t: Date.now() };
    if (!pc) return out;
    (await pc.getStats()).forEach(s => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        for (const k of ['framesReceived', 'framesDecoded', 'bytesReceived', 'frameWidth', 'frameHeight',
                         'keyFramesDecoded', 'packetsLost', 'nackCount', 'pliCount']) out[k] = s[k];
      }
    });
    return out;
  };
})();`;

const CLOCK_TICKS = Number((await run('getconf', ['CLK_TCK'])).stdout.trim()) || 100;
// utime + stime of a process, in ms.
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 1000 / CLOCK_TICKS;
}

// linkemu's seconds while [from, to] (epoch ms); a line covers the second
// before it, so the one after `to` counts too.
const linkSeconds = (from, to) => linkSecondsOf(LINKEMU_LOG, LINKEMU_T0, from, to, 1000);

// text_dialog's lines as they come, and a wait for the next one that starts
// with a word.
function dialogLines(child) {
  const seen = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', line => {
    seen.push(line);
    for (const w of [...waiters]) {
      if (line.startsWith(w.word)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  });
  return {
    seen,
    next(word, ms = 10000) {
      return new Promise((resolve, reject) => {
        const w = { word, resolve };
        waiters.push(w);
        setTimeout(() => reject(new Error(`text_dialog: no '${word}' within ${ms} ms`)), ms);
      });
    },
  };
}

let code = 0;
let browser = null;
let dialogChild = null;
try {
  const displayNumber = freeDisplay();
  const DISPLAY = `:${displayNumber}`;
  // -br: a plain black root instead of the default weave, which no desktop shows.
  const { detector } = await startDetectorSide({
    build, display: DISPLAY, screen: SCREEN, address: DET_ADDR, room: { topic: TOPIC, token: TOKEN }, machine: MACHINE,
    place: inDet, xvfbArgs: ['-br'],
  });

  // Started after the detector: its window is up by now and the dialog maps above it.
  const [ix, iy] = DIALOG_AT;
  // Its own child, not the road's: it takes its commands on stdin, and ends
  // when that closes.
  const [dialogExe, ...dialogArgs] = [...inDet.prefix, path.join(build, 'bench/text_dialog'),
                                      '--at', `${ix},${iy}`, '--busy-at', BUSY_AT.join(',')];
  const dialog = spawn(dialogExe, dialogArgs,
                       { env: { ...process.env, DISPLAY, XDG_RUNTIME_DIR: receiverEnv('detector').XDG_RUNTIME_DIR },
                         stdio: ['pipe', 'pipe', 'pipe'] });
  dialogChild = dialog;
  const dialogLog = fs.createWriteStream(path.join(logs, 'text_dialog.log'));
  dialog.stdout.on('data', chunk => dialogLog.write(chunk));
  dialog.stderr.on('data', chunk => dialogLog.write(chunk));
  const said = dialogLines(dialog);
  await said.next('ready');
  const KNOWN = said.seen.filter(l => l.startsWith('line ')).map(l => l.split(' ').slice(3).join(' ')).join('\n');
  const command = async (text, answer) => { dialog.stdin.write(`${text}\n`); return said.next(answer); };
  await sleep(1500);  // the detector's poll is held by the relay

  browser = await launchBrowser('chromium', { init: HOOK });
  const results = [];
  const scored = [];
  for (const screen of SCREENS) {
    await command(screen === 'busy' ? 'busy on' : 'busy off', screen === 'busy' ? 'busy on' : 'busy off');
    for (const quality of QUALITIES) {
      const name = `${quality}-${screen}`;
      const dir = path.join(logs, name);
      fs.mkdirSync(dir, { recursive: true });
      const started = await relayPost(RELAY, '/rd/start', { topic: TOPIC, machine: MACHINE, token: TOKEN, kind: 'detector' });
      if (!started.ok) throw new Error(`/rd/start: ${JSON.stringify(started)}`);
      const viewer = await browser.newPage();
      const page = viewer.raw;
      await viewer.goto(`${RELAY}/rd.html?sid=${started.sid}&view=${started.view_token}&name=bench&quality=${quality}&auto=1`);
      await viewer.waitFor(() => window.__legible.frames > 0, 30000);
      const firstFrameAt = Date.now();
      await sleep(1000);  // the first key frame is not what the measurement counts
      const cpuBefore = cpuMs(detector.pid);
      const statsBefore = await page.evaluate(() => window.__legible.stats());
      await sleep(Math.max(0, SETTLE_MS - 1000));

      const shown = (await command('show', 'shown')).split(' ').map(Number);
      const [, shownAt, x, y, w, h] = shown;
      const rect = [x, y, w, h];
      const statsAtShow = await page.evaluate(() => window.__legible.stats());
      const grabs = await page.evaluate(times => window.__legible.grabAt(times), GRAB_OFFSETS_MS.map(ms => shownAt + ms));
      const cpuAfter = cpuMs(detector.pid);
      const statsAfter = await page.evaluate(() => window.__legible.stats());
      // The screen itself, the dialog still up (the busy window lies apart from it).
      const sourceFile = path.join(dir, 'source.png');
      const [grabber, ...grabArgs] = [...inDet.prefix, 'ffmpeg', '-loglevel', 'error', '-y', '-f', 'x11grab',
                                      '-draw_mouse', '0', '-video_size', `${SCREEN[0]}x${SCREEN[1]}`, '-i', DISPLAY,
                                      '-frames:v', '1', sourceFile];
      await run(grabber, grabArgs);
      const files = [];
      for (const [i, g] of grabs.entries()) {
        const file = path.join(dir, `viewer-${GRAB_OFFSETS_MS[i]}ms.png`);
        fs.writeFileSync(file, Buffer.from(await page.evaluate(k => window.__legible.png(k), i), 'base64'));
        files.push(file);
      }
      await command('hide', 'hidden');
      await relayPost(RELAY, '/rd/stop', { sid: started.sid, topic: TOPIC, token: TOKEN }).catch(() => {});
      await viewer.close();
      await waitFor(() => detector.output.includes(`remote session ${started.sid} ended`), 10000, 20);
      const sessionEnd = Date.now();

      const frames = (statsAfter.framesReceived ?? 0) - (statsBefore.framesReceived ?? 0);
      const link = linkSeconds(shownAt, shownAt + GRAB_OFFSETS_MS.at(-1));
      const wholeLink = linkSeconds(firstFrameAt, sessionEnd);
      const result = {
        quality, screen, link: LINK, run: RUN,
        // The detector may change the size while the rate settles: every size the grabs had, in order.
        picture: [...new Set(grabs.map(g => `${g.width}x${g.height}`))].join('→'),
        dialog: { x, y, width: w, height: h, shown_wall_ms: shownAt },
        video_kbit_s: round(((statsAfter.bytesReceived ?? 0) - (statsAtShow.bytesReceived ?? 0)) * 8 /
                            Math.max(1, statsAfter.t - statsAtShow.t), 0),
        detector: { cpu_ms: round(cpuAfter - cpuBefore, 0), frames,
                    cpu_ms_per_frame: frames > 0 ? round((cpuAfter - cpuBefore) / frames, 2) : null,
                    seconds: round((statsAfter.t - statsBefore.t) / 1000) },
        viewer: { before: statsBefore, after: statsAfter },
        link_queue_ms: LINKEMU_LOG ? {
          max_during_dialog: link.length ? Math.max(...link.map(s => s.queueMs)) : null,
          median_during_dialog: median(link.map(s => s.queueMs)),
          max_session: wholeLink.length ? Math.max(...wholeLink.map(s => s.queueMs)) : null,
          queue_drops: wholeLink.reduce((a, s) => a + s.drops, 0),
          offered_kbit_s_during_dialog: link.map(s => s.kbit),
        } : null,
        grabs: grabs.map((g, i) => ({ offset_ms: GRAB_OFFSETS_MS[i], late_ms: g.at - (shownAt + GRAB_OFFSETS_MS[i]),
                                      frame_received_after_show_ms: g.frame?.receivedWall ? round(g.frame.receivedWall - shownAt, 0) : null,
                                      file: files[i] })),
        logs: dir,
      };
      results.push(result);
      // Scoring runs beside the next session (tesseract and ffmpeg, a few at a time).
      scored.push((async () => {
        const sourceCrop = await scoring(() => crop(sourceFile, SCREEN, rect, path.join(dir, 'source-crop.png')));
        const sourceText = await scoring(() => readText(sourceCrop));
        fs.writeFileSync(path.join(dir, 'source.txt'), sourceText);
        result.source_ocr_pct = accuracy(sourceText, KNOWN);
        await Promise.all(result.grabs.map(async (g, i) => {
          const cropFile = await scoring(() => crop(files[i], [grabs[i].width, grabs[i].height], rect,
                                                    files[i].replace(/\.png$/, '-crop.png')));
          const [text, quality] = await Promise.all([scoring(() => readText(cropFile)),
                                                     scoring(() => compare(cropFile, sourceCrop))]);
          fs.writeFileSync(cropFile.replace(/\.png$/, '.txt'), text);
          Object.assign(g, { ocr_pct: accuracy(text, KNOWN), ...quality });
        }));
      })());
      console.error(`   ${LINK} ${name}: ${result.picture}, ${frames} frames, ` +
                    `CPU ${result.detector.cpu_ms_per_frame} ms/frame, ${result.video_kbit_s} kbit/s while the dialog came`);
    }
  }
  await command('busy off', 'busy off');
  await Promise.all(scored);
  fs.writeFileSync(path.join(logs, 'known.txt'), KNOWN + '\n');
  for (const r of results) console.log(JSON.stringify(r));
} catch (e) {
  console.error(`legibility (${LINK}): ${e.stack}`);
  console.error(`logs kept in ${logs}`);
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
  if (dialogChild) { dialogChild.stdin.end(); dialogChild.kill('SIGTERM'); }
  await stopAll();
}
process.exit(code);
