// Every fixed message the server can send, and every fixed text of the page, has an English
// form: the texts are read from the source itself (texts.js), so a new message without a
// translation fails here.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { serverTexts, pageTexts, literalTexts, pieces, CYR } = require("./texts.js");

const SRC = process.env.VELMORA_SOURCE_DIR ? path.join(process.env.VELMORA_SOURCE_DIR, "src") : path.resolve(__dirname, "../../../src");
const ctx = vm.createContext({});
ctx.window = ctx;
vm.runInContext(fs.readFileSync(path.join(SRC, "web/static/i18n.js"), "utf8") + "\nI18n.LANG = 'en'; this.T = I18n.T;", ctx);

// Pieces of longer texts that the page composes in more than one statement; the whole texts
// are checked in helpers.test.js ("English mode …").
const PARTS = {
  "Уже были в библиотеке: 12.": "the import result",
  "Повреждены или не докопированы: 12.": "the import result",
  "12 и ещё 12": "the names of the import result",
  "приложение": "appsWord", "приложения": "appsWord", "приложений": "appsWord",
  "е": "search folding (ё and е)",
  "из 12": "the purchases progress",
  "На iPhone с ID: 12.1212": "the phone note", "Выгружено: 12.": "the phone note",
  "Без ID: 12, они не из App Store.": "the phone note", "Проверяем на Apple ID: осталось 12.": "the phone note",
  "выгружено": "the search word for offloaded apps, in both languages",
  "тот Apple ID, с которого скачан файл": "the closes-help text (appleIdOf)",
  "т-банк t-bank tbank tinkoff": "other names an app is found by", "сбербанк sberbank": "other names an app is found by", "макс": "other names an app is found by",
  "скачивание": "the kinds of running work (WORK_EN)", "установка": "the kinds of running work (WORK_EN)", "архив": "the kinds of running work (WORK_EN)",
  "добавление из архива": "the kinds of running work (WORK_EN)", "копирование файлов": "the kinds of running work (WORK_EN)",
};
// Server texts that are names, shown as they are in both languages: the built-in catalog's
// app names and the words of an archive's file name.
const NAMES = new Set(["приложение", "и ещё 12"]);
const isName = t => NAMES.has(t.text) || t.file === path.join("catalog", "data.cpp");

function untranslated(list) {
  const miss = new Set();
  for (const t of list) if (CYR.test(ctx.T(t.text))) miss.add(`${t.file}:${t.line} ${t.text}`);
  return [...miss];
}

test("the server's fixed messages are found in the code and all have English", () => {
  const list = serverTexts(SRC);
  const texts = list.map(t => t.text);
  // The finder sees messages the way the code builds them: split over lines, joined with
  // values, or wrapping a cause.
  for (const known of ["Файл не найден в папке загрузок", "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, отключите VPN и антивирус, затем повторите.",
    "12 Можно положить ipatool (версии 2.2.0 или новее) вручную: файл ipatool в папку 12 — программа возьмёт его сама.", "не похоже на IPA: 12",
    "Этой версии приложения нужна iOS 12 или новее, а на iPhone iOS 12. Обновите iPhone или установите более старую версию приложения."])
    assert.ok(texts.includes(known), known);
  assert.ok(list.length >= 50, "only " + list.length + " messages found");
  assert.deepEqual(untranslated(list.filter(t => !isName(t))), []);
  // Every allowance is still needed.
  assert.deepEqual([...NAMES].filter(n => !texts.includes(n)), []);
});

test("the page's fixed texts all have English", () => {
  const list = pageTexts(path.join(SRC, "web"));
  assert.ok(list.length >= 150, "only " + list.length + " texts found");
  const parts = list.filter(t => PARTS[t.text] !== undefined);
  assert.deepEqual(untranslated(list.filter(t => PARTS[t.text] === undefined)), []);
  // Every allowance is still needed.
  assert.deepEqual([...new Set(parts.map(t => t.text))].sort(), Object.keys(PARTS).sort());
});

test("the text finder: joined literals, placeholders, markup, needles", () => {
  const cpp = literalTexts(`
    // "комментарий" is not a text
    return "Первая часть, " "вторая часть";
    std::string m = std::string("Разблокируйте на ") + host + " и повторите.";
    if (friendly(err).find("войти") != npos) x = wrap("ключ: %w", err);
    auto e = newError("больше " + std::to_string(n >> 20) + " МиБ");`, "cpp", "x.cpp").map(t => t.text);
  assert.deepEqual(cpp, ["Первая часть, вторая часть", "Разблокируйте на 12 и повторите.", "ключ: 12", "больше 12 МиБ"]);
  const js = literalTexts(`
    const a = /["']/g, b = "Текст " + esc(x) + ".";
    html += '<b title="Подсказка">' + svg("check") + "Готово</b>" + (ok ? "Да" : "Нет");
    if (msg.includes("Код")) retry();`, "js", "x.js").map(t => t.text);
  assert.deepEqual(js, ["Текст 12.", '<b title="Подсказка"><i></i>Готово</b>12', "Да", "Нет"]);
  // A template literal is one text with a placeholder per ${…}; texts inside an expression,
  // a nested template among them, are texts of their own.
  const tpl = literalTexts("row = html`<b title=\"Файл ${name}\">${Util.svg(\"x\")}Готово: ${n} ${ok ? html`<i>Да {x}</i>` : \"Нет}\"}</b>` + \"Конец\";", "js", "x.js").map(t => t.text);
  assert.deepEqual(tpl, ['<b title="Файл 12"><i></i>Готово: 12 12</b>Конец', "<i>Да {x}</i>", "Нет}"]);
  assert.deepEqual(pieces('<b title="Подсказка"><i></i>Готово</b> и <code>x</code> дальше'), ["Подсказка", "Готово", "и", "дальше"]);
});
