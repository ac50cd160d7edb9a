// The relay's viewer page (rd.html) as a viewer uses it: a real live-relay,
// the real page in a real browser, and a detector of the test's making
// (fake_detector.js in a Chromium page of its own, with this script polling
// the relay for it), so the test reads every message the page sends and
// says what the detector would. One case after another, each on a session
// of its own; waits have generous deadlines and nothing is timed.
// Usage: node viewer_page_test.mjs <live-relay> <rd.html> <chromium|firefox> [case name part]
// Exit status: 0 all passed, 1 a case failed, 77 skipped (no browser).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { launchBrowser, viewerStateHolds as holds } from './browsers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [relayExe, pagePath, browserName = 'chromium', only = ''] = process.argv.slice(2);
const ROOM = { topic: 'room-page', token: 'tok' };
const MACHINE = 'pc-1';
const WAIT_MS = 30000;

if (browserName === 'firefox' && !fs.existsSync('/usr/bin/firefox-esr')) process.exit(77);
if (!fs.existsSync('/usr/bin/chromium')) process.exit(77);
for (const driver of ['playwright-core', browserName === 'firefox' ? 'puppeteer-core' : 'playwright-core']) {
  if (!fs.existsSync(path.join(here, 'node_modules', driver))) {
    console.log(`SKIP: ${driver} is not installed (scripts/setup installs it)`);
    process.exit(77);
  }
}
if (browserName === 'firefox' && !process.env.LIVE_LOOPBACK_NETNS) {
  console.log('SKIP: Firefox runs only under in_loopback_netns.sh');
  process.exit(77);
}

class Failure extends Error {}
function check(condition, what, detail) {
  if (!condition) throw new Failure(what + (detail === undefined ? '' : ': ' + JSON.stringify(detail)));
}
function same(actual, expected, what) {
  check(JSON.stringify(actual) === JSON.stringify(expected), what,
        { actual, expected });
}

// ---- the relay -------------------------------------------------------------------

async function startRelay() {
  // A short offer wait: a page whose detector does not answer hears so soon
  // and tries again.
  const relay = spawn(relayExe, ['--store', ':memory:', '--listen', '127.0.0.1:0', '--room', `${ROOM.topic}:${ROOM.token}`,
                                 '--page', pagePath, '--offer-wait', '3'], { stdio: ['ignore', 'pipe', 'pipe'] });
  relay.stderr.on('data', chunk => { relayLog += chunk; });
  const line = await new Promise((resolve, reject) => {
    readline.createInterface({ input: relay.stdout }).once('line', resolve);
    relay.once('exit', code => reject(new Error('relay ended with ' + code)));
  });
  const match = /listening on (http:\/\/\S+)/.exec(line);
  if (!match) throw new Error('relay said: ' + line);
  return { process: relay, base: match[1] };
}
let relayLog = '';

