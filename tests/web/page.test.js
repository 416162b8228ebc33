// The page against the stand-in server: shell behaviour, status strip, components and the
// Apple ID screens, driven through the routes exactly as the page uses them.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { GOOD_CODE } = require("./stub.js");
const { launch, open, waitUntil, session, polls, timerPolls } = require("./browser.js");

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser?.close(); });

// A fresh stand-in server and page per test; both are closed when the test ends.
const signedIn = (extra = {}) => ({
  account: { known: true, loggedIn: true, info: { name: "I. P.", email: "iv***@mail.ru" } },
  profiles: { active: "000000000001", list: [{ id: "000000000001", name: "I. P.", email: "iv***@mail.ru" }] },
  ...extra,
});
const text = (page, sel) => page.locator(sel).innerText();
const visible = (page, sel) => page.locator(sel).isVisible();

test("loads under the security policy, talks only to its own origin and paints the first state", async t => {
  const files = [
    { name: "A_1_aaaaaaaa.ipa", path: "/lib/A_1_aaaaaaaa.ipa", size: 50000000, modified: 2, inLibrary: true },
    { name: "B_2_aaaaaaaa.ipa", path: "/lib/B_2_aaaaaaaa.ipa", size: 30000000, modified: 1, inLibrary: true },
    { name: "own.ipa", path: "/out/own.ipa", size: 1000, modified: 3 },
  ];
  const { page, errors, foreign, failed, stub } = await session(browser, t, signedIn({
    files, device: { connected: true, name: "iPhone", ios: "17.5" }, deviceSession: 1, installed: {},
    jobs: [{ id: 1, kind: "download", title: "X", stage: "download", pct: -1, bytes: 0, done: false, started: 1 }],
  }));
  const html = await page.content();
  assert.ok(!html.includes("{{"), "markers are all substituted");
  assert.equal(await page.evaluate(() => Api.TOKEN), stub.token);

  const figs = await page.locator("#figs .fig").allInnerTexts();
  assert.equal(figs.length, 4);
  assert.match(figs[0], /APPLE ID\s+1\s+вход выполнен/i);
  assert.match(figs[1], /2\s+76\.3 МБ/);
  assert.match(figs[2], /1\s+в работе/);
  assert.match(figs[3], /iOS 17\.5\s+подключён/);
  assert.equal(await text(page, "#stUsed"), "76.3 МБ");
  assert.equal(await text(page, "#stFree"), "/ 120 ГБ");
  assert.equal(await text(page, "#navLib"), "2");

  // Fonts come from the local server and are actually used.
  await page.evaluate(() => document.fonts.ready);
  assert.ok(await page.evaluate(() => document.fonts.check('14px "Geist"', "Вход")));
  assert.ok(stub.requests.some(r => r.path === "/fonts/geist-cyrillic.woff2"));

  await timerPolls(page, 2);
  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
  // Only missing file and catalog icons may fail (the stand-in has none; their letter shows
  // instead), and their images are gone.
  // Catalog icons the stand-in lacks fail too; their letter shows instead.
  assert.ok(failed.every(p => p === "/file-icon" || p.startsWith("/icons/")), failed.join());
  // (Catalog icons below the fold load lazily and are not asked for yet.)
  assert.equal(await page.evaluate(() => [...document.querySelectorAll(".app-icon img")].filter(i => i.complete).length), 0);
  // One ping right at start, the goodbye beacon on unload.
  assert.ok(stub.calls("/api/ping").length >= 1);
  await page.close({ runBeforeUnload: false });
  await new Promise(r => setTimeout(r, 300));
  assert.equal(stub.byeCount, 1);
});

