// SPDX-License-Identifier: Apache-2.0
'use strict';
// Core's default access policy end to end: every served operation asked at
// every user level (Administrator, Operator, User, each by UsernameToken
// and by HTTP digest, and Anonymous, with no credentials at all) against
// the PTZ camera (WSFOCUS_SITUATION ptz, one source). The expected table is
// this file's own, written from ONVIF's documents: each operation's access
// class as Core.xml and Imaging.xml give it, and Core's table of which
// levels each class admits. Where the policy refuses, the answer is HTTP
// 401 with a digest challenge (Anonymous) or 400 env:Sender /
// ter:NotAuthorized, and nothing reaches the camera: no call of the PTZ
// Coordinator, no read of the status cache, no change of the users. Where
// it admits, the answer is the operation's, and a Move, Stop or
// SetImagingSettings reaches the Coordinator. Every reply is validated
// against ONVIF's schemas at the end.
const assert = require('node:assert/strict');
const { after, before, describe, it } = require('node:test');
const h = require('./harness');

const COORDINATOR_BUS = 'com.orva.PTZ.Coordinator';
const DEVICE = '/onvif/device_service';
const MEDIA = '/onvif/media_service';
const IMAGING = '/onvif/imaging_service';

// Core, "Default Access Policy Definition": the levels an access class
// admits.
const ADMITS = {
  PRE_AUTH: ['Administrator', 'Operator', 'User', 'Anonymous'],
  READ_SYSTEM: ['Administrator', 'Operator', 'User'],
  READ_SYSTEM_SENSITIVE: ['Administrator', 'Operator'],
  READ_SYSTEM_SECRET: ['Administrator'],
  WRITE_SYSTEM: ['Administrator'],
  UNRECOVERABLE: ['Administrator'],
  READ_MEDIA: ['Administrator', 'Operator', 'User'],
  ACTUATE: ['Administrator', 'Operator'],
};

const SOURCE = '<timg:VideoSourceToken>VideoSource_1</timg:VideoSourceToken>';
const probeUser = (name, password, level) => `<tds:User><tt:Username>${name}</tt:Username>` +
  `<tt:Password>${password}</tt:Password><tt:UserLevel>${level}</tt:UserLevel></tds:User>`;

// A Coordinator Move as the library sends it (client.test.js has the
// layout): the value in 1/65536 units as integer 18, the mode as integer 21.
const coordinatorMove = (mode, value) => (call) =>
  call.member === 'Move' && call.args[18] === Math.round(value * 65536) && call.args[21] === mode;