async function post(base, route, body) {
  const response = await fetch(base + route, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return { status: response.status, body: await response.json() };
}

// ---- the detector ----------------------------------------------------------------

// Polls the relay for its machine while `polling`, answering each offer
// through its page.
class Detector {
  constructor(base, page) {
    this.base = base;
    this.page = page;
    this.polling = true;
    this.offers = 0;
    this.running = this.loop();
  }
  async loop() {
    while (!this.closed) {
      if (!this.polling) {
        await new Promise(r => setTimeout(r, 50));
        continue;
      }
      let reply;
      try {
        reply = await post(this.base, '/detector/poll', { ...ROOM, machine: MACHINE, wait: 1 });
      } catch (e) {
        if (this.closed) return;
        throw e;
      }
      for (const event of reply.body.events || []) {
        if (event.type !== 'offer' || !this.polling) continue;
        this.offers++;
        const answer = await this.page.evaluate(offer => window.detector.answer(offer), event.offer);
        await post(this.base, '/detector/answer', { ...ROOM, machine: MACHINE, sid: event.sid, answer });
      }
    }
  }
  events() {
    return this.page.evaluate(() => window.detector.events());
  }
  // Waits until the page's events (all, in order) satisfy `test`; returns them.
  async waitEvents(test, what) {
    const deadline = Date.now() + WAIT_MS;
    for (;;) {
      const events = await this.events();
      if (test(events)) return events;
      if (Date.now() > deadline) throw new Failure('no ' + what + '; events: ' + JSON.stringify(events.slice(-20)));
      await new Promise(r => setTimeout(r, 50));
    }
  }
  async close() {
    this.closed = true;
    await this.running.catch(() => {});
  }
}

// ---- the page ----------------------------------------------------------------------

async function waitState(page, wanted, what) {
  try {
    await page.waitFor(holds, WAIT_MS, wanted);
  } catch (e) {
    const state = await page.evaluate(() => window.viewerState).catch(() => null);
    throw new Failure(`${what}: page never held ${JSON.stringify(wanted)}; state: ` +
                      JSON.stringify(state && { status: state.status, statusLog: state.statusLog, view: state.view,
                                                zoom: state.zoom, quality: state.quality, frozen: state.frozen,
                                                toolbarVisible: state.toolbarVisible, ended: state.ended }));
  }
  return page.evaluate(() => window.viewerState);
}

const rectOf = (page, selector) => page.evaluate(s => {
  const element = document.querySelector(s);
  if (!element) return null;
  const r = element.getBoundingClientRect();
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}, selector);

// A toolbar button clicked as a viewer does: the pointer to the top edge
// brings the toolbar back, then onto the button.
async function press(page, selector) {
  await page.move(300, 1);
  await waitState(page, { toolbarVisible: true }, 'toolbar back at the top edge');
  // Slid all the way in, so the button is where it will be clicked.
  await page.waitFor(() => document.getElementById('toolbar').getBoundingClientRect().top >= 0, WAIT_MS);
  const r = await rectOf(page, selector);
  check(r && r.width > 0, 'a button to press: ' + selector);
  await page.click(r.left + r.width / 2, r.top + r.height / 2);
}

// The pointer off the toolbar and the toolbar gone, so it covers nothing.
async function toolbarAway(page) {
  const size = await page.evaluate(() => ({ w: innerWidth, h: innerHeight }));
  await page.move(size.w / 2, size.h * 0.8);
  await waitState(page, { toolbarVisible: false }, 'toolbar hidden');
}

// Where the frame is drawn (object-fit: contain in the video's box), by
// the browser's layout.
const pictureBox = page => page.evaluate(() => {
  const video = document.getElementById('screen');
  const box = video.getBoundingClientRect();
  const scale = Math.min(box.width / video.videoWidth, box.height / video.videoHeight);
  const width = video.videoWidth * scale, height = video.videoHeight * scale;
  return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height,
           frameWidth: video.videoWidth, frameHeight: video.videoHeight };
});

// The detector's own rule: fraction f of the frame is pixel round(f * (size - 1)).
const pixelOf = (f, size) => Math.round(f * (size - 1));

// The remote pixel a client point is over, by the browser's layout: the
// frame's `size` pixels side by side across `length` client pixels.
const pixelUnder = (c, start, length, size) => Math.min(size - 1, Math.max(0, Math.floor((c - start) / length * size)));

// A whole client pixel over remote pixel (px, py), or null when the scale
// shown leaves that pixel out (below 1:1 some have no whole client pixel).
function clientFor(box, px, py) {
  const search = (p, size, start, length) => {
    const middle = Math.floor(start + (p + 0.5) / size * length);
    for (const c of [middle, middle - 1, middle + 1]) {
      if (pixelUnder(c, start, length, size) === p) return c;
    }
    return null;
  };
  const x = search(px, box.frameWidth, box.left, box.width);
  const y = search(py, box.frameHeight, box.top, box.height);
  return x === null || y === null ? null : { x, y };
}

// ---- the cases ---------------------------------------------------------------------

