"use strict";
// The frame around the sections: theme and language, the update strip, the top bar, the side
// panel with storage and navigation, and the dashboard figures.

window.Shell ??= (() => {
  const { $, html, svg, setHTML, setText, setAttr, show, setClass, mb } = Util;
  const root = document.documentElement;
  // The saved language arrives in the page's lang attribute, "" when never chosen.
  let langChosen = root.lang;
  if (langChosen !== "ru" && langChosen !== "en") langChosen = "";
  // Never chosen: follow the browser's language.
  I18n.LANG = langChosen || ((navigator.language || "").toLowerCase().startsWith("ru") ? "ru" : "en");
  let THEME = ["light", "dark", "system"].includes(root.dataset.theme) ? root.dataset.theme : "system";

  /* ---------- theme and language ---------- */
  function savePrefs() { Api.post("settings", { theme: THEME, lang: langChosen }).catch(() => {}); }
  function markPrefs() {
    for (const b of document.querySelectorAll("[data-theme-btn]")) setAttr(b, "aria-pressed", b.dataset.themeBtn === THEME ? "true" : "false");
    for (const b of document.querySelectorAll("[data-lang-btn]")) setAttr(b, "aria-pressed", b.dataset.langBtn === I18n.LANG ? "true" : "false");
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
    if (l === I18n.LANG) return;
    I18n.LANG = l;
    langChosen = l;
    root.lang = l;
    if (l === "ru") I18n.untranslate(); else I18n.translateOn();
    markPrefs();
    if (State.S) Main.render();
    savePrefs();
  }
  function buildPrefs() {
    $("prefs").innerHTML = html`${[
      html`<div class="seg" role="group" aria-label="Тема">`,
      html`<button type="button" data-theme-btn="light" aria-label="Светлая тема" title="Светлая тема">${svg("sun")}</button>`,
      html`<button type="button" data-theme-btn="dark" aria-label="Тёмная тема" title="Тёмная тема">${svg("moon")}</button></div>`,
      html`<div class="seg" role="group" aria-label="Язык">`,
      html`<button type="button" data-lang-btn="ru" lang="ru" title="Русский язык">RU</button>`,
      html`<button type="button" data-lang-btn="en" lang="en" title="Английский язык">EN</button></div>`,
    ]}`;
    $("prefs").addEventListener("click", e => {
      const t = e.target.closest("[data-theme-btn]");
      if (t) return setTheme(t.dataset.themeBtn);
      const l = e.target.closest("[data-lang-btn]");
      if (l) setLang(l.dataset.langBtn);
    });
  }

  // Theme and language as the page starts: the buttons, then the saved or chosen values.
  function start() {
    buildPrefs();
    root.dataset.theme = THEME;
    root.lang = I18n.LANG;
    markPrefs();
    if (I18n.LANG === "en") I18n.translateOn();
  }

  /* ---------- top bar, update strip, side, dashboard ---------- */
  function deviceNote() {
    const d = State.S.device || {};
    if (State.phoneReady()) {
      const parts = [];
      if (d.name && d.name.toLowerCase() !== "iphone") parts.push(d.name);
      if (d.ios) parts.push("iOS " + d.ios);
      return parts.join(" · ") || "подключён";
    }
    return Device.phoneStory().note;
  }
  function renderTop() {
    setText($("ver"), "v" + (State.S.version || ""));
    const setup = State.S.setup || {}, acc = State.S.account || {};
    const sj = State.lastSetupJob();
    const items = [];
    if (setup.ok) items.push(["Компоненты", "ok", "готовы"]);
    else if (sj && !sj.done) items.push(["Компоненты", "warn pulse", "ставятся…"]);
    else items.push(["Компоненты", "bad pulse", "не готовы"]);
    if (acc.loggedIn) items.push(["Apple ID", "ok", (acc.info && acc.info.email) || "вход выполнен"]);
    else if (acc.known) items.push(["Apple ID", "", "не выполнен вход"]);
    else items.push(["Apple ID", "warn pulse", "проверка…"]);
    items.push(["iPhone", State.phoneReady() ? "ok" : "warn pulse", deviceNote()]);
    const strip = items.map(([l, d, v]) =>
      html`<div class="status-item" title="${v}"><span class="dot ${d}"></span><b>${l}</b><span class="status-value">${v}</span></div>`);
    setHTML($("strip"), strip);
    setHTML($("stripSide"), strip);
  }
  function renderSide() {
    const lib = State.libraryFiles(), size = State.libSize(lib);
    setText($("stUsed"), mb(size) || "0 МБ");
    const free = State.S.disk && State.S.disk.free != null ? Number(State.S.disk.free) : null;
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
    const running = ((State.S.jobs) || []).filter(j => !j.done && j.kind !== "setup").length;
    show($("navJobs"), running > 0); setText($("navJobs"), running);
    show($("navLib"), lib.length > 0); setText($("navLib"), lib.length);
  }
  function renderDash() {
    const lib = State.libraryFiles(), acc = State.S.account || {};
    const profs = ((State.S.profiles && State.S.profiles.list) || []).length;
    const running = (State.S.jobs || []).filter(j => !j.done && j.kind !== "setup").length;
    const d = State.S.device || {};
    const figs = [
      ["Apple ID", profs, acc.loggedIn ? "вход выполнен" : "сохранено"],
      ["Скачано", lib.length, mb(State.libSize(lib)) || "0 МБ"],
      ["В работе", running, running ? "в работе" : "нет задач"],
      ["iPhone", State.phoneReady() ? (d.ios ? "iOS " + d.ios : "есть") : "—", Device.phoneStory().note],
    ];
    setHTML($("figs"), figs.map(([l, v, s]) =>
      html`<div class="fig"><div class="eyebrow">${l}</div><div class="fig-value">${v}</div><div class="fig-sub">${s}</div></div>`));
  }
  function renderUpdate() {
    const u = State.S.update;
    show($("upd"), !!u);
    if (!u) return;
    setText($("updText"), "Вышла версия " + u.version);
  }

  // The new version comes from the website: the button opens it.
  $("updGo").addEventListener("click", async () => {
    const b = $("updGo");
    b.disabled = true;
    try { await Api.post("update/site"); } catch (e) { /* the strip stays */ }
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
    if (e.key === "Escape" && root.classList.contains("menu-open") && !Dialog.resolve) { menuOpen(false); $("menuBtn").focus(); }
  });
  document.addEventListener("click", e => {
    if (root.classList.contains("menu-open") && !e.target.closest("#side,#menuBtn")) menuOpen(false);
  });

  return {
    get langChosen() { return langChosen; },
    start, renderTop, renderSide, renderDash, renderUpdate,
  };
})();
