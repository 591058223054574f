// The panel in Chromium against the real firmware image: what a person at
// the bench sees and does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { BOOT_LABELS, DONE, ledLit, openPanel, panelSession, screenshot, text, WAIT } from './board.mjs';

const board = panelSession();

const lines = (p = board.page) => p.evaluate(() => window.voltbenchPanel.terminalLines());
const consoleText = async (p = board.page) => (await lines(p)).join('\n');

test('the terminal shows the five boot lines, decoded from GB2312', async () => {
  await board.page.waitForFunction(
    (labels, done) => {
      const all = window.voltbenchPanel.terminalLines();
      return labels.every((l) => all.includes(l + done));
    },
    { timeout: WAIT }, BOOT_LABELS, DONE);
  const all = await lines();
  for (const label of BOOT_LABELS) assert.ok(all.includes(label + DONE), `${label} line: ${JSON.stringify(all)}`);
  await screenshot(board.page, 'boot');
});

test('KEY1 five times: LED1 toggles each time, vol reaches 1000, the meter and the scope follow', async () => {
  const firstVol = Number(await text(board.page, '#vol'));
  for (let i = 1; i <= 5; i++) {
    const before = await ledLit(board.page, 1);
    await board.page.click('#key1');
    await board.page.waitForFunction((was) => (document.querySelector('#led1').dataset.lit === 'true') !== was, {}, before);
    // The release may still be on its way: wait for it before the next press.
    await board.page.waitForFunction(() => document.querySelector('#key1').getAttribute('aria-pressed') === 'false');
    await board.page.waitForFunction((want) => Number(document.querySelector('#vol').textContent) === want, {},
      firstVol + 200 * i);
  }
  assert.equal(await text(board.page, '#vol'), '1000');
  // The DAC follows at the next report.
  await board.page.waitForFunction(() => document.querySelector('#dac-volts').textContent === '1.000' &&
                                   document.querySelector('#dac-code').textContent === '1241');
  const scope = await board.page.evaluate(() => window.voltbenchPanel.scope());
  const at = scope.pa4.findIndex((v) => Math.abs(v - 1241 * 3.3 / 4096) < 1e-9);
  assert.ok(at > 0, 'the scope has the step to 1241');
  assert.ok(scope.pa4.slice(0, at).some((v) => v < 0.9), 'and what came before it');
  assert.equal(scope.marks.filter((m) => m.key === 'KEY1').length, 5, 'each press marked');
  assert.ok(scope.marks.every((m) => m.t <= scope.t[at]), 'the presses come before the step');
  await screenshot(board.page, 'key1-five-times');
});

test('the knob dragged to 1.65 V: the console reports 0x0800 / 1.650000 V', async () => {
  const box = await (await board.page.$('#adc')).boundingBox();
  const y = box.y + box.height / 2;
  await board.page.mouse.move(box.x + 4, y);
  await board.page.mouse.down();
  await board.page.mouse.move(box.x + box.width * 0.3, y, { steps: 5 });
  await board.page.mouse.move(box.x + box.width / 2, y, { steps: 5 });
  await board.page.mouse.up();
  // Fine-tune with the arrow keys, as one would on a small screen.
  for (let i = 0; i < 400; i++) {
    const v = Number(await board.page.$eval('#adc', (el) => el.value));
    if (Math.abs(v - 1.65) < 0.005) break;
    await board.page.keyboard.press(v < 1.65 ? 'ArrowRight' : 'ArrowLeft');
  }
  await board.page.waitForFunction(() => document.querySelector('#adc-volts').textContent === '1.65');
  await board.page.waitForFunction(() => {
    const all = window.voltbenchPanel.terminalLines().join('\n');
    return all.includes('The current AD value = 0x0800') && all.includes('The current AD value = 1.650000 V');
  });
  const scope = await board.page.evaluate(() => window.voltbenchPanel.scope());
  assert.ok(scope.pc1.some((v) => Math.abs(v - 1.65) < 1e-9), 'PC1 on the scope');
  await screenshot(board.page, 'knob-1.65V');
});

test('typing A in the terminal: the board echoes it and LED1 changes', async () => {
  const count = (s) => s.replaceAll('AD value', '').split('A').length - 1;
  const before = await ledLit(board.page, 1);
  const seen = count(await consoleText());
  await board.page.click('#terminal');
  await board.page.keyboard.type('A');
  await board.page.waitForFunction((was) => (document.querySelector('#led1').dataset.lit === 'true') !== was, {}, before);
  await board.page.waitForFunction(
    (n) => window.voltbenchPanel.terminalLines().join('\n').replaceAll('AD value', '').split('A').length - 1 > n,
    {}, seen);
  await screenshot(board.page, 'typed-A');
});

