'use strict';
// The page in Chromium against the scripted API.

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { FakeApi, serverList, VERSION } = require('../lib/fake_api');
const { openPage, closeBrowser, screenshot } = require('../lib/browser');
const { until, untilText } = require('../lib/wait');

const SHIELD = '\u{1F6E1}\uFE0F';
const DE_FLAG = '\u{1F1E9}\u{1F1EA}';

// Starts a scripted API and a page on it; `setup(api)` runs before the page loads.
async function start(t, { setup, view, init, query, clock } = {}) {
  const api = await new FakeApi().start();
  if (setup) setup(api);
  const browser = await openPage(view);
  t.after(async () => {
    await browser.close();
    await api.close();
  });
  const { page } = browser;
  if (init) await page.addInitScript(init.fn, typeof init.arg === 'function' ? init.arg(api) : init.arg);
  if (clock) await page.clock.install();
  await page.goto(api.url(query));
  return { api, page, browser };
}

const rows = (page) => page.$$eval('#serverList .srv', (els) => els.map((e) => ({
  id: e.getAttribute('data-id'),
  active: e.classList.contains('active'),
  flag: e.querySelector('.flag').textContent,
  name: e.querySelector('.srv-name').textContent,
  sub: e.querySelector('.srv-sub').textContent,
  badge: e.querySelector('.badge').textContent,
  badgeClass: e.querySelector('.badge').className,
})));

after(closeBrowser);

const visible = (page, selector) => page.$eval(selector, (el) => !!(el.offsetWidth || el.offsetHeight));

test('start-up waits for an API that answers only after failed attempts', async (t) => {
  const { api, page } = await start(t, { setup: (a) => { a.failGetState = 3; } });
  await until(async () => (await rows(page)).length === 3, 'the list after the retries');
  assert.equal(api.actions('getState').length, 4);
  const failures = api.logLines.filter((l) => l.includes('boot getState failed: '));
  assert.equal(failures.length, 3, api.logLines.join('\n'));
  // The page learned the token from its own address, so no script global was needed.
  assert.equal(await page.textContent('#verMark'), `v${VERSION} \u00B7 windows`);
  // Start-up continued in order after the answer.
  const order = api.calls.map((c) => c.action).filter((a) => ['getState', 'snapshot', 'fetchServers'].includes(a));
  assert.deepEqual(order.slice(-3), ['getState', 'snapshot', 'fetchServers']);

  // Script errors and unhandled rejections reach the program's log.
  await page.evaluate(() => {
    setTimeout(() => { throw new Error('boom'); });
    Promise.reject(new Error('nope'));
  });
  await until(() => api.logLines.some((l) => l.includes('JS rejection: nope')), 'the rejection in the log');
  await until(() => api.logLines.some((l) => /"m":"JS error: [^"]*boom @ [^"]*:\d+"/.test(l)), 'the error in the log');
  assert.ok(api.logLines.every((l) => !l.includes(api.token)), 'the token never goes to the log');
});

test('the window start script decides where the API is', async (t) => {
  // The page address carries one token, the script global another: the API calls must use
  // the global's base and token.
  const { api, page } = await start(t, {
    setup: (a) => a.otherTokens.add('feedc0de'),
    init: { fn: ({ port }) => { window.__TARN_WIN__ = { base: `http://127.0.0.1:${port}/`, k: 'feedc0de' }; }, arg: (a) => ({ port: a.port }) },
  });
  await until(() => api.actions('snapshot').length > 0, 'a snapshot');
  assert.ok(api.calls.every((c) => c.token === 'feedc0de'), JSON.stringify(api.calls.map((c) => c.token)));
  assert.equal(await page.textContent('#verMark'), `v${VERSION} \u00B7 windows`);
});

