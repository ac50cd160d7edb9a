// Opens a test viewer page in a headless browser, waits for its result,
// prints it as JSON, then closes the page (the viewer leaves).
// Usage: node drive_viewer.mjs <url> [hold-ms] [chromium|firefox]
//
// The result of a test page (viewer.html) is its window.result; that of the
// relay's viewer page (rd.html) its window.viewerState, once it shows a
// picture or says that it failed.
//
// chromium: Debian's chromium driven by playwright-core.
// firefox: Debian's firefox-esr driven by puppeteer-core over WebDriver BiDi.
// Firefox gathers no candidates in a network namespace without a default
// route, so it must run in one made by in_loopback_netns.sh.
// Both browsers start on a new, empty profile with every download, update
// and report to the outside turned off: the tests stay on loopback.
import { CHROMIUM_ARGS, FIREFOX_PREFS } from './browsers.mjs';

const [url, holdMs = '0', browserName = 'chromium'] = process.argv.slice(2);

// A page that gives no result says where it stood, for the failure's text.
async function settle(waiting, page) {
  try {
    await waiting;
  } catch (e) {
    const where = await page.evaluate(() => ({
      connection: window.pc?.connectionState, ice: window.pc?.iceConnectionState,
      gathering: window.pc?.iceGatheringState, log: window.log,
    })).catch(() => null);
    throw new Error(`${e.message}; page: ${JSON.stringify(where)}`);
  }
}

function resultReady() {
  const state = window.viewerState;
  return window.result != null ||
    (state != null && (state.framesDecoded > 0 || String(state.status).startsWith('连接失败')));
}
const readResult = () => window.result ?? window.viewerState;

// Each browser behind the same three steps: open, read the result, leave.
async function launch(name) {
  if (name === 'firefox') {
    const { default: puppeteer } = await import('puppeteer-core');
    const browser = await puppeteer.launch({
      browser: 'firefox',
      executablePath: '/usr/bin/firefox-esr',
      headless: true,
      protocol: 'webDriverBiDi',
      extraPrefsFirefox: FIREFOX_PREFS,
    });
    return {
      async open(address) {
        const page = await browser.newPage();
        await page.goto(address);
        await settle(page.waitForFunction(resultReady, { timeout: 30000, polling: 50 }), page);
        return { result: await page.evaluate(readResult), close: () => page.close({ runBeforeUnload: true }) };
      },
      close: () => browser.close(),
    };
  }
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
  return {
    async open(address) {
      const page = await browser.newPage();
      await page.goto(address);
      await settle(page.waitForFunction(resultReady, null, { timeout: 30000 }), page);
      return { result: await page.evaluate(readResult), close: () => page.close({ runBeforeUnload: true }) };
    },
    close: () => browser.close(),
  };
}

let code = 0;
let browser = null;
try {
  browser = await launch(browserName);
  const { result, close } = await browser.open(url);
  console.log(JSON.stringify(result));
  await new Promise(r => setTimeout(r, Number(holdMs)));
  await close();
} catch (e) {
  console.log(JSON.stringify({ error: String(e) }));
  code = 1;
} finally {
  if (browser) await browser.close().catch(() => {});
}
process.exit(code);
