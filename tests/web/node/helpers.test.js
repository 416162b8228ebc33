// The page's pure helpers and rules, run from the page's own script files in a bare V8
// context (no browser, no DOM): formatting, paging, search folding, App ID parsing, the state
// readers and the translation rules.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const STATIC = path.resolve(__dirname, "../../../src/web/static");

// The files the page loads first, in its order; none of them touches the page while loading.
function pageScripts() {
  const ctx = vm.createContext({});
  ctx.window = ctx;
  for (const f of ["util.js", "i18n.js", "state.js"]) vm.runInContext(fs.readFileSync(path.join(STATIC, f), "utf8"), ctx, { filename: f });
  // Values made in the page's context have its prototypes: compare them as plain data.
  const run = (code, ...args) => {
    ctx.__args = JSON.stringify(args);
    return JSON.parse(vm.runInContext(`JSON.stringify((${code})(...JSON.parse(__args))) ?? "null"`, ctx));
  };
  run.page = name => vm.runInContext(name, ctx);
  return run;
}
const run = pageScripts();
const table = (fn, cases) => assert.deepEqual(cases.map(c => run(fn, ...c.slice(0, -1))), cases.map(c => c[c.length - 1]));

test("sizes, plurals, stage names, bars and versions", () => {
  table("Util.mb", [[0, ""], [null, ""], [50000000, "47.7 МБ"], [1000000000, "954 МБ"], [100000000, "95.4 МБ"],
    [100000001, "95 МБ"], [1500000000, "1.40 ГБ"], [1048576, "1.0 МБ"]]);
  table("Util.appsWord", [[1, "1 приложение"], [3, "3 приложения"], [5, "5 приложений"], [11, "11 приложений"], [12, "12 приложений"],
    [21, "21 приложение"], [22, "22 приложения"], [112, "112 приложений"], [0, "0 приложений"], [101, "101 приложение"]]);
  table("Util.stageName", [["upload", "Передача на iPhone"], ["ipatool", "Скачивание ipatool с GitHub"], ["mystery", "mystery"], [undefined, ""]]);
  // Transfer and install fold into one bar: 70 % transfer, 30 % install.
  table("Util.jobPct", [
    [{ stage: "upload", pct: 50 }, 35], [{ stage: "upload", pct: 100 }, 70], [{ stage: "install", pct: 0 }, 70],
    [{ stage: "install", pct: 50 }, 85], [{ stage: "install", pct: 100 }, 100], [{ stage: "download", pct: 42 }, 42],
    [{ stage: "upload", pct: -1 }, -1], [{ stage: "queued", pct: -1 }, -1], [{ stage: "download" }, -1], [null, -1],
  ]);
  // Numeric comparison; missing or odd parts count as zero.
  table("Util.cmpVersion", [["1.10", "1.9", 1], ["2.0", "2", 0], ["1.2.3", "1.2.4", -1], ["1.x", "1.0", 0], ["10", "9.9.9", 1], ["", "0", 0], [null, "0.1", -1]]);
});

test("initials, display names and name lists", () => {
  table("Util.initials", [["Ivan Petrov", "IP"], ["I. P.", "IP"], ["iv***@mail.ru", "IM"], ["Основной", "ОС"], ["", "?"], ["***", "?"], ["Ёлка", "ЁЛ"]]);
  table("Util.pName", [[{ label: "Рабочий", name: "I. P." }, "Рабочий"], [{ name: "I. P.", email: "a***@b.c" }, "I. P."], [{ email: "a***@b.c" }, "a***@b.c"], [{}, "Apple ID"], [null, "Apple ID"]]);
  table("Util.namesText", [[["A", "B"], "A, B"], [Array.from({ length: 12 }, (_, i) => "n" + i), "n0, n1, n2, n3, n4, n5, n6, n7, n8, n9 и ещё 2"]]);
  // The letter under an icon shows even when the picture fails; the picture's address is escaped.
  assert.equal(run("Util.appIcon", "/i.png?a=1&b=2", "ёж"), '<span class="app-icon"><span>Ё</span><img src="/i.png?a=1&amp;b=2" alt="" loading="lazy"></span>');
  assert.equal(run("Util.appIcon", "", ""), '<span class="app-icon"><span>?</span></span>');
});