test('a Linux program: the footer says so, and the page works as it does for Windows', async (t) => {
  // What the page shows, sheet open and closed, to set a Linux run beside a Windows one.
  const look = async (page) => {
    const shown = (sel) => page.$$eval(sel, (els) => els
      .filter((e) => e.offsetWidth || e.offsetHeight)
      .map((e) => `${e.id || e.className}:${e.hidden}:${e.getAttribute('aria-checked')}`));
    const main = await shown('#app *');
    await page.click('#settingsBtn');
    await until(async () => page.$eval('#settingsOverlay', (e) => e.classList.contains('show')), 'the settings sheet');
    const sheet = await shown('#settingsOverlay *');
    await page.click('#setClose');
    return { main, sheet };
  };
  const looks = {};
  for (const platform of ['windows', 'linux']) {
    const { api, page } = await start(t, {
      setup: (a) => {
        a.getStateReply = Object.assign({}, a.getStateReply, { platform, login: false, features: { auto: true, kill: false } });
      },
    });
    await until(async () => (await rows(page)).length === 3, 'the list');
    await untilText(page, '#verMark', `v${VERSION} \u00B7 ` + platform);
    looks[platform] = await look(page);
    if (platform !== 'linux') continue;

    // The program's events still arrive, and the page's errors still reach its log.
    await page.click('#connectBtn');
    await until(() => api.actions('connect').length === 1, 'a connect call');
    api.pushStatus({ state: 'connected', server: { cc: 'DE', id: 's0', name: 'Node 0' } });
    await untilText(page, '#connectTitle', 'Connected');
    await page.evaluate(() => { setTimeout(() => { throw new Error('on linux'); }); });
    await until(() => api.logLines.some((l) => l.includes('on linux')), 'the error in the log');
  }
  assert.deepEqual(looks.linux, looks.windows);
  assert.ok(looks.linux.sheet.some((e) => e.startsWith('loginSwitch:')), 'the start-at-login switch is in the sheet');
});

test('only the desktop bridge takes "linux" from the program', async (t) => {
  const { page } = await start(t, {
    init: {
      fn: () => {
        const replies = { getState: { features: {}, platform: 'linux', version: '2.0.0' }, snapshot: { servers: [], status: { state: 'disconnected' } } };
        window.TarnNative = {
          api(action, json, id) {
            const r = replies[action];
            setTimeout(() => (r === undefined ? window.__nErr(id, 'not here') : window.__nCb(id, JSON.stringify(r))), 5);
          },
        };
      },
    },
  });
  await untilText(page, '#verMark', 'v2.0.0 \u00B7 android');
});

test('the mobile bridge\'s calling convention', async (t) => {
  const { page } = await start(t, {
    init: {
      fn: () => {
        window.__calls = [];
        const replies = {
          getState: { features: { adblock: false, auto: false, kill: true }, version: '2.0.0' },
          snapshot: { servers: [{ cc: 'DE', id: 'a', name: 'A', p: 'vless', ping: null }, { cc: 'NL', id: 'b', name: 'B', p: 'ss', ping: null }], status: { state: 'disconnected' } },
          fetchServers: '{"ok":true}',   // JSON text is accepted too
          pingBatch: { pings: { a: 55 } }, // no "done": the legacy rule, two empty answers write a server off
          connect: { handoff: true, ok: true },
        };
        window.TarnNative = {
          api(action, json, id) {
            window.__calls.push([action, JSON.parse(json), id]);
            const r = replies[action];
            setTimeout(() => (r === undefined ? window.__nErr(id, 'not here')
              : window.__nCb(id, typeof r === 'string' ? r : JSON.stringify(r))), 5);
          },
        };
      },
    },
  });
  await untilText(page, '#verMark', 'v2.0.0 \u00B7 android');
  // "b" answers empty twice and is written off; the loop then ends, and the short view
  // shows the measured server only.
  await until(async () => {
    const batches = (await page.evaluate(() => window.__calls)).filter((c) => c[0] === 'pingBatch');
    return batches.length === 2;
  }, 'two latency requests');
  await page.waitForTimeout(600);
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(calls.filter((c) => c[0] === 'pingBatch').map((c) => c[1]), [{ ids: ['a', 'b'] }, { ids: ['b'] }]);
  assert.deepEqual(calls.slice(0, 2).map((c) => c[0]), ['getState', 'snapshot']);
  assert.deepEqual(calls.map((c) => c[2]), calls.map((_, i) => 'cb' + (i + 1)));
  assert.deepEqual((await rows(page)).map((r) => [r.id, r.badge]), [['a', '55 ms']]);
  assert.equal(await page.textContent('#serverHint'), '1 locations');

  await page.click('#connectBtn');
  await untilText(page, '#toast', 'Connecting\u2026');
  await page.evaluate(() => window.__nEvent('status', JSON.stringify({ server: { cc: 'DE', id: 'a', name: 'A' }, state: 'connected' })));
  await untilText(page, '#connectTitle', 'Connected');
  assert.equal(await page.textContent('#statusText'), 'Protected');
});