// Every served operation: its path, its access class (Core.xml and
// Imaging.xml, the operation's "access class"), a request, and for those
// that act on the camera what the Coordinator must see when it is admitted.
// Media's operations are in neither document: ONVIF's Media service
// document gives each of these READ_MEDIA, and its GetServiceCapabilities
// is PRE_AUTH as every service's is. CreateUsers, SetUser and DeleteUsers
// are functions of the user they change: a probe user of each way the
// Administrator is let in, made by its CreateUsers and gone with its
// DeleteUsers; the other levels try the first probe user's.
const OPERATIONS = [
  [DEVICE, 'GetSystemDateAndTime', 'PRE_AUTH', '<tds:GetSystemDateAndTime/>'],
  [DEVICE, 'GetServices', 'PRE_AUTH',
    '<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>'],
  [DEVICE, 'GetCapabilities', 'PRE_AUTH', '<tds:GetCapabilities/>'],
  [DEVICE, 'GetServiceCapabilities', 'PRE_AUTH', '<tds:GetServiceCapabilities/>'],
  [DEVICE, 'GetWsdlUrl', 'PRE_AUTH', '<tds:GetWsdlUrl/>'],
  [DEVICE, 'GetHostname', 'PRE_AUTH', '<tds:GetHostname/>'],
  [DEVICE, 'GetDeviceInformation', 'READ_SYSTEM', '<tds:GetDeviceInformation/>'],
  [DEVICE, 'GetScopes', 'READ_SYSTEM', '<tds:GetScopes/>'],
  [DEVICE, 'GetDiscoveryMode', 'READ_SYSTEM', '<tds:GetDiscoveryMode/>'],
  [DEVICE, 'GetUsers', 'READ_SYSTEM_SECRET', '<tds:GetUsers/>'],
  [DEVICE, 'CreateUsers', 'WRITE_SYSTEM',
    (name) => `<tds:CreateUsers>${probeUser(name, 'PolicyProbe1', 'User')}</tds:CreateUsers>`],
  [DEVICE, 'SetUser', 'WRITE_SYSTEM',
    (name) => `<tds:SetUser>${probeUser(name, 'PolicyProbe2', 'Operator')}</tds:SetUser>`],
  [DEVICE, 'DeleteUsers', 'WRITE_SYSTEM',
    (name) => `<tds:DeleteUsers><tds:Username>${name}</tds:Username></tds:DeleteUsers>`],
  [MEDIA, 'GetServiceCapabilities', 'PRE_AUTH', '<trt:GetServiceCapabilities/>'],
  [MEDIA, 'GetProfiles', 'READ_MEDIA', '<trt:GetProfiles/>'],
  [MEDIA, 'GetProfile', 'READ_MEDIA',
    '<trt:GetProfile><trt:ProfileToken>Profile_1</trt:ProfileToken></trt:GetProfile>'],
  [MEDIA, 'GetVideoSources', 'READ_MEDIA', '<trt:GetVideoSources/>'],
  [MEDIA, 'GetVideoSourceConfigurations', 'READ_MEDIA', '<trt:GetVideoSourceConfigurations/>'],
  [MEDIA, 'GetVideoSourceConfiguration', 'READ_MEDIA', '<trt:GetVideoSourceConfiguration>' +
    '<trt:ConfigurationToken>VideoSourceConfig_1</trt:ConfigurationToken>' +
    '</trt:GetVideoSourceConfiguration>'],
  [IMAGING, 'GetServiceCapabilities', 'PRE_AUTH', '<timg:GetServiceCapabilities/>'],
  [IMAGING, 'GetMoveOptions', 'READ_MEDIA', `<timg:GetMoveOptions>${SOURCE}</timg:GetMoveOptions>`],
  [IMAGING, 'GetStatus', 'READ_MEDIA', `<timg:GetStatus>${SOURCE}</timg:GetStatus>`],
  [IMAGING, 'GetImagingSettings', 'READ_MEDIA',
    `<timg:GetImagingSettings>${SOURCE}</timg:GetImagingSettings>`],
  [IMAGING, 'GetOptions', 'READ_MEDIA', `<timg:GetOptions>${SOURCE}</timg:GetOptions>`],
  [IMAGING, 'Move', 'ACTUATE', `<timg:Move>${SOURCE}<timg:Focus><tt:Absolute>` +
    '<tt:Position>250</tt:Position></tt:Absolute></timg:Focus></timg:Move>', coordinatorMove(1, 250)],
  [IMAGING, 'Stop', 'ACTUATE', `<timg:Stop>${SOURCE}</timg:Stop>`, coordinatorMove(3, 0)],
  [IMAGING, 'SetImagingSettings', 'ACTUATE', `<timg:SetImagingSettings>${SOURCE}` +
    '<timg:ImagingSettings><tt:Focus><tt:AutoFocusMode>MANUAL</tt:AutoFocusMode></tt:Focus>' +
    '</timg:ImagingSettings></timg:SetImagingSettings>', (call) => call.member === 'Image'],
].map(([path, name, access, body, reaches]) => ({ path, name, access, body, reaches }));

// The users of each level (the Administrator is the harness's user).
function levelUsers() {
  const parse = (text) => {
    const colon = text.indexOf(':');
    return { user: text.slice(0, colon), password: text.slice(colon + 1) };
  };
  for (const name of ['ONVIF_OPERATOR', 'ONVIF_VIEWER']) {
    assert.ok(process.env[name], `${name} is not set: run this file through onvif-e2e-test`);
  }
  return {
    Administrator: { user: h.server.username, password: h.server.password },
    Operator: parse(process.env.ONVIF_OPERATOR),
    User: parse(process.env.ONVIF_VIEWER),
  };
}

