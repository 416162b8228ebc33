// The page with a large library and in small windows, and what it does before it closes: search,
// order, Apple ID filter and rows per page over 300 packages; the compact menu, rows that wrap
// and keep their status, room under the list for the selection bar; the question before
// closing while work runs, and the page's own id on every request.
// VELMORA_SCREENSHOTS=1 saves pictures (tests/web/artifacts).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { launch, open, session, polls, ARTIFACTS } = require("./browser.js");
const { livedIn } = require("./lived_in.js");

const SAVE = process.env.VELMORA_SCREENSHOTS === "1";
let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser?.close(); });

const NAMES = ["Тинькофф", "Ёлка", "Авито", "Сбербанк", "Ozon", "Wildberries", "Яндекс Go", "Ещё одно"];
const BUNDLES = ["ru.tcsbank.mobileclient", "ru.elka", "ru.avito.app", "ru.sberbankmobile", "ru.ozon.app", "ru.wb.app", "ru.yandex.taxi", "ru.more"];
// 300 packages of two Apple IDs, names repeating with a number, sizes and dates all different.
const library = Array.from({ length: 300 }, (_, i) => ({
  name: `App${i}_${4000000 + i}_0a1b2c3d.ipa`, path: `/data/library/App${i}_${4000000 + i}_0a1b2c3d.ipa`,
  size: 1e6 + ((i * 7919) % 300) * 1e6, modified: 1700000000 + ((i * 104729) % 300),
  appleId: i % 3 ? "iv***@mail.ru" : "ma***@icloud.com", bundle: BUNDLES[i % 8] + (i >= 8 ? "." + i : ""), version: "1.0",
  title: NAMES[i % 8] + (i >= 8 ? " " + i : ""), inLibrary: true,
}));
const titles = page => page.locator("#libList .list-row .app b").evaluateAll(bs => bs.map(b => b.firstChild.textContent.trim()));

test("300 packages: search by name, Latin letters, other names, bundle id and App ID; order; Apple ID; rows per page", async t => {
  const { page } = await session(browser, t, { files: library });
  assert.equal(await page.locator("#libList .pager span").first().innerText(), "1–10 из 300");
  // Newest first by default.
  const newest = [...library].sort((a, b) => b.modified - a.modified).slice(0, 10).map(f => f.title);
  assert.deepEqual(await titles(page), newest);
  await page.screenshot({ path: path.join(ARTIFACTS, "library-300.png") }).catch(() => {});

  const search = async q => { await page.fill("#libSearch", q); return page.locator("#libList .list-row").count(); };
  // Each query's count of matches on the first page (10 at most) and whether the first row fits.
  const cases = [
    ["тинькофф", "Тинькофф"], ["tinkoff", "Тинькофф"], ["т-банк", "Тинькофф"], ["ЕЛКА", "Ёлка"], ["ёлка", "Ёлка"],
    ["ru.avito.app.42", "Авито 42"], ["4000124", "Ozon 124"], ["wildberries 293", "Wildberries 293"],
  ];
  for (const [q, first] of cases) {
    assert.ok(await search(q) > 0, q);
    assert.ok((await titles(page)).every(n => n.toLowerCase().replace(/ё/g, "е").includes(first.toLowerCase().replace(/ё/g, "е").split(" ")[0])), q);
    if (/\d/.test(first)) assert.deepEqual(await titles(page), [first], q);
  }
  assert.equal(await search("нет такого"), 0);
  assert.equal(await page.locator("#libList").innerText(), "Ничего не найдено.");
  await page.fill("#libSearch", "");

  // Order by name (Russian collation), by size (largest first).
  await page.selectOption("#libSort", "name");
  const byName = [...library].map(f => f.title).sort((a, b) => a.toLowerCase().replace(/ё/g, "е").localeCompare(b.toLowerCase().replace(/ё/g, "е"), "ru")).slice(0, 10);
  assert.deepEqual(await titles(page), byName);
  await page.selectOption("#libSort", "size");
  const sizes = await page.locator("#libList .list-row .cell-mono:not(.who)").allInnerTexts();
  assert.equal(sizes[0], "286 МБ");  // the largest, 300 000 000 bytes
  // Only one Apple ID, then a hundred rows a page.
  await page.selectOption("#libAcct", "ma***@icloud.com");
  assert.equal(await page.locator("#libList .pager span").first().innerText(), "1–10 из 100");
  assert.deepEqual([...new Set(await page.locator("#libList .who").allInnerTexts())], ["ma***@icloud.com"]);
  await page.selectOption("#libPer", "50");
  assert.equal(await page.locator("#libList .list-row").count(), 50);
  assert.equal(await page.locator("#libList .pager span").first().innerText(), "1–50 из 100");
  // "Select all" takes what the filter shows, on every page.
  await page.check("#pickAll");
  assert.equal(await page.locator("#selCount").innerText(), "100");
});

