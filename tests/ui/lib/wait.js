'use strict';
// Polling waits with a readable failure: the last value seen is part of the message.

async function until(probe, what, timeoutMs = 8000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last && last.message ? last.message : last)})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until the element's text equals (string) or matches (RegExp) the expectation.
async function untilText(page, selector, expected, timeoutMs) {
  let seen;
  await until(async () => {
    seen = await page.$eval(selector, (el) => el.textContent.trim());
    return typeof expected === 'string' ? seen === expected : expected.test(seen);
  }, `${selector} to read ${expected}`, timeoutMs).catch((e) => {
    throw new Error(`${e.message}; text was ${JSON.stringify(seen)}`);
  });
  return seen;
}

module.exports = { until, untilText };
