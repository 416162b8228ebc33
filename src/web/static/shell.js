"use strict";
// The frame around the sections: theme and language, the update strip, the top bar, the side
// panel with storage and navigation, and the dashboard figures.

const root = document.documentElement;
// The saved language arrives in the page's lang attribute, "" when never chosen.
let langChosen = root.lang;
if (langChosen !== "ru" && langChosen !== "en") langChosen = "";
// Never chosen: follow the browser's language.
LANG = langChosen || ((navigator.language || "").toLowerCase().startsWith("ru") ? "ru" : "en");
let THEME = ["light", "dark", "system"].includes(root.dataset.theme) ? root.dataset.theme : "system";

/* ---------- theme and language ---------- */
function savePrefs() { api("settings", { theme: THEME, lang: langChosen }).catch(() => {}); }
function markPrefs() {
  for (const b of document.querySelectorAll("[data-theme-btn]")) setAttr(b, "aria-pressed", b.dataset.themeBtn === THEME ? "true" : "false");
  for (const b of document.querySelectorAll("[data-lang-btn]")) setAttr(b, "aria-pressed", b.dataset.langBtn === LANG ? "true" : "false");
}
let themeTimer = 0;
function setTheme(t) {
  THEME = THEME === t ? "system" : t;
  root.classList.add("theming");
  clearTimeout(themeTimer);
  themeTimer = setTimeout(() => root.classList.remove("theming"), 320);
  root.dataset.theme = THEME;
  markPrefs();
  savePrefs();
}
function setLang(l) {
  if (l === LANG) return;
  LANG = l;
  langChosen = l;
  root.lang = l;
  if (l === "ru") untranslate(); else translateOn();
  markPrefs();
  if (S) render();
  savePrefs();
}
function buildPrefs() {
  $("prefs").innerHTML =
    '<div class="seg" role="group" aria-label="Тема">' +
    '<button type="button" data-theme-btn="light" aria-label="Светлая тема" title="Светлая тема">' + svg("sun") + "</button>" +
    '<button type="button" data-theme-btn="dark" aria-label="Тёмная тема" title="Тёмная тема">' + svg("moon") + "</button></div>" +
    '<div class="seg" role="group" aria-label="Язык">' +
    '<button type="button" data-lang-btn="ru" lang="ru" title="Русский язык">RU</button>' +
    '<button type="button" data-lang-btn="en" lang="en" title="Английский язык">EN</button></div>';
  $("prefs").addEventListener("click", e => {
    const t = e.target.closest("[data-theme-btn]");
    if (t) return setTheme(t.dataset.themeBtn);
    const l = e.target.closest("[data-lang-btn]");
    if (l) setLang(l.dataset.langBtn);
  });
}

/* ---------- top bar, update strip, side, dashboard ---------- */
function deviceNote() {
  const d = S.device || {};
  if (phoneReady()) {
    const parts = [];
    if (d.name && d.name.toLowerCase() !== "iphone") parts.push(d.name);
    if (d.ios) parts.push("iOS " + d.ios);
    return parts.join(" · ") || "подключён";
  }
  return phoneStory().note;
}
function renderTop() {
  setText($("ver"), "v" + (S.version || ""));
  const setup = S.setup || {}, acc = S.account || {};
  const sj = lastSetupJob();
  const items = [];
  if (setup.ok) items.push(["Компоненты", "ok", "готовы"]);
  else if (sj && !sj.done) items.push(["Компоненты", "warn pulse", "ставятся…"]);
  else items.push(["Компоненты", "bad pulse", "не готовы"]);
  if (acc.loggedIn) items.push(["Apple ID", "ok", (acc.info && acc.info.email) || "вход выполнен"]);
  else if (acc.known) items.push(["Apple ID", "", "не выполнен вход"]);
  else items.push(["Apple ID", "warn pulse", "проверка…"]);
  items.push(["iPhone", phoneReady() ? "ok" : "warn pulse", deviceNote()]);
  const strip = items.map(([l, d, v]) =>
    '<div class="st" title="' + esc(v) + '"><span class="dot ' + d + '"></span><b>' + esc(l) + '</b><span class="stv">' + esc(v) + "</span></div>").join("");
  setHTML($("strip"), strip);
  setHTML($("stripSide"), strip);
}
function renderSide() {
  const lib = libraryFiles(), size = libSize(lib);
  setText($("stUsed"), mb(size) || "0 МБ");
  const free = S.disk && S.disk.free != null ? Number(S.disk.free) : null;
  show($("stFree"), free !== null);
  if (free !== null) {
    setText($("stFree"), "/ " + Math.round(free / 1073741824) + " ГБ");
    setAttr($("stFree"), "title", "Свободно на диске: " + (mb(free) || "0 МБ"));
  }
  let w = 0;
  if (free !== null && size + free > 0) {
    w = size / (size + free) * 100;
    if (size > 0) w = Math.max(2, w);
    w = Math.min(100, w);
  }
  const ws = w.toFixed(1) + "%";
  if ($("stBar")._w !== ws) { $("stBar")._w = ws; $("stBar").style.width = ws; }
  const running = ((S.jobs) || []).filter(j => !j.done && j.kind !== "setup").length;
  show($("navJobs"), running > 0); setText($("navJobs"), running);
  show($("navLib"), lib.length > 0); setText($("navLib"), lib.length);
}
function renderDash() {
  const lib = libraryFiles(), acc = S.account || {};
  const profs = ((S.profiles && S.profiles.list) || []).length;
  const running = (S.jobs || []).filter(j => !j.done && j.kind !== "setup").length;
  const d = S.device || {};
  const figs = [
    ["Apple ID", profs, acc.loggedIn ? "вход выполнен" : "сохранено"],
    ["Скачано", lib.length, mb(libSize(lib)) || "0 МБ"],
    ["В работе", running, running ? "в работе" : "нет задач"],
    ["iPhone", phoneReady() ? (d.ios ? "iOS " + d.ios : "есть") : "—", phoneStory().note],
  ];
  setHTML($("figs"), figs.map(([l, v, s]) =>
    '<div class="fig"><div class="eyebrow">' + esc(l) + '</div><div class="v">' + esc(v) + '</div><div class="s">' + esc(s) + "</div></div>").join(""));
}
function renderUpdate() {
  const u = S.update;
  show($("upd"), !!u);
  if (!u) return;
  setText($("updText"), "Вышла версия " + u.version);
}

