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

  it('SECURITY-1-1-2 HTTP digest: 401 with a challenge naming realm and nonce', async () => {
    assert.match(await answer(DEVICE, '<tds:GetServiceCapabilities/>', { signed: false }),
      /HttpDigest="true"/);
    const reply = await ask(DEVICE, '<tds:GetUsers/>', { signed: false });
    assert.equal(reply.status, 401);
    const challenge = reply.headers['www-authenticate'];
    assert.match(challenge, /^Digest /);
    assert.match(challenge, /realm="[^"]+"/);
    assert.match(challenge, /nonce="[^"]+"/);
  });
});