// Each case gets a session, a detector page and a connected viewer page.
const CASES = [];
const test = (name, body, options = {}) => CASES.push({ name, body, ...options });

const TOOLBAR_BUTTONS = [
  ['#reconnect', '重新连接'], ['#fullscreen', '全屏'], ['#view-fit', '适应窗口'], ['#view-actual', '实际大小'],
  ['#zoom-in', '放大'], ['#zoom-out', '缩小'], ['#quality-menu', '画质'], ['#keys-menu', '发送按键'],
  ['#paste', '粘贴文本'], ['#copy-remote', '复制远程剪贴板'], ['#stats-toggle', '统计'],
];

test('toolbar: named buttons, hides when the pointer leaves, back at the top edge, stays for an open menu', async ({ page }) => {
  const named = await page.evaluate(selectors => selectors.map(([s]) => {
    const b = document.querySelector(s);
    return b && { text: b.textContent, title: b.title, aria: b.getAttribute('aria-label') };
  }), TOOLBAR_BUTTONS);
  TOOLBAR_BUTTONS.forEach(([selector, label], i) => {
    check(named[i], 'button ' + selector);
    check(named[i].aria === label, `${selector} aria-label`, named[i]);
    check(named[i].title.startsWith(label), `${selector} title`, named[i]);
  });
  const menuItems = await page.evaluate(() => Array.from(document.querySelectorAll('.menu-items button'))
    .map(b => ({ title: b.title, aria: b.getAttribute('aria-label') })));
  check(menuItems.length === 10 && menuItems.every(m => m.title && m.aria), 'menu items named', menuItems);
  await toolbarAway(page);
  await page.move(400, 2);
  await waitState(page, { toolbarVisible: true }, 'toolbar back');
  await press(page, '#keys-menu');
  const kept = (await page.evaluate(() => window.viewerState.toolbarKept));
  const size = await page.evaluate(() => ({ w: innerWidth, h: innerHeight }));
  await page.move(size.w / 2, size.h * 0.8);
  // The hide timer ran (and counted why it kept the toolbar): still shown.
  await page.waitFor(k => window.viewerState.toolbarKept > k, WAIT_MS, kept);
  const state = await page.evaluate(() => window.viewerState);
  check(state.toolbarVisible, 'toolbar stays while the menu is open');
});

// The views a click is mapped in: how to get there, and remote pixels on
// the part of the picture shown there. At 1:1 the right half of the frame:
// the raw fractions of the points would land there one pixel left.
const VIEWS = [
  { name: 'fit', buttons: ['#view-fit'], view: 'fit', targets: [[100, 80], [400, 300], [1200, 600]] },
  { name: '1:1 scrolled to the far corner', buttons: ['#view-actual'], view: 'actual', zoom: 1,
    scroll: true, targets: [[1500, 820], [1000, 700], [1599, 899]] },
  { name: 'zoomed to 200 %', buttons: ['#view-actual', '#zoom-in', '#zoom-in', '#zoom-in'], view: 'zoom', zoom: 2,
    scroll: true, targets: [[1500, 820], [1300, 700], [1599, 899]] },
];

