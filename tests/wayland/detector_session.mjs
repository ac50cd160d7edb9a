// A detector on a Wayland desktop, end to end: the development relay, a
// detector in the headless sway lab (capture through the ScreenCast portal,
// input through the wlroots virtual pointer and keyboard), and headless
// chromium as the viewer. Run by run_detector_session.sh, inside a network
// namespace with only loopback, with the lab started.
// Usage: node detector_session.mjs <build dir> <lab.sh>
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const lab = process.argv[3] ?? path.join(here, 'lab.sh');
const { chromium } = await import(path.join(root, 'tests/browser/node_modules/playwright-core/index.mjs'));
const { CHROMIUM_ARGS } = await import(path.join(root, 'tests/browser/browsers.mjs'));
const { makeRoad, relayPost: post, waitFor } = await import(path.join(root, 'bench/road.mjs'));

const RELAY = 'http://127.0.0.1:8765';
const TOPIC = 'room-wayland';
const TOKEN = 'tok-wayland';
const MACHINE = 'wayland-detector';
const LAB_USER = process.env.WAYLAND_LAB_USER ?? 'waylandlab';
// The detector runs as the lab's user: its files live where that user may write.
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'wayland-detector-'));
spawnSync('chown', ['-R', LAB_USER, tmp]);
fs.chmodSync(tmp, 0o755);
const road = makeRoad(tmp);
const failures = [];
const figures = {};

