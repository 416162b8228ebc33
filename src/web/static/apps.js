"use strict";
// Section 02: apps — the catalog with its categories and search, the purchase history, download
// by App ID or link, and the apps on the connected iPhone.

window.Apps ??= (() => {
  const { $, html, raw, svg, setHTML, setText, setAttr, show, disable, mb, stageName, jobPct, appIcon, pName, appIdOf, searchText, appMatches, pages, pageOf } = Util;
  let popCat = "";
  const CATS = [["bank", "Банки"], ["gov", "Госуслуги"], ["social", "Соцсети"], ["net", "Сеть"], ["ai", "Нейросети"], ["other", "Другое"]];
  const catOf = a => CATS.some(c => c[0] === a.category) ? a.category : "other";
  const AGAIN = "Это приложение уже стоит на iPhone. Поставить заново? Данные в нём сохранятся.";
  const activeID = () => (State.S && State.S.profiles && State.S.profiles.active) || "";
  const ownedMap = () => (State.S && State.S.catalog && State.S.catalog.owned) || {};
  const hasKey = (o, k) => Object.prototype.hasOwnProperty.call(o, String(k));

  function selectTab(name, focus) {
    for (const b of $("tabs").querySelectorAll("[data-tab]")) {
      const on = b.dataset.tab === name;
      setAttr(b, "aria-selected", on ? "true" : "false");
      // One tab stop for the tab list: the selected tab; arrows move between tabs.
      setAttr(b, "tabindex", on ? null : "-1");
      if (on && focus) b.focus();
    }
    for (const p of document.querySelectorAll("[data-pane]")) show(p, p.dataset.pane === name);
    if (name === "phone" && !phoneApps && !phoneRequest) loadPhone();
  }
  $("tabs").addEventListener("click", e => { const b = e.target.closest("[data-tab]"); if (b) selectTab(b.dataset.tab); });
  $("tabs").addEventListener("keydown", e => {
    const tabs = [...$("tabs").querySelectorAll("[data-tab]")];
    const at = tabs.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    selectTab(tabs[(to + tabs.length) % tabs.length].dataset.tab, true);
  });
  const paneShown = name => !document.querySelector('[data-pane="' + name + '"]').hidden;

  // One list row: icon and names, App ID, account and phone marks, and the main action.
  // mark: true, false or undefined (unknown); extra: controls before the action; onPhone: the
  // row lists an app of the phone itself.
  function appRow(a, can, busy, mark, extra, onPhone) {
    const bundle = a.bundle || a.bundleID || "";
    const job = busy[a.name];
    const inst = State.installedState(bundle, a.version);
    const state = [];
    if (mark === true) state.push(html`<span><span class="dot ok"></span>На аккаунте</span>`);
    else if (mark === false) state.push(html`<span><span class="dot hollow"></span>Нет на аккаунте</span>`);
    if (a.offloaded) state.push(html`<span class="offloaded" title="Выгружено: на iPhone остались значок и данные, самого приложения нет">${svg("cloud")}Выгружено</span>`);
    else if (!onPhone && inst) state.push(html`<span>${inst.html}</span>`);
    const downloaded = ((State.S.downloaded) || []).includes(Number(a.id));
    const act = [extra || ""];
    act.push(job && job.kind === "download" ? html`<button type="button" class="btn ghost icon-btn sm" data-act="cancel" data-job="${job.id}" aria-label="Отменить скачивание ${a.name}" title="Отменить скачивание">${svg("x")}</button>` : html`<span class="slot"></span>`);
    if (job) {
      const p = jobPct(job);
      const label = p >= 0 ? p + "%" : mb(job.bytes) || stageName(job.stage) || "…";
      act.push(html`<div class="progress-box${p < 0 ? " indeterminate" : ""}" title="${stageName(job.stage)}"><i style="width:${Math.max(0, p)}%"></i><span>${label}</span></div>`);
    } else {
      const dis = !can || downloaded || mark === false;
      let pic, word, tip = "", cls = "btn sm mainbtn";
      if (downloaded) { word = "Скачано"; pic = "check"; tip = "Оно в разделе «Скачанные приложения»"; cls += " ok"; }
      else if (State.phoneReady() && !onPhone) { word = "Установить"; pic = "phone"; tip = "Скачает приложение и установит на iPhone"; cls += " primary"; }
      else { word = "Скачать"; pic = "download"; cls += " primary"; }
      act.push(html`<button type="button" class="${cls}" data-act="dl" data-id="${a.id}" data-name="${a.unnamed ? "" : a.name}" data-bundle="${bundle}" aria-label="${word + " " + a.name}"${onPhone ? raw(' data-phone="1"') : ""}${tip ? html` title="${tip}"` : ""}${dis ? raw(" disabled") : ""}>${svg(pic)}${word}</button>`);
    }
    // Without a bundle id the line under the name holds only the versions link: the App ID has its own column.
    const versions = a.id ? [bundle ? " · " : "", Versions.button(a.id, a.unnamed ? "" : a.name, can && mark !== false)] : "";
    return html`<div class="list-row" data-key="${a.id}"><div class="app">${appIcon(a.icon || State.catalogIcon(a), a.name)}<div class="names"><b>${a.name}</b><small>${bundle}${versions}</small></div></div><span class="cell-mono">${a.id}</span><div class="state-cell">${state}</div><div class="acts">${act}</div></div>`;
  }
  document.addEventListener("click", async e => {
    const b = e.target.closest('[data-act="dl"],[data-act="cancel"]');
    if (!b || b.disabled || !State.S) return;
    try {
      if (b.dataset.act === "cancel") {
        b.disabled = true;
        const r = await Api.post("jobs/cancel", { id: Number(b.dataset.job) });
        if (!r.ok) Dialog.tell(r.error || "");
      } else {
        const install = State.phoneReady() && !b.dataset.phone;
        const inst = State.installedState(b.dataset.bundle);
        if (install && inst && inst.kind === "on" && !await Dialog.ask(AGAIN, { ok: "Установить" })) return;
        b.disabled = true;
        const r = await Api.post("download", { id: Number(b.dataset.id), name: b.dataset.name, install });
        if (!r.ok) Dialog.tell(r.error || "");
      }
    } catch (err) { return; }
    await Api.refresh();
  });

  /* ---------- Популярные ---------- */
  function renderApps() {
    const can = State.canDownload();
    setText($("appsDesc"), can ? "Аккаунт " + pName(State.activeProfile()) + ": скачайте приложение из App Store на этот компьютер." : "Сначала войдите в Apple ID (шаг 1).");
    const cat = State.S.catalog || {}, list = cat.list || [], owned = cat.owned || {};
    const signed = !!(State.S.account && State.S.account.loggedIn);
    const markOf = a => signed && hasKey(owned, a.id) ? !!owned[a.id] : undefined;
    let apps = list.slice();
    if (signed) { const rank = a => { const m = markOf(a); return m === true ? 0 : m === undefined ? 1 : 2; }; apps.sort((x, y) => rank(x) - rank(y)); }
    const present = CATS.filter(c => list.some(a => catOf(a) === c[0]));
    if (popCat && !present.some(c => c[0] === popCat)) popCat = "";
    setHTML($("popChips"), present.length >= 2 ? [["", "Все"], ...present].map(([k, n]) => html`<button type="button" class="chip" data-cat="${k}" aria-pressed="${k === popCat}">${n}</button>`) : "");
    let count;
    if (!signed) count = "Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.";
    else if (State.S.setup && State.S.setup.ipatoolOld) count = "Проверка, какие приложения есть на аккаунте, ждёт свежего ipatool: установите его в разделе «Компоненты».";
    else if ((cat.left || 0) > 0) count = "Проверяем Apple ID… " + (list.length - cat.left) + " из " + list.length;
    else count = "На этом Apple ID найдено: " + list.filter(a => markOf(a) === true).length + " из " + list.length + ".";
    setText($("popCount"), count);
    const q = searchText($("popSearch").value.trim());
    const shown = apps.filter(a => (!popCat || catOf(a) === popCat) && appMatches(a, q));
    const { rows, html: pager } = pageOf("popular", shown);
    const busy = State.busyIds();
    setHTML($("popList"), rows.length ? [rows.map(a => appRow(a, can, busy, markOf(a), "", false)), pager]
      : html`<div class="empty" style="border:0">Ничего не найдено. Приложения нет в списке? Скачайте его на вкладке «По ID или ссылке».</div>`);
    renderOwned();
    renderPhone();
  }
  $("popSearch").addEventListener("input", () => { pages.popular = 1; if (State.S) Main.render(); });
  $("popChips").addEventListener("click", e => { const b = e.target.closest("[data-cat]"); if (!b) return; popCat = b.dataset.cat; pages.popular = 1; Main.render(); });

  /* ---------- Мои покупки ---------- */
  // The purchase list shown, whether one is loaded, the profile it belongs to, whether a load
  // runs, and every list loaded so far by profile id.
  // ownedHistory: false when the list is only what the program knows (ipatool lists no purchases).
  let owned = [], ownedLoaded = false, ownedFor = null, ownedBusy = false, ownedBusyFor = null, ownedHistory = true, ownedNote = "";
  const ownedCache = {};
  // A purchase the program knows only by its App ID comes without a name: it shows as "ID <n>", and
  // its download names no app, so that the package names it.
  const namedApp = a => a.name ? a : { ...a, name: State.idName(a.id), unnamed: true };
  const OWN_EMPTY = "Покупки, которые показывает Apple. Удалённых из App Store приложений здесь может не быть: они проверяются в «Популярных».";
  const ownFound = n => "Найдено: " + n + ". Удалённые из App Store приложения смотрите в «Популярных».";
  const ownKnown = n => "Найдено: " + n + ". ipatool не умеет получать у Apple всю историю покупок, поэтому здесь только то, что известно программе: приложения, которые проверка нашла на этом Apple ID, и скачанные с него. Другое приложение скачайте на вкладке «По ID или ссылке».";
  function ownStatus(text, spinning) { setHTML($("ownStatus"), html`${spinning ? html`<span class="spin"></span>` : ""}${text}`); }
  function showOwned(got) {
    owned = got.list; ownedHistory = got.history; ownedLoaded = true; ownedNote = "";
    $("ownSearch").disabled = false;
    $("ownSearch").value = "";
    pages.owned = 1;
    setText($("ownLoad"), "Обновить список");
  }
  // A deleted profile's list goes with it.
  function forgetPurchases(id) { delete ownedCache[id]; if (ownedFor === id) ownedFor = null; }
  function renderOwned() {
    const id = activeID();
    if (id !== ownedFor) {
      ownedFor = id; ownedNote = "";
      if (ownedCache[id]) showOwned(ownedCache[id]);
      else {
        owned = []; ownedLoaded = false;
        $("ownSearch").disabled = true;
        $("ownSearch").value = "";
        ownStatus(OWN_EMPTY);
        setText($("ownLoad"), "Загрузить список");
      }
    }
    disable($("ownLoad"), !State.canDownload() || ownedBusy);
    show($("ownPanel"), ownedLoaded);
    if (!ownedLoaded) return;
    const marks = ownedMap(), list = (State.S.catalog && State.S.catalog.list) || [];
    const have = new Set(owned.map(a => Number(a.id)));
    // Apple's history leaves out apps withdrawn from the store: the ownership check still finds them.
    const extra = list.filter(a => marks[a.id] === true && !have.has(Number(a.id)));
    const all = extra.concat(owned);
    const q = searchText($("ownSearch").value.trim());
    const shown = all.filter(a => appMatches(a, q));
    const { rows, html: pager } = pageOf("owned", shown);
    // The count tells what the list shows (withdrawn apps included), unless this list is loading.
    if (!(ownedBusy && ownedBusyFor === id) && !ownedNote) ownStatus(ownedHistory ? ownFound(shown.length) : ownKnown(shown.length));
    const can = State.canDownload(), busy = State.busyIds();
    setHTML($("ownList"), rows.length ? [rows.map(a => appRow(a, can, busy, undefined, "", false)), pager]
      : html`<div class="empty" style="border:0">${q ? "Не найдено. Удалённые из App Store приложения Apple здесь не показывает: смотрите «Популярные» или скачайте по ID." : "Список пуст."}</div>`);
  }
  async function loadOwned() {
    const profile = activeID();
    ownedBusy = true; ownedBusyFor = profile;
    disable($("ownLoad"), true);
    const got = [];
    let total = null, error = "", broken = false, progress = "", history = true;
    for (let page = 1; page <= 50; page++) {
      progress = "Загружаем покупки… " + got.length + (total !== null ? " из " + total : "");
      if (activeID() === profile) ownStatus(progress, true);
      let r;
      try { r = await Api.post("purchases", { profile, page, limit: 100 }); } catch (e) { broken = true; break; }
      if (!r.ok) { error = r.error || ""; break; }
      const apps = r.apps || [];
      total = Number(r.total) || 0;
      history = r.history !== false;
      if (!apps.length) break;
      got.push(...apps.map(namedApp));
      if (got.length >= total) break;
    }
    const result = { list: got, history };
    if (!broken && !error) ownedCache[profile] = result;
    ownedBusy = false;
    if (activeID() === profile) {
      // A broken connection ends the load quietly: the last progress text stays, without the spinner.
      ownedNote = broken ? progress : error;
      if (ownedNote) ownStatus(ownedNote);
      else { ownedFor = profile; showOwned(result); }
    }
    disable($("ownLoad"), !State.canDownload());
    if (State.S) Main.render();
  }
  $("ownLoad").addEventListener("click", () => { if (!ownedBusy && State.canDownload()) loadOwned(); });
  $("ownSearch").addEventListener("input", () => { pages.owned = 1; if (State.S) Main.render(); });

  /* ---------- По ID или ссылке ---------- */
  function renderById() { if (!$("idGo")._busy) disable($("idGo"), !State.canDownload()); }
  $("idForm").addEventListener("submit", async e => {
    e.preventDefault();
    const digits = appIdOf($("idInput").value);
    if (!digits) {
      setText($("idErr"), "Вставьте числовой ID или ссылку вида https://apps.apple.com/ru/app/…/id564177498.");
      return;
    }
    setText($("idErr"), "");
    const b = $("idGo");
    b._busy = true; b.disabled = true;
    try {
      const r = await Api.post("download", { id: Number(digits), install: false });
      if (!r.ok) setText($("idErr"), r.error || "");
      else { $("idInput").value = ""; }
    } catch (err) { b._busy = false; if (State.S) renderById(); return; }
    b._busy = false;
    await Api.refresh();
  });

  /* ---------- Установленные ---------- */
  // The phone's list (null until loaded), the request in flight, the summary of the last load,
  // and what the list was loaded for: the connection key and the installed-apps fingerprint.
  let phoneApps = null, phoneRequest = null, phoneNote = "", phoneWas = "", installedSig = null;
  const PHONE_WAIT = "Подключите iPhone кабелем, и список появится сам.";
  function dropPhone() {
    if (phoneRequest) phoneRequest.abort();
    phoneRequest = null;
    phoneApps = null;
    phoneNote = "";
  }
  async function loadPhone() {
    if (!State.phoneReady()) return;
    if (phoneRequest) phoneRequest.abort();
    const ctl = new AbortController();
    phoneRequest = ctl;
    setText($("phoneStatus"), "Читаем список с iPhone…");
    let r;
    try {
      r = await Api.post("phone-apps", { deviceSession: State.S.deviceSession, profile: activeID() }, ctl.signal);
    } catch (e) {
      if (ctl.signal.aborted || phoneRequest !== ctl) return;
      phoneRequest = null;
      setText($("phoneStatus"), "Не удалось связаться с iPhone.");
      return;
    }
    if (ctl.signal.aborted || phoneRequest !== ctl) return;
    phoneRequest = null;
    if (!r.ok) { setText($("phoneStatus"), r.error || ""); return; }
    phoneApps = r.apps || [];
    const off = phoneApps.filter(a => a.offloaded).length, skipped = Number(r.skipped) || 0;
    phoneNote = "На iPhone с ID: " + phoneApps.length + "." + (off ? " Выгружено: " + off + "." : "") + (skipped > 0 ? " Без ID: " + skipped + ", они не из App Store." : "");
    pages.phone = 1;
    if (State.S) Main.render();
  }
  function followPhone() {
    const ready = State.phoneReady();
    const key = ready ? State.S.deviceSession + "\n" + activeID() : "";
    const sig = State.S.installed ? JSON.stringify(Object.entries(State.S.installed).sort()) : null;
    const firstMap = installedSig === null && sig !== null && !!phoneRequest;
    const changed = key !== phoneWas || (ready && sig !== installedSig && !firstMap);
    phoneWas = key;
    installedSig = sig;
    if (!changed) return;
    dropPhone();
    if (!ready) setText($("phoneStatus"), PHONE_WAIT);
    else if (paneShown("phone")) loadPhone();
  }
  function renderPhone() {
    followPhone();
    const left = Number(State.S.catalog && State.S.catalog.phoneLeft) || 0;
    if (phoneApps && !phoneRequest) setText($("phoneStatus"), phoneNote + (left > 0 ? " Проверяем на Apple ID: осталось " + left + "." : ""));
    show($("phonePanel"), !!phoneApps);
    if (!phoneApps) return;
    const q = searchText($("phoneSearch").value.trim());
    const offWord = q.length > 2 && ("выгружено".startsWith(q) || "offloaded".startsWith(q));
    const shown = phoneApps.filter(a => !q || appMatches(a, q) || (offWord && a.offloaded));
    const { rows, html: pager } = pageOf("phone", shown);
    const can = State.canDownload(), busy = State.busyIds(), marks = ownedMap();
    setHTML($("phoneList"), rows.length ? [rows.map(a => appRow(a, can, busy, hasKey(marks, a.id) ? !!marks[a.id] : a.mine,
      html`<button type="button" class="link copyid" data-act="copyid" data-id="${a.id}" aria-label="Скопировать ID ${a.name}">Скопировать ID</button>`, true)), pager]
      : html`<div class="empty" style="border:0">Не найдено.</div>`);
  }
  $("phoneLoad").addEventListener("click", () => { if (State.S) loadPhone(); });
  $("phoneSearch").addEventListener("input", () => { pages.phone = 1; if (State.S) Main.render(); });
  $("phoneList").addEventListener("click", async e => {
    const b = e.target.closest('[data-act="copyid"]');
    if (!b) return;
    try { await navigator.clipboard.writeText(b.dataset.id); } catch (err) { return; }
    const label = b.getAttribute("aria-label");
    b.textContent = "Скопировано";
    b.setAttribute("aria-label", "Скопировано");
    setTimeout(() => { if (b.isConnected) { b.textContent = "Скопировать ID"; b.setAttribute("aria-label", label); } }, 1200);
  });

  // Ctrl K (⌘K): to the catalog search.
  document.addEventListener("keydown", e => {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "k" || e.key === "K" || e.code === "KeyK") && !$("main").hidden && !Dialog.resolve) {
      e.preventDefault();
      selectTab("popular");
      $("popSearch").focus();
      $("popSearch").select();
    }
  });

  return {
    // The phone's own list, null until loaded.
    get phoneApps() { return phoneApps; },
    get ownedBusy() { return ownedBusy; },
    AGAIN, render: renderApps, renderById, forgetPurchases,
  };
})();
