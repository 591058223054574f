// The control protocol's commands that the panel added (read, speed), over
// the plain control socket as any script would use them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { spawn } from 'node:child_process';
import { ELF, SIM, WAIT } from './board.mjs';

let proc;
let sock;
const replies = [];
let waiters = [];

before(async () => {
  proc = spawn(SIM, ['--control', 'tcp:0', '--paused', ELF], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(err)), WAIT);
    proc.stderr.on('data', (c) => {
      err += c;
      const m = /control: tcp:127\.0\.0\.1:(\d+)/.exec(err);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
  });
  sock = net.connect(port, '127.0.0.1');
  let buf = '';
  sock.on('data', (c) => {
    buf += c;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const j = JSON.parse(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      if (!j.event && !j.hello) { replies.push(j); waiters.shift()?.(); }
    }
  });
});

after(() => { sock?.destroy(); proc?.kill('SIGTERM'); });

async function ask(req) {
  const n = replies.length;
  const got = new Promise((r) => waiters.push(r));
  sock.write(JSON.stringify(req) + '\n');
  await got;
  return replies[n];
}

test('read: the firmware\'s vol by symbol and by address', async () => {
  assert.equal((await ask({ cmd: 'run', for: '1.2s' })).ok, true);
  const before = await ask({ cmd: 'read', symbol: 'vol', size: 2 });
  assert.deepEqual([before.ok, before.value, before.size], [true, 0, 2]);
  await ask({ cmd: 'click', key: 'KEY1' });
  await ask({ cmd: 'run', for: '100ms' });
  const bySymbol = await ask({ cmd: 'read', symbol: 'vol', size: 2 });
  assert.equal(bySymbol.value, 200);
  const byAddress = await ask({ cmd: 'read', address: bySymbol.address, size: 2 });
  assert.equal(byAddress.value, 200);
  const state = await ask({ cmd: 'state' });
  assert.equal(state.state.vol, 200, 'the same as the state says');
  // The vector table's first word is the initial stack pointer, in RAM.
  const sp = await ask({ cmd: 'read', address: 0x08000000 });
  assert.equal(sp.size, 4);
  assert.equal(sp.value >>> 28, 0x2);
});

test('read: bad requests are refused with a reason', async () => {
  const cases = [
    [{ cmd: 'read' }, /exactly one of/],
    [{ cmd: 'read', symbol: 'vol', address: 0 }, /exactly one of/],
    [{ cmd: 'read', symbol: 'no_such_symbol' }, /no symbol/],
    [{ cmd: 'read', symbol: 7 }, /must be a string/],
    [{ cmd: 'read', address: -4 }, /0 to 0xFFFFFFFF/],
    [{ cmd: 'read', address: 2 ** 32 }, /0 to 0xFFFFFFFF/],
    [{ cmd: 'read', address: 0x20000001, size: 2 }, /not aligned/],
    [{ cmd: 'read', address: 0x20000000, size: 3 }, /1, 2 or 4/],
    [{ cmd: 'read', address: 0x70000000 }, /not readable/],
  ];
  for (const [req, want] of cases) {
    const r = await ask(req);
    assert.equal(r.ok, false, JSON.stringify(req));
    assert.match(r.error, want, JSON.stringify(req));
  }
});

test('speed: set, shown in the state, bad values refused', async () => {
  for (const [speed, shown] of [[10, 10], ['max', 'max'], [1, 1]]) {
    const r = await ask({ cmd: 'speed', speed });
    assert.equal(r.ok, true);
    assert.equal((await ask({ cmd: 'state' })).state.speed, shown);
  }
  for (const speed of [0, -1, 'fast', null]) {
    const r = await ask({ cmd: 'speed', speed });
    assert.equal(r.ok, false, String(speed));
    assert.match(r.error, /"speed"/);
  }
  assert.equal((await ask({ cmd: 'state' })).state.speed, 1);
});