test("markup: the html tag escapes every value in text and attributes, keeps safe markup, joins arrays", () => {
  const { html, raw, svg } = run.page("Util");
  const bad = `<img src=x onerror="a('&')">`, escaped = "&lt;img src=x onerror=&quot;a(&#39;&amp;&#39;)&quot;&gt;";
  assert.equal(String(html`<b title="${bad}">${bad}</b>`), `<b title="${escaped}">${escaped}</b>`);
  // Numbers and booleans are text; null and undefined are nothing.
  assert.equal(String(html`${0}|${false}|${true}|${null}|${undefined}`), "0|false|true||");
  // The tag's own results, pictograms and raw() go in once; arrays (nested too) join.
  const inner = html`<i>${"a&b"}</i>`;
  assert.equal(String(html`<p>${inner}${[inner, "<", [raw("<br>"), 7]]}</p>`), "<p><i>a&amp;b</i><i>a&amp;b</i>&lt;<br>7</p>");
  assert.match(String(html`<span>${svg("check")}</span>`), /^<span><svg class="[^"]+" viewBox="0 0 24 24"[^>]*><path d="m4.5 12.5 5 5 10-11"\/><\/svg><\/span>$/);
  // Markup joined with + is a plain string again: it is text, escaped.
  assert.equal(String(html`${"<b>" + inner}`), "&lt;b&gt;&lt;i&gt;a&amp;amp;b&lt;/i&gt;");
  // The result reads like the string it holds.
  assert.equal(html`<b>${"x"}</b>`.length, 8);
});

test("App ID from what the user pasted", () => {
  table("Util.appIdOf", [
    ["564177498", "564177498"], ["  564177498 ", "564177498"], ["https://apps.apple.com/ru/app/vk/id564177498", "564177498"],
    ["https://apps.apple.com/app/ID564177498?l=en", "564177498"], ["1234", ""], ["id1234", ""], ["vk", ""], ["", ""], [null, ""],
    ["56417 7498", ""],
  ]);
});

test("search folds case and ё, and matches name, bundle id or App ID", () => {
  table("Util.searchText", [["Ёлка Ещё", "елка еще"], [null, ""], [123, "123"]]);
  const app = { id: 564177498, name: "ВКонтакте: Ёлки", bundle: "com.vk.Client" };
  const match = q => run("(a, q) => Util.appMatches(a, Util.searchText(q))", app, q);
  assert.deepEqual(["", "вконтакте", "ЕЛКИ", "ёлки", "com.vk.client", "41774", "telegram", "com.vk.x"].map(match),
    [true, true, true, true, true, true, false, false]);
  assert.equal(run("(a, q) => Util.appMatches(a, q)", { id: 1, name: "X" }, "x"), true, "an app without a bundle still matches");
});

test("pager: range, window of page buttons, pulled-back page, hidden for ten or fewer", () => {
  const pager = (n, p) => run(`(n, p) => {
    Util.pages.lib = p;
    const r = Util.pageOf("lib", Array.from({ length: n }, (_, i) => i + 1));
    const pg = String(r.html).slice(r.html.indexOf('<div class="pager-pages">'));
    return {
      page: Util.pages.lib, rows: r.rows, html: String(r.html),
      range: (r.html.match(/<div class="pager"><span[^>]*>([^<]*)<\\/span>/) || [])[1] || "",
      buttons: [...pg.matchAll(/<(?:button|span)[^>]*>([^<]*)<\\/(?:button|span)>/g)].map(m => m[1]),
      current: (r.html.match(/class="btn sm num cur"[^>]*>(\\d+)</) || [])[1] || "",
      prevOff: / disabled>← Назад/.test(r.html),
      nextOff: / disabled>Далее/.test(r.html),
    };
  }`, n, p);

  let r = pager(23, 3);
  assert.equal(r.range, "21–23 из 23");
  assert.deepEqual(r.buttons, ["← Назад", "1", "2", "3", "Далее →"]);
  assert.deepEqual(r.rows, [21, 22, 23]);
  assert.equal(r.nextOff, true);

  r = pager(100, 5);
  assert.deepEqual(r.buttons, ["← Назад", "1", "…", "4", "5", "6", "…", "10", "Далее →"]);
  assert.equal(r.current, "5");
  assert.equal(r.nextOff, false);

  r = pager(47, 1);
  assert.equal(r.range, "1–10 из 47");
  assert.equal(r.prevOff, true);
  assert.equal(r.nextOff, false);

  // A page number beyond the end is pulled back; ten items or fewer hide the pager.
  r = pager(15, 9);
  assert.equal(r.page, 2);
  assert.deepEqual(r.rows, [11, 12, 13, 14, 15]);
  r = pager(10, 1);
  assert.equal(r.html, "");
  assert.equal(r.rows.length, 10);
  r = pager(0, 3);
  assert.equal(r.page, 1);
  assert.deepEqual(r.rows, []);
});

