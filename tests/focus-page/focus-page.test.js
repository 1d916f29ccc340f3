// SPDX-License-Identifier: Apache-2.0
'use strict';
// The focus page on one simulated lens (WSFOCUS_SITUATION: motorized,
// optics or ptz), as a person uses it: Debian's Chromium, headless, driven
// by puppeteer-core, logged in with the browser's own HTTP digest login
// (page.authenticate). Each test checks what reached the simulator or
// stand-in, read back through the end-to-end tests' harness.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, it } = require('node:test');
const h = require('../onvif-e2e/harness');
const puppeteer = require('./node_modules/puppeteer-core');

const env = process.env;
for (const name of ['WSFOCUS_SITUATION', 'FOCUS_PAGE_URL', 'FOCUS_ADMIN', 'FOCUS_VIEWER',
  'WSFOCUS_CHROMIUM', 'WSFOCUS_SCREENSHOT_DIR']) {
  assert.ok(env[name], `${name} is not set: run this file through focus-page-test (ctest -L browser)`);
}
const account = (text) => {
  const at = text.indexOf(':');
  return { username: text.slice(0, at), password: text.slice(at + 1) };
};
const ADMIN = account(env.FOCUS_ADMIN);
const VIEWER = account(env.FOCUS_VIEWER);

// --- What reached the lens, as one list of moves and stops -----------------

const OPTICS_BUS = 'com.orva.Optics';
const COORDINATOR_BUS = 'com.orva.PTZ.Coordinator';

const opticsLog = h.standinLog('optics-ctl');
const cacheLog = h.standinLog('statuscache-ctl');
const field = (text, name) => new RegExp(`^${name}[:=]\\s*(\\S+)`, 'm').exec(text)[1];

// Each lens: what it offers (ranges as GetMoveOptions gives them), its
// moves since clear() as { kind, value } (kind 'stop' for a stop), and its
// position as the simulator has it.
const LENSES = {
  motorized: {
    offered: { absolute: [0, 1], relative: [-1, 1], continuous: null, autofocus: true },
    clear: () => h.clearSimulatorCalls(OPTICS_BUS),
    moves: () => h.simulatorCalls(OPTICS_BUS).flatMap(({ member, args }) => {
      if (member === 'Move') {
        return [{ kind: args[2] ? 'relative' : 'absolute', value: args[0] }];
      }
      return member === 'Stop' ? [{ kind: 'stop' }] : [];
    }),
    position() {
      const out = h.run('gdbus', ['call', '--system', '--dest', OPTICS_BUS, '--object-path',
        '/com/orva/Optics/Focus', '--method', 'com.orva.Optics.Motorized.Monitor']);
      return Number(/^\(([-\d.e+]+),/.exec(out.trim())[1]);
    },
  },
  optics: {
    offered: { absolute: [0, 1], relative: null, continuous: null, autofocus: true },
    // The second channel has no focus.
    noImaging: 'VideoSource_2',
    clear: opticsLog.clear,
    moves: () => opticsLog.calls().flatMap(({ member, args }) => {
      if (member === 'optics_set_focus') {
        return [{ kind: 'absolute', value: args[1] }];
      }
      return member === 'optics_stop_focus' ? [{ kind: 'stop' }] : [];
    }),
    position: () => Number(field(h.run('optics-ctl', ['show', '0']), 'position')),
  },
  ptz: {
    offered: { absolute: [0, 1000], relative: [-1000, 1000], continuous: [-100, 100],
      autofocus: true },
    // The second camera offers absolute moves only.
    second: { absolute: [0, 1000], relative: null, continuous: null, autofocus: false },
    clear() {
      h.clearSimulatorCalls(COORDINATOR_BUS);
      cacheLog.clear();
    },
    // The focus value in 1/65536 units as integer 18, the mode (1
    // absolute, 2 relative, 3 continuous) as integer 21; a stop is a
    // continuous move at speed 0.
    // camera: the Coordinator's object of the camera moved.
    moves: () => h.simulatorCalls(COORDINATOR_BUS).flatMap(({ path: object, member, args }) => {
      if (member !== 'Move') {
        return [];
      }
      const value = args[18] / 65536;
      const kind = { 1: 'absolute', 2: 'relative', 3: value === 0 ? 'stop' : 'continuous' }[args[21]];
      const camera = Number(object.split('/').at(-1));
      return [kind === 'stop' ? { kind, camera } : { kind, value, camera }];
    }),
    autofocusSent: () => h.simulatorCalls(COORDINATOR_BUS)
      .filter(({ member }) => member === 'Image').map(({ args }) => (args[3] === 1 ? 'AUTO' : 'MANUAL')),
    position: () => Number(field(h.run('statuscache-ctl', ['show', 'PTZ_POSITION_IS1']),
      'FOCUS_KOBAR')),
  },
};
const situation = env.WSFOCUS_SITUATION;
const lens = LENSES[situation];
assert.ok(lens, `WSFOCUS_SITUATION is ${situation}`);
const offered = lens.offered;

// Positions agree to what an xs:float carries.
const near = (a, b) => Math.abs(a - b) <= 1e-5 * Math.max(1, Math.abs(b));

// Waits until fn() is truthy (polling it), and returns its value.
async function until(fn, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) {
      return value;
    }
    assert.ok(Date.now() < deadline, `${what}: not within ${timeoutMs} ms`);
    await h.sleep(50);
  }
}

