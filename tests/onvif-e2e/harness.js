// SPDX-License-Identifier: Apache-2.0
'use strict';
// What the end-to-end test files share: the npm `onvif` client pointed at
// the service that onvif-e2e-test started (ONVIF_HOST, ONVIF_PORT,
// ONVIF_USER, ONVIF_PASSWORD), raw SOAP over node:http with a WS-Security
// digest, the fault of a reply, the simulated camera read back (the
// simulators' control interface through gdbus, the stand-ins through their
// -ctl tools, which the library never sees), and every reply kept for the
// schema check at the end of the file.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const env = process.env;
// WSFOCUS_ONVIF_SPECS may be empty: there are no schema files to check with.
for (const name of ['ONVIF_HOST', 'ONVIF_PORT', 'ONVIF_USER', 'ONVIF_PASSWORD',
  'WSFOCUS_ONVIF_CLIENT_DIR', 'WSFOCUS_REPLY_VALIDATOR']) {
  if (!env[name]) {
    throw new Error(`${name} is not set: run this file through onvif-e2e-test (ctest -L onvif)`);
  }
}
const clientModules = path.join(env.WSFOCUS_ONVIF_CLIENT_DIR, 'node_modules');
if (!fs.existsSync(path.join(clientModules, 'onvif'))) {
  throw new Error(`${clientModules}/onvif is missing: run "npm ci" in ${env.WSFOCUS_ONVIF_CLIENT_DIR}` +
    ' (scripts/test does)');
}
const { Cam } = require(path.join(clientModules, 'onvif'));

const server = {
  hostname: env.ONVIF_HOST,
  port: Number(env.ONVIF_PORT),
  username: env.ONVIF_USER,
  password: env.ONVIF_PASSWORD,
};

const NS = {
  env: 'http://www.w3.org/2003/05/soap-envelope',
  ter: 'http://www.onvif.org/ver10/error',
  tds: 'http://www.onvif.org/ver10/device/wsdl',
  trt: 'http://www.onvif.org/ver10/media/wsdl',
  timg: 'http://www.onvif.org/ver20/imaging/wsdl',
  tt: 'http://www.onvif.org/ver10/schema',
  wsse: 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd',
  wsu: 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd',
};
const PREFIX_OF = Object.fromEntries(Object.entries(NS).map(([prefix, uri]) => [uri, prefix]));

// --- Replies, for the schema check ----------------------------------------------

const replies = [];

function keepReply(xml, status) {
  replies.push({ xml, status });
}

