// The "Приложения" section against the stand-in server: the catalog's order, counter, chips and
// search; the purchase history page by page with its per-profile cache; the phone's apps
// following the connection; the rows' marks and buttons.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { launch, open, waitUntil, session, polls } = require("./browser.js");

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser?.close(); });

const P1 = { id: "000000000001", name: "I. P.", email: "iv***@mail.ru" }, P2 = { id: "000000000002", name: "M. S.", email: "ma***@icloud.com" };
const signedIn = (extra = {}) => ({
  account: { known: true, loggedIn: true, info: { name: "I. P.", email: "iv***@mail.ru" } },
  profiles: { active: P1.id, list: [P1, P2] },
  ...extra,
});
const readyPhone = { device: { connected: true, name: "iPhone", ios: "17.5" }, deviceSession: 3, installed: {} };
const names = (page, list) => page.locator(list + " .list-row .app b").allInnerTexts();

test("catalog: owned first, the counter while checking, chips, ё search, disabled rows and the install question", async t => {
  const list = [
    { id: 101, name: "Ёлка Банк", bundle: "ru.elka", category: "bank" },
    { id: 102, name: "Лента", bundle: "ru.lenta", category: "other" },
    { id: 103, name: "Почта", bundle: "ru.mail.mail", category: "weird" },
    { id: 104, name: "Сеть", bundle: "ru.net", category: "net" },
  ];
  const { page, stub } = await session(browser, t, signedIn({ catalog: { list, owned: { 102: true, 104: false }, left: 2, phoneLeft: 0 }, ...readyPhone, installed: { "ru.lenta": "2.0" } }));
  // Owned, then unchecked, then not owned; the catalog's order within each.
  assert.deepEqual(await names(page, "#popList"), ["Лента", "Ёлка Банк", "Почта", "Сеть"]);
  assert.equal(await page.locator("#popCount").innerText(), "Проверяем Apple ID… 2 из 4");
  const row = n => page.locator("#popList .list-row").nth(n);
  assert.match(await row(0).locator(".state-cell").innerText(), /На аккаунте\s+На iPhone/);
  assert.match(await row(3).locator(".state-cell").innerText(), /Нет на аккаунте/);
  assert.ok(await row(3).locator('[data-act="dl"]').isDisabled(), "an app the account lacks cannot be downloaded");
  assert.match(await row(1).locator('[data-act="dl"]').innerText(), /Установить/);
  // Chips in the fixed order, unknown categories as "Другое".
  assert.deepEqual(await page.locator("#popChips .chip").allInnerTexts(), ["Все", "Банки", "Сеть", "Другое"]);
  await page.locator("#popChips .chip", { hasText: "Другое" }).click();
  assert.deepEqual(await names(page, "#popList"), ["Лента", "Почта"]);
  await page.locator("#popChips .chip", { hasText: "Все" }).click();
  for (const [q, want] of [["елка", ["Ёлка Банк"]], ["ЁЛКА", ["Ёлка Банк"]], ["лёнта", ["Лента"]], ["ru.mail", ["Почта"]], ["104", ["Сеть"]]]) {
    await page.fill("#popSearch", q);
    assert.deepEqual(await names(page, "#popList"), want, q);
  }
  await page.fill("#popSearch", "нет такого");
  assert.equal(await page.locator("#popList").innerText(), "Ничего не найдено. Приложения нет в списке? Скачайте его на вкладке «По ID или ссылке».");
  await page.fill("#popSearch", "");

  // Already on the phone: ask first; "Отмена" sends nothing, "Установить" sends install.
  await row(0).locator('[data-act="dl"]').click();
  await page.locator("#dlgText", { hasText: "Это приложение уже стоит на iPhone. Поставить заново? Данные в нём сохранятся." }).waitFor();
  await page.click("#dlgCancel");
  assert.equal(stub.calls("/api/download").length, 0);
  await row(0).locator('[data-act="dl"]').click();
  await page.click("#dlgOk");
  await waitUntil(() => stub.calls("/api/download").length === 1);
  assert.deepEqual(stub.calls("/api/download")[0], { id: 102, name: "Лента", install: true });

  // Only bank apps: no chips. Check finished: the found count.
  stub.state.catalog = { list: [list[0]], owned: { 101: true }, left: 0, phoneLeft: 0 };
  await polls(page, 1);
  assert.equal(await page.locator("#popChips .chip").count(), 0);
  assert.equal(await page.locator("#popCount").innerText(), "На этом Apple ID найдено: 1 из 1.");
  stub.state.account = { known: true, loggedIn: false, info: null };
  await polls(page, 1);
  assert.equal(await page.locator("#popCount").innerText(), "Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.");
  assert.equal(await page.locator("#appsDesc").innerText(), "Сначала войдите в Apple ID (шаг 1).");
});