// --- The browser -----------------------------------------------------------

let browser;
let profile;
const violations = [];

before(async () => {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'focus-page-chromium.'));
  const args = [`--user-data-dir=${profile}`, '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-gpu',
    '--disable-quic'];
  // Chromium's sandbox refuses root; CI runs as root.
  if (process.getuid?.() === 0) {
    args.push('--no-sandbox');
  }
  browser = await puppeteer.launch({ executablePath: env.WSFOCUS_CHROMIUM, headless: true, args });
});

after(async () => {
  await browser?.close();
  fs.rmSync(profile, { recursive: true, force: true });
  assert.deepEqual(violations, [], 'the page broke its own Content-Security-Policy');
});

// A fresh browser context (no login remembered) on the page, at a phone's
// width, logged in as user; resolves once the page has read the lens (or
// shown the login panel). page.operations lists the SOAP operations the
// page sent, in order.
async function openPage(user = ADMIN, { waitFor = '#lens:not([hidden])' } = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 390, height: 1100 });
  page.operations = [];
  page.on('request', (request) => {
    const body = request.postData();
    const match = body && /<env:Body><\w+:(\w+)/.exec(body);
    if (match) {
      page.operations.push(match[1]);
    }
  });
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) {
      violations.push(message.text());
    }
  });
  page.on('pageerror', (error) => violations.push(`script error: ${error.message}`));
  await page.authenticate(user);
  await page.goto(env.FOCUS_PAGE_URL);
  await page.waitForSelector(waitFor, { timeout: 10000 });
  page.done = () => context.close();
  return page;
}

// Whether the element is shown (not inside anything hidden).
const shown = (page, selector) => page.$eval(selector, (el) => el.checkVisibility());
const text = (page, selector) => page.$eval(selector, (el) => el.textContent.trim());

// Clicks or holds the middle of an element with the mouse.
async function pointAt(page, selector) {
  const box = await (await page.$(selector)).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
}

// Waits until the page shows the lens idle where the simulator has it
// (and, if given, at target).
async function settled(page, target) {
  await until(async () => {
    const [status, position] = [await text(page, '#move-status'), Number(await text(page, '#position'))];
    return status === 'IDLE' && near(position, lens.position()) &&
      (target === undefined || near(position, target));
  }, `the page shows the lens idle at the simulator's position${target === undefined ? '' : ` ${target}`}`);
}

const moveOf = (kind, value) => (m) => m.kind === kind && near(m.value, value);

