// The page by keyboard alone: focus survives the redraws of the 1.5 s poll, tabs move with the
// arrow keys, a section link moves focus into its section, the sign-in forms put focus where the
// user has to act, the selection bar follows its list in tab order, and row buttons name their app.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { launch, open, session, polls } = require("./browser.js");
const { livedIn } = require("./lived_in.js");

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser?.close(); });

const focused = page => page.evaluate(() => {
  const el = document.activeElement;
  return [el.getAttribute("aria-label") || el.textContent.trim() || el.id, el.closest("[data-key]")?.dataset.key || ""];
});

test("focus stays on the same control of the same row across redraws", async t => {
  const { page, stub } = await session(browser, t, livedIn());
  // Space on a library row's box: the row is redrawn as selected, focus stays on its box.
  const box = page.locator("#libList [data-pick]").nth(1);
  const [label, key] = await box.evaluate(b => [b.getAttribute("aria-label"), b.closest("[data-key]").dataset.key]);
  await box.focus();
  await page.keyboard.press("Space");
  assert.equal(await page.locator("#selCount").innerText(), "1");
  assert.deepEqual(await focused(page), [label, key]);
  // A focused catalog button while a download's progress redraws the list at every poll.
  await page.getByRole("button", { name: "Установить Почта Mail.ru" }).focus();
  for (const pct of [10, 40]) {
    stub.state.jobs[0] = { ...stub.state.jobs[0], pct };
    await polls(page, 1);
  }
  assert.deepEqual(await focused(page), ["Установить Почта Mail.ru", "2000002"]);
  // Its row goes away: focus goes to the list, not to the page body.
  stub.state.catalog.list = stub.state.catalog.list.filter(a => a.id !== 2000002);
  await polls(page, 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), "popList");
  // Row buttons name their app, in English too.
  assert.equal(await page.locator("#popList").getByRole("button", { name: "Установить Ozon" }).count(), 1);
  await page.click('[data-lang-btn="en"]');
  assert.equal(await page.locator("#popList").getByRole("button", { name: "Install Ozon" }).count(), 1);
});

test("tabs by arrow keys, a section link moves focus, the selection bar follows its list", async t => {
  const { page } = await session(browser, t, livedIn());
  await page.getByRole("tab", { name: "Популярные" }).focus();
  await page.keyboard.press("ArrowRight");
  assert.deepEqual(await focused(page), ["Мои покупки", ""]);
  assert.equal(await page.getByRole("tab", { name: "Мои покупки" }).getAttribute("aria-selected"), "true");
  assert.ok(await page.locator("#pane-owned").isVisible());
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  assert.deepEqual(await focused(page), ["Установленные", ""]);
  // One tab stop for the whole list.
  assert.deepEqual(await page.locator("#tabs [role=tab]").evaluateAll(ts => ts.map(t => t.tabIndex)), [-1, -1, -1, 0]);

  await page.locator("#nav a", { hasText: "Скачанные" }).click();
  assert.equal(await page.evaluate(() => document.activeElement.closest("section").id), "sec-lib");

  // After the library's last control comes the selection bar, not the rest of the page.
  await page.locator("#libList [data-pick]").first().check();
  await page.locator("#libList [data-step=next]").focus();
  await page.keyboard.press("Tab");
  // (Installing waits for the running install, so the bar's first button is off.)
  assert.equal(await page.evaluate(() => document.activeElement.id), "selExport");
});

test("two-factor form takes focus at its field, a failed sign-in at its reason, a new code can be asked for", async t => {
  const { page, stub } = await session(browser, t, { ipatool: { ready: true }, account: { known: true, loggedIn: false } });
  await page.fill("#email", "ivan@mail.ru");
  await page.fill("#password", "secret");
  await page.click("#loginGo");
  await page.locator("#codeForm").waitFor();
  await page.waitForFunction(() => document.activeElement.id === "code");
  // A new code needs the password again: back to the form, with the address kept.
  await page.click("#codeAgain");
  await page.waitForFunction(() => document.activeElement.id === "password");
  assert.equal(await page.inputValue("#email"), "ivan@mail.ru");
  assert.equal(await page.locator("#loginErr").innerText(), "Введите пароль ещё раз: Apple пришлёт новый код.");

  stub.state.login = { phase: "error", message: "Неверная почта, пароль или код." };
  await polls(page, 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), "loginErr");
  assert.equal(await page.locator("#loginErr").innerText(), "Неверная почта, пароль или код.");
});