test('pointer: a click lands on the remote pixel under it in every view; the wheel by view', async ({ page, detector }) => {
  for (const v of VIEWS) {
    for (const button of v.buttons) await press(page, button);
    const wanted = v.zoom ? { view: v.view, zoom: v.zoom } : { view: v.view };
    await waitState(page, wanted, v.name);
    if (v.scroll) {
      await page.evaluate(() => new Promise(resolve => {
        const stage = document.getElementById('stage');
        stage.addEventListener('scroll', () => resolve(), { once: true });
        stage.scrollTo(1e6, 1e6);
      }));
    }
    await toolbarAway(page);
    const box = await pictureBox(page);
    for (const [px, py] of v.targets) {
      const at = clientFor(box, px, py);
      check(at, `${v.name}: pixel ${px},${py} can be pointed at`, box);
      const before = (await detector.events()).length;
      await page.click(at.x, at.y);
      const events = await detector.waitEvents(e => e.slice(before).some(x => x.type === 'up'), 'click');
      const down = events.slice(before).find(e => e.type === 'down');
      check(down, `${v.name}: a press`, events.slice(before));
      // The fractions name the pixel under the pointer, p / (size - 1), and
      // the detector's rounding gives back that pixel.
      check(Math.abs(down.x - px / (box.frameWidth - 1)) < 2e-6 &&
            Math.abs(down.y - py / (box.frameHeight - 1)) < 2e-6, `${v.name}: fractions`, { down, at, box });
      same([pixelOf(down.x, box.frameWidth), pixelOf(down.y, box.frameHeight)], [px, py], `${v.name}: remote pixel`);
    }
    // Fit: the wheel is the remote's. Scrolled views: it moves the view.
    const scroll = () => page.evaluate(() => document.getElementById('stage').scrollTop);
    const before = (await detector.events()).length;
    const top = await scroll();
    // Over the picture, inside the window (a zoomed picture's middle may be
    // scrolled out of it).
    const size = await page.evaluate(() => ({ w: innerWidth, h: innerHeight }));
    const over = { x: Math.max(box.left, 0) + size.w / 4, y: Math.max(box.top, 0) + size.h / 4 };
    await page.move(over.x, over.y);
    await page.wheel(v.scroll ? -200 : 120);
    if (v.scroll) {
      await page.waitFor(t => document.getElementById('stage').scrollTop < t, WAIT_MS, top).catch(async e => {
        throw new Failure(`${v.name}: the wheel did not scroll: ` + JSON.stringify(await page.evaluate(() => {
          const s = document.getElementById('stage');
          return { top: s.scrollTop, sh: s.scrollHeight, ch: s.clientHeight, wheels: window.__wheels };
        })));
      });
      // A click after the wheel: every wheel event it sent would be before it.
      await page.click(over.x, over.y);
      const events = await detector.waitEvents(e => e.slice(before).some(x => x.type === 'up'), 'click after wheel');
      check(!events.slice(before).some(e => e.type === 'wheel'), `${v.name}: no wheel to the remote`, events.slice(before));
    } else {
      const events = await detector.waitEvents(e => e.slice(before).some(x => x.type === 'wheel'), 'wheel');
      const wheel = events.slice(before).find(e => e.type === 'wheel');
      check(wheel.dy > 0, 'wheel down', wheel);
      check((await scroll()) === top, 'fit view does not scroll');
    }
  }
});

const SPECIAL = [
  ['Ctrl+Alt+Del', [['Control', 'ControlLeft'], ['Alt', 'AltLeft'], ['Delete', 'Delete']]],
  ['Win（Super）', [['Meta', 'MetaLeft']]],
  ['Alt+Tab', [['Alt', 'AltLeft'], ['Tab', 'Tab']]],
  ['Alt+F4', [['Alt', 'AltLeft'], ['F4', 'F4']]],
  ['Esc', [['Escape', 'Escape']]],
  ['PrtSc', [['PrintScreen', 'PrintScreen']]],
  ['Ctrl+Shift+Esc', [['Control', 'ControlLeft'], ['Shift', 'ShiftLeft'], ['Escape', 'Escape']]],
];

test('special keys: each is its real sequence of presses and releases', async ({ page, detector }) => {
  for (const [label, keys] of SPECIAL) {
    const before = (await detector.events()).length;
    await press(page, '#keys-menu');
    const index = await page.evaluate(l => Array.from(document.querySelectorAll('#keys-items button'))
      .findIndex(b => b.textContent === l), label);
    check(index >= 0, 'menu item ' + label);
    await press(page, `#keys-items button:nth-child(${index + 1})`);
    const expected = [...keys.map(([key, code]) => ({ type: 'keydown', key, code })),
                      ...keys.slice().reverse().map(([key, code]) => ({ type: 'keyup', key, code }))];
    const events = await detector.waitEvents(e => e.filter((x, i) => i >= before && x.type.startsWith('key')).length >=
                                              expected.length, label);
    same(events.slice(before).filter(e => e.type.startsWith('key')).map(({ type, key, code }) => ({ type, key, code })),
         expected, label);
  }
});

