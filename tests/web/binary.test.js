// The page served by the real program (VELMORA_BIN), in scratch data and output folders.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, open, polls } = require("./browser.js");
const { BIN, startProgram } = require("./program.js");
const { CSP } = require("./stub.js");

const served = fs.existsSync(BIN);
let browser;
test.before(async () => { if (served) browser = await launch(); });
test.after(async () => { await browser?.close(); });

async function program(t) {
  if (!served) { t.skip("no program binary at " + BIN); return null; }
  const p = await startProgram();
  if (!p) t.skip("this build of the program does not serve the page yet");
  else t.after(p.stop);
  return p;
}

test("the program serves the page: no console errors, own origin only, dashboard from the first state", async t => {
  const p = await program(t);
  if (!p) return;
  const { page, context, errors, foreign, failed } = await open(browser, p.url);
  t.after(() => context.close());
  assert.equal(await page.locator("#ver").innerText(), "v1.6.25");
  assert.equal((await page.locator("#figs .fig").allInnerTexts()).length, 4);
  assert.match(await page.locator("#figs .fig").nth(1).innerText(), /0\s+0 МБ/);
  await page.evaluate(() => document.fonts.ready);
  assert.ok(await page.evaluate(() => document.fonts.check('14px "Geist"', "Вход")));
  assert.ok(await page.locator(".brand img:visible").evaluate(img => img.naturalWidth === 256));
  await polls(page, 2);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
  // The page asks only for icons the state names (a catalog app without one shows its letter).
  assert.deepEqual(failed, []);
});

test("the page's policy, and its scripts and stylesheet with their types from one route", async t => {
  const p = await program(t);
  if (!p) return;
  const res = await fetch(p.url);
  assert.equal(res.headers.get("content-security-policy"), CSP, "the stand-in server sends the same policy");
  assert.doesNotMatch(CSP.match(/script-src [^;]*/)[0], /unsafe-inline/);
  const files = [...(await res.text()).matchAll(/(?:src|href)="(\/static\/[^"]+)"/g)].map(m => m[1]);
  assert.ok(files.includes("/static/page.css") && files.includes("/static/main.js"));
  for (const f of files) {
    const r = await fetch(new URL(f, p.url));
    assert.equal(r.status, 200, f);
    assert.equal(r.headers.get("content-type"), f.endsWith(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8", f);
    assert.equal(r.headers.get("x-content-type-options"), "nosniff", f);
    assert.equal(await r.text(), fs.readFileSync(path.join(__dirname, "../../src/web", f), "utf8"), f + " is served as it is in src/web");
  }
  // In the browser: markup written into the page cannot run script, however it got there.
  const { page, context } = await open(browser, p.url);
  t.after(() => context.close());
  const blocked = await page.evaluate(() => new Promise(resolve => {
    document.addEventListener("securitypolicyviolation", e => resolve(e.violatedDirective), { once: true });
    setTimeout(() => resolve("no violation"), 3000);
    document.body.insertAdjacentHTML("beforeend", '<img src="/logo-small.png" onload="window.__ran = 1">');
    const s = document.createElement("script");
    s.textContent = "window.__ran = 2";
    document.body.append(s);
  }));
  assert.match(blocked, /^script-src/);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  for (const f of ["/static/none.js", "/static/", "/static/a/util.js", "/static"]) {
    const r = await fetch(new URL(f, p.url), { redirect: "manual" });
    assert.ok(r.status === 404 || r.status === 301, f + " " + r.status);
    if (r.status === 404) assert.equal(await r.text(), "404 page not found\n");
  }
});

test("theme chosen in the page survives a reload of the program's page", async t => {
  const p = await program(t);
  if (!p) return;
  const { page, context } = await open(browser, p.url, { colorScheme: "light" });
  t.after(() => context.close());
  await page.getByRole("button", { name: "Тёмная тема" }).click();
  const settings = path.join(p.home, "data", "settings.json");
  const until = Date.now() + 5000;
  while (!(fs.existsSync(settings) && fs.readFileSync(settings, "utf8").includes("dark")) && Date.now() < until) await new Promise(r => setTimeout(r, 50));
  assert.equal(fs.readFileSync(settings, "utf8"), '{"theme":"dark","lang":""}');
  await page.reload();
  await page.waitForSelector("#main:not([hidden])");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.getByRole("button", { name: "Тёмная тема" }).click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "system");
});

test("closing the page ends the program through the goodbye beacon", async t => {
  const p = await program(t);
  if (!p) return;
  const { page, context } = await open(browser, p.url);
  t.after(() => context.close());
  await page.close({ runBeforeUnload: false });
  const code = await Promise.race([p.exited, new Promise(r => setTimeout(() => r("still running"), 12000))]);
  assert.equal(code, 0);
});
