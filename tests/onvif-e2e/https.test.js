// SPDX-License-Identifier: Apache-2.0
'use strict';
// The npm `onvif` client over HTTPS (useSecure), trusting the test's own
// certificate through NODE_EXTRA_CA_CERTS, as onvif-auth-clients-test
// starts it: it connects (its four calls), finds the services at https
// addresses, and reads the focus status of the simulated PTZ camera, whose
// lens the test has not moved.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const h = require('./harness');

test('npm onvif over HTTPS connects and reads the focus status', async () => {
  assert.ok(process.env.NODE_EXTRA_CA_CERTS, 'NODE_EXTRA_CA_CERTS names the test certificate');
  const cam = await h.connect({ useSecure: true });
  assert.deepEqual(cam.warnings, []);
  for (const service of ['device', 'media', 'imaging']) {
    const address = cam.uri[service];
    assert.ok(address, `GetServices gave the ${service} service`);
    assert.equal(address.protocol, 'https:', `the ${service} service's XAddr`);
    assert.equal(address.port, String(h.server.port), `the ${service} service's port`);
  }
  const status = (await h.invoke(cam, 'imagingGetStatus', { token: 'VideoSource_1' })).focusStatus20;
  assert.ok(status, 'GetStatus answers a FocusStatus20');
  assert.equal(Number(status.position), 0);
  assert.equal(status.moveStatus, 'IDLE');
  h.validateReplies();
});