test('quality: the address level first, a change is one event, the detector reply shows', async ({ page, detector }) => {
  const offers = detector.offers;
  let state = await page.evaluate(() => window.viewerState);
  same([state.quality, await page.evaluate(() => document.getElementById('quality-menu').textContent)],
       ['smooth', '画质：流畅'], 'before a reply: the address');
  await press(page, '#quality-menu');
  await press(page, '#quality-items [data-level="clear"]');
  await detector.waitEvents(e => e.some(x => x.type === 'quality'), 'quality event');
  same((await detector.events()).filter(e => e.type === 'quality').map(({ type, level, label }) => ({ type, level, label })),
       [{ type: 'quality', level: 'clear', label: 'input' }], 'quality event');
  check(await page.evaluate(() => new URLSearchParams(location.search).get('quality')) === 'clear', 'address updated');
  state = await page.evaluate(() => window.viewerState);
  check(state.quality === 'smooth', 'not shown before the detector says', state.quality);
  await detector.page.evaluate(() => window.detector.control({ quality: { level: 'clear', fps: 20, max_bitrate: 8000000 } }));
  await waitState(page, { quality: 'clear' }, 'reply shown');
  check(await page.evaluate(() => document.getElementById('quality-menu').textContent) === '画质：清晰', 'label');
  check(detector.offers === offers, 'no new offer', { before: offers, after: detector.offers });
}, { quality: 'smooth' });

const LONG_TEXT = 'a'.repeat(3999) + '😀' + 'b'.repeat(4001);

test('text: the paste box sends what is typed into it, long text in whole code points', async ({ page, detector, browser }) => {
  await press(page, '#paste');
  await waitState(page, { paste: { via: 'box' } }, 'paste box');
  const before = (await detector.events()).length;
  await page.type('你好 world');
  check(await page.evaluate(() => document.getElementById('paste-text').value) === '你好 world', 'typed into the box');
  await press(page, '#paste-send');
  let events = await detector.waitEvents(e => e.slice(before).some(x => x.type === 'text'), 'text from the box');
  same(events.slice(before).filter(e => e.type !== 'move').map(({ type, text }) => ({ type, text })),
       [{ type: 'text', text: '你好 world' }], 'only the text, no keys');
  // Long: pieces of at most 4000 code points, the pair kept whole.
  await press(page, '#paste');
  await waitState(page, { paste: { via: 'box' } }, 'paste box again');
  await page.evaluate(t => { document.getElementById('paste-text').value = t; }, LONG_TEXT);
  const start = (await detector.events()).length;
  await press(page, '#paste-send');
  events = await detector.waitEvents(e => e.slice(start).filter(x => x.type === 'text').length >= 3, 'pieces');
  const pieces = events.slice(start).filter(e => e.type === 'text').map(e => e.text);
  same(pieces.map(p => Array.from(p).length), [4000, 4000, 1], 'piece sizes');
  check(pieces[0].endsWith('😀') && pieces.join('') === LONG_TEXT, 'pieces join up');
  if (browser === 'firefox') {
    check(await page.evaluate(() => window.viewerState.paste.hint.includes('不允许')), 'Firefox: box at once');
  }
});

