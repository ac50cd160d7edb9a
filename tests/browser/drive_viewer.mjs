// Opens the test viewer page in Debian's headless chromium, waits for its
// result, prints it as JSON, then closes the page (the viewer leaves).
// Usage: node drive_viewer.mjs <url> [hold-ms]
import { chromium } from 'playwright-core';

const [url, holdMs = '0'] = process.argv.slice(2);
// playwright gives the browser a new, empty profile of its own.
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
         '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required'],
});
let code = 0;
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.result !== null, null, { timeout: 30000 });
  const result = await page.evaluate(() => window.result);
  console.log(JSON.stringify(result));
  await new Promise(r => setTimeout(r, Number(holdMs)));
  await page.close({ runBeforeUnload: true });
} catch (e) {
  console.log(JSON.stringify({ error: String(e) }));
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
