// A lived-in state in both themes at desktop and phone width, with the layout checks a
// screenshot alone would not catch. VELMORA_SCREENSHOTS=1 also saves the pictures
// (tests/web/artifacts) for a look by eye.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { startStub } = require("./stub.js");
const path = require("node:path");
const { launch, open, shot, ARTIFACTS } = require("./browser.js");

const SAVE = process.env.VELMORA_SCREENSHOTS === "1";

function livedIn() {
  const names = ["Сбербанк Онлайн", "Т-Банк", "Альфа-Банк", "ВКонтакте", "Госуслуги", "Telegram", "ВТБ Онлайн", "Авито", "Почта Mail.ru", "Облако Mail.ru", "Газпромбанк", "VK Видео"];
  const cats = ["bank", "bank", "bank", "social", "gov", "net", "bank", "other", "other", "other", "bank", "social"];
  const list = names.map((n, i) => ({ id: 1000000 + i, name: n, bundle: "ru.example.app" + i, category: cats[i] }));
  const files = names.slice(0, 12).map((n, i) => ({
    name: `App${i}_${1000000 + i}_0a1b2c3d.ipa`, path: `/data/library/App${i}_${1000000 + i}_0a1b2c3d.ipa`, size: 48e6 + i * 9.5e6,
    modified: 1700000000 - i, appleId: "iv***@mail.ru", bundle: "ru.example.app" + i, version: "5." + i, title: n, inLibrary: true,
  }));
  files.push({ name: "Мой клиент.ipa", path: "/home/user/Downloads/Velmora/Мой клиент.ipa", size: 21e6, modified: 1, bundle: "com.example.client", version: "2.1", title: "Мой клиент" });
  return {
    account: { known: true, loggedIn: true, info: { name: "I. P.", email: "iv***@mail.ru" } },
    profiles: { active: "a1", list: [{ id: "a1", label: "Основной", name: "I. P.", email: "iv***@mail.ru" }, { id: "b2", name: "M. S.", email: "ma***@icloud.com" }] },
    device: { connected: true, name: "iPhone", ios: "17.5.1", model: "iPhone15,2" }, deviceSession: 2,
    installed: { "ru.example.app3": "5.3", "ru.example.app1": "4.0" },
    catalog: { list, owned: Object.fromEntries(list.slice(0, 8).map(a => [a.id, true]).concat([[1000009, false]])), left: 0, phoneLeft: 0 },
    downloaded: [1000000, 1000001],
    files,
    jobs: [
      { id: 1, kind: "setup", title: "Установка компонентов", stage: "done", pct: 100, bytes: 0, done: true, started: 1 },
      { id: 2, kind: "download", title: "Госуслуги", stage: "download", pct: -1, bytes: 73e6, done: false, started: 1, account: "iv***@mail.ru" },
      { id: 3, kind: "install", title: "ВКонтакте", stage: "upload", pct: 64, bytes: 0, done: false, started: 1, account: "iv***@mail.ru", file: files[3].path },
      { id: 4, kind: "download", title: "Газпромбанк", stage: "download", pct: -1, bytes: 0, done: true, error: "Нет связи с Apple. Проверьте интернет или VPN.", started: 1, account: "iv***@mail.ru" },
    ],
    update: { version: "1.7.0" },
  };
}

test("both themes at desktop and phone width: nothing overflows the phone width, no errors", async t => {
  const stub = await startStub({ state: livedIn() });
  const browser = await launch();
  t.after(async () => { await browser.close(); await stub.close(); });
  const shots = [["light", 1280, 860], ["dark", 1280, 860], ["light", 390, 844], ["dark", 390, 844]];
  for (const [scheme, width, height] of shots) {
    const { page, context, errors } = await open(browser, stub.url, { colorScheme: scheme, viewport: { width, height }, scale: width < 500 ? 2 : 1 });
    await page.evaluate(() => document.fonts.ready);
    const name = `${width < 500 ? "phone" : "desktop"}-${scheme}`;
    if (SAVE) {
      await page.screenshot({ path: path.join(ARTIFACTS, name + ".png") });
      await shot(page, name + "-full");
    }
    if (width < 500) {
      const over = await page.evaluate(() => [...document.querySelectorAll("#main *")]
        .filter(el => { const r = el.getBoundingClientRect(); return r.width > 0 && r.right > innerWidth + 1 && !el.closest(".tabs"); })
        .map(el => el.tagName + "." + el.className).slice(0, 5));
      assert.deepEqual(over, [], "elements past the right edge at phone width");
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth));
    }
    assert.deepEqual(errors, []);
    await context.close();
  }
  // A dialog over the page.
  const { page, context } = await open(browser, stub.url, { colorScheme: "light" });
  await page.locator("#profs .prof").nth(1).getByRole("button", { name: "Удалить" }).click();
  await page.getByRole("dialog").waitFor();
  // The dialog sits inside the window, whatever the width.
  const box = await page.locator("#dlgCard").boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 1280 && box.width <= 400);
  if (SAVE) await page.screenshot({ path: path.join(ARTIFACTS, "dialog-light.png") });
  await context.close();
});