test('another page watches the same board, and its keys reach it', async () => {
  const other = await openPanel(board.browser, board.url);
  try {
    await other.waitForFunction(() => document.querySelector('#vol').textContent !== '-');
    const before = await ledLit(board.page, 1);
    await other.click('#key1');
    // The first page is a background tab now: no animation frames to poll on.
    await board.page.waitForFunction((was) => (document.querySelector('#led1').dataset.lit === 'true') !== was,
      { polling: 100 }, before);
    await other.waitForFunction((lit) => (document.querySelector('#led1').dataset.lit === 'true') === lit, {}, !before);
  } finally {
    await other.close();
  }
});

test('a page opened seconds later fills its console and scope from the board history', async () => {
  // The board has been running since the first page came.
  await board.page.waitForFunction(() => Number(document.querySelector('#time').textContent.replace(/[^0-9.]/g, '')) > 3,
    { polling: 100 });
  const late = await openPanel(board.browser, board.url);
  try {
    await late.waitForFunction(
      (labels, done) => labels.every((l) => window.voltbenchPanel.terminalLines().includes(l + done)),
      { timeout: WAIT }, BOOT_LABELS, DONE);
    const all = await lines(late);
    assert.equal(all.filter((l) => l === BOOT_LABELS[0] + DONE).length, 1, 'the boot lines once: ' + JSON.stringify(all));
    assert.ok(all.some((l) => l.startsWith('The current vol = ')), JSON.stringify(all));
    const scope = await late.evaluate(() => window.voltbenchPanel.scope());
    assert.ok(scope.t.length > 0 && scope.t[0] < 1, `the scope starts at ${scope.t[0]} s`);
    assert.ok(scope.marks.some((m) => m.key === 'KEY1' && m.t < scope.t[scope.t.length - 1]), 'the key presses from before');
    await screenshot(late, 'late-page');
  } finally {
    await late.close();
  }
});

test('pause stops virtual time; run goes on', async () => {
  await board.page.click('#run');
  await board.page.waitForFunction(() => document.querySelector('#run').textContent === 'Run');
  // Several poll rounds later the time shown is still the same.
  const stopped = await text(board.page, '#time');
  for (let i = 0; i < 5; i++) {
    const t0 = await board.page.evaluate(() => performance.now());
    await board.page.waitForFunction((t) => performance.now() - t > 400, {}, t0);
    assert.equal(await text(board.page, '#time'), stopped);
  }
  await screenshot(board.page, 'paused');
  await board.page.click('#run');
  await board.page.waitForFunction((t) => document.querySelector('#time').textContent !== t, {}, stopped);
});

test('speed and reset: max speed runs ahead, reset boots the firmware again', async () => {
  await board.page.select('#speed', 'max');
  const t0 = Number(await text(board.page, '#time'));
  await board.page.waitForFunction((t) => Number(document.querySelector('#time').textContent) > t + 20, {}, t0);
  await board.page.select('#speed', '1');
  const boots = async () => (await lines()).filter((l) => l === BOOT_LABELS[0] + DONE).length;
  const n = await boots();
  await board.page.click('#reset');
  await board.page.waitForFunction((label, want) => window.voltbenchPanel.terminalLines().filter((l) => l === label).length >= want,
    {}, BOOT_LABELS[0] + DONE, n + 1);
});

test('on a phone: the panel fits and a tap on KEY1 works', async () => {
  const phone = await board.browser.newPage();
  try {
    phone.setDefaultTimeout(WAIT);
    await phone.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
    await phone.goto(board.url, { waitUntil: 'load' });
    await phone.waitForSelector('#link.ok');
    await phone.waitForFunction(() => document.querySelector('#vol').textContent !== '-');
    const width = await phone.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, `no sideways scrolling (page is ${width} px wide)`);
    const before = await ledLit(phone, 1);
    await phone.tap('#key1');
    await phone.waitForFunction((was) => (document.querySelector('#led1').dataset.lit === 'true') !== was, {}, before);
    await screenshot(phone, 'phone');
  } finally {
    await phone.close();
  }
});
