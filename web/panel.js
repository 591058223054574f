// The board's panel: one more client of the simulator's control protocol,
// carried over a WebSocket (one JSON request per message, one reply or
// event per message back).
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const KEY_PINS = { PA0: 'KEY1', PC13: 'KEY2' };
  const SCOPE_SPAN = 10;        // seconds of virtual time on the scope
  const SCOPE_POINTS = 4000;    // older points are dropped
  const POLL_MS = 200;
  const MIN_HOLD_MS = 60;       // a tap still lasts long enough for the firmware to see it

  let ws = null;
  let nextId = 1;
  const pending = new Map();
  let polling = false;
  let paused = false;
  let lastT = 0;
  const now = { dac: 0, adc: 0 };

  // ---- connection -----------------------------------------------------
  function setLink(text, cls) {
    const el = $('link');
    el.textContent = text;
    el.className = 'link ' + (cls || '');
  }

  function request(cmd, fields) {
    return new Promise((resolve, reject) => {
      if (!ws || ws.readyState !== WebSocket.OPEN) { reject(new Error('not connected')); return; }
      const id = nextId++;
      pending.set(id, { resolve, reject });
      ws.send(JSON.stringify(Object.assign({ cmd, id }, fields || {})));
    });
  }

  // Commands whose answer the page does not wait for; errors are shown.
  function fire(cmd, fields) {
    request(cmd, fields).then((r) => { if (!r.ok) showError(cmd, r.error); }, () => {});
  }

  function showError(cmd, text) {
    setLink(cmd + ': ' + text, 'bad');
  }

  function connect() {
    const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
    ws = new WebSocket(proto + '//' + location.host + '/ws');
    ws.onopen = () => setLink('connected', 'ok');
    ws.onclose = () => {
      setLink('disconnected; retrying…', 'bad');
      for (const p of pending.values()) p.reject(new Error('closed'));
      pending.clear();
      setTimeout(connect, 1000);
    };
    ws.onmessage = (m) => {
      let msg;
      try { msg = JSON.parse(m.data); } catch (e) { return; }
      if (msg.hello) { onHello(msg); return; }
      if (msg.event) { onEvent(msg); return; }
      if (msg.id !== undefined && pending.has(msg.id)) {
        const p = pending.get(msg.id);
        pending.delete(msg.id);
        p.resolve(msg);
      } else if (msg.ok === false) {
        showError('server', msg.error);
      }
    };
  }

  async function onHello(hello) {
    setPaused(hello.paused);
    showTime(hello.t);
    // The events so far come with the subscription (nothing falls between
    // the two), so a page opened late still shows the boot lines and the
    // scope's past; a page that reconnects starts over from them.
    const sub = await request('subscribe', { events: ['led', 'dac', 'analog', 'console', 'fault', 'pin'], history: true });
    if (sub.ok && sub.history) {
      term.reset();
      decoder = new TextDecoder('gb18030');
      xs.length = 0; dacs.length = 0; adcs.length = 0; marks.length = 0;
      for (const e of sub.history.events) onEvent(e);
    }
    // The board waits for its first page, so the boot lines are seen.
    if (hello.waiting_for_client) await request('resume');
    const r = await request('state');
    if (r.ok) applyState(r.state, r.t);
    if (!polling) { polling = true; poll(); }
  }

  // State and `vol` a few times a second; one round at a time, so a slow
  // board never piles requests up.
  async function poll() {
    try {
      if (ws && ws.readyState === WebSocket.OPEN) {
        const [s, v] = await Promise.all([request('state'), request('read', { symbol: 'vol', size: 2 })]);
        if (s.ok) applyState(s.state, s.t);
        if (v.ok) $('vol').textContent = String(v.value);
      }
    } catch (e) { /* reconnecting */ }
    setTimeout(poll, POLL_MS);
  }

  function applyState(s, t) {
    setLed(1, s.led1_lit);
    setLed(2, s.led2_lit);
    setDac(s.dac_code, s.dac_volts);
    showAdc(s.adc_volts);
    setPaused(s.paused);
    const speed = s.speed === 'max' ? 'max' : String(s.speed);
    if ([...$('speed').options].some((o) => o.value === speed) && document.activeElement !== $('speed')) {
      $('speed').value = speed;
    }
    showTime(t);
    scopeAdd(t);
  }

  function onEvent(e) {
    switch (e.event) {
      case 'led': setLed(e.name === 'LED1' ? 1 : 2, e.lit); break;
      case 'dac': setDac(e.code, e.volts); scopeAdd(e.t); break;
      case 'analog': showAdc(e.volts); scopeAdd(e.t); break;
      case 'console': if (e.dir === 'out') consoleOut(e.data); break;
      case 'pin': if (KEY_PINS[e.name] && e.value === 1) scopeMark(e.t, KEY_PINS[e.name]); break;
      case 'fault': setLink('board ' + e.kind + ': ' + e.cause, 'bad'); break;
      case 'lost': setLink(e.count + ' events dropped (page too slow)', 'bad'); break;
      default: break;
    }
  }

  // ---- board parts ----------------------------------------------------
  function setLed(n, lit) { $('led' + n).dataset.lit = lit ? 'true' : 'false'; }

  function setDac(code, volts) {
    now.dac = volts;
    $('dac-volts').textContent = volts.toFixed(3);
    $('dac-code').textContent = String(code);
    $('dac-bar').value = volts;
  }

  // While the knob is being turned it shows the user's value, not the
  // board's answers to the steps on the way there.
  function showAdc(volts) {
    now.adc = volts;
    if (knobBusy || knobWanted !== null || document.activeElement === $('adc')) return;
    $('adc-volts').textContent = volts.toFixed(2);
    $('adc').value = volts;
  }

  function showTime(t) {
    if (typeof t === 'number') { lastT = Math.max(lastT, t); $('time').textContent = t.toFixed(3); }
  }

  function setPaused(p) {
    paused = !!p;
    $('run').textContent = paused ? 'Run' : 'Pause';
    $('run').setAttribute('aria-pressed', paused ? 'true' : 'false');
  }

  $('run').addEventListener('click', () => {
    const cmd = paused ? 'resume' : 'pause';
    request(cmd).then((r) => { if (r.ok) { setPaused(cmd === 'pause'); showTime(r.t); } }, () => {});
  });
  $('speed').addEventListener('change', () => {
    const v = $('speed').value;
    fire('speed', { speed: v === 'max' ? 'max' : Number(v) });
  });
  $('reset').addEventListener('click', () => fire('reset'));

  // Keys: held while the pointer (or the key 1/2) is down.
  const held = {};
  function keyDown(n) {
    if (held[n]) return;
    held[n] = { since: performance.now() };
    $('key' + n).setAttribute('aria-pressed', 'true');
    fire('press', { key: n });
  }
  function keyUp(n) {
    const h = held[n];
    if (!h) return;
    delete held[n];
    $('key' + n).setAttribute('aria-pressed', 'false');
    const wait = Math.max(0, MIN_HOLD_MS - (performance.now() - h.since));
    setTimeout(() => fire('release', { key: n }), wait);
  }
  for (const n of [1, 2]) {
    const el = $('key' + n);
    el.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      el.setPointerCapture(e.pointerId);
      keyDown(n);
    });
    for (const ev of ['pointerup', 'pointercancel', 'lostpointercapture']) el.addEventListener(ev, () => keyUp(n));
    el.addEventListener('keydown', (e) => {
      if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) { e.preventDefault(); keyDown(n); }
    });
    el.addEventListener('keyup', (e) => { if (e.key === ' ' || e.key === 'Enter') keyUp(n); });
  }
  const typing = () => {
    const a = document.activeElement;
    return a && (a.closest('#terminal') || a.tagName === 'INPUT' || a.tagName === 'SELECT');
  };
  document.addEventListener('keydown', (e) => {
    if ((e.key === '1' || e.key === '2') && !e.repeat && !typing()) keyDown(Number(e.key));
  });
  document.addEventListener('keyup', (e) => {
    if ((e.key === '1' || e.key === '2')) keyUp(Number(e.key));
  });
  window.addEventListener('blur', () => { keyUp(1); keyUp(2); });

  // Knob: at most one analog request in flight, the latest value last.
  let knobBusy = false;
  let knobWanted = null;
  function knobSend() {
    if (knobBusy || knobWanted === null) return;
    const volts = knobWanted;
    knobWanted = null;
    knobBusy = true;
    request('analog', { pin: 'PC1', volts }).then((r) => {
      if (!r.ok) showError('analog', r.error);
    }, () => {}).finally(() => { knobBusy = false; knobSend(); });
  }
  $('adc').addEventListener('input', () => {
    const v = Number($('adc').value);
    $('adc-volts').textContent = v.toFixed(2);
    knobWanted = v;
    knobSend();
  });

  // ---- console --------------------------------------------------------
  const term = new Terminal({ convertEol: true, fontSize: 14, lineHeight: 1.2, cursorBlink: true, scrollback: 2000,
                              fontFamily: 'monospace', theme: { background: '#0d0f12' } });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open($('terminal'));
  // As many columns as the screen has room for (a phone gets fewer than 80).
  fit.fit();
  new ResizeObserver(() => fit.fit()).observe($('terminal'));
  // The boot lines are GB2312; ASCII passes through unchanged.
  let decoder = new TextDecoder('gb18030');
  function consoleOut(latin1) {
    const bytes = new Uint8Array(latin1.length);
    for (let i = 0; i < latin1.length; i++) bytes[i] = latin1.charCodeAt(i) & 0xff;
    term.write(decoder.decode(bytes, { stream: true }));
  }
  const utf8 = new TextEncoder();
  term.onData((text) => {
    // Bytes on the wire, one character each (the protocol's convention).
    const bytes = utf8.encode(text);
    let data = '';
    for (const b of bytes) data += String.fromCharCode(b);
    fire('send', { data });
  });

  // ---- scope ----------------------------------------------------------
  const xs = [], dacs = [], adcs = [];
  const marks = [];
  const stepped = uPlot.paths.stepped({ align: 1 });
  const markPlugin = {
    hooks: {
      draw: (u) => {
        const ctx = u.ctx;
        ctx.save();
        ctx.lineWidth = 1;
        ctx.font = `${Math.round(10 * devicePixelRatio)}px sans-serif`;
        for (const m of marks) {
          const x = u.valToPos(m.t, 'x', true);
          if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
          ctx.strokeStyle = m.key === 'KEY1' ? '#ffb74d' : '#ba68c8';
          ctx.fillStyle = ctx.strokeStyle;
          ctx.setLineDash([4, 4]);
          ctx.beginPath();
          ctx.moveTo(x, u.bbox.top);
          ctx.lineTo(x, u.bbox.top + u.bbox.height);
          ctx.stroke();
          ctx.fillText(m.key, x + 3, u.bbox.top + 12 * devicePixelRatio);
        }
        ctx.restore();
      },
    },
  };
  const scopeEl = $('scope');
  const plot = new uPlot({
    width: Math.max(280, scopeEl.clientWidth),
    height: 220,
    plugins: [markPlugin],
    scales: { x: { time: false }, y: { range: [0, 3.3] } },
    axes: [
      { stroke: '#8a939e', grid: { stroke: '#2b3139' }, label: 'virtual time (s)' },
      { stroke: '#8a939e', grid: { stroke: '#2b3139' }, label: 'V' },
    ],
    series: [
      { label: 't (s)', value: (u, v) => (v == null ? '-' : v.toFixed(3)) },
      { label: 'PA4 DAC', stroke: '#4fc3f7', width: 2, paths: stepped, value: (u, v) => (v == null ? '-' : v.toFixed(3) + ' V') },
      { label: 'PC1 in', stroke: '#81c784', width: 2, paths: stepped, value: (u, v) => (v == null ? '-' : v.toFixed(3) + ' V') },
    ],
  }, [xs, dacs, adcs], scopeEl);
  new ResizeObserver(() => plot.setSize({ width: Math.max(280, scopeEl.clientWidth), height: 220 })).observe(scopeEl);

  let redraw = false;
  function scopeAdd(t) {
    if (typeof t !== 'number') return;
    t = Math.max(t, xs.length ? xs[xs.length - 1] : 0);
    xs.push(t); dacs.push(now.dac); adcs.push(now.adc);
    if (xs.length > SCOPE_POINTS) { const n = xs.length - SCOPE_POINTS; xs.splice(0, n); dacs.splice(0, n); adcs.splice(0, n); }
    showTime(t);
    if (!redraw) { redraw = true; requestAnimationFrame(scopeDraw); }
  }
  function scopeMark(t, key) {
    marks.push({ t, key });
    if (marks.length > 200) marks.shift();
    scopeAdd(t);
  }
  function scopeDraw() {
    redraw = false;
    const end = xs.length ? xs[xs.length - 1] : 0;
    plot.batch(() => {
      plot.setData([xs, dacs, adcs], false);
      plot.setScale('x', { min: Math.max(0, end - SCOPE_SPAN), max: Math.max(SCOPE_SPAN, end) });
    });
  }

  // For the browser tests and the curious: what the scope holds.
  window.voltbenchPanel = {
    scope: () => ({ t: xs.slice(), pa4: dacs.slice(), pc1: adcs.slice(), marks: marks.slice() }),
    // Every line the terminal holds, scrollback included, as shown.
    terminalLines: () => {
      const b = term.buffer.active;
      const lines = [];
      for (let i = 0; i < b.length; i++) lines.push(b.getLine(i).translateToString(true));
      return lines;
    },
  };

  connect();
})();