test('short list, show-all button, a finished pass and badges', async (t) => {
  const { api, page } = await start(t, {
    setup: (a) => {
      a.servers = serverList(30);
      a.pingPass = { pings: {}, done: false, measured: 0, total: 0 };
    },
  });
  await untilText(page, '#serverHint', '24 locations \u00B7 testing\u2026');
  assert.equal((await rows(page)).length, 24);
  assert.ok((await rows(page)).every((r) => r.badge === '\u00B7\u00B7\u00B7' && r.badgeClass === 'badge'));
  assert.equal(await page.textContent('#showAllBtn'), 'Show all (30)');
  assert.ok(await visible(page, '#showAllBtn'));

  await page.click('#showAllBtn');
  assert.equal((await rows(page)).length, 30);
  assert.equal(await page.textContent('#showAllBtn'), 'Fastest');
  await untilText(page, '#serverHint', '30 locations \u00B7 testing\u2026');

  // The program's pass goes on: progress shows, nothing is written off yet.
  api.pingPass = { pings: { s4: 30 }, done: false, measured: 1, total: 30 };
  await untilText(page, '#serverHint', '30 locations \u00B7 testing\u2026 1/30');
  assert.ok((await rows(page)).filter((r) => r.id !== 's4').every((r) => r.badge === '\u00B7\u00B7\u00B7'));

  // The pass ends with most servers unmeasured: those turn to "—" and the loop stops.
  api.pingPass = { pings: { s4: 30, s9: 80, s2: 140 }, done: true, measured: 3, total: 30 };
  await until(async () => (await rows(page)).filter((r) => r.badge === '\u2014').length === 27, 'the dashes');
  const list = await rows(page);
  assert.deepEqual(list.slice(0, 3).map((r) => [r.id, r.badge, r.badgeClass]), [
    ['s4', '30 ms', 'badge good'],
    ['s9', '80 ms', 'badge medium'],
    ['s2', '140 ms', 'badge far'],
  ]);
  assert.ok(list.slice(3).every((r) => r.badgeClass === 'badge far'));
  const batches = api.actions('pingBatch').length;
  await page.waitForTimeout(1500);
  assert.equal(api.actions('pingBatch').length, batches, 'the latency loop stopped');
  assert.equal(await page.textContent('#serverHint'), '30 locations');

  // Back to the short view: only measured servers show.
  await page.click('#showAllBtn');
  assert.deepEqual((await rows(page)).map((r) => r.id), ['s4', 's9', 's2']);
  assert.equal(await page.textContent('#serverHint'), '3 locations');
});

test('the server in use is listed first with the check mark', async (t) => {
  const { page } = await start(t, {
    setup: (a) => {
      a.servers = serverList(5, (i) => (i === 3 ? { ok: true, ping: 210 } : { ping: 20 + i }));
      a.status = { state: 'connected', server: { cc: 'FR', id: 's3', name: 'Node 3' }, error: null };
      a.getStateReply = Object.assign({}, a.getStateReply, { status: 'connected', server: a.status.server });
      a.pingPass = { pings: {}, done: true, measured: 5, total: 5 };
    },
  });
  await until(async () => (await rows(page)).length === 5, 'five rows');
  const list = await rows(page);
  assert.equal(list[0].id, 's3');
  assert.equal(list[0].badge, '\u2713 verified');
  assert.equal(list[0].badgeClass, 'badge good');
  assert.ok(list[0].active);
  assert.deepEqual(list.slice(1).map((r) => r.id), ['s0', 's1', 's2', 's4']);
  assert.equal(await page.textContent('#connectTitle'), 'Connected');
  assert.equal(await page.textContent('#statusText'), 'Protected');
});

test('empty list, flags, names and cities', async (t) => {
  const { api, page } = await start(t, { setup: (a) => { a.servers = []; } });
  await untilText(page, '#serverHint', 'No servers');
  assert.equal(await page.textContent('#serverList'), 'No servers');
  assert.equal(await page.textContent('#connectSub'), 'See nothing. Be invisible.');

  api.push({
    kind: 'servers',
    servers: [
      { id: 's0', p: 'vless', cc: 'DE', name: 'Frankfurt 1', ping: 10 },
      { id: 's1', p: 'ss', cc: 'XX', name: '', ping: 11 },
      { id: 's2', p: 'trojan', cc: '', name: '', ping: 12 },
      { id: 's3', p: 'vless', cc: 'de', name: 'lower', ping: 13 },
      { id: 's4', p: 'ss', cc: 'ED', name: '', ping: 14 },
    ],
  });
  await until(async () => (await rows(page)).length === 5, 'five rows');
  assert.deepEqual((await rows(page)).map((r) => [r.flag, r.name, r.sub]), [
    [DE_FLAG, 'Frankfurt 1', 'Frankfurt \u00B7 vless'],
    [SHIELD, 'XX', 'Global \u00B7 ss'],
    [SHIELD, 'Tarn', 'Global \u00B7 trojan'],
    [SHIELD, 'lower', 'Global \u00B7 vless'],
    ['\u{1F1EA}\u{1F1E9}', 'England', 'London \u00B7 ss'],
  ]);
  await untilText(page, '#toast', '5 servers ready');
  // The idle view names the selection the list brought, and follows it when a new list
  // puts another server at the selected id.
  assert.equal(await page.textContent('#connectSub'), `Selected: ${DE_FLAG} Germany`);
  api.push({ kind: 'servers', servers: [{ id: 's0', p: 'vless', cc: 'JP', name: 'Tokyo 1', ping: 10 }] });
  await until(async () => (await rows(page)).length === 1, 'the new list');
  assert.equal(await page.textContent('#connectSub'), 'Selected: \u{1F1EF}\u{1F1F5} Japan');
});

