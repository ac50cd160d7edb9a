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
const [url, holdMs = '0', browserName = 'chromium'] = process.argv.slice(2);

// What Firefox needs for a loopback WebRTC viewer, and what keeps a fresh
// profile quiet.
const FIREFOX_PREFS = {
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

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
];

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
