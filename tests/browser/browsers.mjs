// The two real browsers the tests and benchmarks drive, started the same way
// everywhere: Debian's chromium through playwright-core, Debian's
// firefox-esr through puppeteer-core over WebDriver BiDi. Both start on a
// new, empty profile with every download, update and report to the outside
// turned off, so that nothing leaves loopback.
//
// Firefox gathers no candidates in a network namespace without a default
// route, so it must run in one made by in_loopback_netns.sh.
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, 'package.json'));
const load = name => import(pathToFileURL(require.resolve(name)).href);

// What Firefox needs for a loopback WebRTC viewer, and what keeps a fresh
// profile quiet.
export const FIREFOX_PREFS = {
  // H.264 through the system's FFmpeg; without it Firefox offers H.264 only
  // with the OpenH264 plugin, which it would download.
  'media.webrtc.hw.h264.enabled': true,
  'media.gmp-manager.updateEnabled': false,
  'media.gmp-gmpopenh264.enabled': false,
  'media.gmp-gmpopenh264.autoupdate': false,
  'media.gmp-manager.url': 'http://127.0.0.1:9/',
  // Loopback candidates, and host candidates by address, not by mDNS name.
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.peerconnection.ice.default_address_only': false,
  'media.autoplay.default': 0,
  'app.update.enabled': false,
  'app.update.auto': false,
  'app.update.disabledForTesting': true,
  'app.normandy.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.blockedURIs.enabled': false,
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'browser.search.update': false,
  'browser.discovery.enabled': false,
  'browser.ping-centre.telemetry': false,
  'browser.newtabpage.enabled': false,
  'browser.startup.page': 0,
  'datareporting.healthreport.uploadEnabled': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.server': '',
  'extensions.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'extensions.blocklist.enabled': false,
  'extensions.systemAddon.update.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.predictor.enabled': false,
  'network.trr.mode': 5,
  'services.settings.server': 'http://127.0.0.1:9/',
  'security.OCSP.enabled': 0,
  'security.remote_settings.crlite_filters.enabled': false,
  'geo.provider.network.url': '',
};

// Runs in the viewer page (a waitFor condition): whether window.viewerState
// holds `wanted`, every key given, nested, with equal values.
export function viewerStateHolds(wanted) {
  const match = (actual, want) => {
    if (want === null || typeof want !== 'object') return actual === want;
    if (actual === null || typeof actual !== 'object') return false;
    return Object.keys(want).every(key => match(actual[key], want[key]));
  };
  return window.viewerState != null && match(window.viewerState, wanted);
}

export const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
];

// One browser behind the same few calls, whichever it is:
//   const b = await launchBrowser('chromium' | 'firefox');
//   const page = await b.newPage();   page.goto(url), page.evaluate(fn, arg),
//                                     page.waitFor(fn, timeoutMs, arg), page.close()
//                                     (arg optional: a JSON value handed to fn)
//   await b.close();
// `init` (optional): script text run in every new document before its own
// scripts. `executablePath` (optional): what to start in place of the
// browser's own executable, with the same arguments, e.g. a script that
// starts it in another network namespace (both drivers talk to the browser
// over pipes or loopback, which such a script keeps).
// Each page also has the real input the tests need, the same in both:
// page.move(x, y), page.click(x, y), page.dblclick(x, y), page.wheel(dy) (at
// the last position), page.chord(modifiers, key) (keys by their code names),
// page.type(text), and page.tab(): another page of the same profile (tabs
// that share storage and BroadcastChannels).
export async function launchBrowser(name, { init, executablePath } = {}) {
  if (name === 'firefox') {
    const loaded = await load('puppeteer-core');
    const puppeteer = loaded.default ?? loaded;
    const browser = await puppeteer.launch({
      browser: 'firefox', executablePath: executablePath ?? '/usr/bin/firefox-esr', headless: true,
      protocol: 'webDriverBiDi', extraPrefsFirefox: FIREFOX_PREFS,
    });
    const open = async () => {
      const page = await browser.newPage();
      if (init) await page.evaluateOnNewDocument(init);
      return {
        goto: url => page.goto(url),
        evaluate: (fn, arg) => page.evaluate(fn, arg),
        waitFor: (fn, timeout, arg) => page.waitForFunction(fn, { timeout, polling: 5 }, arg),
        close: () => page.close({ runBeforeUnload: true }),
        // Whole pixels: WebDriver BiDi's pointer actions take no fractions.
        move: (x, y) => page.mouse.move(Math.round(x), Math.round(y)),
        click: (x, y) => page.mouse.click(Math.round(x), Math.round(y)),
        dblclick: (x, y) => page.mouse.click(Math.round(x), Math.round(y), { count: 2 }),
        // A key with modifiers held, e.g. chord(['Control'], 'KeyV').
        chord: async (modifiers, key) => {
          for (const m of modifiers) await page.keyboard.down(m);
          await page.keyboard.press(key);
          for (const m of [...modifiers].reverse()) await page.keyboard.up(m);
        },
        wheel: dy => page.mouse.wheel({ deltaY: dy }),
        type: text => page.keyboard.type(text),
        tab: open,
        raw: page,
      };
    };
    return { newPage: open, close: () => browser.close() };
  }
  const playwright = await load('playwright-core');
  const chromium = playwright.chromium ?? playwright.default.chromium;
  const browser = await chromium.launch({ executablePath: executablePath ?? '/usr/bin/chromium', headless: true,
                                         args: CHROMIUM_ARGS });
  const wrap = page => ({
    goto: url => page.goto(url),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, timeout, arg) => page.waitForFunction(fn, arg, { timeout, polling: 5 }),
    close: () => page.close({ runBeforeUnload: true }),
    move: (x, y) => page.mouse.move(Math.round(x), Math.round(y)),
    click: (x, y) => page.mouse.click(Math.round(x), Math.round(y)),
    dblclick: (x, y) => page.mouse.dblclick(Math.round(x), Math.round(y)),
    chord: async (modifiers, key) => {
      for (const m of modifiers) await page.keyboard.down(m);
      await page.keyboard.press(key);
      for (const m of [...modifiers].reverse()) await page.keyboard.up(m);
    },
    wheel: dy => page.mouse.wheel(0, dy),
    type: text => page.keyboard.type(text),
    tab: async () => wrap(await page.context().newPage()),
    raw: page,
  });
  return {
    async newPage() {
      // A context of its own per page: the pages of one test share nothing
      // unless they are tabs of one another (tab()).
      const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
      if (init) await context.addInitScript({ content: init });
      return wrap(await context.newPage());
    },
    close: () => browser.close(),
  };
}
