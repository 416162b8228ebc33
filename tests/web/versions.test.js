// An older version for an older iPhone, through the real program (VELMORA_BIN): the newest
// package needs a newer iOS than the simulated phone's and is refused; the library row says so
// and offers the app's versions; the dialog lists them newest first, a page at a time, asking
// ipatool for each shown version once; an older one is downloaded under its own name and
// installed. VELMORA_VERSIONS_SHOT=<file> also saves the dialog as a picture.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, open } = require("./browser.js");
const { BIN } = require("./program.js");
const { startSim, accountKey, makeIpas, startVelmora } = require("./world.js");

const EMAIL = "ivan.petrov@example.com", PASSWORD = "Pw-never-shown-9";
const KEY = accountKey(EMAIL);
const BANK = { id: 600100200, bundle: "ru.test.oldphone.bank", name: "Банк Онлайн" };
const OTHER = { id: 600100300, bundle: "ru.test.oldphone.other", name: "Другое" };
// Twelve versions, oldest first as the store lists them: 1.0 … 1.11; the last five need iOS 17
// or 18, the phone has 16.7.
const minIOSOf = i => (i === 11 ? "18.0" : i >= 7 ? "17.0" : "15.0");
const VERSIONS = Array.from({ length: 12 }, (_, i) => ({
  id: String(880 + i * 7), version: "1." + i, date: `2021-${String(i + 1).padStart(2, "0")}-15T09:00:00Z`,
}));

let browser;
test.before(async () => { if (fs.existsSync(BIN)) browser = await launch(); });
test.after(async () => { await browser?.close(); });

// The ipatool runs so far for the app, by command (the catalog's ownership checks run
// list-versions for other apps meanwhile).
function runs(home, id = BANK.id) {
  const n = {};
  const log = path.join(home, "ipatool-calls.log");
  if (!fs.existsSync(log)) return n;
  for (const l of fs.readFileSync(log, "utf8").split("\n")) {
    if (!l) continue;
    const r = JSON.parse(l);
    const at = r.argv.indexOf("-i");
    if (!r.final && at >= 0 && r.argv[at + 1] === String(id)) n[r.argv[0]] = (n[r.argv[0]] || 0) + 1;
  }
  return n;
}
const diff = (a, b) => Object.fromEntries(Object.keys({ ...a, ...b }).map(k => [k, (b[k] || 0) - (a[k] || 0)]).filter(([, v]) => v));

