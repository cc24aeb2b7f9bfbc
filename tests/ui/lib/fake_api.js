'use strict';
// A scripted stand-in for the program's loopback API: serves the real page assets with the
// same token and Host checks and the same page rewriting, and answers /api/* from handlers
// that each test may replace. Used for states that real servers cannot be made to show
// on demand (a pass that never ends, a connect that never answers, exact traffic counters).

const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

const ASSETS = path.resolve(__dirname, '../../../assets');
// The project's version, from the one place that sets it; the build puts it into the page.
const VERSION = /project\(quillon VERSION ([0-9.]+)/.exec(
  fs.readFileSync(path.resolve(__dirname, '../../../CMakeLists.txt'), 'utf8'))[1];
const withVersion = (text) => text.split('@PROJECT_VERSION@').join(VERSION);
const TYPES = {
  '/app.js': 'application/javascript; charset=utf-8',
  '/i18n.js': 'application/javascript; charset=utf-8',
  '/favicon.ico': 'image/png',
};

function serverList(n, fn) {
  const ccs = ['DE', 'NL', 'US', 'FR', 'GB', 'FI', 'SE', 'JP', 'SG', 'CA'];
  const list = [];
  for (let i = 0; i < n; i++) {
    const base = { id: 's' + i, p: ['vless', 'trojan', 'ss'][i % 3], cc: ccs[i % ccs.length], name: 'Node ' + i, ping: null };
    list.push(Object.assign(base, fn ? fn(i) : {}));
  }
  return list;
}

class FakeApi {
  constructor() {
    this.token = crypto.randomBytes(16).toString('hex');
    this.otherTokens = new Set();  // also accepted, to tell which one the page used
    this.calls = [];            // {action, body} in arrival order
    this.logLines = [];         // bodies posted to /api/log
    this.events = [];           // queued event records
    this.waiters = [];          // long-polls waiting for an event
    this.servers = serverList(3);
    this.status = { state: 'disconnected', server: null, error: null };
    this.pingPass = { pings: {}, done: false, measured: 0, total: 0 };
    this.getStateReply = { features: { auto: true }, lang: 'en', platform: 'windows', server: null, status: 'disconnected', version: VERSION };
    this.failGetState = 0;      // answer this many getState calls with a 503
    this.handlers = {
      getState: () => {
        if (this.failGetState > 0) {
          this.failGetState--;
          return { __status: 503 };
        }
        return this.getStateReply;
      },
      snapshot: () => ({ servers: this.servers, status: this.status }),
      fetchServers: () => ({ async: true, ok: true }),
      pingBatch: (body) => {
        const pings = {};
        for (const id of Array.isArray(body.ids) ? body.ids : []) {
          if (typeof id === 'string' && id in this.pingPass.pings) pings[id] = this.pingPass.pings[id];
        }
        return { done: this.pingPass.done, measured: this.pingPass.measured, pings, total: this.pingPass.total };
      },
      connect: (body) => {
        const s = this.servers.find((x) => x.id === body.id);
        if (!s) return { error: 'no such server', ok: false };
        return { async: true, ok: true, server: { cc: s.cc, id: s.id, name: s.name } };
      },
      disconnect: () => ({ ok: true }),
      stats: () => ({ down: null, ping: null, up: null }),
      getIpInfo: () => ({}),
      setLang: () => ({ ok: true }),
      setSource: () => ({ ok: true }),
      setFeature: (body) => (body.key === 'auto' ? { ok: true } : { error: 'not supported on windows', ok: false }),
    };
  }

  async start() {
    this.http = http.createServer((req, res) => this.handle(req, res));
    await new Promise((resolve) => this.http.listen(0, '127.0.0.1', resolve));
    this.port = this.http.address().port;
    return this;
  }

  url(query) {
    return `http://127.0.0.1:${this.port}/` + (query === undefined ? `?k=${this.token}` : query);
  }

  actions(name) {
    return this.calls.filter((c) => !name || c.action === name);
  }

  push(event) {
    const waiter = this.waiters.shift();
    if (waiter) waiter(event);
    else this.events.push(event);
  }

  pushStatus(state) {
    this.push({ kind: 'status', state: Object.assign({ error: null, server: null }, state) });
  }

  async close() {
    for (const w of this.waiters.splice(0)) w({ kind: 'none' });
    if (this.http.closeAllConnections) this.http.closeAllConnections();
    await new Promise((resolve) => this.http.close(resolve));
  }

  reply(res, status, type, body) {
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), 'Cache-Control': 'no-store', Connection: 'close' });
    res.end(body);
  }

  json(res, status, obj) {
    this.reply(res, status, 'application/json', JSON.stringify(obj));
  }

  handle(req, res) {
    const host = req.headers.host || '';
    if (!/^(127\.0\.0\.1|localhost)(:\d+)?$/.test(host)) return this.json(res, 403, { error: 'bad host' });
    const [p, query = ''] = req.url.split(/\?(.*)/s);
    let token = null;
    for (const piece of query.split('&')) if (piece.startsWith('k=')) token = piece.slice(2);
    const tokenOk = token === this.token || this.otherTokens.has(token);
    if (!(req.method === 'GET' && p === '/favicon.ico') && !tokenOk) return this.json(res, 403, { error: 'bad token' });

    let chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      if (req.method === 'GET') return this.get(p, res);
      if (req.method === 'POST' && p === '/api/log') {
        this.logLines.push(raw.trim());
        return this.json(res, 200, { ok: true });
      }
      if (req.method === 'POST' && p.startsWith('/api/')) return this.action(p.slice(5), raw, res, token);
      this.json(res, 404, { error: 'not found' });
    });
  }

  get(p, res) {
    if (p === '/' || p === '/index.html') {
      const page = withVersion(fs.readFileSync(path.join(ASSETS, 'index.html'), 'utf8'))
        .split('src="app.js"').join(`src="app.js?k=${this.token}"`)
        .split('src="i18n.js"').join(`src="i18n.js?k=${this.token}"`);
      return this.reply(res, 200, 'text/html; charset=utf-8', page);
    }
    if (TYPES[p]) {
      const file = p === '/favicon.ico' ? 'icon.png' : p.slice(1);
      const raw = fs.readFileSync(path.join(ASSETS, file));
      const body = file === 'app.js' ? Buffer.from(withVersion(raw.toString('utf8'))) : raw;
      res.writeHead(200, { 'Content-Type': TYPES[p], 'Content-Length': body.length, 'Cache-Control': 'no-store', Connection: 'close' });
      return res.end(body);
    }
    if (p === '/api/events') {
      if (this.events.length) return this.json(res, 200, this.events.shift());
      let done = false;
      const answer = (ev) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        this.json(res, 200, ev);
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== answer);
        answer({ kind: 'none' });
      }, 15000);
      res.on('close', () => {
        if (!done) {
          done = true;
          clearTimeout(timer);
          this.waiters = this.waiters.filter((w) => w !== answer);
        }
      });
      this.waiters.push(answer);
      return;
    }
    this.json(res, 404, { error: 'not found' });
  }

  action(name, raw, res, token) {
    let body = {};
    try {
      const v = JSON.parse(raw);
      if (v && typeof v === 'object' && !Array.isArray(v)) body = v;
    } catch (e) { /* like the program: a bad body is an empty object */ }
    this.calls.push({ action: name, body, token });
    const h = this.handlers[name];
    if (!h) return this.json(res, 200, { error: 'unknown action: ' + name, ok: false });
    const out = h(body);
    if (out && out.__status) return this.reply(res, out.__status, 'text/plain', 'not ready');
    this.json(res, 200, out);
  }
}

module.exports = { FakeApi, serverList, VERSION };
