'use strict';
// Debian's Chromium driven by playwright-core. Each page gets a fresh profile directory,
// and nothing in the browser reaches out on its own (no sync, no component updates).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.QUILLON_CHROMIUM || '/usr/bin/chromium';
const ARTIFACTS = path.resolve(__dirname, '../artifacts');

const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

let shared = null;

// One browser per test process, started on first use. playwright-core gives it a fresh
// profile directory (--user-data-dir in the temporary folder) and removes it on close; every
// page gets its own context (cookies, storage and cache are not shared).
async function browser() {
  if (!shared) {
    shared = chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
  }
  return shared;
}

async function closeBrowser() {
  if (!shared) return;
  const b = await shared;
  shared = null;
  await b.close().catch(() => {});
}

// Opens a page in a context of its own. Returns { page, dialogs, errors, close }.
async function openPage({ width = 430, height = 724, reducedMotion = 'reduce' } = {}) {
  const context = await (await browser()).newContext({
    viewport: { width, height },
    reducedMotion,
    locale: 'en-US',
  });
  const page = await context.newPage();
  const dialogs = [];
  const errors = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  return {
    page,
    dialogs,
    errors,
    async close() {
      await context.close().catch(() => {});
    },
  };
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

module.exports = { openPage, closeBrowser, screenshot, CHROMIUM, ARTIFACTS };
