// Device panel, tasks, downloaded apps and own files against the stand-in server: what each
// state draws, what each control sends, and the side navigation's highlight.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { startStub } = require("./stub.js");
const { launch, open, told, waitUntil, session, polls } = require("./browser.js");

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser?.close(); });

const lib = (n, extra = {}) => ({
  name: `App${n}_${100 + n}_aaaaaaaa.ipa`, path: `/data/library/App${n}_${100 + n}_aaaaaaaa.ipa`, size: 10485760 * (n + 1), modified: 1000 - n,
  appleId: "iv***@mail.ru", bundle: "ru.app" + n, version: "1." + n, title: "Приложение " + n, inLibrary: true, ...extra,
});
const ready = { device: { connected: true, name: "Мой iPhone", ios: "17.5" }, deviceSession: 1 };

test("device panel: ready facts, the system's advice, steps and a second look", async t => {
  const { page, stub } = await session(browser, t, { ...ready, installed: { a: "1", b: "2" } });
  assert.match(await page.locator("#devPanel").innerText(), /Мой iPhone\s+Подключён · доверие есть\s+Можно устанавливать[\s\S]*Модель\s+iPhone\s+iOS\s+17\.5\s+Свободно\s+—\s+Приложений\s+2[\s\S]*Не отключайте кабель во время установки\./i);
  // Heading, tag, picture, advice and the top strip tell one story per state.
  const cases = [
    [{ connected: false, problem: "no_usbmuxd" }, "Служба usbmuxd не установлена или остановлена.", "Нет службы для iPhone", "Нет службы", "", "нет связи", "нет службы"],
    [{ connected: false, problem: "no_usbmuxd" }, "", "Нет службы для iPhone", "Нет службы", "Нет драйвера Apple — установите компоненты вверху.", "нет связи", "нет службы"],
    [{ connected: true, problem: "locked" }, "", "iPhone заблокирован", "Заблокирован", "Разблокируйте iPhone.", "заблокирован", "заблокирован"],
    [{ connected: true, problem: "not_trusted" }, "", "iPhone не доверяет компьютеру", "Нет доверия", "Разблокируйте iPhone и нажмите «Доверять».", "нет доверия", "нет доверия"],
    [{ connected: true, problem: "strange" }, "", "Нет связи с iPhone", "Нет связи", "Не удалось связаться с iPhone.", "нет связи", "нет связи"],
    [{}, "", "iPhone не найден", "Ожидание устройства", "Подключите iPhone кабелем.", "нет iPhone", "не подключён"],
  ];
  for (const [device, advice, title, tag, line, pic, strip] of cases) {
    Object.assign(stub.state, { device, deviceAdvice: advice });
    await polls(page, 1);
    assert.equal((await page.locator("#devPanel h3").innerText()).replace(/\s+/g, " "), title + " " + tag);
    assert.equal(await page.locator("#devPanel .line").innerText(), line || advice);
    assert.equal(await page.locator("#devPanel .phone-screen").textContent(), pic);
    assert.equal(await page.locator("#strip .status-item").nth(2).locator(".status-value").textContent(), strip);
    assert.equal(await page.locator("#devPanel .steps > div").count(), 3);
  }
  const again = page.locator('#devPanel [data-act="recheck"]');
  const before = stub.calls("/api/state").length;
  await again.click();
  await page.locator('#devPanel [data-act="recheck"]:disabled', { hasText: "Ищем устройство…" }).waitFor();
  await page.locator('#devPanel [data-act="recheck"]:enabled', { hasText: "Проверить снова" }).waitFor({ timeout: 5000 });
  assert.ok(stub.calls("/api/state").length > before);
});