test("theme switch: persists across reload, a pressed theme returns to system, guessed language is not saved", async t => {
  const { page, stub } = await session(browser, t, {});
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  const pressed = () => page.locator("[data-theme-btn][aria-pressed=true]").evaluateAll(bs => bs.map(b => b.dataset.themeBtn));
  assert.equal(await theme(), "system");
  assert.deepEqual(await pressed(), []);

  await page.getByRole("button", { name: "Тёмная тема" }).click();
  assert.equal(await theme(), "dark");
  await waitUntil(() => stub.calls("/api/settings").length === 1);
  assert.deepEqual(stub.calls("/api/settings")[0], { theme: "dark", lang: "" });
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);

  await page.reload();
  await page.waitForSelector("#main:not([hidden])");
  assert.equal(await theme(), "dark");
  assert.deepEqual(await pressed(), ["dark"]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), bg);
  assert.ok(await page.locator(".logo-d").isVisible());
  assert.ok(!(await page.locator(".logo-l").isVisible()));

  await page.getByRole("button", { name: "Тёмная тема" }).click();
  assert.equal(await theme(), "system");
  assert.deepEqual(await pressed(), []);
  await waitUntil(() => stub.calls("/api/settings").length === 2);
  assert.deepEqual(stub.calls("/api/settings")[1], { theme: "system", lang: "" });

  await page.getByRole("button", { name: "Светлая тема" }).click();
  assert.equal(await theme(), "light");
  assert.deepEqual(await pressed(), ["light"]);
});


test("status strip follows the device, the components and the account", async t => {
  const { page, stub } = await session(browser, t, {});
  const strip = async () => (await page.locator("#strip .status-item").evaluateAll(els => els.map(e =>
    [e.querySelector("b").textContent, e.querySelector(".status-value").textContent, e.querySelector(".dot").className, e.title])));
  const cases = [
    [{ connected: true, name: "iPhone", ios: "17.5" }, "iOS 17.5", "dot ok"],
    [{ connected: true, name: "IPHONE", ios: "16.0" }, "iOS 16.0", "dot ok"],
    [{ connected: true, name: "Рабочий", ios: "17.5" }, "Рабочий · iOS 17.5", "dot ok"],
    [{ connected: true }, "подключён", "dot ok"],
    [{ connected: true, name: "Рабочий", problem: "not_trusted" }, "нет доверия", "dot warn pulse"],
    [{ connected: true, problem: "locked" }, "заблокирован", "dot warn pulse"],
    [{ connected: false, problem: "no_device" }, "не подключён", "dot warn pulse"],
  ];
  for (const [device, value, dot] of cases) {
    stub.state.device = device;
    await polls(page, 1);
    const [, iphone] = (await strip()).slice(1);
    assert.deepEqual(iphone, ["iPhone", value, dot, value], JSON.stringify(device));
  }

  // Components and account items.
  const items = [
    [{ setup: { ok: true, ipatool: true }, account: { known: false, loggedIn: false } }, ["готовы", "dot ok"], ["проверка…", "dot warn pulse"]],
    [{ setup: { ok: false, ipatool: false }, ipatool: { ready: false, path: "" }, jobs: [{ id: 1, kind: "setup", title: "Установка компонентов", stage: "ipatool", pct: 10, done: false }], account: { known: true, loggedIn: false } }, ["ставятся…", "dot warn pulse"], ["не выполнен вход", "dot "]],
    [{ setup: { ok: false, ipatool: false }, ipatool: { ready: false, path: "" }, jobs: [], account: { known: true, loggedIn: true, info: { name: "", email: "iv***@mail.ru" } } }, ["не готовы", "dot bad pulse"], ["iv***@mail.ru", "dot ok"]],
    [{ setup: { ok: true, ipatool: true }, account: { known: true, loggedIn: true, info: null } }, ["готовы", "dot ok"], ["вход выполнен", "dot ok"]],
  ];
  for (const [patch, comp, acc] of items) {
    Object.assign(stub.state, patch);
    await polls(page, 1);
    const [c, a] = await strip();
    assert.deepEqual([c[1], c[2]], comp, JSON.stringify(patch));
    assert.deepEqual([a[1], a[2]], acc, JSON.stringify(patch));
  }
});

test("tooltips-only strip below 1240 px, no strip and no side column below 960 px", async t => {
  const { page } = await session(browser, t, {}, { viewport: { width: 1100, height: 800 } });
  assert.ok(await visible(page, "#strip"));
  assert.ok(!(await visible(page, "#strip .status-value >> nth=0")));
  await page.setViewportSize({ width: 900, height: 800 });
  assert.ok(!(await visible(page, "#strip")));
  assert.ok(!(await visible(page, ".side")));
});