test("rules read from the state document", () => {
  const withState = (S, code) => run(`(s) => { State.S = s; return (${code})(); }`, S);
  const phone = { device: { connected: true, name: "iPhone" }, installed: { "ru.bank.app": "5.2", "com.x": "1.0" } };
  const inst = (b, v) => withState(phone, `() => { const r = State.installedState(${JSON.stringify(b)}, ${JSON.stringify(v)}); return r && r.kind; }`);
  // Bundle ids match whatever their case; versions decide between on, old and new.
  assert.deepEqual([inst("ru.bank.app", "5.2"), inst("RU.Bank.App", ""), inst("ru.bank.app", "5.10"), inst("ru.bank.app", "5.1"), inst("com.other", "1"), inst("", "1")],
    ["on", "on", "old", "new", null, null]);
  // A phone with a problem, or no listing yet, shows no marks.
  assert.equal(withState({ ...phone, device: { connected: true, problem: "locked" } }, `() => State.installedState("ru.bank.app", "5.2")`), null);
  assert.equal(withState({ ...phone, installed: null }, `() => State.installedState("ru.bank.app", "5.2")`), null);

  const jobs = [
    { id: 1, kind: "download", title: "A", done: false }, { id: 2, kind: "install", title: "B", done: false },
    { id: 3, kind: "download", title: "C", done: true }, { id: 4, kind: "setup", title: "Установка компонентов", done: false },
    { id: 5, kind: "setup", title: "Установка компонентов", done: true },
  ];
  assert.deepEqual(Object.keys(withState({ jobs }, "State.busyIds")), ["A", "B"]);
  assert.equal(withState({ jobs }, "State.lastSetupJob").id, 5);
  assert.equal(withState({ jobs: [] }, "State.lastSetupJob"), null);

  const files = [{ path: "/a", size: 10, inLibrary: true }, { path: "/b", size: "5", inLibrary: true }, { path: "/c", size: 7 }];
  assert.deepEqual(withState({ files }, "() => [State.libraryFiles().length, State.ownFiles().length, State.libSize(State.libraryFiles())]"), [2, 1, 15]);
  assert.deepEqual(withState({ files: null }, "() => [State.libraryFiles().length, State.ownFiles().length]"), [0, 0]);

  const signedIn = { ipatool: { ready: true }, account: { loggedIn: true } };
  assert.deepEqual([signedIn, { ...signedIn, ipatool: { ready: false } }, { ...signedIn, account: { loggedIn: false } }, null].map(s => withState(s, "State.canDownload")),
    [true, false, false, false]);
  assert.deepEqual(withState({ profiles: { active: "b", list: [{ id: "a" }, { id: "b", name: "B" }] } }, "State.activeProfile"), { id: "b", name: "B" });
  // The state's icon first; a catalog app without one may have a built-in icon.
  assert.equal(withState({ catalog: { list: [{ id: 7, icon: "/i/7.png" }, { id: 9 }] } }, "() => [State.catalogIcon({ id: 7 }), State.catalogIcon({ id: 8 }), State.catalogIcon({ id: 9 })].join()"), "/i/7.png,,");
});

