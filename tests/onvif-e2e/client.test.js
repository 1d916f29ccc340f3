// SPDX-License-Identifier: Apache-2.0
'use strict';
// The npm `onvif` 0.8.3 client's own calls on one simulated camera
// (WSFOCUS_SITUATION: motorized, optics or ptz), each checked against what
// reached the simulator or stand-in, and every reply validated against
// ONVIF's schemas at the end.
//
// The client's quirks shape the values: it sends a 0 as an empty element,
// so no successful call uses 0; its Move and Stop results are undefined on
// success, so success is "no error" plus what the simulator received.
const assert = require('node:assert/strict');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

const OPTICS_BUS = 'com.orva.Optics';
const COORDINATOR_BUS = 'com.orva.PTZ.Coordinator';

// The motorized lens: optics-sim on the bus. Monitor is asked by gdbus
// (and then forgotten with the other calls before the next step).
const motorizedLens = {
  clear: () => h.clearSimulatorCalls(OPTICS_BUS),
  calls: () => h.simulatorCalls(OPTICS_BUS).map(({ member, args }) => ({ member, args })),
  position() {
    const out = h.run('gdbus', ['call', '--system', '--dest', OPTICS_BUS, '--object-path',
      '/com/orva/Optics/Focus', '--method', 'com.orva.Optics.Motorized.Monitor']);
    const [, position, moving] = /^\(([-\d.e+]+), (true|false)\)/.exec(out.trim());
    h.clearSimulatorCalls(OPTICS_BUS);
    return { position: Number(position), moving: moving === 'true' };
  },
};

// The optics library: its stand-in's call log and optics-ctl show.
const opticsLog = h.standinLog('optics-ctl');
const opticsLens = {
  clear: opticsLog.clear,
  calls: opticsLog.calls,
  position() {
    const shown = opticsLog.show('0');
    return {
      position: Number(/^position:\s+(\S+)/m.exec(shown)[1]),
      moving: /^moving:\s+(\S+)/m.exec(shown)[1] !== '0',
    };
  },
};

// The PTZ camera: ptz-sim's calls, and the status cache it publishes
// (statuscache-ctl, which the library never sees).
const cacheLog = h.standinLog('statuscache-ctl');
const ptzLens = {
  clear() {
    h.clearSimulatorCalls(COORDINATOR_BUS);
    cacheLog.clear();
  },
  calls: () => h.simulatorCalls(COORDINATOR_BUS).map(({ member, args }) => ({ member, args })),
  cacheReads: () => cacheLog.calls().map(({ member }) => member),
  position() {
    const shown = cacheLog.show('PTZ_POSITION_IS1');
    return {
      position: Number(/^FOCUS_KOBAR=(\S+)/m.exec(shown)[1]),
      moving: /^FOCUS_STATUS=(\S+)/m.exec(shown)[1] !== '0',
    };
  },
};

// A Coordinator Move as the library sends it: the focus value in 1/65536
// units as integer 18, the mode (1 absolute, 2 relative, 3 continuous) as
// integer 21.
const ptzMove = (mode, value) => (call) =>
  call.member === 'Move' && call.args[18] === Math.round(value * 65536) && call.args[21] === mode;