test("an older version for an older iPhone", { timeout: 540000 }, async t => {
  if (!browser) return t.skip("no program binary at " + BIN);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-versions-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const sim = await startSim(dir, { values: { ProductVersion: "16.7" }, install_delay_ms: 20 });
  t.after(() => sim.stop());

  // Packages for the newest version and the one that fits the phone.
  const pkg = i => path.join(dir, "store", `bank-${i}.ipa`);
  makeIpas([11, 6].map(i => ({ path: pkg(i), ...BANK, version: VERSIONS[i].version, minIOS: minIOSOf(i), itemId: BANK.id, appleId: EMAIL })));
  const scenario = {
    email: EMAIL, name: "Ivan Petrov", password: PASSWORD, listPurchases: true,
    apps: [BANK, OTHER].map(a => ({ id: a.id, bundleID: a.bundle, name: a.name, version: "1.11", purchaseDate: "2021-03-01T10:00:00Z" })),
    versions: { [BANK.id]: VERSIONS.map((v, i) => (i === 11 || i === 6 ? { ...v, ipa: pkg(i) } : v)) },
    download: { ipa: pkg(11), chunks: 4, delay: 0.05 },
  };
  const A = await startVelmora({ sim, scenario });
  assert.ok(A, "the program started");
  t.after(() => A.stop());
  const { page, context, errors, foreign } = await open(browser, A.url);
  t.after(() => context.close());
  const dlg = page.locator("#verDlg");
  const rows = dlg.locator(".version-row");

  await t.test("sign in; the newest version is downloaded and the phone refuses it", async () => {
    await page.locator("#devPanel h3", { hasText: "Velmora Test iPhone" }).waitFor({ timeout: 20000 });
    await page.fill("#email", EMAIL);
    await page.fill("#password", PASSWORD);
    await page.getByRole("button", { name: "Войти" }).click();
    await page.locator("#appsDesc", { hasText: "Аккаунт " }).waitFor({ timeout: 20000 });
    await page.getByRole("tab", { name: "Мои покупки" }).click();
    await page.locator("#ownLoad").click();
    await page.locator("#ownStatus", { hasText: "Найдено: 2." }).waitFor({ timeout: 20000 });
    const row = page.locator("#ownList .list-row", { has: page.locator("b", { hasText: BANK.name }) });
    // Every downloadable row offers the versions.
    assert.equal(await page.locator('#ownList [data-act="versions"]').count(), 2);
    await row.locator('[data-act="dl"]').click();
    const failed = page.locator("#jobList .job", { has: page.locator(".box.red") });
    await failed.waitFor({ timeout: 120000 });
    assert.match(await failed.locator(".box.red").innerText(), /iOS/);
    assert.deepEqual((await sim.apps()).filter(a => a.CFBundleIdentifier === BANK.bundle), []);
  });

  let firstPage;
  await t.test("the library row says the package needs a newer iOS and opens the versions", async () => {
    const lib = page.locator("#libList .list-row", { has: page.locator("b", { hasText: BANK.name }) });
    await lib.locator(".warn", { hasText: "Нужна iOS 18.0+" }).waitFor({ timeout: 10000 });
    const before = runs(A.home);
    await lib.locator('[data-act="versions"]').click();
    await dlg.locator("#verTitle", { hasText: "Другие версии · " + BANK.name }).waitFor();
    // Each shown version's number fills in as ipatool answers; the page is done with no spinner left.
    await page.waitForFunction(() => document.querySelectorAll("#verList .version-row").length === 10 && !document.querySelector("#verList .spin"), null, { timeout: 180000 });
    firstPage = diff(before, runs(A.home));
    console.log("ipatool runs for one picker page (10 versions, nothing cached): " + JSON.stringify(firstPage));
    assert.deepEqual(firstPage, { "list-versions": 1, "get-version-metadata": 10 });
    const texts = await rows.locator(".names b").allInnerTexts();
    assert.deepEqual(texts, ["1.11", "1.10", "1.9", "1.8", "1.7", "1.6", "1.5", "1.4", "1.3", "1.2"]);
    // The newest: its package was seen (the refused one), so its minimum iOS shows, above the phone's.
    const newest = rows.first();
    assert.match(await newest.innerText(), /Новейшая[\s\S]*Скачана[\s\S]*iOS 18\.0\+/);
    assert.equal(await newest.locator(".tag.red").count(), 1);
    assert.equal(await newest.locator('[data-act="vget"]').count(), 0);
    // Versions never downloaded show no minimum iOS; a date shows for each.
    assert.equal(await rows.nth(4).locator(".tag").count(), 0);
    assert.match(await rows.nth(4).locator("small").innerText(), /2021/);
    assert.match(await dlg.locator("#verCount").innerText(), /^1–10 из 12$/);
    if (process.env.VELMORA_VERSIONS_SHOT) await dlg.locator(".versions-dialog").screenshot({ path: process.env.VELMORA_VERSIONS_SHOT });
  });

  await t.test("the next page costs only its own versions; going back costs nothing", async () => {
    let before = runs(A.home);
    await page.locator("#verNext").click();
    await page.waitForFunction(() => document.querySelectorAll("#verList .version-row").length === 2 && !document.querySelector("#verList .spin"), null, { timeout: 60000 });
    assert.deepEqual(await rows.locator(".names b").allInnerTexts(), ["1.1", "1.0"]);
    assert.deepEqual(diff(before, runs(A.home)), { "get-version-metadata": 2 });
    before = runs(A.home);
    await page.locator("#verPrev").click();
    await page.waitForFunction(() => document.querySelectorAll("#verList .version-row").length === 10);
    assert.deepEqual(diff(before, runs(A.home)), {});
  });

  await t.test("an older version is downloaded under its own name and installed", async () => {
    const older = rows.filter({ has: page.locator("b", { hasText: /^1\.6$/ }) });
    const go = older.locator('[data-act="vget"]');
    assert.match(await go.innerText(), /Установить/);
    await go.click();
    await dlg.waitFor({ state: "hidden" });
    const task = page.locator("#jobList .job", { hasText: BANK.name + " 1.6" });
    await task.waitFor();
    await page.waitForFunction(() => (State.S.jobs || []).some(j => j.kind === "install" && j.done && !j.error), null, { timeout: 120000 });
    const onPhone = (await sim.apps()).filter(a => a.CFBundleIdentifier === BANK.bundle);
    assert.deepEqual(onPhone.map(a => a.CFBundleShortVersionString), ["1.6"]);
    const names = fs.readdirSync(path.join(A.home, "data/library")).filter(n => n.endsWith(".ipa")).sort();
    assert.deepEqual(names, [`${BANK.name} 1.6_${BANK.id}_${KEY}.ipa`, `${BANK.name}_${BANK.id}_${KEY}.ipa`]);
    // The downloaded version fits the phone: only the refused package's row offers other versions.
    await page.waitForFunction(() => document.querySelectorAll("#libList .list-row").length === 2);
    assert.equal(await page.locator('#libList [data-act="versions"]').count(), 1);
  });

  await t.test("a failed install of a package too new for the phone offers the versions", async () => {
    // The install job's "tooNew" comes from the install job's own check; set here on the way
    // to the page so the offer is seen whichever side refused.
    await page.route("**/api/state", async route => {
      const r = await route.fetch();
      const doc = await r.json();
      for (const j of doc.jobs || []) if (j.kind === "install" && j.error) j.tooNew = { need: "18.0", have: "16.7", appId: "", bundleId: BANK.bundle };
      await route.fulfill({ response: r, json: doc });
    });
    const offer = page.locator('#jobList .job [data-act="versions"]');
    await offer.waitFor({ timeout: 10000 });
    const before = runs(A.home);
    await offer.click();
    await page.waitForFunction(() => document.querySelectorAll("#verList .version-row").length === 10 && !document.querySelector("#verList .spin"));
    // The list and every shown version are known: reopening asks ipatool nothing.
    assert.deepEqual(diff(before, runs(A.home)), {});
    assert.match(await rows.nth(5).innerText(), /Скачана[\s\S]*iOS 15\.0\+/);
    await page.keyboard.press("Escape");
    await dlg.waitFor({ state: "hidden" });
    // Waits for a reply still in the handler, which would otherwise be answered twice.
    await page.unrouteAll({ behavior: "wait" });
  });

  await t.test("an ipatool without the version commands gets its message, not a list", async () => {
    A.ipatool.write({ ...scenario, oldVersions: true });
    await page.getByRole("tab", { name: "По ID или ссылке" }).click();
    await page.fill("#idInput", "https://apps.apple.com/ru/app/id" + OTHER.id);
    await page.locator("#idVersions").click();
    const box = dlg.locator(".box.red");
    await box.waitFor({ timeout: 60000 });
    assert.equal(await box.innerText(), "Этот ipatool слишком старый и не умеет выбирать версии приложений (нужен 2.2 или новее). Обновите ipatool.");
    assert.equal(await rows.count(), 0);
    await page.locator("#verClose").click();
  });

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
