// SPDX-License-Identifier: Apache-2.0
'use strict';
// ONVIF's device test cases for what the service serves, each followed by
// a test named after it, on the PTZ camera (WSFOCUS_SITUATION ptz): source
// 1 offers every move kind and autofocus, source 2 absolute moves only,
// source 3 nothing (no imaging). Raw SOAP, every reply validated against
// ONVIF's schemas at the end. Where a case needs what the library cannot
// give (move speeds, Near/Far limits, other imaging settings, events), the
// test checks the rule for a device that does not offer it.
const assert = require('node:assert/strict');
const { after, describe, it } = require('node:test');
const h = require('./harness');

const DEVICE = '/onvif/device_service';
const MEDIA = '/onvif/media_service';
const IMAGING = '/onvif/imaging_service';
const NO_IMAGING = ['ter:ActionNotSupported', 'ter:NoImagingForSource'];
const NO_SOURCE = ['ter:InvalidArgVal', 'ter:NoSource'];

async function ask(path, body, { signed = true } = {}) {
  return h.post({ path, body: h.envelope(body, signed ? h.usernameToken() : '') });
}

async function answer(path, body, options) {
  const reply = await ask(path, body, options);
  assert.equal(reply.status, 200, `${body}:\n${reply.body}`);
  return reply.body;
}

const token = (source) => `<timg:VideoSourceToken>${source}</timg:VideoSourceToken>`;
const all = (text, name) => [...text.matchAll(new RegExp(`<tt:${name}>([^<]*)</tt:${name}>`, 'g'))]
  .map((m) => m[1]);
const has = (text, name) => new RegExp(`<(?:tt|timg|tds):${name}[ >/]`).test(text);

const getOptions = (source) => answer(IMAGING, `<timg:GetOptions>${token(source)}</timg:GetOptions>`);
const getSettings = (source) => answer(IMAGING,
  `<timg:GetImagingSettings>${token(source)}</timg:GetImagingSettings>`);
const setMode = (source, mode) => ask(IMAGING, `<timg:SetImagingSettings>${token(source)}` +
  `<timg:ImagingSettings><tt:Focus><tt:AutoFocusMode>${mode}</tt:AutoFocusMode></tt:Focus>` +
  '</timg:ImagingSettings></timg:SetImagingSettings>');
const move = (source, kind, value) => ask(IMAGING, `<timg:Move>${token(source)}<timg:Focus>` +
  `<tt:${kind.element}><tt:${kind.value}>${value}</tt:${kind.value}></tt:${kind.element}>` +
  '</timg:Focus></timg:Move>');

const KINDS = [
  { element: 'Absolute', value: 'Position' },
  { element: 'Relative', value: 'Distance' },
  { element: 'Continuous', value: 'Speed' },
];

// The ranges of a GetMoveOptionsResponse: { Absolute: [min, max], ... }.
function moveOptions(text) {
  const ranges = {};
  for (const { element, value } of KINDS) {
    const match = new RegExp(`<tt:${element}><tt:${value}><tt:Min>([^<]*)</tt:Min><tt:Max>` +
      '([^<]*)</tt:Max>').exec(text);
    if (match) {
      ranges[element] = [Number(match[1]), Number(match[2])];
    }
  }
  return ranges;
}

// Annex A.1 (HelperGetAndValidateVideoSources): the sources of
// GetVideoSources whose GetOptions answers; the others must answer
// NoImagingForSource.
async function sourcesWithImaging() {
  const sources = [...(await answer(MEDIA, '<trt:GetVideoSources/>'))
    .matchAll(/<trt:VideoSources token="([^"]*)"/g)].map((m) => m[1]);
  const withImaging = [];
  for (const source of sources) {
    const reply = await ask(IMAGING, `<timg:GetOptions>${token(source)}</timg:GetOptions>`);
    if (reply.status === 200) {
      withImaging.push(source);
    } else {
      h.assertFault(reply, 'env:Receiver', NO_IMAGING, `GetOptions of ${source}`);
    }
  }
  return withImaging;
}

async function waitIdle(source) {
  for (let i = 0; i < 300; i++) {
    const status = await answer(IMAGING, `<timg:GetStatus>${token(source)}</timg:GetStatus>`);
    if (all(status, 'MoveStatus')[0] === 'IDLE') {
      return;
    }
    await h.sleep(100);
  }
  assert.fail(`${source} still moving`);
}

