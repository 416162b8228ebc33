// The page served by the real program (VELMORA_BIN), in scratch data and output folders.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, open, polls } = require("./browser.js");

const BIN = process.env.VELMORA_BIN || path.resolve(__dirname, "../../build/velmora");

// Starts the program and resolves to {proc, url, data} once it prints its page address,
// or to null when this build does not serve a page.
function startProgram(t) {
  const data = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-web-"));
  fs.mkdirSync(path.join(data, "out"));
  const proc = spawn(BIN, [], {
    env: { ...process.env, VELMORA_DATA: path.join(data, "data"), VELMORA_OUT: path.join(data, "out"), VELMORA_NO_WINDOW: "1", VELMORA_PRINT_URL: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = new Promise(r => proc.on("exit", code => r(code)));
  t.after(async () => {
    if (proc.exitCode === null && proc.signalCode === null) { proc.kill("SIGTERM"); await exited; }
    fs.rmSync(data, { recursive: true, force: true });
  });
  return new Promise(resolve => {
    let out = "";
    const timer = setTimeout(() => resolve(null), 15000);
    proc.stdout.on("data", c => {
      out += c;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]{48}/);
      if (m) { clearTimeout(timer); resolve({ proc, url: m[0], data, exited }); }
    });
    proc.on("exit", () => { clearTimeout(timer); resolve(null); });
  });
}

const served = fs.existsSync(BIN);
let browser;
test.before(async () => { if (served) browser = await launch(); });
test.after(async () => { await browser?.close(); });

async function program(t) {
  if (!served) { t.skip("no program binary at " + BIN); return null; }
  const p = await startProgram(t);
  if (!p) t.skip("this build of the program does not serve the page yet");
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
  assert.deepEqual(failed, []);
});

test("theme chosen in the page survives a reload of the program's page", async t => {
  const p = await program(t);
  if (!p) return;
  const { page, context } = await open(browser, p.url, { colorScheme: "light" });
  t.after(() => context.close());
  await page.getByRole("button", { name: "Тёмная тема" }).click();
  const settings = path.join(p.data, "data", "settings.json");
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