// Validates every reply kept so far against ONVIF's schemas (one run of
// the validator, which loads them once), and fails with its report.
function validateReplies() {
  assert.ok(replies.length > 0, 'no reply to validate');
  if (!env.WSFOCUS_ONVIF_SPECS) {
    console.log(`schema check of ${replies.length} replies skipped: no ONVIF schema files ` +
      '(../shared/onvif-specs beside the repository, WSFOCUS_ONVIF_SPECS, or scripts/test fetches them)');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'onvif-replies.'));
  try {
    const files = replies.map(({ xml }, index) => {
      const file = path.join(dir, `${String(index).padStart(3, '0')}-${bodyName(xml)}.xml`);
      fs.writeFileSync(file, xml);
      return file;
    });
    try {
      // Debian's python3 with python3-xmlschema, not whatever python3 is
      // first on PATH.
      execFileSync('/usr/bin/python3', [env.WSFOCUS_REPLY_VALIDATOR, env.WSFOCUS_ONVIF_SPECS, ...files],
        { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      console.log(`${files.length} replies valid against ONVIF's schemas: ` +
        [...new Set(files.map((file) => path.basename(file, '.xml').slice(4)))].join(', '));
    } catch (error) {
      assert.fail(`replies that ONVIF's schemas reject:\n${error.stdout}${error.stderr}`);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The local name of the Body's first child (for file names and messages).
function bodyName(xml) {
  const match = /<(?:[\w.-]+:)?Body\b[^>]*>\s*<(?:[\w.-]+:)?([\w.-]+)/.exec(xml);
  return match ? match[1] : 'unparsed';
}

// --- The npm client --------------------------------------------------------------

// Connects the npm client (GetSystemDateAndTime, GetServices, GetProfiles,
// GetVideoSources, as it does by itself). Resolves with the camera once its
// callback has come; every raw reply is kept, the last one also in
// cam.lastReply, and warnings in cam.warnings.
function connect(overrides = {}) {
  return new Promise((resolve, reject) => {
    const cam = new Cam({ ...server, timeout: 15000, ...overrides }, (error) => {
      if (error) {
        reject(error);
      } else {
        resolve(cam);
      }
    });
    cam.warnings = [];
    cam.requests = [];
    cam.on('rawRequest', (body) => cam.requests.push(body));
    cam.on('rawResponse', (xml, status) => {
      cam.lastReply = { xml, status };
      keepReply(xml, status);
    });
    cam.on('warning', (warning) => cam.warnings.push(warning));
  });
}

// Calls a method of the client with its arguments and resolves with the
// callback's result (an Error rejects).
function invoke(cam, method, ...args) {
  return new Promise((resolve, reject) => {
    cam[method](...args, (error, result) => (error ? reject(error) : resolve(result)));
  });
}

// --- Raw SOAP ---------------------------------------------------------------------

// A UsernameToken with PasswordDigest as Core describes it:
// Base64(SHA-1(nonce ‖ Created ‖ password)).
function usernameToken({ user = server.username, password = server.password, nonce,
  created, type = 'digest' } = {}) {
  const nonceBytes = nonce || crypto.randomBytes(16);
  const createdText = created || new Date().toISOString();
  const secret = type === 'digest'
    ? crypto.createHash('sha1').update(Buffer.concat([nonceBytes, Buffer.from(createdText),
      Buffer.from(password)])).digest('base64')
    : password;
  const passwordType = type === 'digest' ? 'PasswordDigest' : 'PasswordText';
  return '<wsse:Security xmlns:wsse="' + NS.wsse + '" xmlns:wsu="' + NS.wsu +
    '" env:mustUnderstand="1"><wsse:UsernameToken>' +
    `<wsse:Username>${user}</wsse:Username>` +
    '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/' +
    `oasis-200401-wss-username-token-profile-1.0#${passwordType}">${secret}</wsse:Password>` +
    '<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/' +
    `oasis-200401-wss-soap-message-security-1.0#Base64Binary">${nonceBytes.toString('base64')}` +
    `</wsse:Nonce><wsu:Created>${createdText}</wsu:Created></wsse:UsernameToken></wsse:Security>`;
}

function envelope(body, header = '') {
  return '<?xml version="1.0" encoding="UTF-8"?>' +
    `<env:Envelope xmlns:env="${NS.env}" xmlns:timg="${NS.timg}" xmlns:tds="${NS.tds}" ` +
    `xmlns:trt="${NS.trt}" xmlns:tt="${NS.tt}">` +
    (header ? `<env:Header>${header}</env:Header>` : '') +
    `<env:Body>${body}</env:Body></env:Envelope>`;
}

// One HTTP request to the service; resolves with { status, headers, body }.
// A reply that is XML is kept for the schema check.
function post({ path: urlPath = '/onvif/imaging_service', body = '', method = 'POST',
  headers = {}, chunks } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request({
      host: server.hostname, port: server.port, path: urlPath, method, timeout: 15000,
      headers: {
        'Content-Type': 'application/soap+xml; charset=utf-8',
        ...(chunks ? {} : { 'Content-Length': Buffer.byteLength(body) }),
        ...headers,
      },
    }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        if (/^\s*<\?xml|^\s*<[\w.-]*:?Envelope/.test(text)) {
          keepReply(text, response.statusCode);
        }
        resolve({ status: response.statusCode, headers: response.headers, body: text });
      });
      response.on('error', reject);
    });
    request.on('timeout', () => request.destroy(new Error('no answer within 15 s')));
    request.on('error', reject);
    if (chunks) {
      for (const chunk of chunks) {
        request.write(chunk);
      }
    } else {
      request.write(body);
    }
    request.end();
  });
}

// --- HTTP digest ------------------------------------------------------------------

// The parameters of a WWW-Authenticate or Authorization header's digest.
function digestParams(header) {
  return Object.fromEntries([...header.matchAll(/(\w+)=(?:"([^"]*)"|([^,\s]*))/g)]
    .map(([, name, quoted, bare]) => [name, quoted ?? bare]));
}

// The Authorization header that answers a digest challenge (RFC 7616 with
// qop=auth; MD5 or SHA-256, as the challenge says) for a POST to uri.
function digestAuthorization(challenge, { uri, user = server.username,
  password = server.password, nc = 1 }) {
  const { realm, nonce, opaque, algorithm = 'MD5' } = digestParams(challenge);
  const hash = /^sha-256$/i.test(algorithm) ? 'sha256' : 'md5';
  const h = (text) => crypto.createHash(hash).update(text).digest('hex');
  const cnonce = crypto.randomBytes(8).toString('hex');
  const count = nc.toString(16).padStart(8, '0');
  const response = h(`${h(`${user}:${realm}:${password}`)}:${nonce}:${count}:${cnonce}:auth:` +
    h(`POST:${uri}`));
  return `Digest username="${user}", realm="${realm}", nonce="${nonce}", uri="${uri}", ` +
    `algorithm=${hash === 'sha256' ? 'SHA-256' : 'MD5'}, response="${response}", qop=auth, ` +
    `nc=${count}, cnonce="${cnonce}"` + (opaque ? `, opaque="${opaque}"` : '');
}

// A POST with HTTP digest credentials and no others: an empty request
// fetches a challenge (the service answers one without credentials with
// 401, as curl's probe), then the request goes with its answer.
async function postWithDigest({ path: urlPath, body, user, password }) {
  const probe = await post({ path: urlPath, body: '' });
  assert.equal(probe.status, 401, `no challenge for an empty request:\n${probe.body}`);
  const authorization = digestAuthorization(probe.headers['www-authenticate'],
    { uri: urlPath, user, password });
  return post({ path: urlPath, body, headers: { Authorization: authorization } });
}

// --- Faults -----------------------------------------------------------------------

// The QName text of an element, written with this file's prefixes.
function qname(text, declarations) {
  const [prefix, local] = text.includes(':') ? text.trim().split(':') : ['', text.trim()];
  const uri = declarations[prefix];
  return `${PREFIX_OF[uri] || `{${uri}}`}:${local}`;
}

// The fault in a reply: { code, subcodes, reason, lang }, with the QNames
// resolved through the reply's own namespace declarations and written as
// env:, ter:; null when the reply holds no Fault.
function faultOf(xml) {
  if (!/<(?:[\w.-]+:)?Fault\b/.test(xml)) {
    return null;
  }
  const declarations = {};
  for (const [, prefix, uri] of xml.matchAll(/xmlns(?::([\w.-]+))?="([^"]*)"/g)) {
    declarations[prefix || ''] = uri;
  }
  const values = [...xml.matchAll(/<(?:[\w.-]+:)?Value\b[^>]*>([^<]*)<\//g)].map((m) =>
    qname(m[1], declarations));
  const text = /<(?:[\w.-]+:)?Text\b([^>]*)>([^<]*)<\//.exec(xml);
  const lang = text && /xml:lang="([^"]*)"/.exec(text[1]);
  return {
    code: values[0],
    subcodes: values.slice(1),
    reason: text ? text[2] : undefined,
    lang: lang ? lang[1] : undefined,
  };
}