test("tasks: what stays listed, newest first, statuses, retry, cancel and clear", async t => {
  const again = { route: "download", body: { id: 42, name: "Сломанное", install: true } };
  const jobs = [
    { id: 1, kind: "setup", title: "Установка компонентов", stage: "done", pct: 100, done: true },
    { id: 2, kind: "download", title: "Готовое", stage: "done", pct: 100, bytes: 5, done: true, file: "/data/library/x.ipa" },
    { id: 3, kind: "download", title: "Сломанное", stage: "download", pct: -1, bytes: 0, done: true, error: "Нет связи с Apple.", note: "Подсказка", retry: again },
    { id: 4, kind: "download", title: "Отменённое", stage: "canceled", pct: -1, done: true, canceled: true },
    { id: 7, kind: "install", title: "Поставленное", stage: "done", pct: 100, done: true, file: "/data/library/z.ipa" },
    { id: 5, kind: "install", title: "Ставится", stage: "upload", pct: 50, done: false, account: "iv***@mail.ru", file: "/data/library/y.ipa" },
    { id: 6, kind: "download", title: "Качается", stage: "download", pct: -1, bytes: 73400320, done: false },
  ];
  const { page, stub } = await session(browser, t, { jobs });
  const rows = page.locator("#jobList .job");
  // Finished work stays as done, so a success is confirmed; the set-up has a section of its own.
  assert.deepEqual(await rows.locator("b").allInnerTexts(), ["Качается", "Ставится", "Поставленное", "Отменённое", "Сломанное", "Готовое"]);
  assert.equal(await page.locator("#jobCnt").innerText(), "2 в работе");
  assert.deepEqual(await rows.locator(".job-state").allInnerTexts(), ["Скачивание · 70.0 МБ", "Передача на iPhone · 35%", "Установлено", "Отменено", "Ошибка", "Скачано"]);
  assert.deepEqual(await rows.evaluateAll(rs => rs.map(r => r.classList.contains("ok"))), [false, false, true, false, false, true]);
  assert.equal(await rows.nth(1).locator("small").innerText(), "Установка · iv***@mail.ru");
  assert.equal(await rows.nth(0).locator("[data-job-bar]").getAttribute("class"), "job-bar indeterminate");
  assert.equal(await rows.nth(1).locator("[data-job-bar] i").evaluate(i => i.style.width), "35%");
  assert.equal(await rows.nth(4).locator(".box.red").innerText(), "Нет связи с Apple.");
  assert.equal(await rows.nth(4).locator(".box:not(.red)").innerText(), "Подсказка");
  // The file's icon (the stand-in has none, so the picture is gone again by now: read the markup).
  assert.ok((await page.evaluate(() => Util.$("jobList")._html)).includes('src="/file-icon?t=' + stub.token + '&amp;name=y.ipa"'));

  // A failed task that says how to start it again offers "Повторить", named for its app; it
  // sends the same request again, and a refusal is told.
  assert.deepEqual(await page.locator('#jobList [data-act="retry"]').evaluateAll(bs => bs.map(b => b.getAttribute("aria-label"))), ["Повторить Сломанное"]);
  stub.override.download = () => ({ ok: false, error: "Сначала войдите в Apple ID" });
  await page.getByRole("button", { name: "Повторить Сломанное" }).click();
  assert.equal(await told(page), "Сначала войдите в Apple ID");
  stub.override.download = () => ({ ok: true, error: "" });
  await page.getByRole("button", { name: "Повторить Сломанное" }).click();
  await waitUntil(() => stub.calls("/api/download").length === 2);
  assert.deepEqual(stub.calls("/api/download"), [again.body, again.body]);
  await page.locator('#jobList [data-act="retry"]').waitFor({ state: "detached" });  // started again: offered once

  // Only a running download can be cancelled; a refusal is told.
  assert.equal(await page.locator('#jobList [data-act="cancel"]').count(), 1);
  stub.override["jobs/cancel"] = () => ({ ok: false, error: "Скачивание уже закончилось, отменить нельзя" });
  await rows.nth(0).getByRole("button", { name: "Отменить Качается" }).click();
  assert.equal(await told(page), "Скачивание уже закончилось, отменить нельзя");
  assert.deepEqual(stub.calls("/api/jobs/cancel"), [{ id: 6 }]);
  await page.click("#jobsClear");
  await waitUntil(() => stub.calls("/api/jobs/clear").length === 1);
  await page.waitForFunction(() => document.querySelectorAll("#jobList .job").length === 2);
  assert.deepEqual(await rows.locator("b").allInnerTexts(), ["Качается", "Ставится"]);
  assert.equal(await page.locator("#jobsClear").evaluate(b => getComputedStyle(b).visibility), "hidden");
  stub.state.jobs = [];
  await polls(page, 1);
  assert.ok(await page.locator("#jobEmpty", { hasText: "Пока ничего. Скачанные приложения появятся ниже." }).isVisible());
  assert.ok(!(await page.locator("#jobCnt").isVisible()));
});

