// English mode against the stand-in server: every screen of the page, in every state the
// walk below reaches, is checked for Russian left over (user data here is Latin, so any
// Cyrillic is a missing translation), and switching back gives the exact Russian document.
// VELMORA_SCREENSHOTS=1 saves a picture of each screen in English (tests/web/artifacts).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { launch, open, session: openSession, polls, ARTIFACTS } = require("./browser.js");

const SAVE = process.env.VELMORA_SCREENSHOTS === "1";
let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser?.close(); });

// Visible or not, every text node and translated attribute of the document that still has
// Cyrillic; the letter under an app's icon is the first one of its name (user data).
const leftovers = page => page.evaluate(names => {
  const CYR = /[А-яЁё]/, left = [];
  // Buttons name their app: a Russian app name there is user data.
  const unnamed = v => names.reduce((s, n) => s.split(n).join(""), v);
  const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = w.nextNode());) if (!n.parentElement.closest("script,style,.app-icon") && CYR.test(n.nodeValue)) left.push(n.nodeValue.trim());
  for (const el of document.body.querySelectorAll("*"))
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      if (v && CYR.test(a === "aria-label" ? unnamed(v) : v)) left.push(a + "=" + v);
    }
  return [...new Set(left)];
}, NAMES);

const { NAMES, livedIn } = require("./lived_in.js");

async function session(t, state, opts = {}) {
  const o = await openSession(browser, t, state, { locale: "en-US", ...opts });
  assert.equal(await o.page.evaluate(() => I18n.LANG), (opts.locale || "en").slice(0, 2), "the browser's language decides");
  return o;
}

test("every screen in English: no Russian left in any state the walk reaches", async t => {
  const { page, stub, errors } = await session(t, livedIn());
  const found = {};
  const check = async (name, shotIt = false) => {
    const left = await leftovers(page);
    if (left.length) found[name] = left;
    if (SAVE && shotIt) await page.screenshot({ path: path.join(ARTIFACTS, "en-" + name + ".png"), fullPage: true });
  };
  const set = async patch => { Object.assign(stub.state, patch); await polls(page, 1); };
  const dialog = async (name, open) => {
    await open();
    await page.getByRole("dialog").waitFor();
    await check(name);
    if (SAVE) await page.locator("#dlgCard").screenshot({ path: path.join(ARTIFACTS, "en-dialog-" + name + ".png") });
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !Dialog.resolve);
    // A closed dialog stays on screen for its fade; the next one must not be taken for it.
    await page.getByRole("dialog").waitFor({ state: "hidden" });
  };

  await check("lived-in", true);
  // The catalog names of the dictionary, the job stages and a server message in a job.
  assert.match(await page.locator("#popList").innerText(), /VK Video/);
  assert.match(await page.locator("#jobList").innerText(), /The iPhone refused the app \(signature check failed\)\. A valid provisioning/);

  // Apps: every tab, the chips, a search without match, the id form's refusal.
  for (const tab of ["owned", "byid", "phone", "popular"]) {
    await page.click(`[data-tab=${tab}]`);
    await check("tab-" + tab, tab !== "popular");
  }
  await page.click("[data-cat=bank]");
  await check("chip-bank");
  await page.fill("#popSearch", "nothing like this");
  await check("search-empty");
  await page.fill("#popSearch", "");
  await page.click("[data-tab=byid]");
  await page.fill("#idInput", "12");
  await page.click("#idGo");
  await page.waitForSelector("#idErr:not(:empty)");
  await check("byid-error");
  await page.click("[data-tab=popular]");
  await set({ catalog: { ...stub.state.catalog, left: 4 } });
  await check("catalog-checking");

  // The library's pager and its second page.
  await page.locator('[data-pg="lib"][data-to="2"]').first().click();
  await check("library-page-2");

  // Dialogs.
  await dialog("delete-profile", () => page.locator("#profs .prof").nth(1).getByRole("button", { name: "Delete" }).click());
  await dialog("rename-profile", () => page.locator("#profs .prof").nth(0).getByRole("button", { name: "Rename" }).click());
  await dialog("clear-library", () => page.click("#libClear"));
  await dialog("delete-file", () => page.locator("#libList [data-act=delfile]").first().click());
  stub.override["library-export"] = () => ({ ok: true, job: stub.doneJob("export", { count: 12, file: "/home/user/Downloads/Velmora-2026-01-02.zip" }), error: "" });
  await dialog("export", () => page.click("#libExport"));
  stub.override["library-import"] = () => ({ ok: true, error: "", job: stub.doneJob("import", { added: 12, known: 2, damaged: 1, names: NAMES.slice(5).concat(["A", "B", "C", "D", "E"]) }) });
  await dialog("import", () => page.click("#libImport"));
  stub.override["library-import"] = () => ({ ok: false, error: "Можно удалять только файлы из папки загрузок" });
  await dialog("import-failed", () => page.click("#libImport"));
  stub.override.download = () => ({ ok: false, error: "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: попробуйте другой Apple ID." });
  await dialog("download-refused", () => page.locator("#popList [data-act=dl]:not([disabled])").first().click());
  await dialog("drop-refused", () => page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["x"], "notes.txt"));
    window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, cancelable: true }));
  }));

  // The phone in every problem state.
  for (const problem of ["no_usbmuxd", "no_device", "not_paired", "not_trusted", "locked", "other"]) {
    await set({ device: { connected: problem !== "no_device", problem }, installed: null });
    await check("device-" + problem, problem === "locked");
  }

  // Sign-in: a lapsed session with a refusal, the working card, the code form with its error.
  await set({ account: { known: true, loggedIn: false, info: null }, login: { phase: "error", message: "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова." } });
  await check("signed-out", true);
  await set({ login: { phase: "working" } });
  await check("signing-in");
  await set({ login: { phase: "need_code", message: "Код подтверждения не подошёл. Запросите новый." } });
  await check("code");
  await set({ account: { known: false, loggedIn: false, info: null }, login: { phase: "idle" } });
  await check("checking-sign-in");

  // Components: missing, installing, failed.
  const setupJob = (stage, done, error) => ({ id: 40, kind: "setup", title: "Установка компонентов", stage, pct: 30, bytes: 5e6, done, error, started: 1 });
  await set({ setup: { ok: false, ipatool: false }, ipatool: { ready: false }, jobs: [] });
  await check("components", true);
  await set({ jobs: [setupJob("ipatool", false)] });
  await check("components-installing");
  await set({ jobs: [setupJob("ipatool", true, "Не удалось скачать ipatool с GitHub: нет связи. Проверьте интернет или VPN и нажмите «Попробовать снова». Можно положить ipatool (версии 2.2.0 или новее) вручную: файл ipatool в папку /home/u/.local/share/velmora/tools — программа возьмёт его сама.")] });
  await check("components-failed");

  assert.deepEqual(found, {}, "Russian left in English mode: " + JSON.stringify(found, null, 1));
  assert.deepEqual(errors, []);
});