test('text: Ctrl+V over the picture sends the local clipboard as text, never the V', async ({ page, detector }) => {
  // Something on the page's own clipboard: copied with real keys from a
  // field of the test's making (in a .box, whose keys stay on the page).
  await page.evaluate(() => {
    const holder = document.createElement('div');
    holder.className = 'box';
    holder.innerHTML = '<input id="copy-source" value="剪贴板 text">';
    document.body.appendChild(holder);
    const field = document.getElementById('copy-source');
    field.focus();
    field.select();
  });
  await page.chord(['Control'], 'KeyC');
  await page.evaluate(() => document.getElementById('copy-source').parentElement.remove());
  const box = await pictureBox(page);
  await toolbarAway(page);
  await page.click(box.left + box.width / 2, box.top + box.height / 2);
  await detector.waitEvents(e => e.some(x => x.type === 'up'), 'click');
  const before = (await detector.events()).length;
  await page.chord(['Control'], 'KeyV');
  const events = await detector.waitEvents(e => e.slice(before).some(x => x.type === 'text'), 'pasted text');
  const after = events.slice(before).filter(e => e.type !== 'move');
  same(after.filter(e => e.type === 'text').map(e => e.text), ['剪贴板 text'], 'the clipboard as text');
  check(!after.some(e => e.code === 'KeyV'), 'no V went to the remote', after);
});

test('fullscreen: a double-click on the picture', async ({ page }) => {
  const box = await pictureBox(page);
  await toolbarAway(page);
  await page.dblclick(box.left + box.width / 2, box.top + box.height / 2);
  await waitState(page, { fullscreen: true }, 'fullscreen after a double-click');
  await page.dblclick(box.left + box.width / 2, box.top + box.height / 2);
  await waitState(page, { fullscreen: false }, 'back after another');
});

test('text: an input method commits text, sent as text and not as keys', async ({ page, detector, raw }) => {
  const box = await pictureBox(page);
  await toolbarAway(page);
  await page.click(box.left + box.width / 2, box.top + box.height / 2);
  await detector.waitEvents(e => e.some(x => x.type === 'up'), 'click');
  const before = (await detector.events()).length;
  const cdp = await raw.context().newCDPSession(raw);
  await cdp.send('Input.imeSetComposition', { text: 'zhong', selectionStart: 5, selectionEnd: 5 });
  await cdp.send('Input.imeSetComposition', { text: '中', selectionStart: 1, selectionEnd: 1 });
  await cdp.send('Input.insertText', { text: '中文' });
  // Then a plain key: still a key.
  await raw.keyboard.press('KeyA');
  const events = await detector.waitEvents(e => e.slice(before).some(x => x.type === 'keyup'), 'key after text');
  same(events.slice(before).map(({ type, text, key }) => (type === 'text' ? { type, text } : { type, key })),
       [{ type: 'text', text: '中文' }, { type: 'keydown', key: 'a' }, { type: 'keyup', key: 'a' }], 'text then key');
}, { browsers: ['chromium'] });

test('text: the page reads the clipboard where it may', async ({ page, detector, raw, base }) => {
  await raw.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await page.evaluate(() => navigator.clipboard.writeText('本机剪贴板'));
  const before = (await detector.events()).length;
  await press(page, '#paste');
  const events = await detector.waitEvents(e => e.slice(before).some(x => x.type === 'text'), 'text');
  same(events.slice(before).filter(e => e.type === 'text').map(e => e.text), ['本机剪贴板'], 'clipboard text');
  check((await page.evaluate(() => window.viewerState.paste.via)) === 'clipboard', 'via clipboard');
}, { browsers: ['chromium'] });

test('clipboard: the remote clipboard is asked for, its text copied or shown, its error shown', async ({ page, detector }) => {
  for (const [reply, check_] of [
    [{ clipboard: { text: '远程的字', truncated: false } }, async state => {
      check(state.clipboard.text === '远程的字', 'text', state.clipboard);
      if (state.clipboard.shown === 'box') {
        same(await page.evaluate(() => {
          const t = document.getElementById('copy-text');
          return [t.value, t.selectionStart, t.selectionEnd, document.getElementById('copy-box').hidden];
        }), ['远程的字', 0, 4, false], 'box with the text selected');
      } else {
        check(state.clipboard.shown === 'clipboard', 'copied', state.clipboard);
      }
    }],
    [{ clipboard: { error: '远程剪贴板中没有文字' } }, async state => {
      same(state.clipboard, { error: '远程剪贴板中没有文字', shown: 'box' }, 'error');
      check(await page.evaluate(() => document.getElementById('copy-hint').textContent) === '远程剪贴板中没有文字',
            'error shown as is');
    }],
  ]) {
    await page.evaluate(() => { document.getElementById('copy-box').hidden = true; });
    const before = (await detector.events()).filter(e => e.type === 'clipboard_get').length;
    await press(page, '#copy-remote');
    await detector.waitEvents(e => e.filter(x => x.type === 'clipboard_get').length > before, 'clipboard_get');
    await detector.page.evaluate(r => window.detector.control(r), reply);
    const state = await page.waitFor(() => window.viewerState.clipboard && !window.viewerState.clipboard.asked, WAIT_MS)
      .then(() => page.evaluate(() => window.viewerState));
    await check_(state);
  }
});

