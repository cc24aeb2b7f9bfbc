'use strict';
// The text tables: which keys each language carries, the list order, right-to-left codes
// and the fall-back of the lookup. Loaded the way the page loads them, without a browser.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function load() {
  const window = {};
  vm.runInNewContext(fs.readFileSync(path.resolve(__dirname, '../../../assets/i18n.js'), 'utf8'), { window, Set });
  return window;
}

const ENGLISH_ONLY = ['verified', 'show_all', 'show_fastest', 'testing'];

test('every table carries the keys it should', () => {
  const w = load();
  const en = Object.keys(w.I18N.en).sort();
  assert.equal(en.length, 34);
  assert.deepEqual(Object.keys(w.I18N.fa).sort(), en);
  const partial = en.filter((k) => !ENGLISH_ONLY.includes(k));
  const codes = Array.from(w.I18N_LIST, ([code]) => code);
  assert.deepEqual(codes, ['en', 'fa', 'ar', 'ru', 'zh', 'es', 'fr', 'de', 'tr', 'hi', 'pt', 'id', 'ur', 'it', 'uk', 'ja']);
  assert.deepEqual(Object.keys(w.I18N).sort(), [...codes].sort());
  for (const code of codes.slice(2)) {
    assert.deepEqual(Object.keys(w.I18N[code]).sort(), partial, code);
    assert.equal(Object.keys(w.I18N[code]).length, 30, code);
  }
  for (const code of codes) {
    for (const [key, text] of Object.entries(w.I18N[code])) {
      assert.ok(typeof text === 'string' && text.trim() === text && text.length > 0, `${code}.${key}`);
      // Translations must not be English left in place by mistake (numbers and units aside).
      if (code !== 'en' && !['ping', 'down', 'up', 'via', 'f_kill'].includes(key)) {
        assert.notEqual(text, w.I18N.en[key], `${code}.${key} is untranslated`);
      }
    }
    const ellipsis = ['connecting', 'disconnecting', 'refreshing'].concat(code === 'en' || code === 'fa' ? ['testing'] : []);
    for (const key of ellipsis) assert.ok(w.I18N[code][key].endsWith('\u2026'), `${code}.${key} ends with one ellipsis character`);
  }
  assert.equal(w.I18N_LIST.find(([c]) => c === 'fa')[1], 'فارسی');
});

test('right-to-left codes and the lookup fall-back', () => {
  const w = load();
  assert.deepEqual([...w.I18N_RTL].sort(), ['ar', 'ckb', 'dv', 'fa', 'he', 'ku', 'ps', 'ur']);
  const cases = [
    [undefined, 'show_all', 'Show all'],
    ['fa', 'show_all', 'نمایش همه'],
    ['ar', 'show_all', 'Show all'],
    ['ar', 'servers', 'الخوادم'],
    ['he', 'servers', 'Servers'],
    ['de', 'no_such_key', 'no_such_key'],
  ];
  for (const [lang, key, want] of cases) {
    w.__tarnLang = lang;
    assert.equal(w.t(key), want, `${lang} ${key}`);
  }
});