test("switching back restores the exact Russian document, white space included", async t => {
  const { page, stub } = await session(t, livedIn(), { locale: "ru-RU" });
  assert.equal(await page.evaluate(() => I18n.LANG), "ru");
  // App icons that fail to load are taken out by the page at their own pace: left out here.
  const body = () => page.evaluate(() => document.body.innerHTML.replace(/<img [^>]*>/g, ""));
  const russian = await body();
  await page.click("[data-lang-btn=en]");
  // Leading and trailing white space of a translated text stays where it was.
  const desc = await page.evaluate(() => [...document.getElementById("libDesc").childNodes].map(n => n.textContent));
  assert.equal(desc[1], " · 12 apps on this computer");
  assert.deepEqual(await leftovers(page), []);
  // A redraw in English adds new Russian text: translated before anyone sees it.
  const seenRussian = await page.evaluate(() => new Promise(resolve => {
    let saw = false;
    const o = new MutationObserver(() => { if (/в работе/.test(document.getElementById("jobCnt").textContent)) saw = true; });
    o.observe(document.body, { subtree: true, childList: true, characterData: true });
    requestAnimationFrame(() => requestAnimationFrame(() => { o.disconnect(); resolve(saw); }));
    State.S.jobs = State.S.jobs.concat([{ id: 99, kind: "download", title: "Lamoda", stage: "download", pct: 5, done: false, started: 1 }]);
    Main.render();
  }));
  assert.equal(seenRussian, false);
  assert.equal(await page.locator("#jobCnt").textContent(), "5 running");
  await polls(page, 1);  // back to the server's state
  await page.click("[data-lang-btn=ru]");
  const back = await body();
  const at = [...back].findIndex((c, i) => c !== russian[i]);
  assert.equal(back, russian, "first difference at " + at + ": " + JSON.stringify(back.slice(at - 200, at + 200)) + " vs " + JSON.stringify(russian.slice(at - 200, at + 200)));
  assert.deepEqual(stub.calls("/api/settings").map(b => b.lang), ["en", "ru"]);
});