test("without ipatool: components section, no sign-in, red status", async t => {
  const { page, stub } = await session(browser, t, {
    ipatool: { ready: false, path: "" }, setup: { ipatool: false, ok: false },
  });
  assert.ok(await visible(page, "#sec-comp"));
  assert.equal(await text(page, "#appleDesc"), "Сначала установите компоненты выше.");
  assert.ok(!(await visible(page, "#loginForm")));
  assert.equal(await page.locator(".add-profile").count(), 0);
  assert.deepEqual(await page.locator("#tiles .tile-name").allInnerTexts(), ["ipatool"]);
  assert.equal(await text(page, "#compBtn"), "Установить");

  // A click calls the setup route; a running job spins with a live progress bar.
  await page.click("#compBtn");
  await waitUntil(() => stub.calls("/api/setup").length === 1);
  stub.state.jobs = [{ id: 1, kind: "setup", title: "Установка компонентов", stage: "ipatool", pct: 30, bytes: 1, done: false, started: 1 }];
  await polls(page, 1);
  assert.equal(await text(page, "#compBtn"), "Установка…");
  assert.ok(await page.locator("#compBtn").isDisabled());
  assert.match(await text(page, "#tiles .tile:nth-child(1)"), /Скачивание…/);
  const spinner = await page.locator("#tiles .spin").elementHandle();
  stub.state.jobs[0].pct = 60;
  await polls(page, 1);
  assert.equal(await page.locator("#tiles [data-tbar] i").evaluate(i => i.style.width), "60%");
  assert.ok(await spinner.evaluate(el => el.isConnected), "the spinner element survives a progress change");

  // A failed job shows its error and offers a retry.
  stub.state.jobs = [{ id: 1, kind: "setup", title: "Установка компонентов", stage: "ipatool", pct: 30, done: true, error: "Не удалось скачать ipatool с GitHub (timeout)." }];
  await polls(page, 1);
  assert.equal(await text(page, "#compErr"), "Не удалось скачать ipatool с GitHub (timeout).");
  assert.equal(await text(page, "#compBtn"), "Попробовать снова");
  assert.match(await text(page, "#tiles .tile:nth-child(1)"), /Не установлен/);
});

test("sign-in with a two-factor code: wrong code, malformed code, success", async t => {
  const { page, stub } = await session(browser, t, {}, {}, { loginDelay: 200 });
  assert.ok(await visible(page, "#loginForm"));
  assert.ok(!(await visible(page, "#loginClose")));
  assert.ok(!(await visible(page, "#loginNote")));

  // Empty fields: the server's refusal is shown under the form.
  await page.click("#loginGo");
  await page.waitForSelector("#loginErr:has-text('Введите почту и пароль')");

  await page.fill("#email", "ivan.petrov@mail.ru");
  await page.fill("#password", "secret");
  await page.click("#eye");
  assert.equal(await page.locator("#password").getAttribute("type"), "text");
  assert.equal(await page.locator("#eye").getAttribute("aria-label"), "Скрыть пароль");
  await page.focus("#password");
  await page.click("#eye");
  assert.equal(await page.evaluate(() => document.activeElement.id), "password", "the eye keeps focus in the field");
  await page.click("#loginGo");
  await page.waitForSelector("#aWork:visible");
  assert.ok(!(await visible(page, "#loginForm")));
  assert.equal(await page.inputValue("#password"), "");
  assert.equal(await page.locator("#password").getAttribute("type"), "password");
  assert.deepEqual(stub.calls("/api/login").pop(), { email: "ivan.petrov@mail.ru", password: "secret" });
  assert.equal(await text(page, "#loginErr"), "");

  await page.waitForSelector("#codeForm:visible");
  assert.ok(!(await visible(page, "#aWork")));
  await page.fill("#code", "111111");
  await page.press("#code", "Enter");
  await page.waitForSelector("#codeErr:has-text('Код не подошёл')");
  assert.equal(await page.inputValue("#code"), "");
  assert.deepEqual(stub.calls("/api/login").pop(), { code: "111111" });

  await page.fill("#code", "12345");
  await page.press("#code", "Enter");
  await page.waitForSelector("#codeErr:has-text('Код — 6 цифр')");

  await page.fill("#code", GOOD_CODE);
  await page.press("#code", "Enter");
  await page.waitForSelector("#profs:visible .tag:has-text('Текущий')");
  assert.ok(!(await visible(page, "#codeForm")));
  assert.ok(!(await visible(page, "#loginForm")));
  assert.equal(await page.locator("#profs .prof b").innerText(), "I. P.");
  assert.equal(await page.locator("#profs .prof .avatar").innerText(), "IP");
});