describe(`the focus page on the ${situation} lens`, () => {
  it('shows exactly the controls the move options and imaging options offer', async () => {
    const page = await openPage();
    const check = async (want, source) => {
      for (const kind of ['absolute', 'relative', 'continuous']) {
        assert.equal(await shown(page, `#${kind}`), Boolean(want[kind]), `${source}: ${kind} controls`);
      }
      assert.equal(await shown(page, '#autofocus'), want.autofocus, `${source}: autofocus`);
      assert.equal(await shown(page, '#stop'), true, `${source}: Stop`);
      if (want.absolute) {
        const [min, max] = await page.$eval('#position-slider', (el) => [Number(el.min), Number(el.max)]);
        assert.deepEqual([min, max], want.absolute, `${source}: the slider's range`);
      }
    };
    await check(offered, 'VideoSource_1');
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'nothing wider than a phone\'s screen');
    const several = Boolean(lens.second || lens.noImaging);
    assert.equal(await shown(page, '#picker'), several, 'a picker only for several sources');
    if (several) {
      await page.select('#source', 'VideoSource_2');
      await page.waitForFunction(() => document.querySelector('#connection').textContent
        .includes('VideoSource_2'));
    }
    if (lens.second) {
      await page.waitForSelector('#lens:not([hidden])');
      await check(lens.second, 'VideoSource_2');
      // The move goes to the source picked, not the first (once the page
      // has read its position, which it puts in the field).
      await until(async () => (await text(page, '#position')) !== '–', 'VideoSource_2 read');
      lens.clear();
      await page.$eval('#position-field', (el) => { el.value = ''; });
      await page.type('#position-field', '300');
      await page.keyboard.press('Enter');
      await until(() => lens.moves().some((m) => moveOf('absolute', 300)(m) && m.camera === 2),
        `an absolute move of camera 2: ${JSON.stringify(lens.moves())}`);
      assert.ok(lens.moves().every((m) => m.camera === 2), 'camera 1 is left alone');
    }
    if (lens.noImaging) {
      await page.waitForSelector('#no-imaging:not([hidden])');
      assert.match(await text(page, '#no-imaging'), /^VideoSource_2 has no focus control: /);
      assert.equal(await shown(page, '#lens'), false, 'no controls for a source without imaging');
    }
    await page.done();
  });

  it('sends an absolute move from the slider and the field, and shows the position reached', async () => {
    const page = await openPage();
    const [min, max] = offered.absolute;
    lens.clear();
    // A key on the focused slider moves it by one step and lets go of it.
    await page.focus('#position-slider');
    const before = Number(await page.$eval('#position-slider', (el) => el.value));
    await page.keyboard.press('ArrowRight');
    const step = (max - min) / 1000;
    await until(() => lens.moves().some(moveOf('absolute', before + step)),
      `an absolute move to ${before + step} from the slider reached the lens`);
    await settled(page, before + step);

    const target = min + (max - min) * 0.6;
    lens.clear();
    await page.$eval('#position-field', (el) => { el.value = ''; });
    await page.type('#position-field', String(target));
    await page.keyboard.press('Enter');
    await until(() => lens.moves().some(moveOf('absolute', target)),
      `an absolute move to ${target} from the field reached the lens`);
    await until(async () => (await text(page, '#move-status')) === 'MOVING', 'MOVING shown during the move');
    await settled(page, target);
    assert.equal(await page.$eval('#fault', (el) => el.hidden), true, 'no fault shown');
    // The plot has drawn the settling: pixels of the line's blue.
    const painted = await page.$eval('#plot', (canvas) => {
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let count = 0;
      for (let i = 0; i < data.length; i += 4) {
        count += data[i] < 80 && data[i + 2] > 150 && data[i + 3] > 200 ? 1 : 0;
      }
      return count;
    });
    assert.ok(painted > 20, `the position plot is drawn (${painted} pixels of its line)`);
    await page.screenshot({ path: path.join(env.WSFOCUS_SCREENSHOT_DIR, `focus-page-${situation}.png`),
      fullPage: true });

    // Outside the offered range: said in words, nothing sent.
    lens.clear();
    await page.$eval('#position-field', (el) => { el.value = ''; });
    await page.type('#position-field', String(max + 1));
    await page.click('#position-go');
    assert.match(await text(page, '#fault'), /must be a number from/);
    await h.sleep(300);
    assert.deepEqual(lens.moves(), [], 'an out-of-range position is not sent');
    await page.done();
  });

  it('sends a small and a large step as relative moves', { skip: !offered.relative }, async () => {
    const page = await openPage();
    const [, max] = offered.relative;
    lens.clear();
    await page.click('#step-far-small');
    await until(() => lens.moves().some(moveOf('relative', max * 0.01)), 'a small step far');
    await page.click('#step-near-large');
    await until(() => lens.moves().some(moveOf('relative', -max * 0.1)), 'a large step near');
    assert.deepEqual(lens.moves().map((m) => m.kind), ['relative', 'relative']);
    await page.done();
  });

  it('moves while Near is held and stops on release, by mouse and by key',
    { skip: !offered.continuous }, async () => {
      const page = await openPage();
      const speed = offered.continuous[0] * 0.5;
      for (const [how, press, release] of [
        ['the mouse', () => pointAt(page, '#near').then(() => page.mouse.down()), () => page.mouse.up()],
        ['the arrow key', () => page.keyboard.down('ArrowLeft'), () => page.keyboard.up('ArrowLeft')],
        // The button loses the focus while Space still holds it.
        ['Space on the button, then Tab', () => page.focus('#near').then(() => page.keyboard.down(' ')),
          () => page.keyboard.press('Tab')],
      ]) {
        lens.clear();
        await press();
        await until(() => lens.moves().some(moveOf('continuous', speed)), `${how}: the held move`);
        assert.equal(await page.$eval('#near', (el) => el.getAttribute('aria-pressed')), 'true');
        await h.sleep(300);
        assert.deepEqual(lens.moves().map((m) => m.kind), ['continuous'], `${how}: no stop while held`);
        await release();
        await until(() => lens.moves().some((m) => m.kind === 'stop'), `${how}: the stop on release`);
        assert.deepEqual(lens.moves().map((m) => m.kind), ['continuous', 'stop'], how);
        assert.equal(await page.$eval('#near', (el) => el.getAttribute('aria-pressed')), 'false');
      }
      await page.keyboard.up(' ');
      await page.done();
    });

  it('stops a held move when the page is hidden or left, and reads no status while hidden',
    { skip: !offered.continuous }, async () => {
      const page = await openPage();
      const speed = offered.continuous[1] * 0.5;
      lens.clear();
      await page.keyboard.down('ArrowRight');
      await until(() => lens.moves().some(moveOf('continuous', speed)), 'the held move');
      // Another tab in front: the page is hidden, with the key still down.
      const other = await page.browserContext().newPage();
      await other.bringToFront();
      await until(() => page.evaluate(() => document.visibilityState === 'hidden'), 'the page hidden');
      await until(() => lens.moves().some((m) => m.kind === 'stop'), 'the stop when hidden');
      const polled = page.operations.filter((op) => op === 'GetStatus').length;
      await h.sleep(1000);
      assert.equal(page.operations.filter((op) => op === 'GetStatus').length, polled,
        'no GetStatus while hidden');
      await page.bringToFront();
      await page.keyboard.up('ArrowRight');
      await until(() => page.operations.filter((op) => op === 'GetStatus').length > polled,
        'GetStatus again once visible');
      await other.close();

      // Held, then the page is left for another address.
      lens.clear();
      await pointAt(page, '#far');
      await page.mouse.down();
      await until(() => lens.moves().some(moveOf('continuous', speed)), 'the held move');
      await page.goto('about:blank');
      await until(() => lens.moves().some((m) => m.kind === 'stop'), 'the stop when the page is left');
      await page.done();
    });

  it('turns autofocus on and off, and a move turns it off', { skip: !offered.autofocus }, async () => {
    const page = await openPage();
    lens.clear();
    await page.click('#autofocus-auto');
    await until(() => page.$eval('#autofocus-auto', (el) => el.checked), 'AUTO checked');
    // The service keeps it: a second page reads AUTO back.
    const second = await openPage();
    assert.equal(await second.$eval('#autofocus-auto', (el) => el.checked), true, 'AUTO read back');
    await second.done();
    if (lens.autofocusSent) {
      await until(() => lens.autofocusSent().includes('AUTO'), 'autofocus on reached the lens');
    }
    await page.click('#autofocus-manual');
    await until(() => page.$eval('#autofocus-manual', (el) => el.checked), 'MANUAL checked');
    if (lens.autofocusSent) {
      await until(() => lens.autofocusSent().at(-1) === 'MANUAL', 'autofocus off reached the lens');
    }
    // AUTO again, then a move: the page shows MANUAL, as the service says.
    await page.click('#autofocus-auto');
    await until(() => page.$eval('#autofocus-auto', (el) => el.checked), 'AUTO checked again');
    await page.click('#position-go');
    await until(() => page.$eval('#autofocus-manual', (el) => el.checked), 'MANUAL after a move');
    await page.done();
  });

  it('shows a User\'s move refused in words and greys out what the user may not do', async () => {
    const page = await openPage(VIEWER);
    lens.clear();
    // The live position is the User's to see.
    await settled(page);
    await page.click('#position-go');
    await page.waitForSelector('#fault:not([hidden])');
    const fault = await text(page, '#fault');
    assert.match(fault, /^Move refused: Sender not Authorized \(env:Sender \/ ter:NotAuthorized\)/);
    await page.waitForFunction(() => document.querySelector('#position-go').disabled);
    for (const selector of ['#position-go', '#position-slider', '#position-field',
      ...(offered.relative ? ['#step-near-small', '#step-far-large'] : []),
      ...(offered.continuous ? ['#near', '#far'] : [])]) {
      assert.equal(await page.$eval(selector, (el) => el.disabled), true, `${selector} disabled`);
    }
    assert.equal(await page.$eval('#stop', (el) => el.disabled), false,
      'Stop stays until Stop itself is refused');
    await page.click('#stop');
    await page.waitForFunction(() => document.querySelector('#stop').disabled);
    assert.match(await text(page, '#fault'), /^Stop refused: Sender not Authorized/);
    assert.deepEqual(lens.moves(), [], 'nothing reached the lens');
    await page.done();
  });

  it('asks for the login again after a wrong password', async () => {
    const page = await openPage({ ...ADMIN, password: `${ADMIN.password}x` },
      { waitFor: '#login:not([hidden])' });
    assert.equal(await text(page, '#connection'), 'Not logged in');
    assert.equal(await shown(page, '#lens'), false, 'no controls without a login');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-again');
    // The right password this time.
    await page.authenticate(ADMIN);
    await page.click('#login-again');
    await page.waitForSelector('#lens:not([hidden])');
    assert.equal(await shown(page, '#login'), false);
    await settled(page);
    await page.done();
  });
});
