// Page script: finds the program (bridge), loads its state, keeps the server list with live
// latencies, runs connect and disconnect, live statistics, the exit address and settings.
// Everything shown comes from the program; "--" stands where it cannot answer.
(function () {
  'use strict';

  var VERSION = '@PROJECT_VERSION@';
  var SHORT_ROWS = 24;
  var PING_BATCH = 40;
  var WATCHDOG_MS = 75000;
  var NO_PING = 9e9;

  // ---------------------------------------------------------------- bridge

  var BRIDGE = {
    platform: 'web',
    native: null,
    base: '',
    k: '',
    pending: {},
    seq: 0,

    // The desktop program's page, on whichever system: the same API, log and events.
    desktop: function () {
      return this.platform === 'windows' || this.platform === 'linux';
    },

    qs: function () {
      return this.k ? '?k=' + encodeURIComponent(this.k) : '';
    },

    detect: function () {
      if (window.TarnNative && typeof window.TarnNative.api === 'function') {
        this.platform = 'android';
        this.native = window.TarnNative;
        return;
      }
      var win = window.__TARN_WIN__;
      if (win) {
        this.platform = 'windows';
        this.base = win.base ? String(win.base) : '';
        this.k = win.k ? String(win.k) : '';
        return;
      }
      var m = /[?&]k=([A-Za-z0-9]+)/.exec(location.search || '');
      if (m) {
        this.platform = 'windows';
        this.base = '';
        this.k = decodeURIComponent(m[1]);
        return;
      }
      this.platform = 'web';
    },

    call: function (action, payload) {
      var body = JSON.stringify(payload || {});
      if (this.platform === 'android') return this.callNative(action, body);
      return fetch(this.base + 'api/' + action + this.qs(), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: body
      }).then(function (res) { return res.json(); });
    },

    callNative: function (action, body) {
      var self = this;
      var id = 'cb' + (++self.seq);
      return new Promise(function (resolve, reject) {
        var timer = setTimeout(function () {
          delete self.pending[id];
          reject(new Error('timeout'));
        }, 30000);
        self.pending[id] = { resolve: resolve, reject: reject, timer: timer };
        try {
          self.native.api(action, body, id);
        } catch (e) {
          clearTimeout(timer);
          delete self.pending[id];
          reject(e);
        }
      });
    },

    settle: function (id, ok, value) {
      var p = this.pending[id];
      if (!p) return;
      delete this.pending[id];
      clearTimeout(p.timer);
      if (ok) p.resolve(value); else p.reject(new Error(value == null ? '?' : String(value)));
    }
  };

  function parseReply(data) {
    if (data && typeof data === 'object') return data;
    if (typeof data === 'string') {
      try {
        var v = JSON.parse(data);
        return v && typeof v === 'object' ? v : {};
      } catch (e) {
        return {};
      }
    }
    return {};
  }

  window.__nCb = function (id, reply) { BRIDGE.settle(id, true, parseReply(reply)); };
  window.__nErr = function (id, message) { BRIDGE.settle(id, false, message); };
  window.__nEvent = function (kind, data) {
    try {
      var d = parseReply(data);
      if (kind === 'servers') onServers(Array.isArray(d) ? d : d.servers);
      else if (kind === 'status') onStatus(d);
    } catch (e) { /* a bad push must not break the page */ }
  };

  // ---------------------------------------------------------------- state

  var state = {
    status: 'disconnected',
    servers: [],
    selected: null,
    seconds: 0,
    timers: [],
    features: { kill: true, auto: true, adblock: false },
    lang: null,
    bootReady: false,
    showAll: false,
    pingLoop: false,
    pingProg: null,
    watchdog: null,
    sample: null,
    toastTimer: null
  };

  function store(key, value) {
    try { localStorage.setItem(key, value); } catch (e) { /* storage may be unavailable */ }
  }
  function recall(key) {
    try { return localStorage.getItem(key); } catch (e) { return null; }
  }

  function $(id) { return document.getElementById(id); }
  function tr(key) { return window.t(key); }

  function esc(s) {
    return String(s == null ? '' : s)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // ---------------------------------------------------------------- countries

  var COUNTRIES = {
    US: ['United States', 'New York'], DE: ['Germany', 'Frankfurt'], GB: ['United Kingdom', 'London'],
    NL: ['Netherlands', 'Amsterdam'], FR: ['France', 'Paris'], CA: ['Canada', 'Toronto'],
    SG: ['Singapore', 'Singapore'], JP: ['Japan', 'Tokyo'], TR: ['Türkiye', 'Istanbul'],
    AE: ['UAE', 'Dubai'], FI: ['Finland', 'Helsinki'], SE: ['Sweden', 'Stockholm'],
    CH: ['Switzerland', 'Zürich'], AT: ['Austria', 'Vienna'], PL: ['Poland', 'Warsaw'],
    IE: ['Ireland', 'Dublin'], IT: ['Italy', 'Milan'], ES: ['Spain', 'Madrid'],
    PT: ['Portugal', 'Lisbon'], RU: ['Russia', 'Moscow'], UA: ['Ukraine', 'Kyiv'],
    KZ: ['Kazakhstan', 'Almaty'], IN: ['India', 'Mumbai'], HK: ['Hong Kong', 'Hong Kong'],
    TW: ['Taiwan', 'Taipei'], KR: ['South Korea', 'Seoul'], CN: ['China', 'Beijing'],
    AU: ['Australia', 'Sydney'], NZ: ['New Zealand', 'Auckland'], BR: ['Brazil', 'São Paulo'],
    AR: ['Argentina', 'Buenos Aires'], MX: ['Mexico', 'Mexico City'], CL: ['Chile', 'Santiago'],
    ZA: ['South Africa', 'Cape Town'], EG: ['Egypt', 'Cairo'], IL: ['Israel', 'Tel Aviv'],
    RO: ['Romania', 'Bucharest'], BG: ['Bulgaria', 'Sofia'], HU: ['Hungary', 'Budapest'],
    CZ: ['Czechia', 'Prague'], SK: ['Slovakia', 'Bratislava'], LT: ['Lithuania', 'Vilnius'],
    LV: ['Latvia', 'Riga'], EE: ['Estonia', 'Tallinn'], NO: ['Norway', 'Oslo'],
    DK: ['Denmark', 'Copenhagen'], IS: ['Iceland', 'Reykjavík'], LU: ['Luxembourg', 'Luxembourg'],
    MD: ['Moldova', 'Chișinău'], RS: ['Serbia', 'Belgrade'], TH: ['Thailand', 'Bangkok'],
    VN: ['Vietnam', 'Hanoi'], PH: ['Philippines', 'Manila'], MY: ['Malaysia', 'Kuala Lumpur'],
    ID: ['Indonesia', 'Jakarta'], PK: ['Pakistan', 'Karachi'], BD: ['Bangladesh', 'Dhaka'],
    IQ: ['Iraq', 'Baghdad'], SA: ['Saudi Arabia', 'Riyadh'], QA: ['Qatar', 'Doha'],
    KW: ['Kuwait', 'Kuwait City'], GE: ['Georgia', 'Tbilisi'], AM: ['Armenia', 'Yerevan'],
    AZ: ['Azerbaijan', 'Baku'], GR: ['Greece', 'Athens'], CY: ['Cyprus', 'Nicosia'],
    // not an ISO code, but it does appear in server lists
    ED: ['England', 'London']
  };

  function hasCountry(cc) { return Object.prototype.hasOwnProperty.call(COUNTRIES, cc); }

  function ccName(cc) {
    if (!cc) return 'Tarn';
    return hasCountry(cc) ? COUNTRIES[cc][0] : String(cc);
  }

  function ccCity(cc) {
    return cc && hasCountry(cc) ? COUNTRIES[cc][1] : 'Global';
  }

  function ccFlag(cc) {
    if (typeof cc === 'string' && /^[A-Z]{2}$/.test(cc) && cc !== 'XX') {
      return String.fromCodePoint(0x1F1E6 + cc.charCodeAt(0) - 65, 0x1F1E6 + cc.charCodeAt(1) - 65);
    }
    return '\u{1F6E1}\uFE0F';
  }

  // ---------------------------------------------------------------- diagnostics

  function uiLog(message) {
    if (!BRIDGE.desktop() || !BRIDGE.k) return;
    try {
      fetch(BRIDGE.base + 'api/log' + BRIDGE.qs(), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ m: String(message).slice(0, 380) })
      }).catch(function () {});
    } catch (e) { /* diagnostics never fail the page */ }
  }

  // The script address carries the token in its query; only the file name goes to the log.
  function scriptName(url) {
    var path = String(url || '').split(/[?#]/)[0];
    return path.slice(path.lastIndexOf('/') + 1);
  }

  window.addEventListener('error', function (e) {
    uiLog('JS error: ' + (e.message || '?') + ' @ ' + scriptName(e.filename) + ':' + (e.lineno || 0));
  });
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason;
    uiLog('JS rejection: ' + ((r && r.message) || r || '?'));
  });

  // ---------------------------------------------------------------- languages

  function applyLang(code) {
    state.lang = code;
    store('tarn.lang', code);
    window.__tarnLang = code;
    var root = document.documentElement;
    root.setAttribute('lang', code);
    root.setAttribute('dir', window.I18N_RTL.has(code) ? 'rtl' : 'ltr');
    var nodes = document.querySelectorAll('[data-i18n]');
    for (var i = 0; i < nodes.length; i++) nodes[i].textContent = tr(nodes[i].getAttribute('data-i18n'));
    var sel = $('langSel');
    if (sel) sel.value = code;

    var s = state.status;
    if (s === 'disconnected') updateIdleUI();
    else if (s === 'connected') $('connectTitle').textContent = tr('connected');
    else if (s === 'connecting' || s === 'reconnecting') $('connectTitle').textContent = tr('connecting');
    setPill(s === 'connected' ? 'protected' : (s === 'connecting' || s === 'reconnecting') ? 'connecting' : 'disconnected');
    renderServers();
  }

  function fillLangs() {
    var sel = $('langSel');
    sel.textContent = '';
    window.I18N_LIST.forEach(function (pair) {
      var opt = document.createElement('option');
      opt.value = pair[0];
      opt.textContent = pair[1];
      sel.appendChild(opt);
    });
    sel.value = state.lang || recall('tarn.lang') || 'en';
  }

  function detectLang() {
    return recall('tarn.lang') || 'en';
  }

  // ---------------------------------------------------------------- status texts

  function setPill(key) { $('statusText').textContent = tr(key); }

  function applyStatusClass() {
    var s = state.status;
    [$('app'), $('statusPill')].forEach(function (el) {
      el.classList.toggle('connected', s === 'connected');
      el.classList.toggle('connecting', s === 'connecting');
    });
  }

  var UNITS = { ping: 'ms', down: 'Mb', up: 'Mb' };

  function setStat(key, text, unit, pulse) {
    var el = document.querySelector('.value[data-key="' + key + '"]');
    if (!el) return;
    el.textContent = text;
    if (unit) {
      var small = document.createElement('small');
      small.textContent = unit;
      el.appendChild(small);
    }
    if (pulse) {
      el.classList.remove('pulse');
      void el.offsetWidth;  // restart the animation
      el.classList.add('pulse');
    }
  }

  function resetStats(text, withUnits) {
    Object.keys(UNITS).forEach(function (k) { setStat(k, text, withUnits ? UNITS[k] : '', false); });
  }

  function updateIdleUI() {
    $('connectTitle').textContent = tr('tap_connect');
    var sub = $('connectSub');
    var s = state.selected;
    if (s) {
      sub.innerHTML = esc(tr('selected')) + ': <span class="sel">' + ccFlag(s.cc) + ' ' + esc(ccName(s.cc)) + '</span>';
    } else {
      sub.textContent = tr('slogan');
    }
    setPill('disconnected');
    resetStats('--', true);
    $('ipLine').hidden = true;
  }

  function setSubtitleTimer() {
    var sec = state.seconds;
    var hms = [Math.floor(sec / 3600), Math.floor(sec / 60) % 60, sec % 60].map(function (n) {
      return n < 10 ? '0' + n : String(n);
    }).join(':');
    var sub = $('connectSub');
    sub.textContent = tr('connected') + ' \u00B7 ';
    var span = document.createElement('span');
    span.className = 'timer';
    span.textContent = hms;
    sub.appendChild(span);
  }

  // ---------------------------------------------------------------- toasts

  function toast(text, isError) {
    var el = $('toast');
    el.textContent = text;
    el.classList.toggle('err', !!isError);
    el.classList.add('show');
    clearTimeout(state.toastTimer);
    state.toastTimer = setTimeout(function () { el.classList.remove('show'); }, 2600);
  }

  // ---------------------------------------------------------------- servers

  function hasPing(s) { return typeof s.ping === 'number'; }

  function sortServers() {
    // Array.prototype.sort is stable, so equal latencies keep their order.
    state.servers.sort(function (a, b) {
      return (hasPing(a) ? a.ping : NO_PING) - (hasPing(b) ? b.ping : NO_PING);
    });
  }

  function findServer(id) {
    for (var i = 0; i < state.servers.length; i++) if (state.servers[i].id === id) return state.servers[i];
    return null;
  }

  function onServers(list) {
    state.servers = Array.isArray(list) ? list.filter(function (s) { return s && typeof s === 'object'; }) : [];
    state.servers.forEach(function (s) {
      s.probing = false;
      s.tries = 0;
      s.dead = s.dead === true;
    });
    if (!state.servers.length) {
      renderServers();
      return;
    }
    var cur = state.selected && findServer(state.selected.id);
    if (!cur) cur = findServer(recall('tarn.srv'));
    if (!cur) cur = state.servers.filter(hasPing)[0] || null;
    if (!cur) cur = state.servers[0];
    state.selected = cur;
    // The idle view names the selection, which a new list may have moved.
    if (state.status === 'disconnected') updateIdleUI();
    sortServers();
    renderServers();
    if (state.bootReady) toast(state.servers.length + ' ' + tr('servers_loaded'), false);
    if (!state.pingLoop) pingMore();
  }

  function pingClass(ms) {
    return ms < 50 ? 'good' : ms < 120 ? 'medium' : 'far';
  }

  function badgeHtml(s) {
    var cls = '', text;
    if (s.ok === true) { cls = 'good'; text = '\u2713 ' + esc(tr('verified')); }
    else if (s.ok === false) { cls = 'far'; text = '\u00D7'; }
    else if (hasPing(s)) { cls = pingClass(s.ping); text = '<span dir="ltr">' + esc(Math.round(s.ping)) + ' ms</span>'; }
    else if (s.dead) { cls = 'far'; text = '\u2014'; }
    else { text = '\u00B7\u00B7\u00B7'; }
    return '<span class="badge' + (cls ? ' ' + cls : '') + '"><span class="bdot"></span>' + text + '</span>';
  }

  function rowHtml(s) {
    var name = s.name || ccName(s.cc);
    var city = s.city || ccCity(s.cc);
    return '<span class="flag">' + ccFlag(s.cc) + '</span>' +
      '<span class="srv-text"><span class="srv-name">' + esc(name) + '</span>' +
      '<span class="srv-sub">' + esc(city) + ' \u00B7 ' + esc(s.p) + '</span></span>' +
      badgeHtml(s);
  }

  function awaitingPing(s) { return !hasPing(s) && s.ok !== true && !s.dead; }

  function renderServers() {
    var listEl = $('serverList');
    var hint = $('serverHint');
    var btn = $('showAllBtn');
    var all = state.servers;
    listEl.textContent = '';
    if (!all.length) {
      var empty = document.createElement('div');
      empty.className = 'empty';
      empty.textContent = state.status === 'connecting' ? '\u00B7\u00B7\u00B7' : tr('no_servers');
      listEl.appendChild(empty);
      hint.textContent = tr('no_servers');
      btn.hidden = true;
      return;
    }
    var verified = all.filter(function (s) { return s.ok === true; });
    var tested = all.filter(function (s) { return hasPing(s) || s.ok === true; });
    var rows;
    if (state.showAll) rows = all;
    else if (verified.length) rows = verified.concat(tested.filter(function (s) { return s.ok !== true; })).slice(0, SHORT_ROWS);
    else if (tested.length) rows = tested.slice(0, SHORT_ROWS);
    else rows = all.slice(0, SHORT_ROWS);

    var frag = document.createDocumentFragment();
    rows.forEach(function (s) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'srv' + (state.selected && state.selected.id === s.id ? ' active' : '');
      b.setAttribute('data-id', String(s.id));
      b.innerHTML = rowHtml(s);
      frag.appendChild(b);
    });
    listEl.appendChild(frag);

    var text = (state.showAll ? all.length : rows.length) + ' ' + tr('locations');
    var prog = state.pingProg;
    if (prog && !prog.done) text += ' \u00B7 ' + tr('testing') + ' ' + prog.measured + '/' + prog.total;
    else if (!prog && all.some(awaitingPing)) text += ' \u00B7 ' + tr('testing');
    hint.textContent = text;

    btn.hidden = all.length <= SHORT_ROWS;
    btn.textContent = state.showAll ? tr('show_fastest') : tr('show_all') + ' (' + all.length + ')';
  }

  function pingMore() {
    var batch = state.servers.filter(function (s) {
      return !hasPing(s) && !s.dead && !s.probing;
    }).slice(0, PING_BATCH);
    if (!batch.length) {
      state.pingLoop = false;
      state.pingProg = null;
      renderServers();
      return;
    }
    state.pingLoop = true;
    batch.forEach(function (s) { s.probing = true; });
    BRIDGE.call('pingBatch', { ids: batch.map(function (s) { return s.id; }) }).then(function (r) {
      r = r && typeof r === 'object' ? r : {};
      var legacy = !('done' in r);
      var done = !legacy && !!r.done;
      var pings = r.pings && typeof r.pings === 'object' ? r.pings : {};
      batch.forEach(function (s) {
        if (!s.probing) return;
        s.probing = false;
        var v = Object.prototype.hasOwnProperty.call(pings, s.id) ? pings[s.id] : null;
        if (typeof v === 'number') {
          s.ping = v;
          s.tries = 0;
        } else if (legacy) {
          s.tries = (s.tries || 0) + 1;
          if (s.tries >= 2) s.dead = true;
        } else if (done) {
          s.dead = true;
        }
      });
      state.pingProg = !legacy && r.total ? { measured: r.measured || 0, total: r.total, done: done } : null;
      sortServers();
      if (state.selected) state.selected = findServer(state.selected.id) || state.selected;
      renderServers();
      var more = state.servers.some(function (s) { return !hasPing(s) && !s.dead; });
      if (more) setTimeout(pingMore, legacy ? 250 : done ? 800 : 400);
      else {
        state.pingLoop = false;
        state.pingProg = null;
        renderServers();
      }
    }, function () {
      batch.forEach(function (s) { s.probing = false; });
      state.pingLoop = false;
    });
  }

  function selectServer(id) {
    var s = findServer(id);
    if (!s) return;
    state.selected = s;
    store('tarn.srv', String(s.id));
    renderServers();
    if (state.status === 'connected') {
      stopTimers();
      state.status = 'disconnected';
      applyStatusClass();
      updateIdleUI();
      connect();
    } else if (state.status === 'disconnected') {
      updateIdleUI();
    }
  }

  // ---------------------------------------------------------------- connect and disconnect

  function disarmWatchdog() {
    if (state.watchdog) clearTimeout(state.watchdog);
    state.watchdog = null;
  }

  function backToIdle() {
    state.status = 'disconnected';
    applyStatusClass();
    updateIdleUI();
    renderServers();
  }

  function connect() {
    if (state.status !== 'disconnected') return;
    var s = state.selected;
    if (!s) {
      toast(tr('no_servers'), true);
      return;
    }
    state.status = 'connecting';
    applyStatusClass();
    $('connectTitle').textContent = tr('connecting');
    $('connectSub').textContent = tr('securing') + ' \u00B7 ' + ccFlag(s.cc) + ' ' + ccName(s.cc);
    setPill('connecting');
    resetStats('\u00B7\u00B7\u00B7', false);
    renderServers();

    disarmWatchdog();
    state.watchdog = setTimeout(function () {
      state.watchdog = null;
      if (state.status !== 'connecting') return;
      doDisconnect(false);
      toast(tr('conn_fail'), true);
    }, WATCHDOG_MS);

    BRIDGE.call('connect', { id: s.id }).then(function (r) {
      r = r || {};
      if (r.ok && r.async) return;
      if (r.ok && r.handoff) {
        toast(tr('connecting'), false);
        return;
      }
      if (r.ok === false) {
        disarmWatchdog();
        backToIdle();
        toast(r.error ? String(r.error) : tr('conn_fail'), true);
      }
    }, function () {
      disarmWatchdog();
      backToIdle();
      toast(tr('conn_fail'), true);
    });
  }

  function stopTimers() {
    state.timers.forEach(function (id) { clearInterval(id); });
    state.timers = [];
    state.seconds = 0;
    state.sample = null;
  }

  function doDisconnect(instant) {
    disarmWatchdog();
    if (instant && state.status === 'disconnected') return;
    stopTimers();
    if (instant) {
      backToIdle();
      return;
    }
    state.status = 'disconnecting';
    applyStatusClass();
    $('connectTitle').textContent = tr('disconnecting');
    $('connectSub').textContent = tr('disconnected');
    setPill('disconnecting');
    BRIDGE.call('disconnect').catch(function () {});
    setTimeout(backToIdle, 500);
  }

  function onConnectButton() {
    var s = state.status;
    if (s === 'disconnected') connect();
    else if (s === 'connected' || s === 'connecting') doDisconnect(false);
  }

  function summaryToServer(sum) {
    var found = sum.id != null ? findServer(sum.id) : null;
    if (found) return found;
    return { id: sum.id, cc: sum.cc || 'XX', name: sum.name };
  }

  function onStatus(rec) {
    rec = rec || {};
    disarmWatchdog();
    var prev = state.status;
    state.status = rec.state || 'disconnected';
    if (rec.server && typeof rec.server === 'object') state.selected = summaryToServer(rec.server);
    applyStatusClass();
    var s = state.status;
    if (s === 'connected') {
      if (prev !== 'connected') startLiveData();
      $('connectTitle').textContent = tr('connected');
      setPill('protected');
      loadIpInfo();
    } else if (s === 'connecting' || s === 'reconnecting') {
      $('connectTitle').textContent = tr('connecting');
      setPill('connecting');
    } else if (s === 'disconnected') {
      stopTimers();
      if (prev === 'connected' || prev === 'connecting' || prev === 'reconnecting') {
        if (rec.error) toast(String(rec.error), true);
        else toast(tr('disconnected'), false);
        BRIDGE.call('disconnect').catch(function () {});
      }
      updateIdleUI();
    }
    renderServers();
  }

  // ---------------------------------------------------------------- connected view

  function startLiveData() {
    stopTimers();
    setSubtitleTimer();
    state.timers.push(setInterval(function () {
      state.seconds += 1;
      setSubtitleTimer();
    }, 1000));
    pollStats();
    state.timers.push(setInterval(pollStats, 2000));
  }

  function pollStats() {
    BRIDGE.call('stats').then(function (r) {
      if (state.status !== 'connected' || !state.timers.length) return;
      r = r || {};
      if (typeof r.ping === 'number') setStat('ping', String(Math.round(r.ping)), 'ms', true);
      if (typeof r.down === 'number' && typeof r.up === 'number') {
        var now = Date.now();
        var prev = state.sample;
        if (prev && now - prev.time >= 500) {
          var secs = (now - prev.time) / 1000;
          setStat('down', rate(r.down, prev.down, secs), 'Mb', true);
          setStat('up', rate(r.up, prev.up, secs), 'Mb', true);
        }
        state.sample = { time: now, down: r.down, up: r.up };
      }
    }, function () { /* keep the last values */ });
  }

  function rate(now, before, secs) {
    return Math.max(0, (now - before) * 8 / secs / 1e6).toFixed(1);
  }

  function loadIpInfo() {
    var line = $('ipLine');
    line.hidden = true;
    BRIDGE.call('getIpInfo').then(function (r) {
      if (!r || !r.ip) return;
      var html = esc(tr('via')) + ' <b>' + esc(r.ip) + '</b>';
      if (r.cc) html += ' \u00B7 ' + ccFlag(r.cc) + ' ' + esc(ccName(r.cc));
      $('ipText').innerHTML = html;
      line.hidden = false;
    }, function () {});
  }

  // ---------------------------------------------------------------- features and settings

  function applyFeatures(features) {
    state.features = features;
    var keys = Object.keys(features);
    var buttons = document.querySelectorAll('.feature[data-feature]');
    for (var i = 0; i < buttons.length; i++) {
      var key = buttons[i].getAttribute('data-feature');
      buttons[i].classList.toggle('on', features[key] === true);
      buttons[i].hidden = !Object.prototype.hasOwnProperty.call(features, key);
    }
    document.querySelector('.features').hidden = keys.length === 0;
  }

  function onFeatureClick(btn) {
    var key = btn.getAttribute('data-feature');
    var on = !btn.classList.contains('on');
    btn.classList.toggle('on', on);
    state.features[key] = on;
    BRIDGE.call('setFeature', { key: key, on: on }).catch(function () {});
  }

  // The start-at-login switch, shown only where the program says it can write the entry
  // (getState carries "login" there).
  function applyLogin(on) {
    state.login = on;
    var sw = $('loginSwitch');
    sw.hidden = false;
    sw.setAttribute('aria-checked', on ? 'true' : 'false');
  }

  function onLoginClick() {
    var on = state.login !== true;
    applyLogin(on);
    BRIDGE.call('setFeature', { key: 'login', on: on }).then(function (r) {
      if (r && r.ok === false) applyLogin(!on);
    }, function () { applyLogin(!on); });
  }

  function openSettings() {
    fillLangs();
    $('srcInput').value = recall('tarn.src') || '';
    $('settingsOverlay').classList.add('show');
  }

  function closeSettings() {
    $('settingsOverlay').classList.remove('show');
  }

  function takeServers(r) {
    if (r && Array.isArray(r.servers)) onServers(r.servers);
  }

  function saveSource() {
    var url = $('srcInput').value.trim();
    store('tarn.src', url);
    toast(tr('refreshing'), false);
    BRIDGE.call('setSource', { url: url })
      .then(function () { return BRIDGE.call('fetchServers'); })
      .then(takeServers)
      .catch(function () {});
  }

  function refreshNow() {
    toast(tr('refreshing'), false);
    BRIDGE.call('fetchServers').then(takeServers).catch(function () {});
  }

  // ---------------------------------------------------------------- start-up and events

  var shownVersion = VERSION;

  function setVersion(v) {
    shownVersion = v;
    $('verMark').textContent = 'v' + v + ' \u00B7 ' + BRIDGE.platform;
  }

  function loadState(n) {
    BRIDGE.call('getState').then(function (r) {
      if ((!r || !Object.keys(r).length) && n < 10) {
        setTimeout(function () { loadState(n + 1); }, 1000);
        return null;
      }
      r = r || {};
      // The desktop bridge looks the same on every system; only the program knows it runs
      // on Linux.
      if (r.platform === 'linux' && BRIDGE.desktop()) BRIDGE.platform = 'linux';
      setVersion(r.version ? r.version : shownVersion);
      if (r.features && typeof r.features === 'object') applyFeatures(r.features);
      if (typeof r.login === 'boolean') applyLogin(r.login);
      if (r.lang) {
        applyLang(String(r.lang));
        fillLangs();
      }
      if (r.status && r.status !== 'disconnected') {
        state.status = String(r.status);
        if (r.server && typeof r.server === 'object') {
          state.selected = { id: r.server.id, cc: r.server.cc || 'XX', name: r.server.name };
        }
        applyStatusClass();
        if (state.status === 'connected') {
          startLiveData();
          loadIpInfo();
          $('connectTitle').textContent = tr('connected');
          setPill('protected');
        } else {
          $('connectTitle').textContent = tr('connecting');
          setPill('connecting');
        }
      }
      state.bootReady = true;
      return BRIDGE.call('snapshot').then(function (snap) {
        snap = snap || {};
        if (snap.status && typeof snap.status === 'object') onStatus(snap.status);
        if (Array.isArray(snap.servers) && snap.servers.length) onServers(snap.servers);
        return BRIDGE.call('fetchServers');
      }).then(function (f) {
        if (f && Array.isArray(f.servers) && f.servers.length) onServers(f.servers);
      });
    }).catch(function (e) {
      uiLog('boot getState failed: ' + ((e && e.message) || e));
      if (n < 10) setTimeout(function () { loadState(n + 1); }, 1000);
    });
  }

  function winEvents() {
    fetch(BRIDGE.base + 'api/events' + BRIDGE.qs())
      .then(function (res) { return res.json(); })
      .then(function (ev) {
        if (!ev) return;
        if (ev.kind === 'status') onStatus(ev.state);
        else if (ev.kind === 'servers') onServers(ev.servers);
      })
      .catch(function () {})
      .then(function () { setTimeout(winEvents, 300); });
  }

  function wire() {
    $('connectBtn').addEventListener('click', onConnectButton);
    $('serverList').addEventListener('click', function (e) {
      var row = e.target.closest('.srv');
      if (row) selectServer(row.getAttribute('data-id'));
    });
    $('showAllBtn').addEventListener('click', function () {
      state.showAll = !state.showAll;
      renderServers();
    });
    var features = document.querySelectorAll('.feature[data-feature]');
    for (var i = 0; i < features.length; i++) {
      features[i].addEventListener('click', function (e) { onFeatureClick(e.currentTarget); });
    }
    $('settingsBtn').addEventListener('click', openSettings);
    $('setClose').addEventListener('click', closeSettings);
    $('settingsOverlay').addEventListener('click', function (e) {
      if (e.target === e.currentTarget) closeSettings();
    });
    $('langSel').addEventListener('change', function (e) {
      var code = e.target.value;
      applyLang(code);
      BRIDGE.call('setLang', { lang: code }).catch(function () {});
    });
    $('loginSwitch').addEventListener('click', onLoginClick);
    $('srcSave').addEventListener('click', saveSource);
    $('refreshServers').addEventListener('click', refreshNow);
  }

  function boot() {
    BRIDGE.detect();
    setVersion(VERSION);
    wire();
    applyLang(detectLang());
    renderServers();
    applyStatusClass();
    updateIdleUI();
    loadState(0);
    if (BRIDGE.desktop()) winEvents();
  }

  boot();
})();