test("cancel: from the code step and from the working card back to the form", async t => {
  const { page, stub } = await session(browser, t, {}, {}, { loginDelay: 150 });
  await page.fill("#email", "a@b.c");
  await page.fill("#password", "x");
  await page.click("#loginGo");
  await page.waitForSelector("#codeForm:visible");
  await page.click("#codeCancel");
  await page.waitForSelector("#loginForm:visible");
  assert.equal(stub.calls("/api/login/cancel").length, 1);

  stub.loginDelay = 60000;
  await page.fill("#password", "x");
  await page.click("#loginGo");
  await page.waitForSelector("#aWork:visible");
  await page.click("#workCancel");
  await page.waitForSelector("#loginForm:visible");
  assert.ok(!(await page.locator("#workCancel").isDisabled()));
  assert.equal(stub.calls("/api/login/cancel").length, 2);
});

test("lapsed session: note names the active profile, grid offers sign-in and switching", async t => {
  const { page, stub } = await session(browser, t, {
    account: { known: true, loggedIn: false, info: null },
    profiles: { active: "b", list: [{ id: "a", name: "M. S.", email: "ma***@icloud.com" }, { id: "b", label: "Рабочий", name: "I. P.", email: "iv***@mail.ru" }] },
  });
  assert.equal(await text(page, "#loginNote"), "Сессия Рабочий истекла. Войдите снова или переключитесь на другой аккаунт.");
  const cards = page.locator("#profs .prof");
  assert.equal(await cards.count(), 2);
  assert.match(await cards.nth(0).innerText(), /Сделать текущим/);
  assert.match(await cards.nth(1).innerText(), /Нужен вход/);
  assert.ok(await cards.nth(1).evaluate(c => c.classList.contains("act")));

  await cards.nth(0).getByRole("button", { name: "Сделать текущим" }).click();
  await waitUntil(() => stub.calls("/api/profile/switch").length === 1);
  assert.deepEqual(stub.calls("/api/profile/switch")[0], { id: "a" });
  await page.waitForSelector("#profs .prof.act:has-text('M. S.')");

  // During the working phase only the working card shows.
  stub.state.login = { phase: "working" };
  await polls(page, 1);
  for (const sel of ["#profs", "#loginForm", "#codeForm"]) assert.ok(!(await visible(page, sel)), sel);
  assert.ok(await visible(page, "#aWork"));
});

