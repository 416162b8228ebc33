// Starts Debian's chromium through playwright-core (never a downloaded browser) and opens the
// page with watchers for console errors and for any request that leaves the page's origin.
"use strict";
const { chromium } = require("playwright-core");
const fs = require("node:fs");
const path = require("node:path");

const ARTIFACTS = path.join(__dirname, "artifacts");

async function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
  });
}

// Opens url in a fresh context; returns {page, context, errors, foreign}.
async function open(browser, url, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1280, height: 860 },
    colorScheme: opts.colorScheme || "light",
    locale: opts.locale || "ru-RU",
    reducedMotion: opts.reducedMotion || "reduce",
    deviceScaleFactor: opts.scale || 1,
  });
  const page = await context.newPage();
  const origin = new URL(url).origin;
  const errors = [], foreign = [], failed = [];
  // A failed resource load is reported by status below, with its address.
  page.on("console", m => { if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) errors.push(m.text()); });
  page.on("response", r => { if (r.status() >= 400) failed.push(new URL(r.url()).pathname); });
  page.on("pageerror", e => errors.push(String(e)));
  page.on("request", r => { if (!r.url().startsWith(origin) && !r.url().startsWith("data:")) foreign.push(r.url()); });
  await page.goto(url);
  if (opts.wait !== false) await page.waitForSelector("#main:not([hidden])");
  return { page, context, errors, foreign, failed };
}

async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name + ".png");
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Runs n state polls now (the page's own refresh), instead of waiting for the timer.
async function polls(page, n = 1) {
  for (let i = 0; i < n; i++) await page.evaluate(() => Api.refresh());
}

// Waits until the page's own timer has applied n more state documents.
async function timerPolls(page, n = 1) {
  const start = await page.evaluate(() => Api.stateApplied);
  await page.waitForFunction(s => Api.stateApplied >= s, start + n, { timeout: 10000 });
}

// A fresh page against a new stand-in server holding this state; both close when the test t
// ends. stubOpts go to the stand-in too (its sign-in scenarios, for one).
async function session(browser, t, state, opts = {}, stubOpts = {}) {
  const { startStub } = require("./stub.js");
  const stub = await startStub({ state, ...stubOpts });
  const o = await open(browser, stub.url, opts);
  t.after(async () => { await o.context.close(); await stub.close(); });
  return { stub, ...o };
}

// Waits for a condition on the test's side (a request the stand-in saw), checked every 25 ms.
async function waitUntil(f, ms = 5000) {
  for (const end = Date.now() + ms; !f();) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise(r => setTimeout(r, 25));
  }
}

// The text of the dialog the page opens next, which is then closed with its button.
async function told(page) {
  await page.waitForFunction(() => !!Dialog.resolve);
  const t = await page.locator("#dlgText").innerText();
  const open = await page.evaluateHandle(() => Dialog.resolve);
  await page.click("#dlgOk");
  await page.waitForFunction(old => Dialog.resolve !== old, open);
  return t;
}

module.exports = { launch, open, session, waitUntil, told, shot, polls, timerPolls, ARTIFACTS };