test('connect, live view, switching servers, disconnect, cancel and refusals', async (t) => {
  const { api, page } = await start(t, {
    setup: (a) => {
      a.servers = serverList(4, (i) => ({ ping: 30 + i }));
      a.pingPass = { pings: {}, done: true, measured: 4, total: 4 };
    },
  });
  await until(async () => (await rows(page)).length === 4, 'the list');

  // Connect to the selected first server.
  await page.click('#connectBtn');
  await until(() => api.actions('connect').length === 1, 'a connect call');
  assert.deepEqual(api.actions('connect')[0].body, { id: 's0' });
  assert.equal(await page.textContent('#connectTitle'), 'Connecting\u2026');
  assert.equal(await page.textContent('#statusText'), 'Connecting\u2026');
  assert.equal(await page.textContent('#connectSub'), `Securing tunnel \u00B7 ${DE_FLAG} Germany`);
  assert.equal(await page.textContent('.value[data-key="down"]'), '\u00B7\u00B7\u00B7');
  assert.ok(await page.$eval('#app', (e) => e.classList.contains('connecting')));
  assert.ok(await page.$eval('#statusPill', (e) => e.classList.contains('connecting')));

  api.pushStatus({ state: 'connected', server: { cc: 'DE', id: 's0', name: 'Node 0' } });
  await untilText(page, '#connectTitle', 'Connected');
  assert.equal(await page.textContent('#statusText'), 'Protected');
  assert.deepEqual(await page.$eval('#app', (e) => [...e.classList]), ['connected']);
  await untilText(page, '#connectSub', /^Connected \u00B7 00:00:0\d$/);

  // Another server while connected: no animated disconnect, straight to a new connect.
  await page.click('#serverList .srv[data-id="s2"]');
  await until(() => api.actions('connect').length === 2, 'a second connect call');
  assert.deepEqual(api.actions('connect')[1].body, { id: 's2' });
  assert.equal(api.actions('disconnect').length, 0);
  assert.equal(await page.textContent('#connectTitle'), 'Connecting\u2026');

  api.pushStatus({ state: 'connected', server: { cc: 'FR', id: 's2', name: 'Node 2' } });
  await untilText(page, '#connectTitle', 'Connected');

  // The button disconnects: animated, then idle.
  await page.click('#connectBtn');
  assert.equal(await page.textContent('#connectTitle'), 'Disconnecting\u2026');
  assert.equal(await page.textContent('#connectSub'), 'Disconnected');
  await until(() => api.actions('disconnect').length === 1, 'a disconnect call');
  await untilText(page, '#connectTitle', 'Tap to connect');
  assert.equal(await page.textContent('.value[data-key="ping"]'), '--ms');
  api.pushStatus({ state: 'disconnected' });

  // Cancel while connecting.
  await page.click('#connectBtn');
  await untilText(page, '#connectTitle', 'Connecting\u2026');
  await page.click('#connectBtn');
  await until(() => api.actions('disconnect').length === 2, 'a cancel');
  await untilText(page, '#connectTitle', 'Tap to connect');

  // A drop reported with an error gives an error toast; one without gives a plain toast.
  for (const [error, text, cls] of [['connect: no candidate answered', 'connect: no candidate answered', true], [null, 'Disconnected', false]]) {
    await page.click('#connectBtn');
    await untilText(page, '#connectTitle', 'Connecting\u2026');
    const disconnects = api.actions('disconnect').length;
    api.pushStatus({ state: 'disconnected', error });
    await untilText(page, '#toast', text);
    assert.equal(await page.$eval('#toast', (e) => e.classList.contains('err')), cls);
    await untilText(page, '#connectTitle', 'Tap to connect');
    await until(() => api.actions('disconnect').length === disconnects + 1, 'the disconnect after a drop');
  }

  // The program refuses the connect outright.
  api.handlers.connect = () => ({ error: 'no such server', ok: false });
  await page.click('#connectBtn');
  await untilText(page, '#toast', 'no such server');
  assert.ok(await page.$eval('#toast', (e) => e.classList.contains('err')));
  assert.equal(await page.textContent('#connectTitle'), 'Tap to connect');
  assert.equal(await page.textContent('#statusText'), 'Disconnected');
});