test("rename and delete dialogs: Escape and backdrop cancel, empty name falls back, delete confirms in red", async t => {
  const { page, stub } = await session(browser, t, signedIn({
    profiles: { active: "000000000001", list: [{ id: "000000000001", label: "Основной", name: "I. P.", email: "iv***@mail.ru" }, { id: "2", name: "M. S.", email: "ma***@icloud.com" }] },
  }));
  const card = page.locator("#profs .prof").first();

  await card.getByRole("button", { name: "Переименовать" }).click();
  const dlg = page.getByRole("dialog");
  await dlg.waitFor();
  assert.equal(await dlg.locator("#dlgText").innerText(), "Название профиля (пусто — как в Apple ID):");
  assert.equal(await page.inputValue("#dlgInput"), "Основной");
  assert.equal(await page.evaluate(() => document.activeElement.id), "dlgInput");
  assert.ok(await page.evaluate(() => document.getElementById("main").inert), "the page behind is inert");
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "hidden" });
  assert.equal(stub.calls("/api/profile/rename").length, 0);
  assert.ok(!(await page.evaluate(() => document.getElementById("main").inert)));

  await card.getByRole("button", { name: "Переименовать" }).click();
  await dlg.waitFor();
  await page.mouse.click(5, 5); // the backdrop
  await dlg.waitFor({ state: "hidden" });
  assert.equal(stub.calls("/api/profile/rename").length, 0);

  await card.getByRole("button", { name: "Переименовать" }).click();
  await dlg.waitFor();
  await page.fill("#dlgInput", "");
  await page.keyboard.press("Enter");
  await waitUntil(() => stub.calls("/api/profile/rename").length === 1);
  assert.deepEqual(stub.calls("/api/profile/rename")[0], { id: "000000000001", label: "" });
  await page.waitForSelector("#profs .prof.act b:text-is('I. P.')");

  await page.locator("#profs .prof").nth(1).getByRole("button", { name: "Удалить" }).click();
  await dlg.waitFor();
  assert.equal(await dlg.locator("#dlgText").innerText(), "Удалить профиль M. S.? Его сессия будет удалена с компьютера, скачанные файлы останутся.");
  assert.match(await page.locator("#dlgOk").getAttribute("class"), /danger/);
  assert.ok(await page.locator("#dlgIcon.red").count() === 1);
  await page.click("#dlgOk");
  await waitUntil(() => stub.calls("/api/profile/delete").length === 1);
  assert.deepEqual(stub.calls("/api/profile/delete")[0], { id: "2" });
  await page.waitForFunction(() => document.querySelectorAll("#profs .prof").length === 1);

  // A refused action is told in a dialog with a single close button.
  stub.override["profile/delete"] = () => ({ ok: false, error: "Дождитесь окончания скачивания с этого аккаунта" });
  await page.locator("#profs .prof").first().getByRole("button", { name: "Удалить" }).click();
  await page.click("#dlgOk");
  await page.waitForSelector("#dlgText:text-is('Дождитесь окончания скачивания с этого аккаунта')");
  assert.equal(await page.locator("#dlgOk").innerText(), "Закрыть");
  assert.ok(!(await visible(page, "#dlgCancel")));
  await page.keyboard.press("Escape");
  await dlg.waitFor({ state: "hidden" });
  assert.equal(await page.locator("#profs .prof").count(), 1);
});

test("adding another Apple ID opens the form while signed in and closes it when a sign-in completes", async t => {
  const { page, stub } = await session(browser, t, signedIn());
  assert.ok(!(await visible(page, "#loginForm")));
  await page.click(".add-profile");
  assert.ok(await visible(page, "#loginForm"));
  assert.ok(await visible(page, "#loginClose"));
  assert.equal(await page.inputValue("#email"), "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "email");
  assert.equal(await page.locator(".add-profile").count(), 0);

  await page.click("#loginClose");
  assert.ok(!(await visible(page, "#loginForm")));
  await waitUntil(() => stub.calls("/api/login/cancel").length === 1);

  await page.click(".add-profile");
  stub.state.logins = 1;
  await polls(page, 1);
  assert.ok(!(await visible(page, "#loginForm")));
});

test("late or older-connection state replies are dropped", async t => {
  const { page, stub } = await session(browser, t, { deviceSession: 5, version: "1.0.0" });
  // A slow reply carrying an older state arrives after a fast newer one.
  stub.stateDelay = 700;
  const slow = page.evaluate(() => Api.refresh());
  await new Promise(r => setTimeout(r, 150));
  stub.stateDelay = 0;
  stub.state.version = "2.0.0";
  await page.evaluate(() => Api.refresh());
  assert.equal(await text(page, "#ver"), "v2.0.0");
  await slow;
  assert.equal(await text(page, "#ver"), "v2.0.0");

  // A reply from an earlier device session never replaces a later one.
  stub.state.deviceSession = 4;
  stub.state.version = "3.0.0";
  await page.evaluate(() => Api.refresh());
  assert.equal(await text(page, "#ver"), "v2.0.0");
  stub.state.deviceSession = 6;
  await page.evaluate(() => Api.refresh());
  assert.equal(await text(page, "#ver"), "v3.0.0");
});

test("dropped files are sent one by one with the token and their names", async t => {
  const { page, stub } = await session(browser, t, {});
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File([new Uint8Array(3000)], "Банк клиент.ipa"));
    dt.items.add(new File(["x"], "notes.txt"));
    window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt }));
    window.__over = document.getElementById("drop").classList.contains("over");
    window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, cancelable: true }));
  });
  assert.ok(await page.evaluate(() => window.__over));
  assert.ok(!(await page.locator("#drop.over").count()));
  await page.getByRole("dialog").waitFor();
  assert.equal(await text(page, "#dlgText"), "Это не файл .ipa");
  assert.deepEqual(stub.dropped, [{ name: "Банк клиент.ipa", size: 3000 }, { name: "notes.txt", size: 1 }]);
  await page.click("#dlgOk");
  assert.equal(await text(page, "#dropStat"), "");
});