test("library: fresh files first, phone tags, the closing help, installs blocked while one runs", async t => {
  const files = [lib(0), lib(1, { modified: 5 }), lib(2), { name: "own.ipa", path: "/out/own.ipa", size: 2097152, modified: 9, bundle: "ru.own", version: "2.0", title: "Своё" }];
  const { page, stub } = await session(browser, t, {
    ...ready, installed: { "ru.app0": "0.9", "ru.app2": "1.2" }, files,
    jobs: [{ id: 1, kind: "download", title: "Приложение 1", stage: "done", pct: 100, done: true, file: files[1].path }],
  });
  const rows = page.locator("#libList .list-row");
  const titles = async () => (await rows.locator(".app b").allInnerTexts()).map(s => s.replace(/\s+/g, " ").trim());
  assert.deepEqual(await titles(), ["Приложение 1 Новое", "Приложение 0", "Приложение 2 На iPhone"]);
  // Another version on the phone: no tag, but the help link; the same version: both.
  assert.equal(await rows.nth(1).locator("small").innerText(), "10.0 МБ · Закрывается?");
  assert.equal(await rows.nth(2).locator("small").innerText(), "30.0 МБ · Закрывается?");
  assert.equal(await rows.nth(0).locator("small").innerText(), "20.0 МБ");
  await rows.nth(1).getByRole("button", { name: "Закрывается?" }).click();
  const help = await told(page);
  assert.equal(help.split("\n\n").length, 3);
  assert.match(help, /выйдите и войдите под iv\*\*\*@mail\.ru\. Затем/);
  assert.equal(await page.locator("#libDesc").innerText(), "60.0 МБ · 3 приложения на этом компьютере");
  assert.equal(await page.locator("#filesList .list-row small").innerText(), "ru.own · 2.0");

  // The same version on the phone: asked first.
  await rows.nth(2).getByRole("button", { name: "Установить" }).click();
  await page.locator("#dlgText", { hasText: "Это приложение уже стоит на iPhone. Поставить заново? Данные в нём сохранятся." }).waitFor();
  stub.override.install = () => ({ ok: false, error: "Дождитесь окончания текущей установки" });
  await page.click("#dlgOk");
  assert.equal(await told(page), "Дождитесь окончания текущей установки");
  assert.deepEqual(stub.calls("/api/install"), [{ path: files[2].path }]);

  // An install runs: every install button waits, the selection bar's too.
  await rows.nth(0).locator("[data-pick]").check();
  stub.state.jobs.push({ id: 2, kind: "install", title: "x", stage: "upload", pct: 3, done: false });
  await polls(page, 1);
  const installButtons = page.locator('[data-act="install"], #selInstall');
  assert.equal(await installButtons.count(), 5);
  for (let i = 0; i < 5; i++) assert.ok(await installButtons.nth(i).isDisabled(), "button " + i);
  // No phone: the same, with the hint.
  stub.state.jobs.pop();
  stub.state.device = { connected: false, problem: "no_device" };
  await polls(page, 1);
  assert.equal(await rows.nth(0).getByRole("button", { name: "Установить" }).getAttribute("title"), "Подключите iPhone");
  assert.equal(await page.locator("#selInstall").getAttribute("title"), "Подключите iPhone");
  assert.ok(await page.locator("#selInstall").isDisabled());
});