// What each camera offers and what each call must send. Values keep clear
// of 0 (see the top) and of the ends of the travel.
const SITUATIONS = {
  motorized: {
    lens: motorizedLens,
    cameras: 1,
    options: { absolute: [0, 1], relative: [-1, 1] },
    absolute: 0.6,
    relative: -0.2,
    continuous: null,
    moveSent: (kind, value) => (call) => call.member === 'Move' &&
      call.args[0] === h.asFloat(value) && call.args[1] === true &&
      call.args[2] === (kind === 'relative'),
    stopSent: (call) => call.member === 'Stop',
    statusSent: (calls) => assert.deepEqual(calls.map((c) => c.member), ['Monitor']),
    // The flag lives in the service's process: nothing reaches the lens.
    autoSent: (mode, calls) => assert.deepEqual(calls, []),
    stopDuring: { absolute: { position: 0.05 } },
    notOffered: { token: 'VideoSource_1', move: { continuous: { speed: 0.5 } } },
    outOfRange: { absolute: { position: 1.5 } },
  },
  optics: {
    lens: opticsLens,
    cameras: 2,
    options: { absolute: [0, 1] },
    absolute: 0.6,
    relative: null,
    continuous: null,
    moveSent: (kind, value) => (call) => call.member === 'optics_set_focus' &&
      call.args[0] === 0 && call.args[1] === h.asFloat(value),
    stopSent: (call) => call.member === 'optics_stop_focus' && call.args[0] === 0,
    statusSent: (calls) => {
      const members = calls.map((c) => c.member);
      assert.ok(members.includes('optics_get_focus') && members.includes('optics_get_focus_moving'),
        `the optics library was asked ${members.join(', ')}`);
    },
    // A flag per camera in the service's process: the library reads the
    // lens's capabilities, and changes nothing on it.
    autoSent: (mode, calls) => assert.deepEqual(
      calls.filter((call) => call.member !== 'optics_get_capabilities'), []),
    stopDuring: { absolute: { position: 0.05 } },
    notOffered: { token: 'VideoSource_1', move: { relative: { distance: -0.2 } } },
    outOfRange: { absolute: { position: 1.5 } },
    // Channel 1 has no focus: no move kind, no autofocus.
    noImaging: 'VideoSource_2',
  },
  ptz: {
    lens: ptzLens,
    cameras: 3,
    options: { absolute: [0, 1000], relative: [-1000, 1000], continuous: [-100, 100] },
    absolute: 800,
    relative: -300,
    continuous: -50,
    moveSent: (kind, value) => ptzMove({ absolute: 1, relative: 2, continuous: 3 }[kind], value),
    // A stop is a continuous move at speed 0.
    stopSent: ptzMove(3, 0),
    // At most the move options (whether the source has imaging at all: the
    // service looks it up once a moment, and the move before has), then the
    // position from the status cache.
    statusSent: (calls) => {
      assert.ok(calls.every((call) => call.member === 'Get' &&
        call.args[1] === 'DriverMoveCapabilities'), JSON.stringify(calls));
      assert.ok(ptzLens.cacheReads().includes('PTZ_POSITION_IS1'),
        `the status cache was read: ${ptzLens.cacheReads().join(', ')}`);
    },
    // Image integer 3: 1 on, 2 off.
    autoSent: (mode, calls) => assert.ok(calls.some((call) => call.member === 'Image' &&
      call.args[3] === (mode === 'AUTO' ? 1 : 2)), JSON.stringify(calls)),
    stopDuring: { continuous: { speed: -50 } },
    // Camera 2 offers absolute moves only; camera 3 is not on the device.
    notOffered: { token: 'VideoSource_2', move: { continuous: { speed: 50 } } },
    outOfRange: { relative: { distance: 1001 } },
    noImaging: 'VideoSource_3',
  },
};

const situation = SITUATIONS[process.env.WSFOCUS_SITUATION];
assert.ok(situation, `WSFOCUS_SITUATION is ${process.env.WSFOCUS_SITUATION}`);
const { lens } = situation;

// Positions agree when they differ by no more than the decimals of a
// reply can carry (an xs:float has about seven significant digits).
function assertNear(actual, expected, message) {
  assert.ok(Math.abs(actual - expected) <= 1e-6 * Math.max(1, Math.abs(expected)),
    `${message}: ${actual}, not ${expected}`);
}

// Polls GetStatus until the lens is idle; returns the last FocusStatus20.
async function waitIdle(cam, token = 'VideoSource_1') {
  const deadline = Date.now() + 30000;
  for (;;) {
    const status = (await h.invoke(cam, 'imagingGetStatus', { token })).focusStatus20;
    assert.ok(status, 'GetStatus answers a FocusStatus20');
    assert.ok(['IDLE', 'MOVING'].includes(status.moveStatus), `MoveStatus ${status.moveStatus}`);
    if (status.moveStatus === 'IDLE') {
      return status;
    }
    assert.ok(Date.now() < deadline, 'the lens is still moving after 30 s');
    await h.sleep(100);
  }
}

// A move that the client reports as done, what reached the lens, and the
// status once idle, at the position the simulator reports.
async function moveAndSettle(cam, kind, value, expectedEnd) {
  lens.clear();
  const key = { absolute: 'position', relative: 'distance', continuous: 'speed' }[kind];
  assert.equal(await h.invoke(cam, 'imagingMove', { [kind]: { [key]: value } }), undefined);
  const calls = lens.calls();
  assert.equal(calls.filter(situation.moveSent(kind, value)).length, 1,
    `one ${kind} move of ${value} reached the lens: ${JSON.stringify(calls)}`);
  const status = await waitIdle(cam);
  const simulated = lens.position();
  assert.equal(simulated.moving, false);
  assertNear(status.position, simulated.position, 'GetStatus reports the simulator\'s position');
  assertNear(status.position, expectedEnd, 'the lens settled where it was sent');
  return status;
}