test("English mode translates live content and Russian comes back exactly", async t => {
  const { page, stub } = await session(browser, t, {});
  await page.click("[data-lang-btn=en]");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await text(page, ".dash h1 span"), "to your iPhone.");
  assert.equal(await page.getAttribute("#email", "placeholder"), "Apple ID e-mail");
  await waitUntil(() => stub.calls("/api/settings").length === 1);
  assert.deepEqual(stub.calls("/api/settings")[0], { theme: "system", lang: "en" });
  stub.state.jobs = [{ id: 1, kind: "download", title: "X", stage: "download", pct: -1, bytes: 0, done: false, started: 1 }];
  await polls(page, 1);
  assert.equal(await page.locator("#jobCnt").textContent(), "1 running");
  await page.click("[data-lang-btn=ru]");
  assert.equal(await page.locator("#jobCnt").textContent(), "1 в работе");
  assert.equal(await page.locator(".dash h1").innerHTML(), "Верните приложения <span>на свой iPhone.</span>");
  assert.equal(await page.getAttribute("#email", "placeholder"), "Почта Apple ID");

  // The saved choice comes back with the page.
  await page.click("[data-lang-btn=en]");
  await waitUntil(() => stub.prefs.lang === "en");
  await page.reload();
  await page.waitForSelector("#main:not([hidden])");
  assert.equal(await page.evaluate(() => [document.documentElement.lang, Shell.langChosen]).then(String), "en,en");
  assert.equal(await text(page, ".dash h1 span"), "to your iPhone.");
  assert.equal(await page.locator("[data-lang-btn=en]").getAttribute("aria-pressed"), "true");
});

test("download by App Store id or link: digits after id, bare ids, short numbers refused", async t => {
  const { page, stub } = await session(browser, t, signedIn());
  await page.getByRole("tab", { name: "По ID или ссылке" }).click();
  const cases = [
    ["https://apps.apple.com/ru/app/sberbank/id564177498?l=en", 564177498],
    ["  564177498 ", 564177498],
    ["ID1234567", 1234567],
    ["1234", null],
    ["https://apps.apple.com/app/id12", null],
  ];
  for (const [input, id] of cases) {
    const before = stub.calls("/api/download").length;
    await page.fill("#idInput", input);
    await page.click("#idGo");
    if (id === null) {
      await page.waitForSelector("#idErr:has-text('Вставьте числовой ID или ссылку вида')");
      assert.equal(stub.calls("/api/download").length, before, input);
      continue;
    }
    await waitUntil(() => stub.calls("/api/download").length === before + 1);
    assert.deepEqual(stub.calls("/api/download").pop(), { id, install: false }, input);
    await page.waitForFunction(() => document.getElementById("idInput").value === "");
    assert.equal(await text(page, "#idErr"), "");
  }
  stub.override.download = () => ({ ok: false, error: "Этого приложения нет на аккаунте" });
  await page.fill("#idInput", "564177498");
  await page.click("#idGo");
  await page.waitForSelector("#idErr:has-text('Этого приложения нет на аккаунте')");
  assert.equal(await page.inputValue("#idInput"), "564177498");

  stub.state.account = { known: true, loggedIn: false, info: null };
  await polls(page, 1);
  assert.ok(await page.locator("#idGo").isDisabled());
});

test("update strip: a newer release opens the website", async t => {
  const { page, stub } = await session(browser, t, {});
  assert.ok(!(await visible(page, "#upd")));
  stub.override["update/site"] = () => ({ ok: true, link: "" });
  stub.state.update = { version: "1.7.0" };
  await polls(page, 1);
  assert.ok(await visible(page, "#upd"));
  assert.equal(await text(page, "#updText"), "Вышла версия 1.7.0");
  assert.equal(await text(page, "#updGo"), "Скачать");
  await page.click("#updGo");
  await waitUntil(() => stub.calls("/api/update/site").length === 1);
  await page.waitForFunction(() => !document.getElementById("updGo").disabled);

  delete stub.state.update;
  await polls(page, 1);
  assert.ok(!(await visible(page, "#upd")));
});