test("purchases: pages of 100 until the total, withdrawn apps first, a profile switch never mixes lists", async t => {
  const history = Array.from({ length: 230 }, (_, i) => ({ id: 5000 + i, bundleID: "ru.app" + i, name: "Покупка " + i, version: "1.0", purchaseDate: "2020" }));
  const { page, stub } = await session(browser, t, signedIn({ catalog: { list: [{ id: 9, name: "Снятое с продажи", bundle: "ru.gone" }, { id: 5001, name: "Покупка 1" }], owned: { 9: true, 5001: true }, left: 0, phoneLeft: 0 } }));
  let release = null;
  stub.override.purchases = b => {
    const all = b.profile === P1.id ? history : [{ id: 7, bundleID: "ru.other", name: "Чужое", version: "1" }];
    return { ok: true, total: all.length, apps: all.slice((b.page - 1) * b.limit, b.page * b.limit), page: b.page };
  };
  await page.getByRole("tab", { name: "Мои покупки" }).click();
  assert.ok(await page.locator("#ownSearch").isDisabled());
  assert.equal(await page.locator("#ownLoad").innerText(), "Загрузить список");
  await page.click("#ownLoad");
  await page.locator("#ownStatus", { hasText: "Найдено: 231." }).waitFor();
  assert.deepEqual(stub.calls("/api/purchases").map(c => c.page), [1, 2, 3]);
  assert.ok(stub.calls("/api/purchases").every(c => c.limit === 100 && c.profile === P1.id));
  assert.equal(await page.locator("#ownLoad").innerText(), "Обновить список");
  assert.equal((await names(page, "#ownList"))[0], "Снятое с продажи");
  // The count above the list and the pager agree: the withdrawn app is counted too.
  assert.equal(await page.locator("#ownList .pager").innerText().then(s => s.split("\n")[0]), "1–10 из 231");
  await page.fill("#ownSearch", "ru.app229");
  assert.deepEqual(await names(page, "#ownList"), ["Покупка 229"]);
  await page.fill("#ownSearch", "zzz");
  assert.match(await page.locator("#ownList").innerText(), /^Не найдено\. Удалённые из App Store/);

  // A switch while the second profile's list loads: its answer is kept for it, not shown here.
  stub.state.profiles.active = P2.id;
  await polls(page, 1);
  assert.equal(await page.locator("#ownLoad").innerText(), "Загрузить список");
  assert.match(await page.locator("#ownStatus").innerText(), /^Покупки, которые показывает Apple\./);
  stub.override.purchases = b => new Promise(r => { release = () => r({ ok: true, total: 1, apps: [{ id: 7, bundleID: "ru.other", name: "Чужое", version: "1" }], page: b.page }); });
  await page.click("#ownLoad");
  await waitUntil(() => release);
  assert.match(await page.locator("#ownStatus").innerText(), /^Загружаем покупки… 0$/);
  stub.state.profiles.active = P1.id;
  await polls(page, 1);
  assert.equal(await page.locator("#ownStatus").innerText(), "Найдено: 231. Удалённые из App Store приложения смотрите в «Популярных».");
  release();
  await page.waitForFunction(() => !Apps.ownedBusy);
  assert.equal((await names(page, "#ownList"))[0], "Снятое с продажи");
  stub.state.profiles.active = P2.id;
  stub.state.catalog.owned = {};  // the checks of this account found nothing
  await polls(page, 1);
  assert.deepEqual(await names(page, "#ownList"), ["Чужое"]);

  // A refusal goes to the status line; a deleted profile forgets its list.
  stub.override.purchases = () => ({ ok: false, error: "Нужно войти в Apple ID заново." });
  await page.click("#ownLoad");
  await page.locator("#ownStatus", { hasText: "Нужно войти в Apple ID заново." }).waitFor();
  await page.evaluate(id => Apps.forgetPurchases(id), P2.id);
  await polls(page, 1);
  assert.equal(await page.locator("#ownLoad").innerText(), "Загрузить список");
});

