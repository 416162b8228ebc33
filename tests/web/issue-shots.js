// Pictures of the page under load and in a small window, for docs/: the library at 300
// packages, the compact menu of a small window, a failed task with its retry, and a package
// too new for the phone.
//   node tests/web/issue-shots.js   writes docs/library-300.png, docs/small-window-menu.png,
//                                   docs/task-retry.png and docs/too-new.png
"use strict";
const path = require("node:path");
const { startStub } = require("./stub.js");
const { launch, open, polls } = require("./browser.js");
const { livedIn } = require("./lived_in.js");

const out = name => path.resolve(__dirname, "../../docs/" + name + ".png");
const library = Array.from({ length: 300 }, (_, i) => ({
  name: `App${i}_${4000000 + i}_0a1b2c3d.ipa`, path: `/data/library/App${i}_${4000000 + i}_0a1b2c3d.ipa`,
  size: 1e6 + ((i * 7919) % 300) * 1e6, modified: 1700000000 + ((i * 104729) % 300),
  appleId: i % 3 ? "iv***@mail.ru" : "ma***@icloud.com", bundle: "ru.example.app" + i, version: "1." + (i % 9),
  title: ["Тинькофф", "Авито", "Сбербанк", "Ozon", "Wildberries", "Яндекс Go", "ВКонтакте", "Госуслуги"][i % 8] + " " + i, inLibrary: true,
}));

(async () => {
  const browser = await launch();
  try {
    const stub = await startStub({ state: { ...livedIn(), files: library } });
    let o = await open(browser, stub.url, { viewport: { width: 1280, height: 860 } });
    await o.page.evaluate(() => document.fonts.ready);
    await o.page.fill("#libSearch", "тинькофф");
    await o.page.selectOption("#libSort", "size");
    await o.page.locator("#libList [data-pick]").first().check();
    await o.page.locator("#sec-lib").scrollIntoViewIfNeeded();
    await o.page.evaluate(() => Util.$("sec-lib").scrollIntoView());
    await o.page.screenshot({ path: out("library-300") });
    await o.context.close();

    o = await open(browser, stub.url, { viewport: { width: 800, height: 600 } });
    await o.page.evaluate(() => document.fonts.ready);
    await o.page.click("#menuBtn");
    await o.page.screenshot({ path: out("small-window-menu") });
    await o.context.close();

    o = await open(browser, stub.url, { viewport: { width: 1280, height: 860 } });
    await o.page.evaluate(() => document.fonts.ready);
    await polls(o.page, 1);
    await o.page.locator("#sec-device").screenshot({ path: out("task-retry") });
    await o.context.close();
    await stub.close();

    // A package that needs a newer iOS than the phone's: the install stops before any upload,
    // says both numbers and offers the app's other versions.
    const lived = livedIn();
    const tooNewFile = { ...lived.files[0], minIOS: "18.0" };
    const tooNew = await startStub({ state: {
      ...lived,
      device: { ...lived.device, ios: "17.5", modelName: "iPhone 12", free: 5.2e9 },
      files: [tooNewFile, ...lived.files.slice(1)],
      jobs: [{ id: 9, kind: "install", title: tooNewFile.title || "ВКонтакте", stage: "check", pct: -1, done: true, started: 1,
        error: "Этой версии приложения нужна iOS 18.0 или новее, а на iPhone iOS 17.5. Обновите iPhone или установите более старую версию приложения.",
        tooNew: { appId: 835599320 }, retry: { route: "install", body: { path: tooNewFile.path } } }],
    } });
    o = await open(browser, tooNew.url, { viewport: { width: 1280, height: 860 } });
    await o.page.evaluate(() => document.fonts.ready);
    await polls(o.page, 1);
    await o.page.locator("#sec-device").screenshot({ path: out("too-new") });
    await o.context.close();
    await tooNew.close();
    console.log("wrote docs/library-300.png, docs/small-window-menu.png, docs/task-retry.png, docs/too-new.png");
  } finally {
    await browser.close();
  }
})().catch(e => { console.error(e); process.exit(1); });
