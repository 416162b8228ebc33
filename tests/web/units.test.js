// The page's pure helpers, run inside the page itself (they are script globals there).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { startStub } = require("./stub.js");
const { launch, open } = require("./browser.js");

let stub, browser, page;
test.before(async () => {
  stub = await startStub();
  browser = await launch();
  ({ page } = await open(browser, stub.url));
});
test.after(async () => { await browser?.close(); await stub?.close(); });

test("mb formats sizes in МБ and ГБ with a decimal point", async () => {
  const cases = [
    [0, ""], [null, ""], [50000000, "47.7 МБ"], [1000000000, "954 МБ"], [100000000, "95.4 МБ"],
    [100000001, "95 МБ"], [1500000000, "1.40 ГБ"], [1048576, "1.0 МБ"],
  ];
  const got = await page.evaluate(cs => cs.map(([b]) => mb(b)), cases);
  assert.deepEqual(got, cases.map(c => c[1]));
});

test("appsWord picks the Russian plural", async () => {
  const cases = [[1, "1 приложение"], [3, "3 приложения"], [5, "5 приложений"], [11, "11 приложений"], [12, "12 приложений"],
    [21, "21 приложение"], [22, "22 приложения"], [112, "112 приложений"], [0, "0 приложений"], [101, "101 приложение"]];
  const got = await page.evaluate(cs => cs.map(([n]) => appsWord(n)), cases);
  assert.deepEqual(got, cases.map(c => c[1]));
});

test("jobPct folds transfer and install into one bar", async () => {
  const cases = [
    [{ stage: "upload", pct: 50 }, 35], [{ stage: "upload", pct: 100 }, 70], [{ stage: "install", pct: 0 }, 70],
    [{ stage: "install", pct: 50 }, 85], [{ stage: "install", pct: 100 }, 100], [{ stage: "download", pct: 42 }, 42],
    [{ stage: "upload", pct: -1 }, -1], [{ stage: "queued", pct: -1 }, -1],
  ];
  const got = await page.evaluate(cs => cs.map(([j]) => jobPct(j)), cases);
  assert.deepEqual(got, cases.map(c => c[1]));
});

test("cmpVersion compares numerically, missing or odd parts count as zero", async () => {
  const cases = [["1.10", "1.9", 1], ["2.0", "2", 0], ["1.2.3", "1.2.4", -1], ["1.x", "1.0", 0], ["10", "9.9.9", 1], ["", "0", 0]];
  const got = await page.evaluate(cs => cs.map(([a, b]) => cmpVersion(a, b)), cases);
  assert.deepEqual(got, cases.map(c => c[2]));
});

test("pager shows its range and a window of page buttons", async () => {
  const run = (n, p) => page.evaluate(([n, p]) => {
    pages.lib = p;
    const r = pageOf("lib", Array.from({ length: n }, (_, i) => i + 1));
    const d = document.createElement("div");
    d.innerHTML = r.html;
    return {
      page: pages.lib, rows: r.rows,
      range: d.querySelector(".pager > span")?.textContent ?? "",
      buttons: [...d.querySelectorAll(".pg > *")].map(b => b.textContent),
      current: d.querySelector(".cur")?.textContent ?? "",
      prevOff: !!d.querySelector('[data-to]')?.disabled,
      nextOff: !![...d.querySelectorAll('[data-to]')].pop()?.disabled,
    };
  }, [n, p]);

  let r = await run(23, 3);
  assert.equal(r.range, "21–23 из 23");
  assert.deepEqual(r.buttons, ["← Назад", "1", "2", "3", "Далее →"]);
  assert.deepEqual(r.rows, [21, 22, 23]);
  assert.equal(r.nextOff, true);

  r = await run(100, 5);
  assert.deepEqual(r.buttons, ["← Назад", "1", "…", "4", "5", "6", "…", "10", "Далее →"]);
  assert.equal(r.current, "5");

  r = await run(47, 1);
  assert.equal(r.range, "1–10 из 47");
  assert.equal(r.prevOff, true);

  // A page number beyond the end is pulled back; ten items or fewer hide the pager.
  r = await run(15, 9);
  assert.equal(r.page, 2);
  assert.deepEqual(r.rows, [11, 12, 13, 14, 15]);
  r = await run(10, 1);
  assert.equal(r.range, "");
  assert.equal(r.rows.length, 10);
});

test("initials, display names and escaping", async () => {
  const got = await page.evaluate(() => ({
    ini: ["Ivan Petrov", "I. P.", "iv***@mail.ru", "Основной", "", "***", "Ёлка"].map(initials),
    names: [{ label: "Рабочий", name: "I. P." }, { name: "I. P.", email: "a***@b.c" }, { email: "a***@b.c" }, {}].map(pName),
    esc: esc(`<b a="1">'&'</b>`),
  }));
  assert.deepEqual(got.ini, ["IP", "IP", "IM", "ОС", "?", "?", "ЁЛ"]);
  assert.deepEqual(got.names, ["Рабочий", "I. P.", "a***@b.c", "Apple ID"]);
  assert.equal(got.esc, "&lt;b a=&quot;1&quot;&gt;&#39;&amp;&#39;&lt;/b&gt;");
});