test('a long toast in the smallest window uses most of its width', async (t) => {
  const { api, page } = await start(t, {
    view: { width: 360, height: 560 },
    setup: (a) => { a.servers = serverList(2, (i) => ({ ping: 40 + i })); },
  });
  await until(async () => (await rows(page)).length === 2, 'the list');
  api.handlers.connect = () => ({ error: 'connect: every server was tried \u2014 none of them answered in time', ok: false });
  await page.click('#connectBtn');
  await untilText(page, '#toast', /every server was tried/);
  const width = await page.$eval('#toast', (e) => e.getBoundingClientRect().width);
  assert.ok(width > 0.6 * 360 && width <= 0.86 * 360 + 0.5, `toast ${width} px wide in a 360 px window`);
});

test('a connect that never answers ends after 75 seconds', async (t) => {
  const { api, page } = await start(t, {
    clock: true,
    setup: (a) => { a.servers = serverList(2, (i) => ({ ping: 40 + i })); },
  });
  await until(async () => (await rows(page)).length === 2, 'the list');
  await page.click('#connectBtn');
  await until(() => api.actions('connect').length === 1, 'a connect call');
  await page.clock.fastForward(74000);
  assert.equal(await page.textContent('#connectTitle'), 'Connecting\u2026');
  assert.equal(api.actions('disconnect').length, 0);
  await page.clock.fastForward(1000);
  await untilText(page, '#toast', 'Connection failed');
  assert.ok(await page.$eval('#toast', (e) => e.classList.contains('err')));
  assert.equal(await page.textContent('#connectTitle'), 'Disconnecting\u2026');
  await until(() => api.actions('disconnect').length === 1, 'the disconnect call');
  await page.clock.fastForward(500);
  await untilText(page, '#connectTitle', 'Tap to connect');
});

test('live statistics, exit address and a second connected record', async (t) => {
  let n = 0;
  const { api, page } = await start(t, {
    clock: true,
    setup: (a) => {
      a.servers = serverList(3, (i) => ({ ping: 40 + i }));
      a.handlers.stats = () => {
        n++;
        return { down: 1000000 + 2500000 * n, ping: 40.4 + n, up: 500000 * n };
      };
    },
  });
  await until(async () => (await rows(page)).length === 3, 'the list');
  await page.click('#connectBtn');
  await until(() => api.actions('connect').length === 1, 'a connect call');
  api.pushStatus({ state: 'connected', server: { cc: 'DE', id: 's0', name: 'Node 0' } });
  await untilText(page, '#connectTitle', 'Connected');
  await until(() => n >= 1, 'the first stats call');

  // From here on time moves only when the test says so.
  await page.clock.pauseAt(Date.now() + 500);
  for (let i = 0; i < 2; i++) {
    const before = n;
    await page.clock.runFor(2000);
    await until(() => n === before + 1, 'one stats call');
    await untilText(page, '.value[data-key="ping"]', `${40 + n}ms`);  // its answer handled
  }
  assert.equal(await page.textContent('.value[data-key="down"]'), '10.0Mb');
  assert.equal(await page.textContent('.value[data-key="up"]'), '2.0Mb');

  const clockBefore = await page.textContent('#connectSub .timer');
  assert.notEqual(clockBefore, '00:00:00');
  // The exit address lands: a second "connected" record refreshes the line, not the timer.
  api.handlers.getIpInfo = () => ({ cc: 'DE', ip: '203.0.113.7' });
  api.pushStatus({ state: 'connected', server: { cc: 'DE', id: 's0', name: 'Node 0' } });
  await untilText(page, '#ipText', `via 203.0.113.7 \u00B7 ${DE_FLAG} Germany`);
  assert.equal(await page.$eval('#ipText b', (e) => e.textContent), '203.0.113.7');
  assert.equal(await page.textContent('#connectSub .timer'), clockBefore);
  await page.clock.runFor(1000);
  const [h, m, s] = clockBefore.split(':').map(Number);
  const next = h * 3600 + m * 60 + s + 1;
  await untilText(page, '#connectSub .timer', `00:00:${String(next).padStart(2, '0')}`);

  // A language applied while connected changes title and pill at once, not the subtitle.
  const sub = await page.textContent('#connectSub');
  await page.click('#settingsBtn');
  await page.selectOption('#langSel', 'de');
  assert.equal(await page.textContent('#connectTitle'), 'Verbunden');
  assert.equal(await page.textContent('#statusText'), 'Geschützt');
  assert.equal(await page.textContent('#connectSub'), sub);

  // Screenshot of the connected view for a look.
  await page.click('#setClose');
  await screenshot(page, 'connected-430x724-de');
});