// The new version comes from the website: the button opens it.
$("updGo").addEventListener("click", async () => {
  const b = $("updGo");
  b.disabled = true;
  try { await api("update/site"); } catch (e) { /* the strip stays */ }
  b.disabled = false;
});

/* ---------- side navigation ---------- */
const navLinks = [...document.querySelectorAll("[data-nav]")];
const navSecs = navLinks.map(a => $(a.dataset.nav));
const onScreen = new Set();
let navFrozen = 0;
function markNav(id) { for (const a of navLinks) setClass(a, "on", a.dataset.nav === id); }
function followNav() {
  // Before the first state the sections have no boxes: nothing to follow yet.
  if (Date.now() < navFrozen || $("main").hidden) return;
  if (scrollY > 0 && innerHeight + scrollY >= document.documentElement.scrollHeight - 4) return markNav(navLinks[navLinks.length - 1].dataset.nav);
  let best = null, top = Infinity;
  for (const s of onScreen) { const t = s.getBoundingClientRect().top; if (t < top) { top = t; best = s; } }
  // No section in the band: the last one that began above it, or the first one at the top.
  if (!best) best = navSecs.filter(s => s.getBoundingClientRect().top < 80).pop() || navSecs[0];
  markNav(best.id);
}
const navObserver = new IntersectionObserver(entries => {
  for (const en of entries) if (en.isIntersecting) onScreen.add(en.target); else onScreen.delete(en.target);
  followNav();
}, { rootMargin: "-80px 0px -55% 0px" });
navSecs.forEach(s => navObserver.observe(s));
markNav(navLinks[0].dataset.nav);
addEventListener("scroll", followNav, { passive: true });
$("nav").addEventListener("click", e => {
  const a = e.target.closest("[data-nav]");
  if (!a) return;
  e.preventDefault();
  markNav(a.dataset.nav);
  navFrozen = Date.now() + 1200;
  menuOpen(false);
  const sec = $(a.dataset.nav);
  sec.scrollIntoView({ behavior: "smooth", block: "start" });
  // Focus follows the link, so Tab goes on inside the section.
  const h = sec.querySelector("h2");
  h.tabIndex = -1;
  h.focus({ preventScroll: true });
});

/* ---------- the compact menu (narrow windows) ---------- */
function menuOpen(on) {
  if (root.classList.contains("menu-open") === on) return;
  root.classList.toggle("menu-open", on);
  setAttr($("menuBtn"), "aria-expanded", on ? "true" : "false");
}
$("menuBtn").addEventListener("click", () => {
  menuOpen(!root.classList.contains("menu-open"));
  if (root.classList.contains("menu-open")) $("nav").querySelector("a").focus();
});
document.addEventListener("keydown", e => {
  if (e.key === "Escape" && root.classList.contains("menu-open") && !dialog.resolve) { menuOpen(false); $("menuBtn").focus(); }
});
document.addEventListener("click", e => {
  if (root.classList.contains("menu-open") && !e.target.closest("#side,#menuBtn")) menuOpen(false);
});
