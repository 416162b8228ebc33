// The user's whole path through the real program (VELMORA_BIN), clicked as a user would: sign
// in, find an app, download and install it on the simulated iPhone while the tasks show their
// progress, see it as new and on the phone, select files on two pages and pack them, install
// the selection, refusals told in the dialog, deleting and clearing; then, in a second scratch
// home, importing the archive, and dropping packages and archives onto the window.
// VELMORA_SCREENSHOTS=1 also saves every screen in both themes (tests/web/artifacts).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { launch, open, shot } = require("./browser.js");
const { BIN } = require("./program.js");
const { startSim, accountKey, makeIpas, startVelmora, zipEntries } = require("./world.js");

const SAVE = process.env.VELMORA_SCREENSHOTS === "1";
const EMAIL = "ivan.petrov@example.com", PASSWORD = "Pw-never-shown-9";
const KEY = accountKey(EMAIL);
const VK = { id: 564177498, bundle: "com.vk.vkclient", name: "ВКонтакте", version: "8.1" };
const AVITO = { id: 417281773, bundle: "ru.avito.app", name: "Авито", version: "150.0" };

let browser;
test.before(async () => { if (fs.existsSync(BIN)) browser = await launch(); });
test.after(async () => { await browser?.close(); });

// The dialog's text once it is open; closes it with its confirm button (or cancel).
async function dialogText(page) {
  await page.waitForFunction(() => !!Dialog.resolve);
  return page.locator("#dlgText").innerText();
}
// The next dialog may open at once (a refusal after a confirmation): wait for this one to end.
async function answer(page, confirm = true) {
  const open = await page.evaluateHandle(() => Dialog.resolve);
  await page.locator(confirm ? "#dlgOk" : "#dlgCancel").click();
  await page.waitForFunction(old => Dialog.resolve !== old, open);
}
async function told(page) {
  const t = await dialogText(page);
  assert.equal(await page.locator("#dlgOk").innerText(), "Закрыть");
  await answer(page);
  return t;
}
// Both themes of the page as it is now.
async function shots(page, name) {
  if (!SAVE) return;
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(150);
    await shot(page, "user-" + name + "-" + scheme);
  }
  await page.emulateMedia({ colorScheme: "light" });
}
// Drops files onto the window the way the browser hands them over: a drop event with files.
async function drop(page, files) {
  const list = files.map(f => ({ name: f.name, data: Buffer.from(f.data).toString("base64") }));
  await page.evaluate(list => {
    const dt = new DataTransfer();
    for (const f of list) dt.items.add(new File([Uint8Array.from(atob(f.data), c => c.charCodeAt(0))], f.name));
    window.dispatchEvent(new DragEvent("dragenter", { dataTransfer: dt, bubbles: true }));
    window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
  }, list);
}
// The page keeps seeing the state document of this moment until unfreeze() (what a page sees
// between two polls, held still).
async function freeze(page) {
  const doc = await page.evaluate(() => JSON.stringify(State.S));
  const handler = route => route.fulfill({ status: 200, contentType: "application/json", body: doc });
  await page.route("**/api/state", handler);
  return () => page.unroute("**/api/state", handler);
}
async function stateOf(prog) {
  const r = await fetch(new URL("/api/state", prog.url), { method: "POST", headers: { "X-Token": prog.token } });
  return r.json();
}
const rowOf = (page, list, title) => page.locator(list + " .list-row", { has: page.locator("b", { hasText: title }) });