test("English mode: dictionary, every pattern rule, joined parts; Russian and unknown text stay", () => {
  const tr = (lang, s) => run(`(l, s) => { I18n.LANG = l; return I18n.T(s); }`, lang, s);
  const HELP_RU = "Если приложение открывается и сразу закрывается, значит, в App Store на iPhone вход выполнен под другим Apple ID.\n\n" +
    "На iPhone откройте Настройки → ваше имя → Медиаматериалы и покупки, выйдите и войдите под %W. Затем откройте приложение снова.\n\n" +
    "iCloud и данные на телефоне это не затрагивает.";
  const HELP_EN = "If the app opens and closes at once, the App Store on your iPhone is signed in to another Apple ID.\n\n" +
    "On the iPhone open Settings → your name → Media & Purchases, sign out and sign in as %W. Then open the app again.\n\n" +
    "This does not affect iCloud or the data on the phone.";
  const cases = [
    ["Скачанные приложения", "Downloaded apps"],
    ["ВКонтакте", "VK"], ["Передача на iPhone", "Sending to iPhone"], ["Ctrl K", "Ctrl K"],
    ["Файл не найден в папке загрузок", "The file is not in the downloads folder"],
    ["3 в работе", "3 running"],
    ["21–23 из 23", "21–23 of 23"],
    ["/ 120 ГБ", "/ 120 GB"],
    ["Свободно на диске: 1.40 ГБ", "Free on disk: 1.40 GB"],
    ["Свободно на диске: 954 МБ", "Free on disk: 954 MB"],
    ["Копируем Банк.ipa…", "Copying Банк.ipa…"],
    ["Копируем a.ipa… 42%", "Copying a.ipa… 42%"],
    ["Добавлено: 12 (A, B, C, D, E, F, G, H, I, J и ещё 2). Уже были в библиотеке: 3. Повреждены или не докопированы: 1.",
      "Added: 12 (A, B, C, D, E, F, G, H, I, J and 2 more). Already in the library: 3. Damaged or not fully copied: 1."],
    ["Добавлено: 2 (A, B).", "Added: 2 (A, B)."],
    ["Добавлено: 0. Повреждены или не докопированы: 4.", "Added: 0. Damaged or not fully copied: 4."],
    ["Добавлено: Мой клиент.ipa", "Added: Мой клиент.ipa"],
    ["· 1 приложение на этом компьютере", "· 1 app on this computer"],
    ["· 21 приложение на этом компьютере", "· 21 apps on this computer"],
    ["· 3 приложения на этом компьютере", "· 3 apps on this computer"],
    ["· нет файлов на этом компьютере", "· no files on this computer"],
    ["Выбранные в архив (4)", "Selected to archive (4)"],
    ["Готово: 4 в архиве Velmora-1.zip. Папка с ним открылась. На другом компьютере положите архив в папку Velmora внутри «Загрузок» и нажмите «Добавить из папки».",
      "Done: 4 in the archive Velmora-1.zip. Its folder is open. On the other computer put the archive into the Velmora folder in Downloads and press Add from folder."],
    ["Удалить выбранные файлы с компьютера (2, 1.40 ГБ)? С iPhone они не удалятся. Чтобы поставить их снова, придётся скачать заново.",
      "Delete the selected files from this computer (2, 1.40 GB)? They stay on your iPhone. To install them again you will have to download them again."],
    ["Удалить все скачанные приложения с компьютера (7, 954 МБ)? С iPhone они не удалятся, свои файлы останутся. Чтобы поставить их снова, придётся скачать заново.",
      "Delete all downloaded apps from this computer (7, 954 MB)? They stay on your iPhone and your own files stay too. To install them again you will have to download them again."],
    ["95.4 МБ", "95.4 MB"],
    ["Сессия Основной истекла. Войдите снова или переключитесь на другой аккаунт.", "The session of Основной has expired. Sign in again or switch to another account."],
    ["Аккаунт Main: скачайте приложение из App Store на этот компьютер.", "Account Main: download an app from the App Store to this computer."],
    ["Найдено: 230. Удалённые из App Store приложения смотрите в «Популярных».", "Found: 230. Apps removed from the App Store are under Popular."],
    ["Скачано: 3 приложений: 4", "Скачано: 3 apps: 4"],
    ["На iPhone старая версия 5.2", "Older version on iPhone: 5.2"],
    ["На iPhone новее: 6.0", "Newer on iPhone: 6.0"],
    ["Проверяем Apple ID… 3 из 20", "Checking your Apple ID… 3 of 20"],
    ["На этом Apple ID найдено: 8 из 20.", "Found on this Apple ID: 8 of 20."],
    ["Загружаем покупки… 0", "Loading purchases… 0"],
    ["Загружаем покупки… 100 из 230", "Loading purchases… 100 of 230"],
    ["Готово — откройте приложение на iPhone. Если оно сразу закроется, войдите в App Store на iPhone под iv***@mail.ru.",
      "Done, open the app on your iPhone. If it closes at once, sign in to the App Store on your iPhone with iv***@mail.ru."],
    ["Готово — откройте приложение на iPhone. Если оно сразу закроется, войдите в App Store на iPhone под тем Apple ID, с которого скачан файл.",
      "Done, open the app on your iPhone. If it closes at once, sign in to the App Store on your iPhone with the Apple ID the file was downloaded from."],
    ["На iPhone с ID: 40.", "On iPhone with an ID: 40."],
    ["На iPhone с ID: 40. Выгружено: 2. Без ID: 3, они не из App Store. Проверяем на Apple ID: осталось 5.",
      "On iPhone with an ID: 40. Offloaded: 2. Without an ID: 3, not from the App Store. Checking on Apple ID: 5 left."],
    ["На iPhone с ID: 40. Без ID: 3, они не из App Store.", "On iPhone with an ID: 40. Without an ID: 3, not from the App Store."],
    ["Вышла версия 1.7.0", "Version 1.7.0 is out"],
    [HELP_RU.replace("%W", "iv***@mail.ru"), HELP_EN.replace("%W", "iv***@mail.ru")],
    [HELP_RU.replace("%W", "тот Apple ID, с которого скачан файл"), HELP_EN.replace("%W", "the Apple ID the file was downloaded from")],
    ["Удалить профиль Основной? Его сессия будет удалена с компьютера, скачанные файлы останутся.", "Delete profile Основной? Its session will be removed from this computer, downloaded files will stay."],
    ["iPhone отклонил приложение (проверка подписи не прошла). A valid provisioning profile was not found.", "The iPhone refused the app (signature check failed). A valid provisioning profile was not found."],
    ["Ошибка установки: APIInternalError: boom", "Install error: APIInternalError: boom"],
    ["Не удалось скачать ipatool с GitHub: нет связи. Проверьте интернет или VPN и нажмите «Попробовать снова». Можно положить ipatool (версии 2.2.0 или новее) вручную: файл ipatool в папку /home/u/.local/share/velmora/tools — программа возьмёт его сама.",
      "Could not download ipatool from GitHub: no connection. Check the internet or VPN and press Try again. You can also place ipatool (version 2.2.0 or newer) by hand: the ipatool file in the folder /home/u/.local/share/velmora/tools, and the program will take it."],
    // The way forward names the folder as it is.
    ["Не удалось скачать ipatool с GitHub. Подробности записаны в журнал программы. Нажмите «Попробовать снова» позже. Можно положить ipatool (версии 2.2.0 или новее) вручную: файл ipatool в папку C:\\Users\\u\\Velmora\\tools — программа возьмёт его сама.",
      "Could not download ipatool from GitHub. The details are in the program's log. Press Try again later. You can also place ipatool (version 2.2.0 or newer) by hand: the ipatool file in the folder C:\\Users\\u\\Velmora\\tools, and the program will take it."],
    ["загрузка на iPhone: mkdir: permission denied", "upload to iPhone: mkdir: permission denied"],
    ["установка: истекло время ожидания", "install: timed out"],
    ["установка: connection reset", "install: connection reset"],
    ["не похоже на IPA: в IPA нет Payload/*.app/Info.plist", "not an IPA: the IPA has no Payload/*.app/Info.plist"],
    ["ключ сессии: secret-tool: exit status 1", "session key: secret-tool: exit status 1"],
    ["Можно удалять только файлы из папки загрузок Папка: /home/u/Downloads/Velmora", "Only files of the downloads folder can be deleted Folder: /home/u/Downloads/Velmora"],
    ["Скачивание · 95.4 МБ", "Download · 95.4 MB"],
    ["Скачивание · iv***@mail.ru", "Download · iv***@mail.ru"],
    ["Совсем новый текст", "Совсем новый текст"],
    ["", ""],
  ];
  assert.deepEqual(cases.map(([s]) => tr("en", s)), cases.map(c => c[1]));
  assert.deepEqual(cases.map(([s]) => tr("ru", s)), cases.map(c => c[0]));
  // Every stage name has an English form.
  const missing = run(`() => Object.values(Util.STAGES).filter(s => { I18n.LANG = "en"; return I18n.T(s) === s; })`);
  assert.deepEqual(missing, []);
});