test("selection across pages: select all, export, install and delete the selection", async t => {
  const files = Array.from({ length: 13 }, (_, i) => lib(i));
  const { page, stub } = await session(browser, t, { ...ready, installed: {}, files });
  stub.override["library-export"] = b => ({ ok: true, job: stub.doneJob("export", { count: b.paths.length || 13, file: "/home/u/Downloads/Velmora - X - 2025-03-07 14-05.zip" }), error: "" });
  // Nothing selected: the whole library.
  assert.equal(await page.locator("#libExportText").innerText(), "Всё в архив");
  await page.click("#libExport");
  assert.equal(await told(page), "Готово: 13 в архиве Velmora - X - 2025-03-07 14-05.zip. Папка с ним открылась. На другом компьютере положите архив в папку Velmora внутри «Загрузок» и нажмите «Добавить из папки».");
  assert.deepEqual(stub.calls("/api/library-export")[0], { paths: [] });

  await page.check("#pickAll");
  assert.equal(await page.locator("#selCount").innerText(), "13");
  assert.equal(await page.locator("#libList .list-row.sel").count(), 10);
  await page.locator("#libList [data-pick]").first().uncheck();
  assert.equal(await page.locator("#pickAll").evaluate(b => b.checked || !b.indeterminate), false);
  // A half-ticked box selects everything, then clears it.
  await page.click("#pickAll");
  assert.equal(await page.locator("#selCount").innerText(), "13");
  await page.click("#pickAll");
  assert.ok(!(await page.locator("#selBar").isVisible()));

  await page.locator("#libList [data-pick]").nth(2).check();
  await page.locator("#libList").getByRole("button", { name: "2", exact: true }).click();
  await page.locator("#libList [data-pick]").nth(1).check();
  assert.equal(await page.locator("#libExportText").innerText(), "Выбранные в архив (2)");
  await page.click("#selExport");
  await told(page);
  assert.deepEqual(stub.calls("/api/library-export")[1], { paths: [files[2].path, files[11].path] });

  // A file gone from the library leaves the selection.
  stub.state.files = files.filter((_, i) => i !== 11);
  await polls(page, 1);
  assert.equal(await page.locator("#selCount").innerText(), "1");
  stub.state.files = files;
  await polls(page, 1);
  await page.locator("#libList [data-pick]").nth(1).check();

  stub.override["install-many"] = () => ({ ok: false, error: "Файл не найден в папке загрузок" });
  await page.click("#selInstall");
  assert.equal(await told(page), "Файл не найден в папке загрузок");
  assert.equal(await page.locator("#selCount").innerText(), "2");
  stub.override["install-many"] = b => ({ ok: true, count: b.paths.length });
  await page.click("#selInstall");
  await page.locator("#selBar").waitFor({ state: "hidden" });
  assert.deepEqual(stub.calls("/api/install-many")[1], { paths: [files[2].path, files[11].path] });

  // Deleting the selection: one call per file, failures told, the rest unselected.
  await page.locator("#libList").getByRole("button", { name: "1", exact: true }).click();
  await page.locator("#libList [data-pick]").nth(0).check();
  await page.locator("#libList [data-pick]").nth(1).check();
  stub.override["delete-file"] = b => b.path === files[0].path ? { ok: false, error: "Можно удалять только файлы из папки загрузок" } : { ok: true, error: "" };
  await page.click("#selDelete");
  await page.locator("#dlgText", { hasText: "Удалить выбранные файлы с компьютера (2, 30.0 МБ)? С iPhone они не удалятся. Чтобы поставить их снова, придётся скачать заново." }).waitFor();
  await page.click("#dlgOk");
  assert.equal(await told(page), "Можно удалять только файлы из папки загрузок");
  await waitUntil(() => stub.calls("/api/delete-file").length === 2);
  // The count is redrawn after the last reply, not when the request arrives.
  await page.locator("#selCount", { hasText: /^1$/ }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator("#selCount").innerText(), "1");
});

