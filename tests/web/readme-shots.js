// The README's two pictures: the page in Russian, light and dark, at a desktop window's size,
// served by the stand-in server with a lived-in state.
//   node tests/web/readme-shots.js            writes docs/screenshot-light.png and -dark.png
"use strict";
const path = require("node:path");
const { startStub } = require("./stub.js");
const { launch, open, polls } = require("./browser.js");
const { livedIn } = require("./lived_in.js");

(async () => {
  const browser = await launch();
  const stub = await startStub({ state: livedIn() });
  try {
    for (const scheme of ["light", "dark"]) {
      const { page, context } = await open(browser, stub.url, { colorScheme: scheme, viewport: { width: 1280, height: 860 } });
      await page.evaluate(() => document.fonts.ready);
      await polls(page, 1);
      const file = path.resolve(__dirname, "../../docs/screenshot-" + scheme + ".png");
      await page.screenshot({ path: file });
      console.log("wrote " + file);
      await context.close();
    }
  } finally {
    await stub.close();
    await browser.close();
  }
})().catch(e => { console.error(e); process.exit(1); });