test('Arabic turns the page right-to-left; untranslated keys stay English', async (t) => {
  const { api, page } = await start(t, { setup: (a) => { a.servers = serverList(30); } });
  await untilText(page, '#showAllBtn', 'Show all (30)');
  await page.click('#settingsBtn');
  assert.ok(await page.$eval('#settingsOverlay', (e) => e.classList.contains('show')));
  const options = await page.$$eval('#langSel option', (os) => os.map((o) => o.value));
  assert.equal(options.length, 16);
  await page.selectOption('#langSel', 'ar');
  await until(() => api.actions('setLang').length === 1, 'setLang');
  assert.deepEqual(api.actions('setLang')[0].body, { lang: 'ar' });
  assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
  assert.equal(await page.getAttribute('html', 'lang'), 'ar');
  assert.equal(await page.textContent('.section-head h2[data-i18n="servers"]'), 'الخوادم');
  assert.equal(await page.textContent('#showAllBtn'), 'Show all (30)');
  assert.match(await page.textContent('#serverHint'), /testing…$/);
  // The statistics still read Ping, Down, Up from left to right.
  const xs = await page.$$eval('.stat', (els) => els.map((e) => [e.id, e.getBoundingClientRect().left]));
  assert.deepEqual(xs.sort((a, b) => a[1] - b[1]).map((x) => x[0]), ['statPing', 'statDown', 'statUp']);
  // The header runs the other way: the settings button is now on the left of the brand.
  const left = (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().left);
  assert.ok((await left('#settingsBtn')) < (await left('.brand')));
  assert.equal(await page.evaluate(() => localStorage.getItem('tarn.lang')), 'ar');
});

test('a stored language without a table gives right-to-left English', async (t) => {
  const { page } = await start(t, {
    init: { fn: () => localStorage.setItem('tarn.lang', 'he') },
    setup: (a) => {
      a.getStateReply = Object.assign({}, a.getStateReply);
      delete a.getStateReply.lang;
    },
  });
  await until(async () => (await rows(page)).length === 3, 'the list');
  assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
  assert.equal(await page.getAttribute('html', 'lang'), 'he');
  assert.equal(await page.textContent('#connectTitle'), 'Tap to connect');
  assert.equal(await page.textContent('h2[data-i18n="servers"]'), 'Servers');
  await page.click('#settingsBtn');
  assert.equal(await page.$eval('#langSel', (s) => s.selectedIndex), -1);
});

test('the program\'s language wins over the stored one', async (t) => {
  const { page } = await start(t, {
    init: { fn: () => localStorage.setItem('tarn.lang', 'ru') },
    setup: (a) => { a.getStateReply = Object.assign({}, a.getStateReply, { lang: 'fa' }); },
  });
  await untilText(page, '#connectTitle', 'برای اتصال بزنید');
  assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
  assert.equal(await page.evaluate(() => localStorage.getItem('tarn.lang')), 'fa');
});

test('settings sheet: source, refresh and closing', async (t) => {
  const { api, page } = await start(t, {
    init: { fn: () => localStorage.setItem('tarn.src', 'https://old.example/sub') },
  });
  await until(async () => (await rows(page)).length === 3, 'the list');
  await page.click('#settingsBtn');
  assert.equal(await page.inputValue('#srcInput'), 'https://old.example/sub');

  api.handlers.fetchServers = () => ({ async: true, ok: true, servers: serverList(6, (i) => ({ ping: 10 + i })) });
  const before = api.calls.length;
  await page.fill('#srcInput', '  https://new.example/list.txt  ');
  await page.click('#srcSave');
  await untilText(page, '#toast', /Refreshing servers…|6 servers ready/);
  await until(async () => (await rows(page)).length === 6, 'the list from the reply');
  const after = api.calls.slice(before).map((c) => c.action).filter((a) => a !== 'pingBatch');
  assert.deepEqual(after, ['setSource', 'fetchServers']);
  assert.deepEqual(api.actions('setSource')[0].body, { url: 'https://new.example/list.txt' });
  assert.equal(await page.evaluate(() => localStorage.getItem('tarn.src')), 'https://new.example/list.txt');
  assert.ok(await page.$eval('#settingsOverlay', (e) => e.classList.contains('show')), 'the sheet stays open');

  const fetches = api.actions('fetchServers').length;
  await page.click('#refreshServers');
  await untilText(page, '#toast', /Refreshing servers…|6 servers ready/);
  await until(() => api.actions('fetchServers').length === fetches + 1, 'a refresh');

  await page.click('#setClose');
  assert.ok(!(await page.$eval('#settingsOverlay', (e) => e.classList.contains('show'))));
  await page.click('#settingsBtn');
  await page.mouse.click(5, 5);  // the dimmed backdrop
  assert.ok(!(await page.$eval('#settingsOverlay', (e) => e.classList.contains('show'))));
});

