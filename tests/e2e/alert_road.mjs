// The road of one alert, end to end, on one machine: the development relay, a
// detector instance sharing this (Xvfb) display, an anchor instance, and
// headless chromium as the viewer. Run by run_alert_road.sh inside a network
// namespace of its own (loopback only) and under xvfb-run.
// Usage: node alert_road.mjs <build dir>
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const { chromium } = await import(path.join(root, 'tests/browser/node_modules/playwright-core/index.mjs'));

const RELAY = 'http://127.0.0.1:8765';
const TOPIC = 'room-e2e';
const TOKEN = 'tok-e2e';
const MACHINE = '检测机-01';
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'alert-road-'));
const children = [];
const failures = [];
const figures = {};
// Where the time of each remote view went (the page's own marks, ms since it
// began to load, and the test's steps around it); printed at the end.
const breakdown = {};

function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || !detail ? '' : `: ${detail}`}`);
  if (!ok) failures.push(what);
  return ok;
}
const sleep = ms => new Promise(r => setTimeout(r, ms));
async function waitFor(condition, ms, step = 50) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value || Date.now() > deadline) return value;
    await sleep(step);
  }
}

// A private PulseAudio server with a null sink (the sound goes nowhere), on
// a unix socket under tmp: the anchor's alarm is a stream on it.
const SOUND_SERVER = 'unix:' + path.join(tmp, 'pulse', 'native');
function soundStreams() {
  const r = spawnSync('pactl', ['list', 'sink-inputs'], { env: { ...process.env, PULSE_SERVER: SOUND_SERVER },
                                                         encoding: 'utf8' });
  return r.status === 0 ? r.stdout : '';
}

function start(name, command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  const log = fs.createWriteStream(path.join(tmp, `${name}.log`));
  for (const stream of [child.stdout, child.stderr]) {
    stream.on('data', chunk => { child.output += chunk; log.write(chunk); });
  }
  child.exited = new Promise(r => child.on('exit', code => r(code)));
  children.push(child);
  return child;
}

function receiverEnv(name, extra = {}) {
  return {
    LIVE_RECEIVER_CONFIG: path.join(tmp, name, 'config.json'),
    HOME: path.join(tmp, name),
    XDG_RUNTIME_DIR: path.join(tmp, name),
    BROWSER: path.join(here, 'open_address.sh'),
    LIVE_E2E_OPENED: path.join(tmp, `${name}.opened`),
    // The alarm plays in the process, on a sound server of the test's own.
    PULSE_SERVER: SOUND_SERVER,
    ...extra,
  };
}
function writeConfig(name, config) {
  fs.mkdirSync(path.join(tmp, name), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(tmp, name, 'config.json'), JSON.stringify(config));
}
function startReceiver(name) {
  return start(name, path.join(build, 'bin/live-receiver'), [], receiverEnv(name));
}
// A second start of the program: hands the alert over and ends.
function sendAlert(name, alert) {
  const t0 = performance.now();
  const result = spawnSync(path.join(build, 'bin/live-receiver'), ['--alert', JSON.stringify(alert)],
                           { env: { ...process.env, ...receiverEnv(name) }, timeout: 15000 });
  return { code: result.status, t0 };
}
const readLines = file => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
const records = () => readLines(path.join(tmp, 'record.jsonl')).map(line => JSON.parse(line));
const relayPost = (p, body) => fetch(RELAY + p, { method: 'POST', body: JSON.stringify(body) }).then(r => r.json());

function xdotool(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}
const bubbleWindows = () => xdotool('search', '--onlyvisible', '--name', '^报警提醒$').split('\n').filter(Boolean);

// Where a button of the bubble is: found on screen by its colour (the
// bubble's buttons are flat boxes of one colour each); its middle in screen
// coordinates, or null.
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
const click = ([x, y]) => xdotool('mousemove', String(x), String(y), 'click', '1');
// Presses a button of the bubble in its middle.
function clickBubble(window, colour) {
  const button = findButton(window, colour);
  if (button) click(button);
  return Boolean(button);
}
const ACKNOWLEDGE = [0x33, 0x41, 0x55];  // "知道了"
const REMOTE_NOW = [0x0e, 0xa5, 0xe9];   // "立即远程"

const ALERT = { machine: MACHINE, countdown: 30, message: '请在 30 秒内完成人脸验证', priority: 'high',
                offline: false, alert_key: 'face_verify' };
const cloud = { server: RELAY, topic: TOPIC, token: TOKEN };

try {
  // --- the relay, a window that records clicks, the detector, the anchor ---
  // STUN on loopback: in a namespace with nothing but loopback, chromium
  // offers no candidate at all without one.
  const pulseDir = path.join(tmp, 'pulse');
  fs.mkdirSync(pulseDir, { recursive: true, mode: 0o700 });
  start('pulse', 'pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--use-pid-file=no',
                                '-L', 'module-null-sink sink_name=road_sink',
                                '-L', `module-native-protocol-unix socket=${path.join(pulseDir, 'native')} auth-anonymous=1`],
        { HOME: pulseDir, XDG_RUNTIME_DIR: pulseDir, PULSE_RUNTIME_PATH: pulseDir });
  check(await waitFor(() => spawnSync('pactl', ['list', 'short', 'sinks'],
                                      { env: { ...process.env, PULSE_SERVER: SOUND_SERVER }, encoding: 'utf8' })
                              .stdout?.includes('road_sink'), 20000), 'the sound server runs');
  start('stun', 'turnserver', ['-n', '--listening-ip=127.0.0.1', '--listening-port=3478', '--stun-only',
                               '--no-cli', '--no-tls', '--no-dtls', '--log-file=stdout']);
  const relay = start('relay', path.join(build, 'bin/live-relay'),
                      ['--store', ':memory:', '--room', `${TOPIC}:${TOKEN}`, '--record', path.join(tmp, 'record.jsonl'),
                       '--viewer-ice', '[{"urls": "stun:127.0.0.1:3478"}]']);
  check(await waitFor(() => relay.output.includes('listening on http://127.0.0.1:8765'), 5000), 'relay listens');

  writeConfig('detector', { receiver_mode: 'detector', machine_name: MACHINE, cloud,
                            ice_servers: ['stun:127.0.0.1:3478'] });
  const detector = startReceiver('detector');
  check(await waitFor(() => detector.output.includes('detector mode as'), 10000), 'detector starts');

  writeConfig('anchor', { receiver_mode: 'anchor', cloud, remote_auto_close: 'after_done', remote_max_windows: 1,
                          alert_type_settings: { notice: { remote_policy: 'notice' } } });
  const anchor = startReceiver('anchor');
  check(await waitFor(() => anchor.output.includes('started in anchor mode'), 10000), 'anchor starts');
  // A window that reports the clicks it gets, mapped last so that it is on
  // top of the main windows (no window manager here).
  const xev = start('xev', 'stdbuf', ['-oL', 'xev', '-geometry', '300x200+100+100', '-event', 'mouse']);
  await sleep(1000);  // mapped, and the detector's first poll has reached the relay

  // --- one alert: bubble, /rd/start, the page, frames, input, acknowledgement ---
  const sent = sendAlert('anchor', ALERT);
  check(sent.code === 0, 'a second start hands the alert over and ends', `exit ${sent.code}`);
  const bubble = await waitFor(() => bubbleWindows()[0], 20000, 10);
  figures.alertToBubbleMs = Math.round(performance.now() - sent.t0);
  check(Boolean(bubble), 'the bubble appears');

  check(await waitFor(() => soundStreams().includes('Sink Input #'), 10000), 'the alarm sounds', soundStreams());

  const start0 = await waitFor(() => records().find(r => r.path === '/rd/start'), 5000);
  check(start0 && start0.body === `{"topic": "${TOPIC}", "machine": "${MACHINE}", "token": "${TOKEN}", "kind": "detector"}`,
        '/rd/start reaches the relay with the exact body', start0 && start0.body);

  const opened = await waitFor(() => readLines(path.join(tmp, 'anchor.opened'))[0], 8000);
  const expected = /^http:\/\/127\.0\.0\.1:8765\/rd\.html\?sid=([0-9a-f]{32})&view=([0-9a-f]{32})&name=%E6%A3%80%E6%B5%8B%E6%9C%BA-01&quality=balance&auto=1$/;
  const address = expected.exec(opened ?? '');
  check(Boolean(address), 'the viewer page opens with the exact address', opened);
  const sid = address?.[1];

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
           '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  const pageOpened = performance.now();
  await page.goto(opened ?? 'about:blank');
  const framed = await waitFor(() => page.evaluate(() => window.viewerState?.framesDecoded > 0).catch(() => false),
                               20000, 10);
  figures.pageToFirstFrameMs = Math.round(performance.now() - pageOpened);
  figures.alertToFirstFrameMs = Math.round(performance.now() - sent.t0);
  breakdown.alert = await page.evaluate(() => ({ marks: window.viewerState.marks, offer: window.viewerState.offer }))
    .catch(() => null);
  check(framed, 'the browser decodes frames of the detector\'s screen',
        JSON.stringify(await page.evaluate(() => window.viewerState).catch(() => null)));

  // A click at the middle of the test window (100,100 300×200 on 1920×1080).
  const video = await page.locator('video').boundingBox();
  if (video) {
    await page.mouse.click(video.x + video.width * (250 / 1920), video.y + video.height * (200 / 1080));
  }
  check(await waitFor(() => /ButtonPress[\s\S]*?root:\((24[89]|25[0-2]),(19[89]|20[0-2])\)/.test(xev.output), 5000),
        'a click from the page lands in the test window', xev.output.slice(-400));
  // A move alone goes on the page's unordered channel, and lands too.
  if (video) {
    await page.mouse.move(video.x + video.width * (320 / 1920), video.y + video.height * (240 / 1080));
  }
  check(await waitFor(() => /MotionNotify[\s\S]*?root:\((31[89]|32[0-2]),(23[89]|24[0-2])\)/.test(xev.output), 5000),
        'a pointer move from the page lands in the test window', xev.output.slice(-400));
  const pageSent = await page.evaluate(() => window.viewerState.sent).catch(() => null);
  check(pageSent && pageSent.moves > 0, 'moves go on the unordered channel', JSON.stringify(pageSent));

  // A second alert for the same machine within 60 s (once_60s) while its
  // session is open: shown again, but no second session.
  const second = sendAlert('anchor', ALERT);
  check(second.code === 0, 'the second alert is handed over');
  await waitFor(() => anchor.output.split('alert for').length > 2, 5000);
  await sleep(1500);
  check(records().filter(r => r.path === '/rd/start').length === 1 &&
        readLines(path.join(tmp, 'anchor.opened')).length === 1,
        'a second alert within 60 s opens no second session');
  const bubble2 = await waitFor(() => bubbleWindows()[0], 15000);

  // "知道了" under after_done: /rd/stop, and the detector's session ends.
  check(clickBubble(bubble2, ACKNOWLEDGE), 'the bubble shows "知道了"');
  const stop = await waitFor(() => records().find(r => r.path === '/rd/stop'), 10000);
  check(stop && stop.body === `{"sid": "${sid}", "topic": "${TOPIC}", "token": "${TOKEN}"}`,
        '"知道了" sends /rd/stop with the exact body', stop && stop.body);
  check(await waitFor(() => detector.output.includes(`remote session ${sid} ended`), 25000),
        'the detector\'s session ends');
  check(await waitFor(() => bubbleWindows().length === 0, 10000), 'the bubble closes');
  check(await waitFor(() => page.evaluate(() => !window.viewerState?.connected).catch(() => true), 25000),
        'the viewer page sees the end');

  // An alert whose type only notifies: nothing opens until "立即远程".
  sendAlert('anchor', { ...ALERT, alert_key: 'notice', message: '平台通知：请查看' });
  const noticeBubble = await waitFor(() => bubbleWindows()[0], 15000);
  await sleep(1000);
  check(readLines(path.join(tmp, 'anchor.opened')).length === 1, 'a notice-only alert opens nothing by itself');
  // As on the streamer's desktop, the browser runs already: the tab is
  // there before the press, and the button is found before it.
  const page2 = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  const remoteNow = findButton(noticeBubble, REMOTE_NOW);
  check(Boolean(remoteNow), 'the bubble shows "立即远程"');
  const pressed = performance.now();
  if (remoteNow) click(remoteNow);
  const forced = await waitFor(() => readLines(path.join(tmp, 'anchor.opened'))[1], 8000, 2);
  const addressed = performance.now();
  check(Boolean(forced), '"立即远程" opens the viewer page');
  await page2.goto(forced ?? 'about:blank');
  check(await waitFor(() => page2.evaluate(() => window.viewerState?.framesDecoded > 0).catch(() => false), 20000, 10),
        'the forced remote view shows the screen');
  figures.remoteNowToFirstFrameMs = Math.round(performance.now() - pressed);
  const forcedPage = await page2.evaluate(() => ({ origin: performance.timeOrigin, marks: window.viewerState.marks,
                                                  offer: window.viewerState.offer })).catch(() => null);
  breakdown.remoteNow = {
    pressedToAddressMs: Math.round(addressed - pressed),
    // The page's marks counted from "立即远程" (the page's clock starts when it begins to load).
    pressedToPageStartMs: forcedPage && Math.round(forcedPage.origin - (performance.timeOrigin + pressed)),
    marks: forcedPage?.marks, offer: forcedPage?.offer,
  };
  clickBubble(bubbleWindows()[0], ACKNOWLEDGE);
  await waitFor(() => records().filter(r => r.path === '/rd/stop').length === 2, 10000);
  await browser.close();

  // --- the queue: one window, two machines; the second starts when the first ends ---
  await relayPost('/detector/poll', { topic: TOPIC, token: TOKEN, machine: '检测机-02', wait: 0 });
  writeConfig('queue', { receiver_mode: 'anchor', cloud, remote_auto_close: 'after_done', remote_max_windows: 1,
                         remote_duplicate_policy: 'always' });
  const queue = startReceiver('queue');
  check(await waitFor(() => queue.output.includes('started in anchor mode'), 10000), 'a second anchor starts');
  sendAlert('queue', ALERT);
  await waitFor(() => readLines(path.join(tmp, 'queue.opened')).length === 1, 8000);
  sendAlert('queue', { ...ALERT, machine: '检测机-02' });
  await sleep(1500);
  const startsBefore = records().filter(r => r.path === '/rd/start').length;
  clickBubble(bubbleWindows()[0], ACKNOWLEDGE);  // handled: both of this anchor's sessions under after_done end
  const drained = await waitFor(() => records().some(r => r.path === '/rd/start' && r.body.includes('检测机-02')), 8000);
  check(drained && records().filter(r => r.path === '/rd/start').length > startsBefore,
        'the queued machine starts when a window frees');

  // --- wrong token: the relay answers 403 and the attempt says why, in the
  // relay's own words ---
  writeConfig('wrong', { receiver_mode: 'anchor', cloud: { ...cloud, token: 'not-the-token' } });
  const wrong = startReceiver('wrong');
  await waitFor(() => wrong.output.includes('started in anchor mode'), 10000);
  sendAlert('wrong', ALERT);
  check(await waitFor(() => wrong.output.includes('创建主播远程会话失败: 房间或令牌错误'), 8000),
        'a wrong token fails with the relay\'s 403', wrong.output.slice(-300));
  check(Boolean(await waitFor(() => bubbleWindows()[0], 15000)), 'the alert is still shown');

  // --- the relay down: the alert is still shown, the attempt says why ---
  relay.kill('SIGTERM');
  await relay.exited;
  const shownBefore = anchor.output.split('alert for').length;
  sendAlert('anchor', { ...ALERT, machine: '检测机-03' });
  check(await waitFor(() => anchor.output.split('alert for').length > shownBefore, 5000), 'with the relay down the alert is shown');
  check(await waitFor(() => anchor.output.includes('创建主播远程会话失败: 无法连接中继服务器'), 8000),
        'with the relay down the attempt says why', anchor.output.slice(-300));
} catch (e) {
  check(false, 'the road runs', e.stack);
} finally {
  for (const child of children) child.kill('SIGTERM');
  await Promise.all(children.map(c => Promise.race([c.exited, sleep(3000)])));
  for (const child of children) child.kill('SIGKILL');
}
console.log(`figures: ${JSON.stringify(figures)}`);
console.log(`breakdown: ${JSON.stringify(breakdown)}`);
const detectorLog = path.join(tmp, 'detector.log');
for (const line of readLines(detectorLog)) {
  if (/WebRTC timing|taken by the relay/.test(line)) console.log(`detector: ${line}`);
}
// LIVE_E2E_KEEP_LOGS=1 keeps them after a pass too.
if (failures.length || process.env.LIVE_E2E_KEEP_LOGS) console.log(`logs kept in ${tmp}`);
else fs.rmSync(tmp, { recursive: true, force: true });
process.exit(failures.length ? 1 : 0);