function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || !detail ? '' : `: ${detail}`}`);
  if (!ok) failures.push(what);
  return ok;
}
const start = road.start;
// A command on the lab's desktop, as its user.
const inLab = (name, ...command) => start(name, lab, ['run', '--', ...command]);
const labOutput = (...command) => spawnSync(lab, ['run', '--', ...command], { encoding: 'utf8' }).stdout ?? '';
const relayPost = (p, body) => post(RELAY, p, body);

// The rectangle sway gives the window whose app_id is `appId`, or null.
function windowRect(appId) {
  let tree;
  try {
    tree = JSON.parse(labOutput('swaymsg', '-t', 'get_tree', '-r'));
  } catch {
    return null;
  }
  const stack = [tree];
  while (stack.length) {
    const node = stack.pop();
    if (node.app_id === appId && node.rect) return node.rect;
    stack.push(...(node.nodes ?? []), ...(node.floating_nodes ?? []));
  }
  return null;
}

// The colour of the picture the page shows at (fx, fy), fractions of its size.
const pixelAt = (page, fx, fy) => page.evaluate(([fx, fy]) => {
  const video = document.querySelector('video');
  if (!video || !video.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(video, 0, 0);
  const d = ctx.getImageData(Math.floor(fx * canvas.width), Math.floor(fy * canvas.height), 1, 1).data;
  return [d[0], d[1], d[2]];
}, [fx, fy]).catch(() => null);
const isRed = p => p && p[0] > 200 && p[1] < 60 && p[2] < 60;

let browser;
try {
  // STUN on loopback: in a namespace with nothing but loopback, chromium
  // offers no candidate at all without one.
  start('stun', 'turnserver', ['-n', '--listening-ip=127.0.0.1', '--listening-port=3478', '--stun-only',
                               '--no-cli', '--no-tls', '--no-dtls', '--log-file=stdout']);
  const relay = start('relay', path.join(build, 'bin/live-relay'),
                      ['--store', ':memory:', '--room', `${TOPIC}:${TOKEN}`, '--viewer-ice', '[{"urls": "stun:127.0.0.1:3478"}]']);
  check(await waitFor(() => relay.output.includes('listening on http://127.0.0.1:8765'), 5000), 'relay listens');

  const home = path.join(tmp, 'detector');
  fs.mkdirSync(home, { mode: 0o700 });
  fs.writeFileSync(path.join(home, 'config.json'), JSON.stringify({
    receiver_mode: 'detector', machine_name: MACHINE, cloud: { server: RELAY, topic: TOPIC, token: TOKEN },
    ice_servers: ['stun:127.0.0.1:3478'] }));
  spawnSync('chown', ['-R', LAB_USER, home]);
  // A native Wayland client, as on a desktop without XWayland.
  const detector = inLab('detector', 'env', `LIVE_RECEIVER_CONFIG=${home}/config.json`, `HOME=${home}`,
                         'QT_QPA_PLATFORM=wayland', path.join(build, 'bin/live-receiver'));
  check(await waitFor(() => detector.output.includes('detector mode as'), 15000), 'the detector starts',
        detector.output.slice(-600));
  const said = await waitFor(() => /desktop session: (.*)/.exec(detector.output), 10000);
  check(said && /^Wayland \(sway\); screen capture: 桌面门户 ScreenCast v\d+/.test(said[1]),
        'the detector logs the Wayland session and the portal capture', said?.[1] ?? detector.output.slice(-600));
  // Poll reaches the relay before the session is asked for.
  const started = await waitFor(async () => {
    const reply = await relayPost('/rd/start', { topic: TOPIC, machine: MACHINE, token: TOKEN, kind: 'detector' })
      .catch(() => null);
    return reply?.ok ? reply : null;
  }, 10000, 200);
  check(Boolean(started), 'the relay grants a session for the detector');

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const url = `${RELAY}/rd.html?sid=${started?.sid}&view=${started?.view_token}&name=${MACHINE}&quality=balance&auto=1`;
  const opened = performance.now();
  await page.goto(url);
  const framed = await waitFor(() => page.evaluate(() => window.viewerState?.framesDecoded > 0).catch(() => false),
                               20000, 10);
  figures.pageToFirstFrameMs = Math.round(performance.now() - opened);
  check(framed, 'chromium decodes frames of the Wayland screen',
        JSON.stringify(await page.evaluate(() => window.viewerState).catch(() => null)));
  // The detector's window fills the screen (sway tiles it); the bottom
  // right corner of the picture is what the portal sees there.
  const size = await page.evaluate(() => [document.querySelector('video')?.videoWidth,
                                          document.querySelector('video')?.videoHeight]);
  check(size[0] === 1920 && size[1] === 1080, 'the picture is the 1920x1080 screen at its own size', size);

  // A window that reports what it receives, tiled beside the detector's.
  const wev = inLab('wev', 'stdbuf', '-oL', 'wev', '-f', 'wl_pointer:button', '-f', 'wl_keyboard:key',
                    '-f', 'wl_pointer:motion');
  const rect = await waitFor(() => windowRect('wev'), 10000, 100);
  check(Boolean(rect), 'the test window is on the screen');
  // The new window reaches the viewer: a frame after a change.
  const changed = await waitFor(async () => {
    const p = await pixelAt(page, (rect.x + rect.width / 2) / 1920, (rect.y + rect.height / 2) / 1080);
    return p && !isRed(p) ? p : null;
  }, 5000, 50);
  check(Boolean(changed), 'the picture follows the screen (a new window shows)');

  const video = await page.locator('video').boundingBox();
  const target = [rect.x + rect.width / 2, rect.y + rect.height / 2];
  const clickedAt = performance.now();
  await page.mouse.click(video.x + video.width * (target[0] / 1920), video.y + video.height * (target[1] / 1080));
  const pressed = await waitFor(() => /button: 272 \(left\), state: 1 \(pressed\)/.test(wev.output), 5000, 10);
  figures.clickToWindowMs = Math.round(performance.now() - clickedAt);
  const released = await waitFor(() => /button: 272 \(left\), state: 0 \(released\)/.test(wev.output), 5000, 10);
  check(pressed && released, 'a click on the picture reaches the Wayland window', wev.output.slice(-400));
  // Characters the US layout lacks go in as text (no key events) under
  // playwright, so the keys here are ones it presses.
  await page.keyboard.type('wA7');
  check(await waitFor(() => ['w', 'A', '7'].every(k => new RegExp(`sym: ${k} +\\(`).test(wev.output)), 5000),
        'keys typed on the page reach the Wayland window', wev.output.slice(-600));

  await page.close();
  check(await waitFor(() => detector.output.includes(`remote session ${started?.sid} ended`), 15000),
        'the detector ends the session when the viewer leaves');
} catch (e) {
  check(false, 'the run went through', e.stack);
} finally {
  if (browser) await browser.close().catch(() => {});
  await road.stopAll();
}
console.log(`figures: ${JSON.stringify(figures)}`);
const timing = fs.readFileSync(path.join(tmp, 'detector.log'), 'utf8').split('\n').filter(l => /WebRTC timing/.test(l));
for (const line of timing) console.log(`detector: ${line}`);
if (failures.length) {
  console.log(`logs kept in ${tmp}`);
  console.log(`${failures.length} check(s) failed`);
  process.exit(1);
}
fs.rmSync(tmp, { recursive: true, force: true });
console.log('all checks passed');