// Asserts that a reply is the fault given by code and subcodes, with its
// HTTP status (400 for env:Sender, 500 for env:Receiver) and a Reason Text
// in a language.
function assertFault(reply, code, subcodes, message = '') {
  const fault = faultOf(reply.xml ?? reply.body);
  assert.ok(fault, `${message}: no fault in the reply (HTTP ${reply.status}):\n${reply.xml ?? reply.body}`);
  assert.deepEqual({ code: fault.code, subcodes: fault.subcodes }, { code, subcodes },
    `${message}: the fault's Code and Subcodes`);
  assert.equal(reply.status, code === 'env:Sender' ? 400 : 500, `${message}: HTTP status`);
  assert.ok(fault.reason && fault.lang, `${message}: a Reason Text with xml:lang`);
  return fault;
}

// --- The simulated camera ----------------------------------------------------------

function run(command, args) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The values of a GVariant in gdbus's text form, flat: strings, numbers,
// booleans (enough for the simulators' parameters, which hold no nesting).
function gvariantValues(text) {
  return [...text.matchAll(/'((?:[^'\\]|\\.)*)'|(true|false)|(-?\d[\d.e+-]*)/g)].map(
    ([, string, boolean, number]) =>
      string !== undefined ? string : boolean !== undefined ? boolean === 'true' : Number(number));
}

// A simulator's recorded calls, oldest first: [{ member, args }].
function simulatorCalls(busName) {
  const out = run('gdbus', ['call', '--system', '--dest', busName, '--object-path',
    '/org/wsfocus/Simulator', '--method', 'org.wsfocus.Simulator.GetCalls']);
  return [...out.matchAll(/\('((?:[^'\\]|\\.)*)', '((?:[^'\\]|\\.)*)', '((?:[^'\\]|\\.)*)', <(.*?)>\)(?=, \(|\])/g)]
    .map(([, objectPath, iface, member, args]) => ({ path: objectPath, iface, member,
      args: gvariantValues(args) }));
}

function clearSimulatorCalls(busName) {
  run('gdbus', ['call', '--system', '--dest', busName, '--object-path', '/org/wsfocus/Simulator',
    '--method', 'org.wsfocus.Simulator.ClearCalls']);
}

// A stand-in's call log as { member, args } (lines "function arg arg ...").
function standinCalls(tool, command = 'calls') {
  return run(tool, [command]).split('\n').filter(Boolean).map((line) => {
    const [member, ...args] = line.split(' ');
    return { member, args: args.map((arg) => (/^-?\d/.test(arg) ? Number(arg) : arg)) };
  });
}

// A stand-in's call log read from a mark, since resetting the log would reset
// the lens too, and the tool's show.
function standinLog(tool) {
  let seen = 0;
  return {
    clear() {
      seen = standinCalls(tool).length;
    },
    calls: () => standinCalls(tool).slice(seen),
    show: (...args) => run(tool, ['show', ...args]),
  };
}

// The float a move's value becomes on its way through the library.
const asFloat = (value) => Math.fround(value);

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

module.exports = {
  NS, server, connect, invoke, usernameToken, envelope, post, digestParams, digestAuthorization,
  postWithDigest, faultOf, assertFault,
  validateReplies, simulatorCalls, clearSimulatorCalls, standinCalls, standinLog, run, asFloat, sleep,
};
