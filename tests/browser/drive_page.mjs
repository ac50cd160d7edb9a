// Drives the relay's viewer page (rd.html) step by step for a test that
// changes things on the remote screen in between: opens the page in a
// headless browser, then takes one JSON command a line on stdin and
// answers each with one JSON line on stdout. The end of stdin closes the
// page (the viewer leaves) and the browser.
// Usage: node drive_page.mjs <url> [chromium|firefox]
//
// Commands:
//   {"wait": <subset>, "timeout_ms": n}
//       until window.viewerState holds `subset` (every key given, nested,
//       with that value); answers {"state": viewerState, "drawn": probe},
//       or {"error": "...", "state": ...} when it did not within the time
//   {"move": {"fx": f, "fy": f}}
//       moves the local mouse to that fraction of the shown picture
//       (rounded to a whole client pixel); answers {"client": {x, y}, "state": ..., "drawn": probe}
// `drawn`: the remote pointer's overlay as the page lays it out:
//   {overlay: {left, top, width, height, hidden, naturalWidth,
//   naturalHeight}, picture: {left, top, width, height} (the video's
//   content box), hotPixel: [r, g, b, a] of the image at its hotspot,
//   videoCursor: the CSS cursor over the video}.
//
// Both browsers as launchBrowser starts them (browsers.mjs): nothing leaves
// loopback; Firefox must run under in_loopback_netns.sh.
import readline from 'node:readline';
import { launchBrowser, viewerStateHolds as holds } from './browsers.mjs';

const [url, browserName = 'chromium'] = process.argv.slice(2);

// Runs in the page.
async function probe() {
  const overlay = document.getElementById('cursor');
  const video = document.getElementById('screen');
  const box = video.getBoundingClientRect();
  let picture = null;
  if (video.videoWidth && video.videoHeight) {
    const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
    const width = video.videoWidth * scale, height = video.videoHeight * scale;
    picture = { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height,
                frameWidth: video.videoWidth, frameHeight: video.videoHeight };
  }
  let hotPixel = null;
  const cursor = window.viewerState.cursor;
  if (overlay.src && cursor && typeof cursor.hot_x === 'number') {
    try {
      await overlay.decode();
      const canvas = document.createElement('canvas');
      canvas.width = overlay.naturalWidth;
      canvas.height = overlay.naturalHeight;
      const context = canvas.getContext('2d');
      context.drawImage(overlay, 0, 0);
      hotPixel = Array.from(context.getImageData(cursor.hot_x, cursor.hot_y, 1, 1).data);
    } catch (e) {
      hotPixel = String(e);
    }
  }
  const r = overlay.getBoundingClientRect();
  return {
    overlay: { left: r.left, top: r.top, width: r.width, height: r.height, hidden: overlay.hidden,
               naturalWidth: overlay.naturalWidth, naturalHeight: overlay.naturalHeight },
    picture, hotPixel, videoCursor: getComputedStyle(video).cursor,
  };
}

// Runs in the page: the client point at fractions of the shown picture.
function pictureAt({ fx, fy }) {
  const video = document.getElementById('screen');
  const box = video.getBoundingClientRect();
  const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
  const width = video.videoWidth * scale, height = video.videoHeight * scale;
  return { x: box.left + (box.width - width) / 2 + fx * width, y: box.top + (box.height - height) / 2 + fy * height };
}

const reply = value => process.stdout.write(JSON.stringify(value) + '\n');
const readState = page => page.evaluate(() => window.viewerState);

let browser = null;
let code = 0;
try {
  browser = await launchBrowser(browserName);
  const page = await browser.newPage();
  await page.goto(url);
  reply({ ready: true });
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (!line.trim()) continue;
    const command = JSON.parse(line);
    try {
      if (command.wait) {
        await page.waitFor(holds, command.timeout_ms ?? 20000, command.wait);
        reply({ state: await readState(page), drawn: await page.evaluate(probe) });
      } else if (command.move) {
        // Whole pixels: WebDriver BiDi's pointer moves take no fractions.
        const at = await page.evaluate(pictureAt, command.move);
        const client = { x: Math.round(at.x), y: Math.round(at.y) };
        // Answered once the page has handled the move (all its listeners
        // run in the one dispatch), whenever the driver's call returns.
        await page.evaluate(() => {
          window.__driverMoved = false;
          addEventListener('mousemove', () => { window.__driverMoved = true; }, { once: true });
        });
        await page.raw.mouse.move(client.x, client.y);
        await page.waitFor(() => window.__driverMoved, 10000);
        reply({ client, state: await readState(page), drawn: await page.evaluate(probe) });
      } else {
        reply({ error: 'unknown command: ' + line });
      }
    } catch (e) {
      reply({ error: String(e), state: await readState(page).catch(() => null) });
    }
  }
  await page.close();
} catch (e) {
  reply({ error: String(e) });
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
}
process.exit(code);