test("the whole user path against the real program", { timeout: 240000 }, async t => {
  if (!browser) return t.skip("no program binary at " + BIN);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-path-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  // Slow enough per step that a 1.5 s poll sees the install's percentages.
  const sim = await startSim(dir, { install_delay_ms: 300 });
  t.after(() => sim.stop());

  // The store's packages: the one Apple delivers, and eleven already in the library.
  const vkFile = path.join(dir, "store", "vk.ipa");
  const library = Array.from({ length: 11 }, (_, i) => ({
    path: path.join(dir, "lib", `App${i + 10}_${1000010 + i}_${KEY}.ipa`), bundle: "ru.example.app" + (i + 10),
    name: "Приложение " + (i + 10), version: "1." + i, itemId: 1000010 + i, appleId: EMAIL,
  }));
  makeIpas([{ path: vkFile, ...VK, itemId: VK.id, appleId: EMAIL, size: 3000000 }, ...library]);
  const scenario = {
    email: EMAIL, name: "Ivan Petrov", password: PASSWORD,
    // A tool with a purchase list (no release has one), so the history path of the tab is walked.
    listPurchases: true,
    apps: [VK, AVITO].map(a => ({ id: a.id, bundleID: a.bundle, name: a.name, version: a.version, purchaseDate: "2021-03-01T10:00:00Z" })),
    // Six seconds: long enough for a loaded machine's polls to see the bytes so far.
    download: { ipa: vkFile, chunks: 12, delay: 0.5 },
  };
  const A = await startVelmora({
    sim, scenario,
    prepare: home => {
      fs.mkdirSync(path.join(home, "data/library"), { recursive: true, mode: 0o700 });
      library.forEach((p, i) => {
        const to = path.join(home, "data/library", path.basename(p.path));
        fs.copyFileSync(p.path, to);
        fs.utimesSync(to, 1700000000 + i, 1700000000 + i);
      });
    },
  });
  assert.ok(A, "the program started");
  t.after(() => A.stop());
  const { page, context, errors, foreign } = await open(browser, A.url);
  t.after(() => context.close());

  await t.test("the phone is found and the device panel says it is ready", async () => {
    await page.locator("#devPanel h3", { hasText: "Velmora Test iPhone" }).waitFor({ timeout: 20000 });
    assert.match(await page.locator("#devPanel").innerText(), /Подключён · доверие есть[\s\S]*Можно устанавливать/);
    assert.match(await page.locator("#nav a.on").innerText(), /^01\s*Apple ID$/);
  });

  await t.test("sign in", async () => {
    await page.fill("#email", EMAIL);
    await page.fill("#password", PASSWORD);
    await page.getByRole("button", { name: "Войти" }).click();
    await page.locator("#profs .prof.act .tag", { hasText: "Текущий" }).waitFor({ timeout: 20000 });
    await page.locator("#appsDesc", { hasText: "Аккаунт " }).waitFor();
    await shots(page, "signed-in");
  });

  await t.test("find the app and install it: the download, then the install, with their progress", async () => {
    // The purchase history, page by page, then the app's row offers to install at once.
    await page.getByRole("tab", { name: "Мои покупки" }).click();
    await page.locator("#ownLoad").click();
    await page.locator("#ownStatus", { hasText: "Найдено: 2." }).waitFor({ timeout: 20000 });
    await page.fill("#ownSearch", "вконт");
    const row = rowOf(page, "#ownList", "ВКонтакте");
    assert.equal(await page.locator("#ownList .list-row").count(), 1);
    const go = row.locator('[data-act="dl"]');
    assert.match(await go.innerText(), /Установить/);
    assert.equal(await go.getAttribute("title"), "Скачает приложение и установит на iPhone");
    await shots(page, "purchases");
    await go.click();

    // The download: a row with its progress box, a task with its bar and the bytes so far.
    await row.locator(".progress-box").waitFor();
    const task = page.locator("#jobList .job", { hasText: "ВКонтакте" });
    await task.locator("small", { hasText: "Скачивание · iv***@example.com" }).waitFor();
    await task.locator(".job-state", { hasText: /МБ/ }).waitFor({ timeout: 20000 });
    assert.equal(await task.locator("[data-job-bar]").count(), 1);
    assert.match(await page.locator("#jobCnt").innerText(), /^1 в работе$/);
    await shots(page, "downloading");
    // The install of the downloaded file follows on its own.
    const install = page.locator("#jobList .job", { has: page.locator("small", { hasText: "Установка" }) });
    await install.locator(".job-state", { hasText: /(Передача на iPhone|Установка) · \d+%/ }).waitFor({ timeout: 30000 });
    const width = await install.locator("[data-job-bar] i").evaluate(i => parseFloat(i.style.width));
    assert.ok(width > 0, "the bar grows: " + width);
    // Finished tasks stay as done until the list is cleared.
    await page.locator("#jobCnt").waitFor({ state: "hidden", timeout: 30000 });
    await sim.set({ install_delay_ms: 20 });
  });

  await t.test("the new file comes first, new and on the phone", async () => {
    const first = page.locator("#libList .list-row").first();
    await first.locator(".tag.green", { hasText: "На iPhone" }).waitFor({ timeout: 20000 });
    assert.match(await first.locator("b").innerText(), /^ВКонтакте\s+Новое\s+На iPhone$/);
    assert.match(await first.locator("small").innerText(), /^2\.9 МБ · Закрывается\?$/);
    await first.getByRole("button", { name: "Закрывается?" }).click();
    assert.match(await told(page), /вход выполнен под другим Apple ID\.\n\nНа iPhone откройте Настройки → ваше имя → Медиаматериалы и покупки, выйдите и войдите под iv\*\*\*@example\.com\. Затем откройте приложение снова\.\n\niCloud/);
    // In the app lists it is downloaded now and on the phone.
    const vk = rowOf(page, "#ownList", "ВКонтакте");
    assert.match(await vk.locator('[data-act="dl"]').innerText(), /Скачано/);
    assert.ok(await vk.locator('[data-act="dl"]').isDisabled());
    assert.match(await vk.locator(".state-cell").innerText(), /На iPhone/);
    assert.match(await page.locator("#libDesc").innerText(), /^\d+(\.\d)? МБ · 12 приложений на этом компьютере$/);
  });

  let archive;
  await t.test("select files on two pages and pack exactly those", async () => {
    await rowOf(page, "#libList", "ВКонтакте").locator("[data-pick]").check();
    await page.locator("#libList").getByRole("button", { name: "Далее →" }).click();
    const second = page.locator("#libList .list-row").first();
    const otherName = (await second.locator("b").innerText()).trim();
    await second.locator("[data-pick]").check();
    assert.equal(await page.locator("#selCount").innerText(), "2");
    assert.equal(await page.locator("#libExportText").innerText(), "Выбранные в архив (2)");
    assert.equal(await page.locator("#pickAll").evaluate(b => b.indeterminate), true);
    assert.equal(await page.locator("#selInstall").getAttribute("title"), "Установить на iPhone по очереди");
    await shots(page, "selection");
    await page.locator("#selExport").click();
    const msg = await told(page);
    const m = msg.match(/^Готово: 2 в архиве (Velmora - .+\.zip)\. Папка с ним открылась\./);
    assert.ok(m, msg);
    archive = path.join(A.home, m[1]);
    const entries = zipEntries(archive);
    assert.deepEqual(entries.map(e => e[0]).sort(), [`ВКонтакте_${VK.id}_${KEY}.ipa`, path.basename(library.find(l => l.name === otherName).path)].sort());
    assert.ok(entries.every(e => e[2] === 0), "stored, not compressed");
    assert.match(m[1], new RegExp("^Velmora - (ВКонтакте, " + otherName + "|" + otherName + ", ВКонтакте) - \\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d\\.zip$"));
  });

  await t.test("install the selection one after the other", async () => {
    const picked = await page.evaluate(() => [...Library.picked]);
    await page.locator("#selInstall").click();
    await page.locator("#selBar").waitFor({ state: "hidden" });
    let installs = [];
    for (const until = Date.now() + 30000; Date.now() < until; await new Promise(r => setTimeout(r, 200))) {
      installs = (await stateOf(A)).jobs.filter(j => j.kind === "install");
      if (installs.length === 3 && installs.every(j => j.done)) break;
    }
    assert.ok(installs.length === 3 && installs.every(j => j.done && !j.error), JSON.stringify(installs));
    // One after the other, in the order of the selection as the page sent it.
    assert.deepEqual(installs.slice(1).map(j => j.file), picked);
    await page.locator("#jobCnt").waitFor({ state: "hidden" });
    await page.locator("#jobsClear").click();
    await page.locator("#jobEmpty").waitFor();
  });

  await t.test("refusals are told in the dialog", async () => {
    // A file that vanished behind the page's back.
    const gone = library[0];
    const goneRow = () => rowOf(page, "#libList", gone.name);
    await page.locator("#libList").getByRole("button", { name: "2", exact: true }).click();
    await goneRow().waitFor();
    await goneRow().locator("[data-pick]").check();
    const unfreeze = await freeze(page);
    fs.rmSync(path.join(A.home, "data/library", path.basename(gone.path)));
    await goneRow().locator('[data-act="install"]').click();
    assert.equal(await told(page), "Файл не найден в папке загрузок");
    await page.locator("#selInstall").click();
    assert.equal(await told(page), "Файл не найден в папке загрузок");
    await page.locator("#selExport").click();
    assert.equal(await told(page), "Нет скачанных приложений для выгрузки.");
    await page.locator("#selDelete").click();
    assert.match(await dialogText(page), /^Удалить выбранные файлы с компьютера \(1, [\d.]+ [КМ]Б\)\?/);
    await answer(page);
    assert.match(await told(page), /^remove .*No such file or directory$/);
    await unfreeze();

    // Clearing while a download runs; then that download is cancelled from the tasks. It would
    // take a minute, so a slow machine cannot finish it before the cancel.
    A.ipatool.write({ ...scenario, download: { ipa: vkFile, chunks: 100, delay: 0.6 } });
    await page.getByRole("tab", { name: "По ID или ссылке" }).click();
    await page.fill("#idInput", "https://apps.apple.com/ru/app/avito/id" + AVITO.id + "?l=ru");
    await page.locator("#idGo").click();
    const task = page.locator("#jobList .job", { hasText: "ID " + AVITO.id });
    await task.waitFor();
    await page.locator("#libClear").click();
    assert.match(await dialogText(page), /^Удалить все скачанные приложения с компьютера \(\d+, /);
    await answer(page);
    assert.equal(await told(page), "Дождитесь окончания скачивания и установки");
    await task.getByRole("button", { name: "Отменить" }).click();
    // Cancelled: it stays in the list, without its cancel button, until the list is cleared.
    await task.locator(".job-state", { hasText: "Отменено" }).waitFor();
    assert.equal(await task.getByRole("button", { name: "Отменить" }).count(), 0);
    assert.equal(await page.locator("#jobsClear").evaluate(b => getComputedStyle(b).visibility), "visible");
    await page.locator("#jobsClear").click();
    await page.locator("#jobEmpty").waitFor();
  });

  await t.test("delete one file, then clear the library", async () => {
    const before = await page.locator("#navLib").innerText();
    const row = page.locator("#libList .list-row").first();
    const name = await row.locator("b").innerText();
    await row.locator('[data-act="delfile"]').click();
    assert.equal(await dialogText(page), "Удалить файл с компьютера?");
    await answer(page);
    await page.locator("#navLib", { hasText: String(Number(before) - 1) }).waitFor();
    assert.equal(await rowOf(page, "#libList", name.split("\n")[0]).count(), 0);
    await page.locator("#libClear").click();
    await answer(page);
    await page.locator("#libEmpty", { hasText: "Здесь пусто. Скачайте приложение из каталога выше." }).waitFor();
    assert.equal(fs.readdirSync(path.join(A.home, "data/library")).filter(n => n.endsWith(".ipa")).length, 0);
    await shots(page, "cleared");
  });

  await t.test("a second computer: import the archive, drop packages and archives", async () => {
    const B = await startVelmora({});
    assert.ok(B);
    t.after(() => B.stop());
    const b = await open(browser, B.url);
    t.after(() => b.context.close());
    const p2 = b.page;
    // No phone service on this one: the advice names what is missing on Linux.
    await p2.locator("#devPanel .line", { hasText: "usbmuxd" }).waitFor({ timeout: 20000 });
    await p2.locator("#libImport").click();
    assert.match(await told(p2), /^В папке нет архивов Velmora.* Папка: .*\/out$/);

    const bytes = fs.readFileSync(archive);
    await drop(p2, [{ name: path.basename(archive), data: bytes }]);
    assert.match(await told(p2), /^Добавлено: 2 \((ВКонтакте, Приложение \d+|Приложение \d+, ВКонтакте)\)\.$/);
    // Stored under a name of letters, digits, spaces, dots, dashes and underscores.
    await p2.locator("#dropStat", { hasText: /^Добавлено: Velmora - ВКонтакте Приложение 11 - [\d -]+\.zip$|^Добавлено: Velmora - Приложение 11 ВКонтакте - [\d -]+\.zip$/ }).waitFor();
    await p2.locator("#libList .list-row").nth(1).waitFor();
    await p2.locator("#libImport").click();
    assert.equal(await told(p2), "Добавлено: 0. Уже были в библиотеке: 2.");

    await drop(p2, [{ name: "Мой клиент.IPA", data: fs.readFileSync(vkFile) }, { name: "notes.pdf", data: "%PDF-1.4" }]);
    assert.equal(await told(p2), "Перетащите файл .ipa, архив Velmora (.zip)");
    const own = rowOf(p2, "#filesList", "ВКонтакте");
    await own.waitFor();
    assert.match(await own.locator("small").innerText(), /^com\.vk\.vkclient · 8\.1$/);
    assert.ok(fs.existsSync(path.join(B.home, "out/Мой клиент.ipa")));
    await drop(p2, [{ name: "photos.zip", data: fs.readFileSync(path.join(__dirname, "../fixtures/simdevice/README.md")) }]);
    assert.equal(await told(p2), "Это не архив Velmora, или он повреждён. Нужен архив, сделанный кнопкой «В архив».");
    await shots(p2, "second-computer");
    await own.locator('[data-act="delfile"]').click();
    await answer(p2);
    await p2.locator("#filesPanel").waitFor({ state: "hidden" });
    assert.deepEqual(b.errors, []);
  });

  assert.deepEqual(errors, []);
  assert.deepEqual(foreign, []);
});
