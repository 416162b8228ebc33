// Redraw cost with a large state: an unchanged poll must not touch the document, and one
// poll must stay cheap in script time.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { startStub } = require("./stub.js");
const { launch, open, polls, timerPolls } = require("./browser.js");

function bigState() {
  const files = [];
  for (let i = 0; i < 500; i++) {
    files.push({ name: `App${i}_${1000 + i}_0a1b2c3d.ipa`, path: `/data/library/App${i}_${1000 + i}_0a1b2c3d.ipa`, size: 40e6 + i * 1e5,
      modified: 1700000000 - i, appleId: "iv***@mail.ru", bundle: "com.example.app" + i, version: "1." + (i % 9), title: "Приложение " + i, inLibrary: true });
  }
  const jobs = [];
  for (let i = 1; i <= 30; i++) {
    const running = i > 20;
    jobs.push({ id: i, kind: i % 2 ? "download" : "install", title: "Приложение " + i, stage: running ? (i % 2 ? "download" : "upload") : "download",
      pct: running ? (i % 2 ? -1 : 40) : -1, bytes: running ? i * 1e6 : 0, done: !running, error: running ? undefined : "Нет сети.", started: 1, account: "iv***@mail.ru" });
  }
  const profiles = [];
  for (let i = 1; i <= 5; i++) profiles.push({ id: "00000000000" + i, name: "P. " + i, email: `p${i}***@mail.ru` });
  const list = [];
  for (let i = 0; i < 20; i++) list.push({ id: 500000 + i, name: "Каталог " + i, bundle: "ru.catalog." + i, category: ["bank", "gov", "social", "net", "ai", "other"][i % 6] });
  return {
    files, jobs, profiles: { active: profiles[0].id, list: profiles },
    account: { known: true, loggedIn: true, info: { name: "P. 1", email: "p1***@mail.ru" } },
    device: { connected: true, name: "iPhone", ios: "17.5" }, deviceSession: 2,
    installed: Object.fromEntries(files.slice(0, 200).map(f => [f.bundle, f.version])),
    catalog: { list, owned: { 500000: true, 500001: false }, left: 0, phoneLeft: 0 },
  };
}

test("unchanged polls cause no DOM mutation; one poll's script time is small", async t => {
  const stub = await startStub({ state: bigState() });
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const { page, errors } = await open(browser, stub.url);
  await polls(page, 2);

  await page.evaluate(() => {
    window.__mut = 0;
    new MutationObserver(rs => { window.__mut += rs.length; })
      .observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  await timerPolls(page, 2);
  await polls(page, 2);
  assert.equal(await page.evaluate(() => window.__mut), 0, "mutations during unchanged polls");

  // A change touches only what changed.
  stub.state.jobs[25].pct = 80;
  await polls(page, 1);
  const changed = await page.evaluate(() => window.__mut);
  assert.ok(changed > 0 && changed < 40, "mutations for one job's progress: " + changed);

  // Script time of one poll = parsing the reply + the redraw, measured in the page (median of 7).
  const scriptTime = mode => page.evaluate(async mode => {
    const txt = await (await fetch("/api/state", { method: "POST", headers: { "X-Token": Api.TOKEN } })).text();
    const runs = [];
    for (let i = 0; i < 7; i++) {
      if (mode === "full") for (const el of document.querySelectorAll("*")) { delete el._html; delete el._txt; }
      const t0 = performance.now();
      const doc = JSON.parse(txt);
      if (mode === "change") doc.jobs[27].pct = 50 + i;
      State.S = doc;
      Main.render();
      runs.push(performance.now() - t0);
    }
    return runs.sort((a, b) => a - b)[3];
  }, mode);
  const unchanged = await scriptTime("same");
  const oneChange = await scriptTime("change");
  const full = await scriptTime("full");
  t.diagnostic(`script time per poll (30 jobs, 5 profiles, 500 library files): unchanged ${unchanged.toFixed(1)} ms, one job changed ${oneChange.toFixed(1)} ms, full redraw ${full.toFixed(1)} ms`);
  console.log(`# perf: unchanged ${unchanged.toFixed(1)} ms, one change ${oneChange.toFixed(1)} ms, full ${full.toFixed(1)} ms`);
  // Loose bounds: times swing with the machine's load; a redraw that built every row would not fit.
  assert.ok(unchanged < 250, `unchanged poll ${unchanged} ms`);
  assert.ok(oneChange < 400, `one-change poll ${oneChange} ms`);
  assert.ok(await page.locator("#libList .list-row").count() === 10, "the library is cut to a page before markup is built");
  assert.deepEqual(errors, []);
});
