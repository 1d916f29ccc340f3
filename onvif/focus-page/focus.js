// SPDX-License-Identifier: Apache-2.0
// The focus page: an ONVIF client in the browser. It sends the SOAP 1.2
// requests any client sends (GetVideoSources, GetMoveOptions, GetOptions,
// GetImagingSettings, GetStatus, Move, Stop, SetImagingSettings) to the
// service's own paths, without a WS-Security header: the browser's HTTP
// digest login authenticates them. Its controls are made from what the
// move options and imaging options offer, and nothing else.
'use strict';

(() => {
  const NS = {
    env: 'http://www.w3.org/2003/05/soap-envelope',
    ter: 'http://www.onvif.org/ver10/error',
    tt: 'http://www.onvif.org/ver10/schema',
    trt: 'http://www.onvif.org/ver10/media/wsdl',
    timg: 'http://www.onvif.org/ver20/imaging/wsdl',
  };
  const PATHS = {
    media: '/onvif/media_service',
    imaging: '/onvif/imaging_service',
  };
  // GetStatus four times a second while the page is visible: enough to see
  // a lens settle, little for a camera to answer.
  const POLL_MS = 250;
  const PLOT_MS = 30000;
  // Steps are fractions of the offered distance range's larger end: the
  // small step 1 %, the large one 10 % (data-step: -10, -1, 1, 10).
  const STEP_FRACTION = 0.01;
  // A held Near or Far moves at half the offered speed range.
  const HOLD_FRACTION = 0.5;

  const $ = (id) => document.getElementById(id);

  // --- SOAP ------------------------------------------------------------------

  // A SOAP fault, or an answer that is not one the page can read.
  class Fault extends Error {
    constructor(operation, { status, code, subcodes = [], reason, detail }) {
      super(reason || `HTTP ${status}`);
      Object.assign(this, { operation, status, code, subcodes, reason, detail });
    }

    // Whether a subcode (a ter: QName) has this local name.
    has(subcode) {
      return this.subcodes.some((qname) => localName(qname) === subcode);
    }

    get notAuthorized() {
      return this.has('NotAuthorized');
    }

    describe() {
      const codes = [this.code, ...this.subcodes].filter(Boolean).join(' / ');
      return `${this.operation} refused: ${this.reason || 'no reason given'}` +
        (codes ? ` (${codes})` : '') + (this.detail ? `. ${this.detail}` : '');
    }
  }

  // The browser's login was refused or cancelled (HTTP 401 reached the page).
  class LoginNeeded extends Error {}

  function escapeXml(text) {
    return String(text).replace(/[<>&'"]/g, (c) => `&#${c.charCodeAt(0)};`);
  }

  // The text of el's first descendant in namespace ns with this local name.
  function textOf(el, ns, name) {
    const found = el && el.getElementsByTagNameNS(ns, name)[0];
    return found ? found.textContent.trim() : undefined;
  }

  // A QName's local part (the subcodes are ter: QNames).
  const localName = (qname) => (qname || '').trim().replace(/^[^:]*:/, '');

  function faultFrom(operation, status, faultEl) {
    const code = faultEl.getElementsByTagNameNS(NS.env, 'Code')[0];
    const subcodes = [];
    let sub = code && [...code.children].find((c) => c.localName === 'Subcode');
    while (sub) {
      const value = [...sub.children].find((c) => c.localName === 'Value');
      subcodes.push(value ? value.textContent.trim() : '');
      sub = [...sub.children].find((c) => c.localName === 'Subcode');
    }
    const codeValue = code && [...code.children].find((c) => c.localName === 'Value');
    return new Fault(operation, {
      status,
      code: codeValue ? codeValue.textContent.trim() : undefined,
      subcodes,
      reason: textOf(faultEl.getElementsByTagNameNS(NS.env, 'Reason')[0], NS.env, 'Text'),
      detail: textOf(faultEl.getElementsByTagNameNS(NS.env, 'Detail')[0], NS.env, 'Text'),
    });
  }

  // Sends one operation (its name, the element's inner XML) to a service
  // path; resolves with the Body's first element, rejects with a Fault or
  // LoginNeeded.
  async function call(service, prefix, operation, inner = '', { keepalive = false } = {}) {
    const body = '<?xml version="1.0" encoding="utf-8"?>' +
      `<env:Envelope xmlns:env="${NS.env}" xmlns:tt="${NS.tt}" xmlns:${prefix}="${NS[prefix]}">` +
      `<env:Body><${prefix}:${operation}>${inner}</${prefix}:${operation}></env:Body></env:Envelope>`;
    let response;
    try {
      response = await fetch(PATHS[service], {
        method: 'POST',
        headers: { 'Content-Type': 'application/soap+xml; charset=utf-8' },
        body,
        cache: 'no-store',
        credentials: 'same-origin',
        keepalive,
      });
    } catch (error) {
      throw new Fault(operation, { reason: `the camera did not answer (${error.message})` });
    }
    if (response.status === 401) {
      throw new LoginNeeded();
    }
    const text = await response.text();
    const doc = new DOMParser().parseFromString(text, 'application/xml');
    const faultEl = doc.getElementsByTagNameNS(NS.env, 'Fault')[0];
    if (faultEl) {
      throw faultFrom(operation, response.status, faultEl);
    }
    const bodyEl = doc.getElementsByTagNameNS(NS.env, 'Body')[0];
    if (!response.ok || !bodyEl || !bodyEl.firstElementChild) {
      throw new Fault(operation, {
        status: response.status,
        reason: `HTTP ${response.status} ${response.statusText}, without a SOAP answer`,
      });
    }
    return bodyEl.firstElementChild;
  }

  const imaging = (operation, inner, options) => call('imaging', 'timg', operation,
    `<timg:VideoSourceToken>${escapeXml(state.source)}</timg:VideoSourceToken>${inner || ''}`,
    options);

  // --- State -------------------------------------------------------------------

  const state = {
    source: null,
    options: null, // { absolute, relative, continuous: [min, max] or null, auto: bool }
    denied: new Set(), // operations refused as NotAuthorized
    loginNeeded: false,
    samples: [], // [{ t, position }] of the last PLOT_MS
    range: null, // [min, max] of the plot
    pollRun: 0, // the poll loop's generation; a new one ends the old
    polling: false,
    hold: null, // { speed, by } while Near or Far is held
    chain: Promise.resolve(), // moves and stops, in order
    pending: 0, // of them, queued or waiting for their answer
  };

  // --- Messages ------------------------------------------------------------------

  function setConnection(text) {
    $('connection').textContent = text;
  }

  function showFault(text) {
    const el = $('fault');
    el.textContent = text;
    el.hidden = !text;
  }

  // Disables every control that drives an operation refused as not
  // authorized, and says so on it.
  function applyDenied() {
    for (const el of document.querySelectorAll('[data-operation]')) {
      const denied = state.denied.has(el.dataset.operation);
      el.disabled = denied;
      if (denied) {
        el.title = `Your user may not use ${el.dataset.operation}`;
      }
    }
  }

  // What every failed call ends in: the login panel for a 401, the fault in
  // words for anything else, and after a NotAuthorized the controls of that
  // operation greyed out.
  function report(error) {
    if (error instanceof LoginNeeded) {
      needLogin();
      return;
    }
    if (error instanceof Fault) {
      if (error.notAuthorized) {
        state.denied.add(error.operation);
        applyDenied();
      }
      showFault(error.describe());
      return;
    }
    showFault(`The page failed: ${error.message}`);
  }

  function needLogin() {
    if (state.loginNeeded) {
      return;
    }
    state.loginNeeded = true;
    state.hold = null;
    stopPolling();
    setConnection('Not logged in');
    $('login').hidden = false;
    $('lens').hidden = true;
    $('picker').hidden = true;
    $('login-again').focus();
  }

  // --- Holding Near or Far -----------------------------------------------------

  // Moves and stops go out one after the other, each once the one before
  // is answered: a Stop never overtakes the Move it ends.
  function enqueue(send) {
    state.pending++;
    const next = state.chain.then(send).catch(report).finally(() => {
      state.pending--;
    });
    state.chain = next;
    return next;
  }

  function afterMove() {
    // A move turns autofocus off: read the mode again.
    if (state.options && state.options.auto) {
      readAutofocus().catch(report);
    }
  }

  function move(kind, value) {
    const [element, name] = {
      absolute: ['Absolute', 'Position'],
      relative: ['Relative', 'Distance'],
      continuous: ['Continuous', 'Speed'],
    }[kind];
    return enqueue(async () => {
      await imaging('Move',
        `<timg:Focus><tt:${element}><tt:${name}>${value}</tt:${name}></tt:${element}></timg:Focus>`);
      showFault('');
      afterMove();
    });
  }

  // A Stop after whatever is queued; and one at once when something is
  // still waiting for its answer (a Move the lens is slow to take must not
  // hold the Stop up), or when the page is going away (keepalive: it may be
  // gone before the queue gets there). A second Stop is harmless.
  function stop({ keepalive = false } = {}) {
    if (state.pending > 0 || keepalive) {
      imaging('Stop', '', { keepalive }).catch(report);
    }
    return enqueue(async () => {
      await imaging('Stop');
    });
  }

  function startHold(direction, by) {
    if (state.hold || state.denied.has('Move') || !state.options || !state.options.continuous) {
      return;
    }
    const [min, max] = state.options.continuous;
    const speed = direction < 0 ? min * HOLD_FRACTION : max * HOLD_FRACTION;
    if (speed === 0 || Math.sign(speed) !== Math.sign(direction)) {
      return;
    }
    state.hold = { speed, by };
    $(direction < 0 ? 'near' : 'far').setAttribute('aria-pressed', 'true');
    move('continuous', speed);
  }

  // Ends a held move: by the pointer or key that started it (by), or
  // whatever held it (no by: a blur, the page hidden). keepalive lets the
  // Stop outlive a page that is going away.
  function endHold(by, { keepalive = false } = {}) {
    if (!state.hold || (by && state.hold.by !== by)) {
      return;
    }
    state.hold = null;
    for (const id of ['near', 'far']) {
      $(id).setAttribute('aria-pressed', 'false');
    }
    stop({ keepalive });
  }

  const ARROWS = { ArrowLeft: -1, ArrowDown: -1, ArrowRight: 1, ArrowUp: 1 };

  function bindHold() {
    for (const [id, direction] of [['near', -1], ['far', 1]]) {
      const button = $(id);
      button.addEventListener('pointerdown', (event) => {
        if (event.button !== 0) {
          return;
        }
        event.preventDefault();
        button.setPointerCapture(event.pointerId);
        startHold(direction, `pointer${event.pointerId}`);
      });
      for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
        button.addEventListener(type, (event) => endHold(`pointer${event.pointerId}`));
      }
      // A long press must not open a menu on a phone.
      button.addEventListener('contextmenu', (event) => event.preventDefault());
      // Space or Enter held on the focused button.
      button.addEventListener('keydown', (event) => {
        if ((event.key === ' ' || event.key === 'Enter') && !event.repeat) {
          event.preventDefault();
          startHold(direction, `key${event.key}`);
        }
      });
      button.addEventListener('keyup', (event) => endHold(`key${event.key}`));
      button.addEventListener('blur', () => endHold());
    }
    // The arrow keys anywhere but in a control that has its own use for them.
    document.addEventListener('keydown', (event) => {
      const direction = ARROWS[event.key];
      const target = event.target;
      if (!direction || event.repeat || event.altKey || event.ctrlKey || event.metaKey ||
          (target && target.closest && target.closest('input, select, textarea'))) {
        return;
      }
      event.preventDefault();
      startHold(direction, `key${event.key}`);
    });
    document.addEventListener('keyup', (event) => endHold(`key${event.key}`));
    // A lens is never left moving because the window lost the keyboard or
    // the page went away.
    window.addEventListener('blur', () => endHold());
    window.addEventListener('pagehide', () => endHold(undefined, { keepalive: true }));
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') {
        endHold(undefined, { keepalive: true });
        stopPolling();
      } else {
        startPolling();
      }
    });
  }

  // --- Steps, position, stop, autofocus ------------------------------------------

  const format = (value) => String(Number(value.toPrecision(7)));

  function stepSize() {
    const [min, max] = state.options.relative;
    return Math.max(Math.abs(min), Math.abs(max)) * STEP_FRACTION;
  }

  function bindButtons() {
    for (const button of document.querySelectorAll('[data-step]')) {
      button.addEventListener('click', () => {
        move('relative', format(Number(button.dataset.step) * stepSize()));
      });
    }
    const slider = $('position-slider');
    const field = $('position-field');
    slider.addEventListener('input', () => {
      field.value = slider.value;
    });
    // Once the slider is let go (or moved by a key): one absolute move.
    slider.addEventListener('change', () => {
      field.value = slider.value;
      goTo(slider.value);
    });
    $('absolute-form').addEventListener('submit', (event) => {
      event.preventDefault();
      goTo(field.value);
    });
    $('stop').addEventListener('click', () => {
      state.hold = null;
      stop();
    });
    for (const radio of document.querySelectorAll('input[name="autofocus"]')) {
      radio.addEventListener('change', () => {
        if (radio.checked) {
          setAutofocus(radio.value);
        }
      });
    }
    $('login-again').addEventListener('click', () => {
      $('login').hidden = true;
      state.loginNeeded = false;
      // Another user may log in now.
      state.denied.clear();
      applyDenied();
      start();
    });
    $('source').addEventListener('change', () => {
      endHold();
      openSource($('source').value);
    });
  }

  function goTo(text) {
    const [min, max] = state.options.absolute;
    const value = Number(text);
    if (text === '' || !Number.isFinite(value) || value < min || value > max) {
      showFault(`The position must be a number from ${format(min)} to ${format(max)}.`);
      return;
    }
    $('position-slider').value = String(value);
    move('absolute', format(value));
  }

  async function readAutofocus() {
    const response = await imaging('GetImagingSettings');
    const mode = textOf(response, NS.tt, 'AutoFocusMode');
    $('autofocus-auto').checked = mode === 'AUTO';
    $('autofocus-manual').checked = mode === 'MANUAL';
  }

  function setAutofocus(mode) {
    enqueue(async () => {
      try {
        await imaging('SetImagingSettings',
          `<timg:ImagingSettings><tt:Focus><tt:AutoFocusMode>${mode}</tt:AutoFocusMode>` +
          '</tt:Focus></timg:ImagingSettings>');
        showFault('');
      } finally {
        // What the camera has now, also after a refusal.
        await readAutofocus().catch(report);
      }
    });
  }

  // --- Live status and its plot ----------------------------------------------------

  function startPolling() {
    if (state.polling || state.loginNeeded || !state.options ||
        document.visibilityState !== 'visible') {
      return;
    }
    state.polling = true;
    const run = ++state.pollRun;
    const tick = async () => {
      if (run !== state.pollRun || document.visibilityState !== 'visible') {
        return;
      }
      try {
        const response = await imaging('GetStatus');
        showStatus(Number(textOf(response, NS.tt, 'Position')),
          textOf(response, NS.tt, 'MoveStatus'));
      } catch (error) {
        showStatus(NaN, 'UNKNOWN');
        report(error);
        if (error instanceof LoginNeeded ||
            (error instanceof Fault && error.notAuthorized)) {
          return;
        }
      }
      if (run === state.pollRun) {
        setTimeout(tick, POLL_MS);
      }
    };
    tick();
  }

  function stopPolling() {
    state.polling = false;
    state.pollRun++;
  }

  function showStatus(position, moveStatus) {
    const status = ['MOVING', 'IDLE'].includes(moveStatus) ? moveStatus : 'UNKNOWN';
    const statusEl = $('move-status');
    statusEl.textContent = status;
    statusEl.className = `state ${status.toLowerCase()}`;
    $('position').textContent = Number.isFinite(position) ? format(position) : '–';
    const now = performance.now();
    if (Number.isFinite(position)) {
      state.samples.push({ t: now, position });
      if (!state.sliderSet && state.options.absolute) {
        state.sliderSet = true;
        $('position-slider').value = String(position);
        $('position-field').value = format(position);
      }
    }
    while (state.samples.length && state.samples[0].t < now - PLOT_MS) {
      state.samples.shift();
    }
    drawPlot(now);
  }

  // The offered absolute range, else what was seen (a lens with relative
  // or continuous moves only has no other scale).
  function plotRange() {
    if (state.options.absolute) {
      return state.options.absolute;
    }
    let [low, high] = [Infinity, -Infinity];
    for (const { position } of state.samples) {
      low = Math.min(low, position);
      high = Math.max(high, position);
    }
    if (!Number.isFinite(low)) {
      return [0, 1];
    }
    const pad = (high - low) * 0.1 || Math.max(Math.abs(high) * 0.1, 1);
    return [low - pad, high + pad];
  }

  function drawPlot(now) {
    const canvas = $('plot');
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const ctx = canvas.getContext('2d');
    const styles = getComputedStyle(canvas);
    ctx.clearRect(0, 0, width, height);
    ctx.strokeStyle = styles.getPropertyValue('--grid').trim() || '#ccc';
    ctx.lineWidth = 1;
    for (let i = 0; i <= 4; i++) {
      const y = Math.round((height - 1) * i / 4) + 0.5;
      ctx.beginPath();
      ctx.moveTo(0, y);
      ctx.lineTo(width, y);
      ctx.stroke();
    }
    const [low, high] = plotRange();
    const x = (t) => (1 - (now - t) / PLOT_MS) * width;
    const y = (p) => height - 2 - ((p - low) / (high - low || 1)) * (height - 4);
    ctx.strokeStyle = styles.getPropertyValue('--line').trim() || '#06c';
    ctx.lineWidth = 2 * ratio;
    ctx.beginPath();
    state.samples.forEach(({ t, position }, i) => {
      if (i === 0) {
        ctx.moveTo(x(t), y(position));
      } else {
        ctx.lineTo(x(t), y(position));
      }
    });
    ctx.stroke();
    // The scale's ends, in the plot's corners.
    ctx.fillStyle = styles.color;
    ctx.font = `${Math.round(12 * ratio)}px system-ui, sans-serif`;
    ctx.textBaseline = 'top';
    ctx.fillText(format(high), 4 * ratio, 3 * ratio);
    ctx.textBaseline = 'bottom';
    ctx.fillText(format(low), 4 * ratio, height - 3 * ratio);
  }

  // --- A source's controls ---------------------------------------------------------

  function range(response, kind, name) {
    const kindEl = [...response.getElementsByTagNameNS(NS.tt, kind)][0];
    const rangeEl = kindEl && kindEl.getElementsByTagNameNS(NS.tt, name)[0];
    if (!rangeEl) {
      return null;
    }
    const min = Number(textOf(rangeEl, NS.tt, 'Min'));
    const max = Number(textOf(rangeEl, NS.tt, 'Max'));
    return Number.isFinite(min) && Number.isFinite(max) && min <= max ? [min, max] : null;
  }

  function showControls() {
    const { absolute, relative, continuous, auto } = state.options;
    $('continuous').hidden = !continuous;
    if (continuous) {
      $('near').hidden = !(continuous[0] < 0);
      $('far').hidden = !(continuous[1] > 0);
    }
    $('relative').hidden = !relative;
    if (relative) {
      for (const button of document.querySelectorAll('[data-step]')) {
        const step = Number(button.dataset.step);
        button.hidden = step < 0 ? !(relative[0] < 0) : !(relative[1] > 0);
      }
      $('step-sizes').textContent =
        `Small step ${format(stepSize())}, large step ${format(stepSize() * 10)}.`;
    }
    $('absolute').hidden = !absolute;
    if (absolute) {
      const slider = $('position-slider');
      const field = $('position-field');
      const [min, max] = absolute;
      for (const el of [slider, field]) {
        el.min = String(min);
        el.max = String(max);
      }
      slider.step = String((max - min) / 1000 || 'any');
      $('position-range').textContent = `From ${format(min)} to ${format(max)}.`;
    }
    $('stop-row').hidden = !(absolute || relative || continuous);
    $('autofocus').hidden = !auto;
    $('lens').hidden = false;
    applyDenied();
  }

  async function openSource(token) {
    stopPolling();
    state.source = token;
    state.options = null;
    state.samples = [];
    state.sliderSet = false;
    $('lens').hidden = true;
    $('no-imaging').hidden = true;
    showFault('');
    try {
      const moveOptions = await imaging('GetMoveOptions');
      const imagingOptions = await imaging('GetOptions');
      const modes = [...imagingOptions.getElementsByTagNameNS(NS.tt, 'AutoFocusModes')]
        .map((el) => el.textContent.trim());
      state.options = {
        absolute: range(moveOptions, 'Absolute', 'Position'),
        relative: range(moveOptions, 'Relative', 'Distance'),
        continuous: range(moveOptions, 'Continuous', 'Speed'),
        auto: modes.includes('AUTO') && modes.includes('MANUAL'),
      };
      if (state.options.auto) {
        await readAutofocus();
      }
    } catch (error) {
      if (error instanceof Fault && error.has('NoImagingForSource')) {
        const el = $('no-imaging');
        el.textContent = `${token} has no focus control: ${error.reason}`;
        el.hidden = false;
        setConnection(`Connected: ${token}`);
        return;
      }
      report(error);
      if (!state.options) {
        return;
      }
    }
    showControls();
    setConnection(`Connected: ${token}`);
    startPolling();
  }

  async function start() {
    setConnection('Connecting…');
    showFault('');
    let tokens;
    try {
      const response = await call('media', 'trt', 'GetVideoSources');
      tokens = [...response.getElementsByTagNameNS(NS.trt, 'VideoSources')]
        .map((el) => el.getAttribute('token'))
        .filter(Boolean);
    } catch (error) {
      report(error);
      if (!state.loginNeeded) {
        setConnection('No video sources');
      }
      return;
    }
    if (tokens.length === 0) {
      setConnection('The camera has no video source');
      return;
    }
    const select = $('source');
    select.replaceChildren(...tokens.map((token) => new Option(token, token)));
    const keep = tokens.includes(state.source) ? state.source : tokens[0];
    select.value = keep;
    $('picker').hidden = tokens.length < 2;
    await openSource(keep);
  }

  bindHold();
  bindButtons();
  window.addEventListener('resize', () => {
    if (state.options) {
      drawPlot(performance.now());
    }
  });
  start();
})();