// The client's call fails with the fault as it reports it; the raw reply
// is the fault given.
async function expectFault(cam, call, code, subcodes) {
  await assert.rejects(call, /^Error: ONVIF SOAP Fault: /);
  h.assertFault(cam.lastReply, code, subcodes, `${code} ${subcodes.join(' ')}`);
}

describe(`the npm onvif client on the ${process.env.WSFOCUS_SITUATION} camera`, () => {
  let cam;

  before(async () => {
    cam = await h.connect();
    // A connect that lost its profiles leaves the client without a video
    // source, and every later call would fail for that reason alone.
    assert.deepEqual(cam.warnings, [], 'connect asked everything without a fault');
  });

  after(() => {
    h.validateReplies();
  });

  it('connects: services, profiles and video sources as the client negotiates them', () => {
    assert.equal(cam.uri.imaging.pathname ?? cam.uri.imaging.path, '/onvif/imaging_service');
    assert.equal(cam.uri.media.pathname ?? cam.uri.media.path, '/onvif/media_service');
    assert.equal(cam.media2Support, false, 'media ver10 only');
    assert.equal(cam.profiles.length, situation.cameras);
    assert.equal(cam.activeSource.sourceToken, 'VideoSource_1');
    assert.equal(cam.activeSource.profileToken, 'Profile_1');
  });

  it('GetServices builds each XAddr from the Host the client used', async () => {
    const services = {
      'http://www.onvif.org/ver10/device/wsdl': '/onvif/device_service',
      'http://www.onvif.org/ver10/media/wsdl': '/onvif/media_service',
      'http://www.onvif.org/ver20/imaging/wsdl': '/onvif/imaging_service',
    };
    // A Host without a port (onvif-util sends one) gets the listening
    // port: the XAddrs would send the client to port 80.
    const port = h.server.port;
    for (const [host, expected] of [[`${h.server.hostname}:${port}`, `${h.server.hostname}:${port}`],
      [`localhost:${port}`, `localhost:${port}`], [h.server.hostname, `${h.server.hostname}:${port}`],
      ['[::1]', `[::1]:${port}`], ['[::1]:8000', '[::1]:8000']]) {
      const reply = await h.post({ path: '/onvif/device_service', headers: { Host: host },
        body: h.envelope('<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability>' +
          '</tds:GetServices>') });
      assert.equal(reply.status, 200, reply.body);
      const offered = Object.fromEntries([...reply.body.matchAll(
        /<(?:\w+:)?Namespace>([^<]*)<\/(?:\w+:)?Namespace>\s*<(?:\w+:)?XAddr>([^<]*)</g)]
        .map(([, namespace, xaddr]) => [namespace, xaddr]));
      assert.deepEqual(offered, Object.fromEntries(Object.entries(services)
        .map(([namespace, path]) => [namespace, `http://${expected}${path}`])), host);
    }
  });

  // What libonvif and onvif-util ask on their way to the imaging token,
  // each reply kept for the schema check; tokens of no entity fault as
  // Media names it.
  it('GetProfile, GetVideoSourceConfiguration(s), GetHostname, GetWsdlUrl', async () => {
    const ask = async (path, body) => h.post({ path, body: h.envelope(body, h.usernameToken()) });
    for (let camera = 1; camera <= situation.cameras; camera++) {
      const profile = await ask('/onvif/media_service',
        `<trt:GetProfile><trt:ProfileToken>Profile_${camera}</trt:ProfileToken></trt:GetProfile>`);
      assert.equal(profile.status, 200, profile.body);
      assert.match(profile.body, new RegExp(`<tt:SourceToken>VideoSource_${camera}</tt:SourceToken>`));
      const configuration = await ask('/onvif/media_service', '<trt:GetVideoSourceConfiguration>' +
        `<trt:ConfigurationToken>VideoSourceConfig_${camera}</trt:ConfigurationToken>` +
        '</trt:GetVideoSourceConfiguration>');
      assert.equal(configuration.status, 200, configuration.body);
    }
    const all = await ask('/onvif/media_service', '<trt:GetVideoSourceConfigurations/>');
    assert.equal([...all.body.matchAll(/<trt:Configurations /g)].length, situation.cameras);
    for (const body of ['<tds:GetHostname/>', '<tds:GetWsdlUrl/>']) {
      const reply = await h.post({ path: '/onvif/device_service', body: h.envelope(body) });
      assert.equal(reply.status, 200, `${body} needs no user: ${reply.body}`);
    }
    h.assertFault(await ask('/onvif/media_service',
      '<trt:GetProfile><trt:ProfileToken>Profile_9</trt:ProfileToken></trt:GetProfile>'),
    'env:Sender', ['ter:InvalidArgVal', 'ter:NoProfile'], 'GetProfile');
    h.assertFault(await ask('/onvif/media_service', '<trt:GetVideoSourceConfiguration>' +
      '<trt:ConfigurationToken>VideoSource_1</trt:ConfigurationToken>' +
      '</trt:GetVideoSourceConfiguration>'), 'env:Sender', ['ter:InvalidArgVal', 'ter:NoConfig'],
    'GetVideoSourceConfiguration');
  });

  it('an operation a focus-only service cannot honour: the client shows why', async () => {
    await assert.rejects(h.invoke(cam, 'getStreamUri', {}), (error) => {
      assert.equal(error.message, 'ONVIF SOAP Fault: Optional Action Not ImplementedGetStreamUri ' +
        'is not served: no stream or snapshot is served: the service is a camera\'s focus ' +
        'control only');
      return true;
    });
    h.assertFault(cam.lastReply, 'env:Receiver', ['ter:ActionNotSupported'], 'GetStreamUri');
  });

  it('getImagingServiceCapabilities', async () => {
    const capabilities = await h.invoke(cam, 'getImagingServiceCapabilities');
    assert.equal(typeof capabilities, 'object');
  });

  it('imagingGetMoveOptions offers exactly the kinds of the backend, with their ranges', async () => {
    lens.clear();
    const options = await h.invoke(cam, 'imagingGetMoveOptions', {});
    const offered = {};
    for (const [kind, key] of [['absolute', 'position'], ['relative', 'distance'],
      ['continuous', 'speed']]) {
      if (options[kind]) {
        offered[kind] = [options[kind][key].min, options[kind][key].max];
        // The library has no speed for absolute and relative moves.
        assert.equal(options[kind].speed, kind === 'continuous' ? options[kind].speed : undefined);
      }
    }
    assert.deepEqual(offered, situation.options);
  });

  it('imagingMove absolute, then imagingGetStatus until idle where the simulator is', async () => {
    await moveAndSettle(cam, 'absolute', situation.absolute, situation.absolute);
    const status = await h.invoke(cam, 'imagingGetStatus', {});
    assert.equal(status.focusStatus20.moveStatus, 'IDLE');
    lens.clear();
    await h.invoke(cam, 'imagingGetStatus', {});
    situation.statusSent(lens.calls());
  });

  it('imagingMove relative', { skip: situation.relative === null && 'not offered' }, async () => {
    await moveAndSettle(cam, 'relative', situation.relative,
      h.asFloat(situation.absolute) + h.asFloat(situation.relative));
  });

  it('imagingMove continuous, then imagingStop', { skip: situation.continuous === null &&
    'not offered' }, async () => {
    lens.clear();
    const before = lens.position().position;
    await h.invoke(cam, 'imagingMove', { continuous: { speed: situation.continuous } });
    await h.sleep(300);
    await h.invoke(cam, 'imagingStop', {});
    const calls = lens.calls();
    assert.equal(calls.filter(situation.moveSent('continuous', situation.continuous)).length, 1,
      JSON.stringify(calls));
    assert.equal(calls.filter(situation.stopSent).length, 1, JSON.stringify(calls));
    const status = await waitIdle(cam);
    assertNear(status.position, lens.position().position, 'stopped where the simulator is');
    assert.ok(status.position < before, `a negative speed moved the lens down from ${before}`);
  });

  it('imagingStop during a move: the lens stops short of the target', async () => {
    const [kind, value] = Object.entries(situation.stopDuring)[0];
    const target = Object.values(value)[0];
    const from = lens.position().position;
    lens.clear();
    await h.invoke(cam, 'imagingMove', { [kind]: value });
    assert.equal(await h.invoke(cam, 'imagingStop', {}), undefined);
    const calls = lens.calls();
    assert.equal(calls.filter(situation.stopSent).length, 1, JSON.stringify(calls));
    const status = await waitIdle(cam);
    const simulated = lens.position();
    assertNear(status.position, simulated.position, 'stopped where the simulator is');
    assert.equal(simulated.moving, false);
    if (kind === 'absolute') {
      assert.ok(status.position > h.asFloat(target) && status.position <= from,
        `stopped at ${status.position}, between ${from} and ${target}`);
    }
  });

  it('getImagingSettings and setImagingSettings: AUTO, then MANUAL', async () => {
    const options = await h.invoke(cam, 'getVideoSourceOptions', {});
    const modes = [options.focus.autoFocusModes].flat();
    assert.deepEqual(modes.sort(), ['AUTO', 'MANUAL']);
    for (const mode of ['AUTO', 'MANUAL']) {
      lens.clear();
      await h.invoke(cam, 'setImagingSettings', { focus: { autoFocusMode: mode } });
      situation.autoSent(mode, lens.calls());
      const settings = await h.invoke(cam, 'getImagingSettings', {});
      assert.equal(settings.focus.autoFocusMode, mode);
    }
  });

  it('faults as the client sees them, and nothing reaches the lens', async () => {
    lens.clear();
    await expectFault(cam, h.invoke(cam, 'imagingGetStatus', { token: 'VideoSource_9' }),
      'env:Sender', ['ter:InvalidArgVal', 'ter:NoSource']);
    await expectFault(cam, h.invoke(cam, 'imagingMove', { token: situation.notOffered.token,
      ...situation.notOffered.move }), 'env:Sender', ['ter:InvalidArgVal']);
    await expectFault(cam, h.invoke(cam, 'imagingMove', situation.outOfRange), 'env:Sender',
      ['ter:InvalidArgVal']);
    await expectFault(cam, h.invoke(cam, 'setImagingSettings', { brightness: 50 }), 'env:Sender',
      ['ter:InvalidArgVal', 'ter:SettingsInvalid']);
    assert.deepEqual(lens.calls().filter((call) => /Move|set_focus/.test(call.member)), []);
  });

  it('a Move turns autofocus off: GetImagingSettings says MANUAL after it', async () => {
    await h.invoke(cam, 'setImagingSettings', { focus: { autoFocusMode: 'AUTO' } });
    assert.equal((await h.invoke(cam, 'getImagingSettings', {})).focus.autoFocusMode, 'AUTO');
    await h.invoke(cam, 'imagingMove', { absolute: { position: situation.absolute } });
    assert.equal((await h.invoke(cam, 'getImagingSettings', {})).focus.autoFocusMode, 'MANUAL');
    await waitIdle(cam);
  });

  // A source with no move kind and no autofocus answers every imaging
  // operation alike, so that a client that asks GetOptions first (as
  // ONVIF's device test procedures do) never meets a contradiction; the
  // client's message carries the Detail's text (it made "[object Object]"
  // of a Text with xml:lang).
  it('a source without imaging: NoImagingForSource on every imaging operation',
    { skip: !situation.noImaging && 'every source has imaging' }, async () => {
      const token = situation.noImaging;
      lens.clear();
      for (const [method, args] of [
        ['getVideoSourceOptions', {}], ['imagingGetMoveOptions', {}], ['getImagingSettings', {}],
        ['setImagingSettings', { focus: { autoFocusMode: 'MANUAL' } }],
        ['imagingGetStatus', {}], ['imagingStop', {}], ['imagingMove', { absolute: { position: 0.5 } }],
      ]) {
        await assert.rejects(h.invoke(cam, method, { token, ...args }), (error) => {
          assert.equal(error.message, 'ONVIF SOAP Fault: The requested VideoSource does not ' +
            'support imaging settings.the camera offers no focus move and no autofocus', method);
          return true;
        });
        h.assertFault(cam.lastReply, 'env:Receiver',
          ['ter:ActionNotSupported', 'ter:NoImagingForSource'], method);
      }
      assert.deepEqual(lens.calls().filter((call) => /Move|set_focus|stop_focus/.test(call.member)),
        []);
    });

  it('a wrong password: connect degrades, imaging calls fault with ter:NotAuthorized', async () => {
    const intruder = await h.connect({ password: `${h.server.password}x` });
    // GetSystemDateAndTime and GetServices answer anyone; GetProfiles does not.
    assert.equal(intruder.profiles.length, 0);
    assert.ok(intruder.warnings.some((w) => /ONVIF SOAP Fault/.test(w)), intruder.warnings.join());
    lens.clear();
    await expectFault(intruder, h.invoke(intruder, 'imagingMove', { token: 'VideoSource_1',
      absolute: { position: situation.absolute } }), 'env:Sender', ['ter:NotAuthorized']);
    assert.deepEqual(lens.calls(), []);
  });
});
