// An accessibility audit with axe-core of every screen the page shows, in both languages and
// both themes: no serious or critical violation anywhere. A failure lists each rule with the
// elements it found.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { startStub } = require("./stub.js");
const { launch, open, polls } = require("./browser.js");
const { livedIn } = require("./lived_in.js");

const AXE = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => { await browser?.close(); });

// Serious and critical findings of the WCAG 2.1 A and AA rules, as "rule: where" lines. The
// page's policy forbids injected scripts, so axe is evaluated through the debugging protocol.
async function audit(page) {
  await page.evaluate(AXE);
  const res = await page.evaluate(() => axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "best-practice"] }, resultTypes: ["violations"] }));
  return res.violations.filter(v => v.impact === "serious" || v.impact === "critical")
    .flatMap(v => v.nodes.slice(0, 4).map(n => v.id + ": " + n.target.join(" ") + " — " + (n.failureSummary || "").split("\n").slice(0, 2).join(" ")));
}

// Each screen: a starting state and what to do before the audit.
const SCREENS = [
  ["first start", {}, async () => {}],
  ["signed in, phone, library, tasks", livedIn(), async () => {}],
  ["purchases tab", livedIn(), async page => { await page.getByRole("tab", { name: /Мои покупки|My purchases/ }).click(); }],
  ["by ID tab", livedIn(), async page => { await page.getByRole("tab", { name: /По ID|By ID/ }).click(); }],
  ["phone tab", livedIn(), async page => { await page.getByRole("tab", { name: /Установленные|Installed/ }).click(); }],
  ["selection bar", livedIn(), async page => { await page.locator("#libList [data-pick]").first().check(); }],
  ["two-factor code", { ...livedIn(), account: { known: true, loggedIn: false }, login: { phase: "need_code", message: "Код подтверждения не подошёл. Запросите новый." } }, async () => {}],
  ["sign-in failed", { ...livedIn(), account: { known: true, loggedIn: false }, profiles: { active: "", list: [] }, login: { phase: "error", message: "Неверная почта, пароль или код." } }, async () => {}],
  ["locked phone", { ...livedIn(), device: { connected: true, problem: "locked" } }, async () => {}],
  ["dialog", livedIn(), async page => { await page.locator("#profs .prof").nth(1).locator('[data-act="delete"]').click(); await page.getByRole("dialog").waitFor(); }],
  ["compact menu", livedIn(), async page => { await page.click("#menuBtn"); }, { width: 800, height: 600 }],
];

// Names and structure follow the language, colours the theme: Russian in the light theme and
// English in the dark one cover both. VELMORA_A11Y_ONLY="ru-dark" (and the like) runs one
// combination, any of the four.
const ONLY = process.env.VELMORA_A11Y_ONLY || "";
for (const [lang, theme] of ONLY ? [ONLY.split("-")] : [["ru", "light"], ["en", "dark"]]) {
  test(`no serious or critical findings on any screen: ${lang}, ${theme}`, async t => {
    const found = [];
    for (const [name, state, act, viewport] of SCREENS) {
      const stub = await startStub({ state: JSON.parse(JSON.stringify(state)) });
      stub.prefs = { theme, lang };
      const o = await open(browser, stub.url, { colorScheme: theme, viewport });
      try {
        await polls(o.page, 1);
        await act(o.page);
        // Let the entry animations and the theme settle before colours are measured.
        await o.page.waitForTimeout(700);
        for (const f of await audit(o.page)) found.push(name + " · " + f);
      } finally {
        await o.context.close();
        await stub.close();
      }
    }
    assert.deepEqual(found, []);
  });
}