test('statistics: the overlay shows the last second', async ({ page }) => {
  await press(page, '#stats-toggle');
  await page.waitFor(() => { const s = window.viewerState.stats; return s && s.fps > 0 && s.bitrate > 0; }, WAIT_MS);
  const { stats, text, hidden } = await page.evaluate(() => ({
    stats: window.viewerState.stats, text: document.getElementById('stats').textContent,
    hidden: document.getElementById('stats').hidden,
  }));
  check(!hidden, 'overlay shown');
  same([stats.width, stats.height], [1600, 900], 'resolution');
  check(stats.codec && stats.framesDecoded > 0 && typeof stats.lossPercent === 'number', 'stats', stats);
  for (const word of ['帧率', '码率', '往返', '丢包', '分辨率 1600×900', '编码', '已解码', '抖动缓冲']) {
    check(text.includes(word), 'overlay has ' + word, text);
  }
});

test('fullscreen: the button and its label; keyboard lock where the browser has it', async ({ page, browser }) => {
  const title = await page.evaluate(() => document.getElementById('fullscreen').title);
  if (browser === 'firefox') check(title.includes('不支持键盘锁定'), 'Firefox says it has no keyboard lock', title);
  else check(title.includes('长按 Esc'), 'Chromium: long Esc leaves', title);
  await press(page, '#fullscreen');
  await waitState(page, { fullscreen: true }, 'fullscreen');
  same(await page.evaluate(() => [document.getElementById('fullscreen').textContent, window.viewerState.keyboardLock]),
       ['退出全屏', browser === 'firefox' ? 'missing' : 'locked'], 'label and lock');
  await press(page, '#fullscreen');
  await waitState(page, { fullscreen: false }, 'back');
});

test('frozen: no packets says so, packets again say connected', async ({ page, detector }) => {
  await detector.page.evaluate(() => window.detector.freeze());
  await waitState(page, { frozen: true, status: '画面已停止，正在等待设备…' }, 'frozen');
  await detector.page.evaluate(() => window.detector.thaw());
  await waitState(page, { frozen: false, status: '已连接' }, 'flowing again');
});

test('bye: the detector ends it; no retry, and a reconnect hears it ended', async ({ page, detector, session, base }) => {
  const text = '主播已处理该报警，远程会话已结束';
  await detector.page.evaluate(t => window.detector.control({ bye: { reason: 'acknowledged', text: t } }), text);
  // The anchor's "知道了" stops the session at the relay; the detector drops its peer.
  check((await post(base, '/rd/stop', { ...ROOM, sid: session.sid })).body.ok, 'stopped');
  await detector.page.evaluate(() => window.detector.drop());
  let state = await waitState(page, { status: text, ended: true }, 'bye shown');
  check(await page.evaluate(() => document.title) === '已结束 - ' + MACHINE, 'title');
  await press(page, '#reconnect');
  state = await waitState(page, { status: '远程会话已结束', ended: true }, '410 shown as is');
  check(!state.statusLog.some(s => s.includes('网络连接失败') || s.includes('会话或查看令牌错误') ||
                                  s.includes('正在重新连接')), 'no wrong words, no retries', state.statusLog);
  check(state.reconnects === 0, 'no retries', state.reconnects);
});