describe('ONVIF device test cases', () => {
  let sources;

  after(() => h.validateReplies());

  it('Annex A.1: the sources with imaging are those whose GetOptions answers', async () => {
    sources = await sourcesWithImaging();
    assert.deepEqual(sources, ['VideoSource_1', 'VideoSource_2']);
  });

  it('IMAGING-1-1-1 GetImagingSettings of every source with imaging', async () => {
    for (const source of sources) {
      assert.ok(['AUTO', 'MANUAL'].includes(all(await getSettings(source), 'AutoFocusMode')[0]));
    }
  });

  it('IMAGING-1-1-3 GetOptions: focus modes only, no AFModes extension, no limits', async () => {
    for (const source of sources) {
      const options = await getOptions(source);
      assert.ok(all(options, 'AutoFocusModes').includes('MANUAL'), source);
      for (const name of ['Extension', 'DefaultSpeed', 'NearLimit', 'FarLimit', 'Exposure',
        'Brightness', 'IrCutFilterModes']) {
        assert.ok(!has(options, name), `${source} offers ${name}`);
      }
    }
    assert.deepEqual(all(await getOptions('VideoSource_1'), 'AutoFocusModes'), ['AUTO', 'MANUAL']);
    assert.deepEqual(all(await getOptions('VideoSource_2'), 'AutoFocusModes'), ['MANUAL']);
  });

  it('IMAGING-1-1-8 SetImagingSettings with settings not offered: SettingsInvalid, unchanged',
    async () => {
      for (const [source, settings] of [
        ['VideoSource_1', '<tt:Focus><tt:AutoFocusMode>MANUAL</tt:AutoFocusMode>' +
          '<tt:DefaultSpeed>1</tt:DefaultSpeed></tt:Focus>'],
        ['VideoSource_1', '<tt:Brightness>50</tt:Brightness>'],
        ['VideoSource_2', '<tt:Focus><tt:AutoFocusMode>AUTO</tt:AutoFocusMode></tt:Focus>'],
      ]) {
        const before = await getSettings(source);
        h.assertFault(await ask(IMAGING, `<timg:SetImagingSettings>${token(source)}` +
          `<timg:ImagingSettings>${settings}</timg:ImagingSettings></timg:SetImagingSettings>`),
        'env:Sender', ['ter:InvalidArgVal', 'ter:SettingsInvalid'], settings);
        assert.deepEqual(all(await getSettings(source), 'AutoFocusMode'),
          all(before, 'AutoFocusMode'));
      }
    });

  for (const [id, operation] of [['IMAGING-1-1-10', 'GetImagingSettings'],
    ['IMAGING-1-1-11', 'GetOptions'], ['IMAGING-2-1-15', 'GetMoveOptions'],
    ['IMAGING-2-1-17', 'GetStatus'], ['IMAGING-2-1-18', 'Stop']]) {
    it(`${id} ${operation} of an unknown source: NoSource`, async () => {
      h.assertFault(await ask(IMAGING, `<timg:${operation}>${token('VideoSource_9')}` +
        `</timg:${operation}>`), 'env:Sender', NO_SOURCE, operation);
    });
  }

  it('IMAGING-1-1-12 SetImagingSettings of an unknown source: NoSource', async () => {
    h.assertFault(await setMode('VideoSource_9', 'MANUAL'), 'env:Sender', NO_SOURCE);
  });

  it('IMAGING-2-1-16 Move of an unknown source: NoSource', async () => {
    h.assertFault(await move('VideoSource_9', KINDS[0], 1), 'env:Sender', NO_SOURCE);
  });

  it('IMAGING-1-1-14 SetImagingSettings of each offered mode, then back', async () => {
    for (const source of sources) {
      const initial = all(await getSettings(source), 'AutoFocusMode')[0];
      for (const mode of [...all(await getOptions(source), 'AutoFocusModes'), initial]) {
        assert.equal((await setMode(source, mode)).status, 200, `${source} ${mode}`);
        assert.deepEqual(all(await getSettings(source), 'AutoFocusMode'), [mode]);
      }
    }
  });

  it('IMAGING-1-1-15 SetImagingSettings additional features: none offered', async () => {
    for (const source of sources) {
      const options = await getOptions(source);
      for (const name of ['IrCutFilterAutoAdjustment', 'ToneCompensation', 'Defogging',
        'NoiseReduction', 'Extension']) {
        assert.ok(!has(options, name), `${source} offers ${name}`);
      }
    }
  });

  it('IMAGING-1-1-16 GetImagingSettings consistent with GetOptions', async () => {
    for (const source of sources) {
      const offered = all(await getOptions(source), 'AutoFocusModes');
      for (const mode of offered) {
        await setMode(source, mode);
        assert.ok(offered.includes(all(await getSettings(source), 'AutoFocusMode')[0]));
      }
    }
  });

  it('IMAGING-2-1-1 GetMoveOptions: Min no greater than Max, no speeds', async () => {
    const expected = { VideoSource_1: ['Absolute', 'Relative', 'Continuous'],
      VideoSource_2: ['Absolute'] };
    for (const source of sources) {
      const text = await answer(IMAGING, `<timg:GetMoveOptions>${token(source)}</timg:GetMoveOptions>`);
      const ranges = moveOptions(text);
      assert.deepEqual(Object.keys(ranges), expected[source]);
      for (const [min, max] of Object.values(ranges)) {
        assert.ok(min <= max);
      }
      assert.ok(!/<tt:(Absolute|Relative)>(?:(?!<\/tt:\1>).)*<tt:Speed>/.test(text),
        'no Speed range for absolute or relative moves');
    }
  });

  for (const [valid, invalid, kind] of [['IMAGING-2-1-3', 'IMAGING-2-1-4', KINDS[0]],
    ['IMAGING-2-1-5', 'IMAGING-2-1-6', KINDS[1]], ['IMAGING-2-1-7', 'IMAGING-2-1-8', KINDS[2]]]) {
    it(`${valid} ${kind.element} move within its range; ${invalid} outside it: InvalidArgVal`,
      async () => {
        for (const source of sources) {
          const range = moveOptions(await answer(IMAGING,
            `<timg:GetMoveOptions>${token(source)}</timg:GetMoveOptions>`))[kind.element];
          if (!range) {
            continue;
          }
          const reply = await move(source, kind, (range[0] + range[1]) / 4 || 1);
          assert.equal(reply.status, 200, reply.body);
          if (kind.element === 'Continuous') {
            await answer(IMAGING, `<timg:Stop>${token(source)}</timg:Stop>`);
          }
          await waitIdle(source);
          h.assertFault(await move(source, kind, range[1] + 1), 'env:Sender', ['ter:InvalidArgVal']);
        }
      });
  }

  it('IMAGING-2-1-10 a move kind not offered: a SOAP fault', async () => {
    for (const kind of KINDS.slice(1)) {
      h.assertFault(await move('VideoSource_2', kind, 1), 'env:Sender', ['ter:InvalidArgVal']);
    }
  });

  for (const [id, operation] of [['IMAGING-2-1-11', 'GetStatus'], ['IMAGING-2-1-13', 'Stop']]) {
    it(`${id} ${operation}: answered for sources with imaging, NoImagingForSource otherwise`,
      async () => {
        for (const source of sources) {
          await answer(IMAGING, `<timg:${operation}>${token(source)}</timg:${operation}>`);
        }
        h.assertFault(await ask(IMAGING, `<timg:${operation}>${token('VideoSource_3')}` +
          `</timg:${operation}>`), 'env:Receiver', NO_IMAGING);
      });
  }

  // The service capabilities of a service, from GetServices or its own
  // GetServiceCapabilities, as attribute text (prefixes dropped).
  const capabilities = (text) => /<\w+:Capabilities ([^>]*)\/?>/.exec(text)[1];

  it('IMAGING-3-1-1 imaging service capabilities; IMAGING-3-1-2 the same in GetServices',
    async () => {
      const own = capabilities(await answer(IMAGING, '<timg:GetServiceCapabilities/>',
        { signed: false }));
      const services = await answer(DEVICE, '<tds:GetServices><tds:IncludeCapability>true' +
        '</tds:IncludeCapability></tds:GetServices>', { signed: false });
      const imaging = /<tds:Service><tds:Namespace>http:\/\/www\.onvif\.org\/ver20\/imaging\/wsdl<\/tds:Namespace>(.*?)<\/tds:Service>/
        .exec(services)[1];
      assert.equal(capabilities(imaging), own);
    });

  it('DEVICE-1-1-1 GetWsdlUrl, without a user', async () => {
    assert.match(await answer(DEVICE, '<tds:GetWsdlUrl/>', { signed: false }),
      /<tds:WsdlUrl>http:\/\/[^<]+<\/tds:WsdlUrl>/);
  });

  // What each category asked alone answers: the served ones their own
  // element only, the others NoSuchService.
  for (const [id, category, element] of [['DEVICE-1-1-2', 'All', null],
    ['DEVICE-1-1-3', 'Device', 'Device'], ['DEVICE-1-1-4', 'Media', 'Media'],
    ['DEVICE-1-1-10', 'Imaging', 'Imaging'], ['DEVICE-1-1-5', 'Events', null],
    ['DEVICE-1-1-6', 'PTZ', null], ['DEVICE-1-1-11', 'Analytics', null]]) {
    it(`${id} GetCapabilities ${category}`, async () => {
      const reply = await ask(DEVICE, `<tds:GetCapabilities><tds:Category>${category}` +
        '</tds:Category></tds:GetCapabilities>', { signed: false });
      const present = ['Analytics', 'Device', 'Events', 'Imaging', 'Media', 'PTZ']
        .filter((name) => new RegExp(`<tt:${name}>`).test(reply.body));
      if (category === 'All') {
        assert.deepEqual(present, ['Device', 'Imaging', 'Media']);
      } else if (element) {
        assert.deepEqual(present, [element]);
      } else {
        h.assertFault(reply, 'env:Receiver', ['ter:ActionNotSupported', 'ter:NoSuchService']);
      }
    });
  }

  it('DEVICE-1-1-9 GetCapabilities of an invalid category: a SOAP fault', async () => {
    h.assertFault(await ask(DEVICE, '<tds:GetCapabilities><tds:Category>Frobnicator' +
      '</tds:Category></tds:GetCapabilities>', { signed: false }), 'env:Sender', ['ter:InvalidArgs']);
  });

  it('DEVICE-1-1-13/14/17 GetServices lists device, media, imaging; DEVICE-1-1-15/16/20-29 ' +
    'no other service; DEVICE-1-1-31 XAddrs on the host and port asked', async () => {
    const services = await answer(DEVICE, '<tds:GetServices><tds:IncludeCapability>false' +
      '</tds:IncludeCapability></tds:GetServices>', { signed: false });
    const offered = [...services.matchAll(/<tds:Namespace>([^<]*)<\/tds:Namespace>\s*<tds:XAddr>([^<]*)</g)];
    assert.deepEqual(offered.map((m) => m[1]), ['http://www.onvif.org/ver10/device/wsdl',
      'http://www.onvif.org/ver10/media/wsdl', 'http://www.onvif.org/ver20/imaging/wsdl']);
    for (const [, , xaddr] of offered) {
      const url = new URL(xaddr);
      assert.equal(`${url.protocol}//${url.hostname}:${url.port}`,
        `http://${h.server.hostname}:${h.server.port}`);
    }
  });

  it('DEVICE-1-1-18 device service capabilities; DEVICE-1-1-19 the same in GetServices; ' +
    'DEVICE-1-1-30 consistent with GetCapabilities', async () => {
    const own = await answer(DEVICE, '<tds:GetServiceCapabilities/>', { signed: false });
    const services = await answer(DEVICE, '<tds:GetServices><tds:IncludeCapability>true' +
      '</tds:IncludeCapability></tds:GetServices>', { signed: false });
    const inner = (text) => /<tds:Capabilities>(.*?)<\/tds:Capabilities>/.exec(text)[1];
    assert.equal(inner(/<tds:Service><tds:Namespace>http:\/\/www\.onvif\.org\/ver10\/device\/wsdl<\/tds:Namespace>.*?<\/tds:Service>/
      .exec(services)[0].replace(/<tds:Capabilities><tds:Capabilities>/, '<tds:Capabilities>')),
    inner(own));
    // GetCapabilities carries no Network, Security or System block: nothing
    // there can contradict the false flags of the service capabilities.
    const legacy = await answer(DEVICE, '<tds:GetCapabilities><tds:Category>Device' +
      '</tds:Category></tds:GetCapabilities>', { signed: false });
    assert.ok(!/<tt:(Network|Security|System)>/.test(legacy));
    assert.match(own, /IPFilter="false"/);
  });

  it('DEVICE-2-1-1 GetHostname, without a user', async () => {
    const text = await answer(DEVICE, '<tds:GetHostname/>', { signed: false });
    assert.deepEqual(all(text, 'FromDHCP'), ['false']);
    assert.equal(all(text, 'Name').length, 1);
  });

  it('DEVICE-3-1-1 GetSystemDateAndTime: UTC within a minute of the clock', async () => {
    const text = await answer(DEVICE, '<tds:GetSystemDateAndTime/>', { signed: false });
    const utc = /<tt:UTCDateTime>(.*?)<\/tt:UTCDateTime>/.exec(text)[1];
    const n = (name) => Number(all(utc, name)[0]);
    const served = Date.UTC(n('Year'), n('Month') - 1, n('Day'), n('Hour'), n('Minute'), n('Second'));
    assert.ok(Math.abs(served - Date.now()) < 60000);
  });

  it('DEVICE-3-1-9 GetDeviceInformation: all five fields', async () => {
    const text = await answer(DEVICE, '<tds:GetDeviceInformation/>');
    for (const name of ['Manufacturer', 'Model', 'FirmwareVersion', 'SerialNumber', 'HardwareId']) {
      assert.ok(new RegExp(`<tds:${name}>[^<]+</tds:${name}>`).test(text), name);
    }
  });

  // --- Users (DEVICE-4-1-x): the users OnvifTest1.. with the procedures'
  // password and levels, each case deleting what it made. The users
  // there before (the test's own Administrator) are the "default users".

  const PASSWORD = 'OnvifTest123';
  const user = (name, level, password = PASSWORD) => '<tds:User>' +
    `<tt:Username>${name}</tt:Username><tt:Password>${password}</tt:Password>` +
    `<tt:UserLevel>${level}</tt:UserLevel></tds:User>`;
  const createUsers = (...users) => ask(DEVICE, `<tds:CreateUsers>${users.join('')}</tds:CreateUsers>`);
  const setUser = (...users) => ask(DEVICE, `<tds:SetUser>${users.join('')}</tds:SetUser>`);
  const deleteUsers = (...names) => ask(DEVICE, '<tds:DeleteUsers>' +
    names.map((name) => `<tds:Username>${name}</tds:Username>`).join('') + '</tds:DeleteUsers>');
  // A change the procedure expects to be made: its empty response.
  const made = async (reply, response) => {
    assert.equal(reply.status, 200, reply.body);
    assert.match(reply.body, new RegExp(`<tds:${response}\\s*/>`));
  };
  // GetUsers as { name: level }; a password never comes back.
  async function getUsers() {
    const text = await answer(DEVICE, '<tds:GetUsers/>');
    assert.ok(!/Password/.test(text), 'GetUsers answers a password');
    const users = /<tds:User><tt:Username>([^<]*)<\/tt:Username><tt:UserLevel>([^<]*)<\/tt:UserLevel>/g;
    return Object.fromEntries([...text.matchAll(users)].map((m) => [m[1], m[2]]));
  }
  // Whether name may log in with password: GetDeviceInformation, which
  // every level may call.
  const logsIn = async (name, password) => (await h.post({ path: DEVICE,
    body: h.envelope('<tds:GetDeviceInformation/>', h.usernameToken({ user: name, password })) }))
    .status === 200;
  let defaults;
  const withDefaults = (users) => ({ ...defaults, ...users });

  it('DEVICE-4-1-1 GetUsers: names and levels, no password', async () => {
    defaults = await getUsers();
    assert.deepEqual(defaults, { [h.server.username]: 'Administrator' });
  });

  it('DEVICE-4-1-3 CreateUsers of a name taken, alone and beside a new one: UsernameClash, ' +
    'nothing created', async () => {
    await made(await createUsers(user('OnvifTest1', 'Operator')), 'CreateUsersResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator' }));
    const clash = ['env:Sender', ['ter:OperationProhibited', 'ter:UsernameClash']];
    h.assertFault(await createUsers(user('OnvifTest1', 'User')), ...clash, 'OnvifTest1 again');
    h.assertFault(await createUsers(user('OnvifTest4', 'Operator'), user('OnvifTest1', 'User')),
      ...clash, 'OnvifTest4 and OnvifTest1');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator' }));
    await made(await deleteUsers('OnvifTest1'), 'DeleteUsersResponse');
  });

  it('DEVICE-4-1-4 DeleteUsers of one user, then of two', async () => {
    await made(await createUsers(user('OnvifTest1', 'Operator'), user('OnvifTest2', 'Operator'),
      user('OnvifTest3', 'User')), 'CreateUsersResponse');
    assert.deepEqual(await getUsers(),
      withDefaults({ OnvifTest1: 'Operator', OnvifTest2: 'Operator', OnvifTest3: 'User' }));
    await made(await deleteUsers('OnvifTest1'), 'DeleteUsersResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest2: 'Operator', OnvifTest3: 'User' }));
    await made(await deleteUsers('OnvifTest2', 'OnvifTest3'), 'DeleteUsersResponse');
    assert.deepEqual(await getUsers(), defaults);
    assert.equal(await logsIn('OnvifTest2', PASSWORD), false, 'a deleted user logs in');
  });

  it('DEVICE-4-1-5 DeleteUsers of a user and one that does not exist: UsernameMissing, ' +
    'nothing deleted', async () => {
    await made(await createUsers(user('OnvifTest1', 'Operator')), 'CreateUsersResponse');
    h.assertFault(await deleteUsers('OnvifTest1', 'OnvifTest2'), 'env:Sender',
      ['ter:InvalidArgVal', 'ter:UsernameMissing']);
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator' }));
    await made(await deleteUsers('OnvifTest1'), 'DeleteUsersResponse');
    assert.deepEqual(await getUsers(), defaults);
  });

  it('DEVICE-4-1-6 DeleteUsers of all the users: FixedUser, the last Administrator stays',
    async () => {
      assert.deepEqual(await getUsers(), defaults);
      h.assertFault(await deleteUsers(...Object.keys(defaults)), 'env:Sender',
        ['ter:InvalidArgVal', 'ter:FixedUser']);
      assert.deepEqual(await getUsers(), defaults);
      assert.ok(await logsIn(h.server.username, h.server.password));
    });

  it('DEVICE-4-1-7 SetUser of one user, then of two: new passwords in force', async () => {
    await made(await createUsers(user('OnvifTest1', 'Operator'), user('OnvifTest2', 'Operator')),
      'CreateUsersResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator', OnvifTest2: 'Operator' }));
    await made(await setUser(user('OnvifTest1', 'Operator', 'OnvifTest321')), 'SetUserResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator', OnvifTest2: 'Operator' }));
    assert.ok(await logsIn('OnvifTest1', 'OnvifTest321'));
    assert.equal(await logsIn('OnvifTest1', PASSWORD), false, 'the old password still logs in');
    await made(await setUser(user('OnvifTest1', 'Operator'), user('OnvifTest2', 'Operator',
      'OnvifTest321')), 'SetUserResponse');
    // The procedure's last step expects OnvifTest2 as User, although the
    // SetUser before it gives OnvifTest2 the level Operator: a slip of the
    // procedure. The level set is the level read back.
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator', OnvifTest2: 'Operator' }));
    assert.ok(await logsIn('OnvifTest1', PASSWORD));
    assert.ok(await logsIn('OnvifTest2', 'OnvifTest321'));
    await made(await deleteUsers('OnvifTest1', 'OnvifTest2'), 'DeleteUsersResponse');
  });

  it('DEVICE-4-1-8 SetUser of a user and one that does not exist: UsernameMissing, ' +
    'nothing changed', async () => {
    await made(await createUsers(user('OnvifTest1', 'Operator')), 'CreateUsersResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator' }));
    h.assertFault(await setUser(user('OnvifTest1', 'User'), user('OnvifTest5', 'User')),
      'env:Sender', ['ter:InvalidArgVal', 'ter:UsernameMissing']);
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator' }));
    await made(await deleteUsers('OnvifTest1'), 'DeleteUsersResponse');
    assert.deepEqual(await getUsers(), defaults);
  });

  it('DEVICE-4-1-9 CreateUsers of each level', async () => {
    assert.deepEqual(await getUsers(), defaults);
    await made(await createUsers(user('OnvifTest1', 'Operator')), 'CreateUsersResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator' }));
    await made(await createUsers(user('OnvifTest2', 'User')), 'CreateUsersResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Operator', OnvifTest2: 'User' }));
    assert.ok(await logsIn('OnvifTest2', PASSWORD));
    await made(await deleteUsers('OnvifTest1', 'OnvifTest2'), 'DeleteUsersResponse');
    await made(await createUsers(user('OnvifTest1', 'Administrator')), 'CreateUsersResponse');
    assert.deepEqual(await getUsers(), withDefaults({ OnvifTest1: 'Administrator' }));
    await made(await deleteUsers('OnvifTest1'), 'DeleteUsersResponse');
    assert.deepEqual(await getUsers(), defaults);
  });

  it('HelperTooManyUsersFaultCheck: TooManyUsers exactly at MaxUsers users', async () => {
    const capabilities = await answer(DEVICE, '<tds:GetServiceCapabilities/>', { signed: false });
    const maxUsers = Number(/<tds:Security [^>]*MaxUsers="(\d+)"/.exec(capabilities)[1]);
    const names = Array.from({ length: maxUsers - Object.keys(defaults).length },
      (_, i) => `OnvifTest${i + 1}`);
    await made(await createUsers(...names.map((name) => user(name, 'User'))), 'CreateUsersResponse');
    const tooMany = await createUsers(user('OnvifTestOneTooMany', 'User'));
    h.assertFault(tooMany, 'env:Receiver', ['ter:Action', 'ter:TooManyUsers']);
    // The helper: the fault comes with as many users as MaxUsers says.
    assert.equal(Object.keys(await getUsers()).length, maxUsers);
    await made(await deleteUsers(...names), 'DeleteUsersResponse');
    assert.deepEqual(await getUsers(), defaults);
  });

  it('SECURITY-1-1-1 UsernameToken: no nonce, no Created, PasswordText refused; a good one taken',
    async () => {
      const good = h.usernameToken();
      for (const [name, header] of [
        ['no nonce', good.replace(/<wsse:Nonce[^>]*>[^<]*<\/wsse:Nonce>/, '')],
        ['no Created', good.replace(/<wsu:Created>[^<]*<\/wsu:Created>/, '')],
        ['PasswordText', h.usernameToken({ type: 'text' })],
      ]) {
        const reply = await h.post({ path: DEVICE, body: h.envelope('<tds:GetDeviceInformation/>',
          header) });
        h.assertFault(reply, 'env:Sender', ['ter:NotAuthorized'], name);
      }
      const reply = await h.post({ path: DEVICE, body: h.envelope('<tds:GetDeviceInformation/>',
        h.usernameToken()) });
      assert.equal(reply.status, 200);
    });

  it('SECURITY-1-1-2 HTTP digest: 401 with a challenge naming realm and nonce; the answer to ' +
    'it taken', async () => {
    assert.match(await answer(DEVICE, '<tds:GetServiceCapabilities/>', { signed: false }),
      /HttpDigest="true"/);
    const body = h.envelope('<tds:GetUsers/>');
    const reply = await h.post({ path: DEVICE, body });
    assert.equal(reply.status, 401);
    const challenge = reply.headers['www-authenticate'];
    assert.match(challenge, /^Digest /);
    assert.match(challenge, /realm="[^"]+"/);
    assert.match(challenge, /nonce="[^"]+"/);
    // A valid request with HTTP digest and no UsernameToken.
    const authorization = h.digestAuthorization(challenge, { uri: DEVICE });
    const accepted = await h.post({ path: DEVICE, body, headers: { Authorization: authorization } });
    assert.equal(accepted.status, 200, accepted.body);
    assert.match(accepted.body, /<tds:GetUsersResponse>/);
  });

  // libmicrohttpd's digest functions gave clients challenged within one
  // second the same nonce, and refused all but the first client's answer:
  // each challenge has a nonce of its own, and each client logs in. Only a
  // client's exact answer again is a replay.
  it('SECURITY-1-1-2 HTTP digest: clients challenged at once each log in; an answer sent ' +
    'again is refused', async () => {
    const body = h.envelope('<tds:GetDeviceInformation/>');
    const challenges = (await Promise.all([1, 2, 3].map(() => h.post({ path: DEVICE, body: '' }))))
      .map((reply) => reply.headers['www-authenticate']);
    assert.equal(new Set(challenges.map((challenge) => h.digestParams(challenge).nonce)).size, 3,
      'two challenges with one nonce');
    const answers = challenges.map((challenge) => h.digestAuthorization(challenge, { uri: DEVICE }));
    const replies = await Promise.all(answers.map((authorization) =>
      h.post({ path: DEVICE, body, headers: { Authorization: authorization } })));
    for (const reply of replies) {
      assert.equal(reply.status, 200, reply.body);
    }
    const replay = await h.post({ path: DEVICE, body, headers: { Authorization: answers[1] } });
    assert.equal(replay.status, 401, 'a replayed digest answer is taken');
  });
});