test("import, clear and dropped files: the texts they end with", async t => {
  const files = [lib(0), lib(1)];
  const { page, stub } = await session(browser, t, { files, dir: "/home/u/Downloads/Velmora" });
  const names = Array.from({ length: 12 }, (_, i) => "П" + i);
  stub.override["library-import"] = () => ({ ok: true, job: stub.doneJob("import", { added: 12, known: 3, damaged: 1, names }), error: "" });
  await page.click("#libImport");
  assert.equal(await told(page), "Добавлено: 12 (П0, П1, П2, П3, П4, П5, П6, П7, П8, П9 и ещё 2). Уже были в библиотеке: 3. Повреждены или не докопированы: 1.");
  stub.override["library-import"] = () => ({ ok: false, job: 0, error: "В папке нет архивов Velmora." });
  await page.click("#libImport");
  assert.equal(await told(page), "В папке нет архивов Velmora. Папка: /home/u/Downloads/Velmora");
  assert.match(await page.locator("#libNote").innerText(), /положите его в папку \/home\/u\/Downloads\/Velmora и нажмите/);

  stub.override["clear-library"] = () => ({ ok: false, removed: 0, error: "Дождитесь окончания скачивания и установки" });
  await page.click("#libClear");
  await page.locator("#dlgText", { hasText: "Удалить все скачанные приложения с компьютера (2, 30.0 МБ)? С iPhone они не удалятся, свои файлы останутся. Чтобы поставить их снова, придётся скачать заново." }).waitFor();
  await page.click("#dlgOk");
  assert.equal(await told(page), "Дождитесь окончания скачивания и установки");

  // An archive dropped: its import's names once its job ends; then the program drops the
  // connection mid-upload (a closed port could be taken by another test's server meanwhile).
  stub.override.drop = () => ({ ok: true, name: "Velmora - X.zip", error: "", job: stub.doneJob("drop", { added: 0, known: 2, damaged: 0, names: null }) });
  const dropOne = name => page.evaluate(name => {
    const dt = new DataTransfer();
    dt.items.add(new File(["PK"], name));
    window.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, cancelable: true }));
  }, name);
  await dropOne("Velmora - X.zip");
  assert.equal(await told(page), "Добавлено: 0. Уже были в библиотеке: 2.");
  assert.equal(await page.locator("#dropStat").innerText(), "Добавлено: Velmora - X.zip");
  stub.override.drop = (b, st, req) => { req.socket.destroy(); return new Promise(() => {}); };
  await dropOne("late.ipa");
  assert.equal(await told(page), "Не удалось скопировать файл.");
  assert.equal(await page.locator("#dropStat").innerText(), "");
});

test("side navigation: the first link from the first frame at any height, the last at the bottom", async t => {
  const files = Array.from({ length: 3 }, (_, i) => lib(i));
  for (const height of [900, 700, 1400]) {
    const stub = await startStub({ state: { files } });
    const o = await open(browser, stub.url, { viewport: { width: 1280, height }, wait: false });
    try {
      // Every frame from the first paint on.
      await o.page.waitForSelector("#main:not([hidden])");
      const seen = await o.page.evaluate(() => new Promise(resolve => {
        const marks = [];
        let n = 0;
        const look = () => { marks.push(document.querySelector("#nav a.on").dataset.nav); if (++n < 20) requestAnimationFrame(look); else resolve([...new Set(marks)]); };
        look();
      }));
      assert.deepEqual(seen, ["sec-apple"], "height " + height);
      await o.page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await o.page.waitForFunction(() => document.querySelector("#nav a.on").dataset.nav === "sec-files");
      await o.page.evaluate(() => window.scrollTo(0, 0));
      await o.page.waitForFunction(() => document.querySelector("#nav a.on").dataset.nav === "sec-apple");
    } finally {
      await o.context.close();
      await stub.close();
    }
  }
});
