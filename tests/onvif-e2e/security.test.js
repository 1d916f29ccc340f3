// SPDX-License-Identifier: Apache-2.0
'use strict';
// The security and input rules as a client on the wire meets them: raw
// HTTP from node:http, the WS-Security digest from node:crypto. Each
// refusal is checked by its HTTP status and, for SOAP faults, the Code and
// the whole Subcode chain; every SOAP reply is validated against ONVIF's
// schemas at the end. The motorized lens is on the bus; no refused request
// may reach it.
const assert = require('node:assert/strict');
const { after, describe, it } = require('node:test');
const h = require('./harness');

const OPTICS_BUS = 'com.orva.Optics';
const GET_STATUS = '<timg:GetStatus><timg:VideoSourceToken>VideoSource_1</timg:VideoSourceToken>' +
  '</timg:GetStatus>';
const MOVE = '<timg:Move><timg:VideoSourceToken>VideoSource_1</timg:VideoSourceToken><timg:Focus>' +
  '<tt:Absolute><tt:Position>0.5</tt:Position></tt:Absolute></timg:Focus></timg:Move>';

const secondsAgo = (seconds) => new Date(Date.now() - seconds * 1000).toISOString();

// Requests with a Security header that must be refused with
// env:Sender / ter:NotAuthorized, HTTP 400.
const REFUSED_TOKENS = [
  { name: 'a wrong password', token: () => h.usernameToken({ password: `${h.server.password}x` }) },
  { name: 'an unknown user', token: () => h.usernameToken({ user: 'nobody' }) },
  { name: 'a Created an hour old', token: () => h.usernameToken({ created: secondsAgo(3600) }) },
  { name: 'a Created an hour ahead', token: () => h.usernameToken({ created: secondsAgo(-3600) }) },
  { name: 'a PasswordText with the right password', token: () => h.usernameToken({ type: 'text' }) },
];

// Bodies that are not acceptable SOAP, with the fault each must get.
const BAD_DOCUMENTS = [
  {
    name: 'a DOCTYPE with an external entity',
    body: '<?xml version="1.0"?><!DOCTYPE env:Envelope [<!ENTITY x SYSTEM "file:///etc/passwd">]>' +
      h.envelope('<timg:GetServiceCapabilities/>').replace(/^<\?xml[^>]*\?>/, '')
        .replace('<timg:GetServiceCapabilities/>', '<timg:GetServiceCapabilities>&x;' +
          '</timg:GetServiceCapabilities>'),
    fault: ['env:Sender', ['ter:WellFormed']],
  },
  {
    name: 'malformed XML',
    body: h.envelope('<timg:GetServiceCapabilities>').replace('</env:Body>', '</env:Bdy>'),
    fault: ['env:Sender', ['ter:WellFormed']],
  },
];

// Authenticated requests for operations the service does not serve.
const UNSERVED = [
  {
    name: 'a device operation it does not serve (GetNetworkInterfaces)',
    path: '/onvif/device_service',
    body: '<tds:GetNetworkInterfaces/>',
    fault: ['env:Receiver', ['ter:ActionNotSupported']],
  },
  {
    name: 'an imaging operation it does not serve (GetPresets)',
    path: '/onvif/imaging_service',
    body: '<timg:GetPresets><timg:VideoSourceToken>VideoSource_1</timg:VideoSourceToken>' +
      '</timg:GetPresets>',
    fault: ['env:Receiver', ['ter:ActionNotSupported']],
  },
  {
    name: 'an operation of no service',
    path: '/onvif/imaging_service',
    body: '<x:Frobnicate xmlns:x="urn:example:no-such-service"/>',
    fault: ['env:Sender', ['ter:UnknownAction']],
  },
];

// Authenticated Moves whose arguments must be refused before the library
// is called: a value that is an xs:float but not a usable one
// (InvalidArgVal), one that is no xs:float or missing (InvalidArgs, as the
// npm client's empty element for 0), and a token with markup characters,
// which the reply must carry escaped.
const move = (focus, token = 'VideoSource_1') =>
  `<timg:Move><timg:VideoSourceToken>${token}</timg:VideoSourceToken><timg:Focus>${focus}` +
  '</timg:Focus></timg:Move>';
const absolute = (position) => `<tt:Absolute><tt:Position>${position}</tt:Position></tt:Absolute>`;
const BAD_ARGUMENTS = [
  { name: 'Position NaN', body: move(absolute('NaN')), fault: ['ter:InvalidArgVal'] },
  { name: 'Position INF', body: move(absolute('INF')), fault: ['ter:InvalidArgVal'] },
  { name: 'Position -INF', body: move(absolute('-INF')), fault: ['ter:InvalidArgVal'] },
  { name: 'Position beyond the range', body: move(absolute('1.5')), fault: ['ter:InvalidArgVal'] },
  { name: 'Position not a number', body: move(absolute('0x1')), fault: ['ter:InvalidArgs'] },
  { name: 'Position with a unit', body: move(absolute('0.5mm')), fault: ['ter:InvalidArgs'] },
  { name: 'an empty Absolute', body: move('<tt:Absolute></tt:Absolute>'), fault: ['ter:InvalidArgs'] },
  { name: 'two kinds at once',
    body: move(`${absolute('0.5')}<tt:Relative><tt:Distance>0.1</tt:Distance></tt:Relative>`),
    fault: ['ter:InvalidArgs'] },
  { name: 'no VideoSourceToken', body: '<timg:Move><timg:Focus>' + absolute('0.5') +
    '</timg:Focus></timg:Move>', fault: ['ter:InvalidArgs'] },
  { name: 'a token with markup characters', body: move(absolute('0.5'), 'a&lt;b&gt;&amp;&quot;c'),
    fault: ['ter:InvalidArgVal', 'ter:NoSource'] },
];