test('reconnect: the detector goes away, is offline, comes back: the page connects again by itself', async ({ page, detector }) => {
  detector.polling = false;
  await detector.page.evaluate(() => window.detector.drop());
  await waitState(page, { status: '连接中断，正在重新连接（第 1 次）…' }, 'drop noticed');
  // Offline after 10 s without a poll: the relay says so at once.
  await page.waitFor(() => window.viewerState.status.startsWith('设备离线，正在重新连接'), WAIT_MS);
  detector.polling = true;
  const state = await waitState(page, { status: '已连接', connected: true }, 'connected again');
  check(state.reconnects >= 2 && !state.ended, 'reconnected by itself', state.reconnects);
  check(detector.offers >= 2, 'a new offer reached the detector', detector.offers);
});

test('tabs: a newer tab for the detector takes over', async ({ page, detector, url }) => {
  await page.evaluate(() => {
    window.closeTried = false;
    window.close = () => { window.closeTried = true; };
  });
  const second = await page.tab();
  await second.goto(url);
  await waitState(page, { status: '已在新的标签页中打开', ended: true }, 'older tab gives way');
  check(await page.evaluate(() => [document.title, window.closeTried]).then(([t, c]) => t === '已结束 - ' + MACHINE && c),
        'older tab: title and close');
  await waitState(second, { status: '已连接' }, 'newer tab connected');
  check(!(await second.evaluate(() => window.viewerState.ended)), 'newer tab lives');
  await second.close();
});

// ---- running them ------------------------------------------------------------------

async function main() {
  const relay = await startRelay();
  const detectorBrowser = await launchBrowser('chromium', { init: fs.readFileSync(path.join(here, 'fake_detector.js'), 'utf8') });
  const viewerBrowser = await launchBrowser(browserName);
  let failed = 0;
  try {
    for (const c of CASES) {
      if (only && !c.name.includes(only)) continue;
      if (c.browsers && !c.browsers.includes(browserName)) {
        console.log(`SKIP ${browserName}: ${c.name} (not in this browser)`);
        continue;
      }
      const detectorPage = await detectorBrowser.newPage();
      await detectorPage.goto(relay.base + '/');
      check((await post(relay.base, '/detector/poll', { ...ROOM, machine: MACHINE, wait: 0 })).status === 200, 'online');
      const started = (await post(relay.base, '/rd/start', { ...ROOM, machine: MACHINE, kind: 'detector' })).body;
      const detector = new Detector(relay.base, detectorPage);
      const url = `${relay.base}/rd.html?sid=${started.sid}&view=${started.view_token}&name=${MACHINE}` +
                  `&quality=${c.quality || 'balance'}&auto=1`;
      const page = await viewerBrowser.newPage();
      const began = Date.now();
      try {
        await page.goto(url);
        await waitState(page, { status: '已连接', connected: true }, 'connected');
        await page.waitFor(() => window.viewerState.framesDecoded > 0, WAIT_MS);
        await detectorPage.waitFor(() => window.detector.ready(), WAIT_MS);
        await c.body({ page, detector, session: started, base: relay.base, url, browser: browserName, raw: page.raw });
        console.log(`PASS ${browserName}: ${c.name} (${Date.now() - began} ms)`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${browserName}: ${c.name}\n  ${e instanceof Failure ? e.message : e.stack}`);
      } finally {
        await page.close().catch(() => {});
        await detector.close();
        await detectorPage.close().catch(() => {});
        await post(relay.base, '/rd/stop', { ...ROOM, sid: started.sid }).catch(() => {});
      }
    }
  } finally {
    await viewerBrowser.close().catch(() => {});
    await detectorBrowser.close().catch(() => {});
    relay.process.kill('SIGTERM');
  }
  if (failed) console.log(relayLog.split('\n').slice(-40).join('\n'));
  return failed ? 1 : 0;
}

process.exit(await main());