test("phone apps: follow the connection, abort a stale request, offloaded search and copy ID", async t => {
  const apps = [
    { id: 11, bundle: "ru.bank", name: "Банк", version: "7.1", mine: true },
    { id: 12, bundle: "ru.vygoda", name: "Выгодно", version: "1.0" },
    { id: 13, bundle: "ru.cloud", name: "Облако", version: "2.0", offloaded: true, mine: false },
  ];
  const { page, stub, context } = await session(browser, t, signedIn({ catalog: { list: [], owned: { 13: true }, left: 0, phoneLeft: 2 } }));
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const holds = [];
  stub.override["phone-apps"] = b => new Promise(r => holds.push({ body: b, answer: r }));
  await page.getByRole("tab", { name: "Установленные" }).click();
  assert.equal(await page.locator("#phoneStatus").innerText(), "Приложения с подключённого iPhone. Скачать можно те, что есть на вашем Apple ID: файл придёт от Apple.");
  assert.equal(holds.length, 0, "no phone, no request");

  Object.assign(stub.state, readyPhone);
  await polls(page, 1);
  await waitUntil(() => holds.length === 1);
  assert.deepEqual(holds[0].body, { deviceSession: 3, profile: P1.id });
  assert.equal(await page.locator("#phoneStatus").innerText(), "Читаем список с iPhone…");
  // Another phone before the answer: the old request is dropped, its late answer ignored.
  stub.state.deviceSession = 4;
  await polls(page, 1);
  await waitUntil(() => holds.length === 2);
  holds[0].answer({ ok: true, apps: [{ id: 99, bundle: "x", name: "Старый" }], skipped: 0 });
  holds[1].answer({ ok: true, apps, skipped: 2 });
  await page.locator("#phoneStatus", { hasText: "На iPhone с ID: 3." }).waitFor();
  assert.equal(await page.locator("#phoneStatus").innerText(), "На iPhone с ID: 3. Выгружено: 1. Без ID: 2, они не из App Store. Проверяем на Apple ID: осталось 2.");
  assert.deepEqual(await names(page, "#phoneList"), ["Банк", "Выгодно", "Облако"]);
  const row = n => page.locator("#phoneList .list-row").nth(n);
  // Marks: the ownership check first, else the phone's own; a phone row never installs.
  assert.match(await row(0).locator(".state-cell").innerText(), /^На аккаунте$/);
  assert.equal(await row(1).locator(".state-cell").innerText(), "");
  assert.match(await row(2).locator(".state-cell").innerText(), /На аккаунте\s+Выгружено/);
  assert.match(await row(0).locator('[data-act="dl"]').innerText(), /Скачать/);
  for (const [q, want] of [["выг", ["Выгодно", "Облако"]], ["вы", ["Выгодно"]], ["offl", ["Облако"]], ["ru.bank", ["Банк"]], ["zz", []]]) {
    await page.fill("#phoneSearch", q);
    assert.deepEqual(await names(page, "#phoneList"), want, q);
  }
  assert.equal(await page.locator("#phoneList").innerText(), "Не найдено.");
  await page.fill("#phoneSearch", "");
  await row(0).getByRole("button", { name: "Скопировать ID" }).click();
  await row(0).getByRole("button", { name: "Скопировано" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "11");
  await row(0).getByRole("button", { name: "Скопировать ID" }).waitFor();

  // The installed list changes: reloaded. The phone goes: dropped, and the status says so.
  stub.override["phone-apps"] = b => ({ ok: true, apps: apps.slice(0, 1), skipped: 0 });
  stub.state.installed = { "ru.bank": "7.1" };
  await polls(page, 1);
  await page.locator("#phoneStatus", { hasText: "На iPhone с ID: 1." }).waitFor();
  stub.state.device = { connected: false, problem: "no_device" };
  stub.state.deviceSession = 5;
  await polls(page, 1);
  assert.equal(await page.locator("#phoneStatus").innerText(), "Подключите iPhone кабелем, и список появится сам.");
  assert.ok(!(await page.locator("#phonePanel").isVisible()));
  // A failed load says so.
  Object.assign(stub.state, readyPhone, { deviceSession: 6 });
  stub.override["phone-apps"] = () => ({ ok: false, error: "Не удалось связаться с iPhone." });
  await polls(page, 1);
  await page.locator("#phoneStatus", { hasText: "Не удалось связаться с iPhone." }).waitFor();
});