test("small window: a compact menu instead of the side, rows wrap and keep their status, the bar leaves the last row free", async t => {
  const { page } = await session(browser, t, livedIn(), { viewport: { width: 800, height: 600 } });
  assert.ok(!(await page.locator("#side").isVisible()));
  const btn = page.getByRole("button", { name: "Меню" });
  assert.equal(await btn.getAttribute("aria-expanded"), "false");
  await btn.click();
  assert.equal(await btn.getAttribute("aria-expanded"), "true");
  // The menu holds the sections, the status strip's story and the storage.
  assert.ok(await page.locator("#side nav a").first().isVisible());
  assert.match(await page.locator("#stripSide").innerText(), /iPhone[\s\S]*Anna's iPhone · iOS 17\.5\.1/);
  if (SAVE) await page.screenshot({ path: path.join(ARTIFACTS, "small-window-menu.png") });
  // A section from the menu: the menu closes and focus moves into the section.
  await page.locator("#side nav a", { hasText: "Скачанные" }).click();
  assert.ok(!(await page.locator("#side").isVisible()));
  assert.equal(await page.evaluate(() => document.activeElement.closest("section").id), "sec-lib");
  await btn.click();
  await page.keyboard.press("Escape");
  assert.ok(!(await page.locator("#side").isVisible()));
  assert.equal(await page.evaluate(() => document.activeElement.id), "menuBtn");

  // Catalog rows keep their status under the name.
  const status = page.locator("#popList .list-row").first().locator(".state-cell");
  assert.ok(await status.isVisible());
  assert.match(await status.innerText(), /На аккаунте/);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));

  // With a selection, scrolled to the end of the list, the bar sits below the pager.
  await page.locator("#libList [data-pick]").first().check();
  await page.locator("#libList .pager").scrollIntoViewIfNeeded();
  await page.evaluate(() => scrollBy(0, Util.$("libPanel").getBoundingClientRect().bottom - innerHeight + 90));
  const bar = await page.locator("#selBar").boundingBox(), pager = await page.locator("#libList .pager").boundingBox();
  assert.ok(bar.y >= pager.y + pager.height - 1, `bar at ${bar.y}, pager ends at ${pager.y + pager.height}`);
});

test("closing while work runs asks first; every request names the page, and so does the goodbye", async t => {
  const { page, stub } = await session(browser, t, livedIn());
  assert.match(await page.evaluate(() => Api.workRunning()), /^Идёт работа: скачивание, установка\. /);
  const q = JSON.parse(await page.evaluate(() => closeQuestion()));
  assert.deepEqual(Object.keys(q), ["text", "leave", "stay"]);
  let asked = 0;
  page.on("dialog", d => { asked += d.type() === "beforeunload"; d.dismiss(); });
  await page.click("#popSearch");  // the browser asks only after the user did something on the page
  await page.close({ runBeforeUnload: true });
  await new Promise(r => setTimeout(r, 500));
  assert.equal(asked, 1);
  assert.ok(!page.isClosed(), "staying keeps the page");
  assert.equal(stub.byeCount, 0);

  // Nothing runs: no question, and the goodbye carries the page's id, as its polls do.
  stub.state.jobs = [];
  await polls(page, 1);
  assert.equal(await page.evaluate(() => closeQuestion()), "");
  const id = await page.evaluate(() => Api.PAGE_ID);
  assert.match(id, /^[0-9a-f]{24}$/);
  const named = p => [...new Set(stub.requests.filter(r => r.path === p).map(r => r.page))];
  assert.deepEqual([named("/api/state"), named("/api/ping")], [[id], [id]]);
  await page.close({ runBeforeUnload: true });
  await new Promise(r => setTimeout(r, 500));
  assert.equal(asked, 1);
  assert.equal(stub.byeCount, 1);
  assert.deepEqual(named("/bye"), [id]);
});
