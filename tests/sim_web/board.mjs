// voltbench-sim with its panel, and Debian's Chromium driven over the
// DevTools protocol (puppeteer-core, never a downloaded browser). Every wait
// has a generous limit that only a broken run reaches; nothing is timed.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { after, before } from 'node:test';
import path from 'node:path';

const require = createRequire(path.join(process.env.VB_WEB_NPM, 'node_modules') + '/');
const puppeteer = require('puppeteer-core');

export const SIM = process.env.VB_SIM;
export const ELF = process.env.VB_FIRMWARE_DIR ? `${process.env.VB_FIRMWARE_DIR}/voltbench.elf` : process.env.VB_ELF;
export const OUT = process.env.VB_TEST_OUT;
export const WAIT = 90_000;
export const BOOT_LABELS = ['USART1_Config', 'LED_GPIO_Config', 'EXTI_GPIO_KEY_Config', 'ADC1_Config', 'DAC_OUT1_Config'];
export const DONE = '配置完成'; // "configuration complete", sent in GB2312

// The simulator with --web on a free loopback port; resolves once it says
// where the panel is.
export function startSim(...args) {
  const proc = spawn(SIM, ['--web', '127.0.0.1:0', ...args, ELF], { stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  proc.stdout.resume();
  const url = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no web line from the simulator:\n${err}`)), WAIT);
    proc.stderr.on('data', (chunk) => {
      err += chunk;
      const m = /voltbench-sim: web: (\S+)/.exec(err);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`simulator ended (${code}):\n${err}`)); });
  });
  return {
    proc, url, stderr: () => err,
    async stop() {
      if (proc.exitCode !== null) return proc.exitCode;
      const done = new Promise((r) => proc.on('exit', (code, sig) => r(code ?? sig)));
      proc.kill('SIGTERM');
      return done;
    },
  };
}

export async function launchBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'vb-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    protocolTimeout: WAIT,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--user-data-dir=${profile}`],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => { await close(); rmSync(profile, { recursive: true, force: true }); };
  return browser;
}

export async function openPanel(browser, url, viewport = { width: 1280, height: 900 }) {
  const page = await browser.newPage();
  page.setDefaultTimeout(WAIT);
  await page.setViewport(viewport);
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('#link.ok');
  return page;
}

// One board, one browser and one panel page for a whole test file: started
// before its first test, closed after its last. The fields are set once the
// file's tests run.
export function panelSession(...simArgs) {
  const board = { sim: null, url: null, browser: null, page: null };
  before(async () => {
    board.sim = startSim(...simArgs);
    board.url = await board.sim.url;
    board.browser = await launchBrowser();
    board.page = await openPanel(board.browser, board.url);
  });
  after(async () => {
    if (board.browser) await board.browser.close();
    if (board.sim) await board.sim.stop();
  });
  return board;
}

export async function screenshot(page, name) {
  mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, `${name}.png`), fullPage: true });
}

// What the terminal shows, one string per row.
export function terminalRows(page) {
  return page.$$eval('#terminal .xterm-rows > div', (rows) => rows.map((r) => r.textContent.replace(/\u00a0/g, ' ')));
}

export const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
export const ledLit = (page, n) => page.$eval(`#led${n}`, (el) => el.dataset.lit === 'true');