test('start at login: shown only where the program offers it; a click sets it, a refusal takes it back', async (t) => {
  const cases = [
    { name: 'not offered', login: undefined },
    { name: 'offered, off', login: false },
    { name: 'offered, on', login: true },
  ];
  for (const c of cases) {
    const { api, page } = await start(t, {
      setup: (a) => {
        if (c.login !== undefined) a.getStateReply = Object.assign({}, a.getStateReply, { login: c.login });
        a.handlers.setFeature = (body) => (body.key === 'login' && a.loginAccepted !== false
          ? { ok: true } : { error: 'autostart: cannot write', ok: false });
      },
    });
    await until(async () => (await rows(page)).length === 3, 'the list');
    await page.click('#settingsBtn');
    if (c.login === undefined) {
      assert.ok(await page.$eval('#loginSwitch', (e) => e.hidden), c.name);
      continue;
    }
    assert.ok(!(await page.$eval('#loginSwitch', (e) => e.hidden)), c.name);
    assert.equal(await page.textContent('#loginSwitch span[data-i18n]'), 'Start at login');
    assert.equal(await page.getAttribute('#loginSwitch', 'aria-checked'), String(c.login), c.name);

    await page.click('#loginSwitch');
    await until(() => api.actions('setFeature').length === 1, 'setFeature');
    assert.deepEqual(api.actions('setFeature')[0].body, { key: 'login', on: !c.login });
    assert.equal(await page.getAttribute('#loginSwitch', 'aria-checked'), String(!c.login));

    // The program could not write the entry: the switch shows what is in place.
    api.loginAccepted = false;
    await page.click('#loginSwitch');
    await until(() => api.actions('setFeature').length === 2, 'the second setFeature');
    await until(async () => (await page.getAttribute('#loginSwitch', 'aria-checked')) === String(!c.login),
      'the switch back');
    assert.ok(await page.$eval('#settingsOverlay', (e) => e.classList.contains('show')), 'the sheet stays open');
  }
});

test('start at login in every language, right to left where the language is', async (t) => {
  const { page } = await start(t, {
    setup: (a) => { a.getStateReply = Object.assign({}, a.getStateReply, { login: false, lang: 'fa' }); },
  });
  await until(async () => (await rows(page)).length === 3, 'the list');
  await page.click('#settingsBtn');
  assert.equal(await page.textContent('#loginSwitch span[data-i18n]'), 'اجرا هنگام ورود به سیستم');
  // The knob sits at the row's end, on the left in a right-to-left page.
  const [row, knob] = await page.$$eval(['#loginSwitch', '#loginSwitch .knob'].join(','),
    (els) => els.map((e) => e.getBoundingClientRect()));
  assert.ok(knob.left - row.left < row.right - knob.right, 'the knob is on the left');
  const texts = await page.evaluate(() => Object.keys(window.I18N).map((code) => [code, window.I18N[code].start_login]));
  for (const [code, text] of texts) assert.ok(typeof text === 'string' && text.length > 0, code);
});

test('feature buttons follow the program\'s answer and report clicks', async (t) => {
  const cases = [
    { features: { auto: true }, shown: ['auto'], on: ['auto'] },
    { features: { adblock: true, auto: false, kill: false }, shown: ['kill', 'auto', 'adblock'], on: ['adblock'] },
    { features: {}, shown: [], on: [], gridHidden: true },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c.features), async (t2) => {
      const { api, page } = await start(t2, {
        setup: (a) => { a.getStateReply = Object.assign({}, a.getStateReply, { features: c.features }); },
      });
      await until(() => api.actions('snapshot').length > 0, 'start-up');
      const state = await page.$$eval('.feature', (els) => els.map((e) => ({
        key: e.dataset.feature, shown: !e.hidden, on: e.classList.contains('on'),
      })));
      assert.deepEqual(state.filter((s) => s.shown).map((s) => s.key), c.shown);
      assert.deepEqual(state.filter((s) => s.on && s.shown).map((s) => s.key), c.on);
      assert.equal(await page.$eval('.features', (e) => e.hidden), !!c.gridHidden);
      if (!c.gridHidden) {
        const cols = await page.$eval('.features', (e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
        assert.equal(cols, 3);
      }
      if (c.shown.includes('auto')) {
        const was = c.on.includes('auto');
        await page.click('.feature[data-feature="auto"]');
        await page.click('.feature[data-feature="auto"]');
        await until(() => api.actions('setFeature').length === 2, 'two setFeature calls');
        assert.deepEqual(api.actions('setFeature').map((x) => x.body), [{ key: 'auto', on: !was }, { key: 'auto', on: was }]);
      }
    });
  }
});

