// What a page, a script or another site may throw at the panel's server:
// every bad input gets an error or is cut off, and the board goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { panelSession, WAIT } from './board.mjs';

const board = panelSession();

// A raw WebSocket in the page: sends each message, gathers replies.
function inPage(messages, { settle = 'state' } = {}) {
  return board.page.evaluate(async (messages, settle, wait) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    const got = [];
    let closed = null;
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    const done = new Promise((resolve) => {
      ws.onmessage = (m) => {
        const j = JSON.parse(m.data);
        got.push(j);
        if (j.id === 'last') resolve();
      };
      ws.onclose = (e) => { closed = e.code; resolve(); };
      setTimeout(resolve, wait);
    });
    for (const m of messages) ws.send(m);
    if (settle) ws.send(JSON.stringify({ cmd: settle, id: 'last' }));
    await done;
    if (closed === null) ws.close();
    return { got, closed };
  }, messages, settle, WAIT);
}

test('malformed requests get an error each and the connection stays', async () => {
  const cases = [
    ['not json', /malformed JSON/],
    ['[1, 2]', /JSON object/],
    ['{"no": "cmd"}', /needs "cmd"/],
    ['{"cmd": "fly"}', /unknown command 'fly'/],
    ['{"cmd": "press", "key": 7}', /"key"/],
    ['{"cmd": "analog", "volts": 99}', /"volts"/],
    ['{"cmd": "read", "symbol": "no_such_thing"}', /no symbol/],
    ['{"cmd":\n"state"\r\n}', null],  // line breaks are white space, not two requests
  ];
  const { got, closed } = await inPage(cases.map(([m]) => m));
  assert.equal(closed, null);
  const replies = got.filter((j) => !j.hello && !j.event);
  assert.equal(replies.length, cases.length + 1, JSON.stringify(replies));
  cases.forEach(([m, want], i) => {
    if (want) {
      assert.equal(replies[i].ok, false, m);
      assert.match(replies[i].error, want, m);
    } else {
      assert.equal(replies[i].ok, true, m);
    }
  });
  assert.equal(replies.at(-1).id, 'last');
});

test('a huge message closes that connection; the board and other pages go on', async () => {
  const { closed } = await inPage(['{"cmd":"send","data":"' + 'x'.repeat(200_000) + '"}'], { settle: null });
  // 1009 (too big) when the close frame arrives before the reset that the
  // unread rest of the message causes; 1006 otherwise.
  assert.ok(closed === 1009 || closed === 1006, `closed with ${closed}`);
  const { got } = await inPage([]);
  assert.equal(got.at(-1).ok, true);
  assert.equal(await board.page.$eval('#link', (el) => el.className), 'link ok');
});

test('a flood of clicks is taken in order and the board still answers', async () => {
  const flood = Array.from({ length: 3000 }, (_, i) => JSON.stringify({ cmd: 'click', key: 'KEY2', hold: '1ms', id: i }));
  const { got, closed } = await inPage(flood);
  assert.equal(closed, null);
  const ids = got.filter((j) => j.id !== undefined && !j.event).map((j) => j.id);
  assert.deepEqual(ids, [...flood.keys(), 'last']);
  assert.equal(board.sim.proc.exitCode, null);
});

// A plain HTTP request to the server, with headers a browser would not let a page set.
function raw(path, headers = {}, method = 'GET') {
  const u = new URL(board.url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path, method, headers }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body, type: res.headers['content-type'] }));
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve({ status: res.statusCode }); });
    req.on('error', reject);
    req.end();
  });
}

test('the server hands out its own files only, to its own pages only', async () => {
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
                    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  const host = new URL(board.url).host;
  const cases = [
    ['GET /', raw('/'), 200],
    ['GET /lib/xterm.js', raw('/lib/xterm.js'), 200],
    ['a path out of the folder', raw('/../../../etc/passwd'), 404],
    ['an encoded one', raw('/%2e%2e/%2e%2e/etc/passwd'), 404],
    ['POST', raw('/', {}, 'POST'), 405],
    ['another host name (DNS rebinding)', raw('/', { Host: `evil.example:${new URL(board.url).port}` }), 403],
    ['WebSocket from this page', raw('/ws', { ...upgrade, Origin: `http://${host}` }), 101],
    ['WebSocket from a script (no Origin)', raw('/ws', upgrade), 101],
    ['WebSocket from another site', raw('/ws', { ...upgrade, Origin: 'http://evil.example' }), 403],
    ['WebSocket elsewhere', raw('/other', upgrade), 404],
  ];
  for (const [name, reply, status] of cases) assert.equal((await reply).status, status, name);
  assert.match((await raw('/')).type, /text\/html/);
  assert.equal(board.sim.proc.exitCode, null);
});
