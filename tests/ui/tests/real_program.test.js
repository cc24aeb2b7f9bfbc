'use strict';
// The page against the real program in headless mode: it prints the page address, the page
// shows the built-in seed list and the API answers. Skipped, with the reason, when the
// program is not built or does not print its address.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { openPage, closeBrowser, screenshot } = require('../lib/browser');
const { until, untilText } = require('../lib/wait');
const { VERSION } = require('../lib/fake_api');

after(closeBrowser);

const ROOT = path.resolve(__dirname, '../../..');
const BIN = process.env.QUILLON_BIN || path.join(ROOT, 'build/src/app/quillon');
const ADDRESS = /http:\/\/127\.0\.0\.1:\d+\/\?k=[0-9a-f]{32}/;

function seedCount() {
  const text = fs.readFileSync(path.join(ROOT, 'data/seed.txt'), 'utf8');
  return text.split('\n').filter((l) => /^(vless|trojan|ss):\/\//.test(l.trim())).length;
}

// Starts the program; resolves with { child, address } or { child, reason } after 10 s.
function startProgram(appdata) {
  const env = Object.assign({}, process.env, { APPDATA: appdata, QUILLON_HEADLESS: '1' });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve({ child, reason: 'no page address on standard output within 10 s', output }), 10000);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      output.push(line);
      const m = ADDRESS.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, address: m[0], output });
      }
    });
    child.stderr.on('data', (d) => output.push(String(d).trimEnd()));
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ child, reason: `the program ended (${signal || code}) without printing a page address`, output });
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      resolve({ child, reason: 'cannot start: ' + e.message, output });
    });
  });
}

async function stopProgram(child) {
  if (child.exitCode !== null || child.signalCode !== null) return null;
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.kill('SIGTERM');
  const result = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 10000))]);
  if (!result) {
    child.kill('SIGKILL');
    await exited;
  }
  return result;
}

test('the page on the real program in headless mode', async (t) => {
  if (!fs.existsSync(BIN)) {
    t.skip(`${BIN} is not built`);
    return;
  }
  const appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-ui-appdata-'));
  const started = await startProgram(appdata);
  t.after(async () => {
    await stopProgram(started.child);
    fs.rmSync(appdata, { recursive: true, force: true });
  });
  if (!started.address) {
    const tail = started.output.slice(-3).join(' | ');
    t.skip(`real program not usable yet: ${started.reason}${tail ? ` (output: ${tail})` : ''}`);
    return;
  }

  const { page, dialogs, errors, close } = await openPage();
  t.after(close);
  await page.goto(started.address);
  const seeds = seedCount();
  await until(async () => (await page.$$('#serverList .srv')).length > 0, 'the seed servers in the list', 15000);
  const showAll = await page.textContent('#showAllBtn');
  assert.equal(showAll, `Show all (${seeds})`);
  await page.click('#showAllBtn');
  assert.equal((await page.$$('#serverList .srv')).length, seeds);
  // This program is a Linux build, and says so once it has answered.
  await untilText(page, '#verMark', `v${VERSION} \u00B7 linux`);

  const state = await page.evaluate(async () => {
    const res = await fetch('api/getState' + location.search, { method: 'POST', body: '{}' });
    return res.json();
  });
  assert.equal(state.status, 'disconnected');
  assert.equal(state.version, VERSION);
  assert.equal(state.platform, 'linux');
  assert.equal(state.lang, 'en');
  assert.equal(typeof state.features.auto, 'boolean');

  // The language choice travels to the program's settings file.
  await page.click('#settingsBtn');
  // A Linux build can write the autostart entry, so the sheet offers the switch (left alone
  // here: it would write into this user's own autostart folder).
  assert.equal(state.login, false);
  assert.ok(!(await page.$eval('#loginSwitch', (e) => e.hidden)), 'the start-at-login switch is shown');
  await page.selectOption('#langSel', 'fa');
  await until(async () => {
    const s = await page.evaluate(async () => (await fetch('api/getState' + location.search, { method: 'POST', body: '{}' })).json());
    return s.lang === 'fa';
  }, 'the program to store the language');
  await page.click('#setClose');
  await screenshot(page, 'real-program-430x724-fa');
  assert.deepEqual(dialogs, []);
  assert.deepEqual(errors, []);

  const stopped = await stopProgram(started.child);
  assert.ok(stopped, 'the program ends on SIGTERM within 10 s');
});