test('texts from the program are shown as text and run nothing', async (t) => {
  const evil = '<img src=x onerror=alert(1)>';
  const { api, page, browser } = await start(t, {
    setup: (a) => {
      a.servers = [
        { id: 's0', p: '<img src=y onerror=alert(2)>', cc: '<svg onload=alert(3)>', name: evil, ping: 20 },
        { id: 's1" onmouseover="alert(5)', p: 'ss', cc: 'DE', name: '&amp; \'quoted\' "double"', ping: 30 },
      ];
      a.handlers.getIpInfo = () => ({ cc: '<b onclick=alert(6)>x</b>', ip: '<img src=z onerror=alert(4)>' });
    },
  });
  await until(async () => (await rows(page)).length === 2, 'the list');
  const list = await rows(page);
  assert.equal(list[0].name, evil);
  assert.equal(list[0].sub, 'Global \u00B7 <img src=y onerror=alert(2)>');
  assert.equal(list[1].name, '&amp; \'quoted\' "double"');
  assert.equal(list[1].id, 's1" onmouseover="alert(5)');
  await page.hover('#serverList .srv:nth-child(2)');
  await page.click('#serverList .srv:nth-child(1)');
  assert.equal(await page.textContent('#connectSub'), `Selected: ${SHIELD} <svg onload=alert(3)>`);

  await page.click('#connectBtn');
  await until(() => api.actions('connect').length === 1, 'connect');
  api.pushStatus({ state: 'connected', server: { cc: '<svg onload=alert(3)>', id: 's0', name: evil } });
  await untilText(page, '#ipText', 'via <img src=z onerror=alert(4)> \u00B7 ' + SHIELD + ' <b onclick=alert(6)>x</b>');
  await page.click('#ipLine');
  await page.waitForTimeout(300);
  assert.equal(await page.$$eval('img, svg[onload], b[onclick]', (els) => els.length), 0);
  assert.deepEqual(browser.dialogs, []);
  assert.deepEqual(browser.errors, []);
});

test('screenshots: English, Persian, and a window 500 px high', async (t) => {
  const servers = () => [
    ['DE', 'Frankfurt Edge', 38], ['NL', 'Amsterdam 2', 46], ['FI', 'Helsinki', 71], ['US', 'New York East', 112],
    ['JP', 'Tokyo Premium', 180], ['SG', 'Singapore', null],
  ].map(([cc, name, ping], i) => ({ id: 's' + i, p: ['vless', 'trojan', 'ss'][i % 3], cc, name, ping }));
  for (const [name, lang, height] of [['idle-430x724-en', 'en', 724], ['idle-430x724-fa', 'fa', 724], ['idle-430x500-en', 'en', 500]]) {
    await t.test(name, async (t2) => {
      const { page } = await start(t2, {
        view: { width: 430, height },
        setup: (a) => {
          a.servers = servers();
          a.getStateReply = Object.assign({}, a.getStateReply, { lang });
          a.pingPass = { pings: {}, done: false, measured: 5, total: 6 };
        },
      });
      await until(async () => (await rows(page)).length === 5, 'the list');
      await page.waitForTimeout(3000);  // the toast has gone
      await screenshot(page, name);
      if (height === 500) {
        assert.equal(await visible(page, '.stats'), false, 'statistics hidden');
        await page.click('#connectBtn');
        await untilText(page, '#statusText', 'Connecting\u2026');
        await page.click('#serverList .srv:last-child');
        assert.ok(await page.$eval('#serverList .srv:last-child', (e) => e.classList.contains('active')));
      } else {
        assert.equal(await visible(page, '.stats'), true);
        await page.click('#settingsBtn');
        await page.waitForTimeout(400);
        await screenshot(page, name.replace('idle', 'settings'));
      }
    });
  }
});