// What the camera was asked since the last look: the Coordinator's calls
// and the status cache's reads (from a mark: resetting its log would reset
// the camera too).
let cacheSeen = 0;
function cameraCalls() {
  const calls = h.simulatorCalls(COORDINATOR_BUS).map(({ member, args }) => ({ member, args }));
  const reads = h.standinCalls('statuscache-ctl');
  const sinceMark = reads.slice(cacheSeen);
  h.clearSimulatorCalls(COORDINATOR_BUS);
  cacheSeen = reads.length;
  return { calls, reads: sinceMark.map(({ member }) => member) };
}

// GetUsers as the Administrator, as { name: level }.
async function usersInForce(admin) {
  const reply = await h.post({ path: DEVICE, body: h.envelope('<tds:GetUsers/>',
    h.usernameToken(admin)) });
  assert.equal(reply.status, 200, reply.body);
  return Object.fromEntries([...reply.body.matchAll(
    /<tt:Username>([^<]*)<\/tt:Username><tt:UserLevel>([^<]*)<\/tt:UserLevel>/g)]
    .map((m) => [m[1], m[2]]));
}

describe('the default access policy, every operation at every level', () => {
  const users = levelUsers();
  // Each way a request carries a level, the Administrator's last (an
  // admitted CreateUsers or DeleteUsers changes what the rows after it
  // start from): { way, level, probe (the user a change of the users
  // changes), send }.
  const ways = [
    ...['User', 'Operator', 'Administrator'].flatMap((level) => [
      { way: `${level} (UsernameToken)`, level, probe: 'policy-probe-1',
        send: (path, body) => h.post({ path, body: h.envelope(body, h.usernameToken(users[level])) }) },
      { way: `${level} (HTTP digest)`, level,
        probe: level === 'Administrator' ? 'policy-probe-2' : 'policy-probe-1',
        send: (path, body) => h.postWithDigest({ path, body: h.envelope(body), ...users[level] }) },
    ]),
    { way: 'Anonymous (no credentials)', level: 'Anonymous', probe: 'policy-probe-1',
      send: (path, body) => h.post({ path, body: h.envelope(body) }) },
  ].sort((a, b) => (a.level === 'Administrator') - (b.level === 'Administrator'));

  before(() => cameraCalls());
  after(() => h.validateReplies());

  for (const operation of OPERATIONS) {
    const admitted = ADMITS[operation.access];
    it(`${operation.path.split('/')[2].replace('_service', '')} ${operation.name} ` +
      `(${operation.access}): admitted for ${admitted.join(', ')} only`, async () => {
      for (const { way, level, probe, send } of ways) {
        const before = operation.access === 'WRITE_SYSTEM' ? await usersInForce(users.Administrator)
          : null;
        cameraCalls();
        const reply = await send(operation.path,
          typeof operation.body === 'function' ? operation.body(probe) : operation.body);
        const seen = cameraCalls();
        if (admitted.includes(level)) {
          assert.equal(reply.status, 200, `${way}: ${reply.body}`);
          assert.equal(h.faultOf(reply.body), null, way);
          if (operation.reaches) {
            assert.ok(seen.calls.some(operation.reaches),
              `${way}: ${operation.name} did not reach the camera: ${JSON.stringify(seen.calls)}`);
          }
          if (before) {
            assert.notDeepEqual(await usersInForce(users.Administrator), before,
              `${way}: ${operation.name} changed no user`);
          }
          continue;
        }
        if (level === 'Anonymous') {
          assert.equal(reply.status, 401, `${way}: ${reply.body}`);
          assert.match(reply.headers['www-authenticate'], /^Digest /, way);
          assert.deepEqual(h.faultOf(reply.body).subcodes, ['ter:NotAuthorized'], way);
        } else {
          h.assertFault(reply, 'env:Sender', ['ter:NotAuthorized'], way);
        }
        assert.deepEqual(seen, { calls: [], reads: [] }, `${way}: a refused request reached the camera`);
        if (before) {
          assert.deepEqual(await usersInForce(users.Administrator), before,
            `${way}: a refused ${operation.name} changed the users`);
        }
      }
    });
  }

  it('the users at the end are those at the start', async () => {
    assert.deepEqual(Object.keys(await usersInForce(users.Administrator)).sort(),
      Object.values(users).map(({ user }) => user).sort());
  });
});