function assertLensUntouched() {
  const moves = h.simulatorCalls(OPTICS_BUS).filter((call) => call.member !== 'Monitor');
  assert.deepEqual(moves, [], 'a refused request reached the lens');
}

describe('security and input rules on the wire', () => {
  after(() => {
    h.validateReplies();
  });

  it('a correct digest is accepted (the reference the refusals are measured against)', async () => {
    for (const [path, body] of [['/onvif/imaging_service', GET_STATUS],
      ['/onvif/device_service', '<tds:GetDeviceInformation/>']]) {
      const reply = await h.post({ path, body: h.envelope(body, h.usernameToken()) });
      assert.equal(reply.status, 200, reply.body);
      assert.equal(h.faultOf(reply.body), null);
    }
  });

  for (const { name, token } of REFUSED_TOKENS) {
    it(`a protected operation with ${name}: env:Sender / ter:NotAuthorized, HTTP 400`, async () => {
      h.clearSimulatorCalls(OPTICS_BUS);
      for (const body of [GET_STATUS, MOVE]) {
        const reply = await h.post({ body: h.envelope(body, token()) });
        h.assertFault(reply, 'env:Sender', ['ter:NotAuthorized'], name);
      }
      assertLensUntouched();
    });
  }

  it('a protected operation with no credentials at all: HTTP 401 with a digest challenge', async () => {
    h.clearSimulatorCalls(OPTICS_BUS);
    for (const body of [GET_STATUS, MOVE]) {
      const reply = await h.post({ body: h.envelope(body, '') });
      assert.equal(reply.status, 401, reply.body);
      assert.match(reply.headers['www-authenticate'], /^Digest .*algorithm=sha-256/i);
      assert.equal(h.faultOf(reply.body).subcodes[0], 'ter:NotAuthorized');
    }
    assertLensUntouched();
  });

  it('a replayed nonce: the first request passes, the same token again is refused', async () => {
    const token = h.usernameToken();
    const first = await h.post({ body: h.envelope(GET_STATUS, token) });
    assert.equal(first.status, 200, first.body);
    h.clearSimulatorCalls(OPTICS_BUS);
    const replay = await h.post({ body: h.envelope(MOVE, token) });
    h.assertFault(replay, 'env:Sender', ['ter:NotAuthorized'], 'replay');
    assertLensUntouched();
  });

  it('what Core allows before authentication answers without and with a wrong header', async () => {
    const wrong = h.usernameToken({ password: 'wrong' });
    for (const [path, body] of [['/onvif/device_service', '<tds:GetSystemDateAndTime/>'],
      ['/onvif/device_service', '<tds:GetServices><tds:IncludeCapability>false' +
        '</tds:IncludeCapability></tds:GetServices>'],
      ['/onvif/device_service', '<tds:GetCapabilities/>'],
      ['/onvif/device_service', '<tds:GetServiceCapabilities/>'],
      ['/onvif/imaging_service', '<timg:GetServiceCapabilities/>']]) {
      for (const header of ['', wrong]) {
        const reply = await h.post({ path, body: h.envelope(body, header) });
        assert.equal(reply.status, 200, `${body}: ${reply.body}`);
        assert.equal(h.faultOf(reply.body), null);
      }
    }
  });

  for (const { name, body, fault } of BAD_DOCUMENTS) {
    it(`${name}: ${fault[0]} / ${fault[1].join(' / ')}`, async () => {
      h.clearSimulatorCalls(OPTICS_BUS);
      const reply = await h.post({ body });
      const got = h.assertFault(reply, ...fault, name);
      assert.doesNotMatch(reply.body, /root:/, 'no entity was expanded');
      assert.ok(got.reason);
      assertLensUntouched();
    });
  }

  for (const { name, body, fault } of BAD_ARGUMENTS) {
    it(`a Move with ${name}: env:Sender / ${fault.join(' / ')}`, async () => {
      h.clearSimulatorCalls(OPTICS_BUS);
      const reply = await h.post({ body: h.envelope(body, h.usernameToken()) });
      h.assertFault(reply, 'env:Sender', fault, name);
      assertLensUntouched();
    });
  }

  for (const { name, path, body, fault } of UNSERVED) {
    it(`${name}: ${fault[0]} / ${fault[1].join(' / ')}`, async () => {
      const reply = await h.post({ path, body: h.envelope(body, h.usernameToken()) });
      h.assertFault(reply, ...fault, name);
    });
  }

  it('a body over 64 KiB: HTTP 413, refused before it is read', async () => {
    const padding = `<!-- ${'x'.repeat(70 * 1024)} -->`;
    const reply = await h.post({ body: h.envelope(GET_STATUS + padding, h.usernameToken()) });
    assert.equal(reply.status, 413);
  });

  it('a chunked body without a length: HTTP 411', async () => {
    const body = h.envelope(GET_STATUS, h.usernameToken());
    const reply = await h.post({ chunks: [body.slice(0, 100), body.slice(100)],
      headers: { 'Transfer-Encoding': 'chunked' } });
    assert.equal(reply.status, 411);
  });

  it('a method other than POST: HTTP 405', async () => {
    const reply = await h.post({ method: 'GET', body: '' });
    assert.equal(reply.status, 405);
  });
});
