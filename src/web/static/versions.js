"use strict";
// The versions dialog: an app's versions from the App Store, newest first, a page at a time.
// Each version's number and date are asked for one by one, only for the rows shown; choosing
// one downloads it (and installs it when the phone is ready) like the main button does.

window.Versions ??= (() => {
  const { $, html, raw, svg, setHTML, setText, show, disable, cmpVersion, appIdOf } = Util;
  const ver = { id: 0, name: "", page: 1, pages: 1, total: 0, rows: [], gen: 0, error: "", loading: false, back: null };

  // The App ID in a library file's name ("<name>_<id>_<account key>.ipa").
  function appIdOfFile(name) {
    const m = String(name || "").match(/_(\d+)_[0-9a-f]{8}\.ipa$/);
    return m ? m[1] : "";
  }
  // The App ID of a bundle, from what the page knows: library files, the catalog, the phone's list.
  function appIdOfBundle(bundle) {
    const b = String(bundle || "").toLowerCase();
    if (!b) return "";
    for (const f of (State.S && State.S.files) || []) if (String(f.bundle || "").toLowerCase() === b && appIdOfFile(f.name)) return appIdOfFile(f.name);
    for (const a of (State.S && State.S.catalog && State.S.catalog.list) || []) if (String(a.bundle || "").toLowerCase() === b) return String(a.id);
    for (const a of Apps.phoneApps || []) if (String(a.bundle || "").toLowerCase() === b) return String(a.id);
    return "";
  }
  // Too new for the ready phone: the package's minimum iOS is above the phone's.
  const tooNewForPhone = minIOS => !!(minIOS && State.phoneReady() && State.S.device.ios && cmpVersion(minIOS, State.S.device.ios) > 0);

  function versionsButton(id, name, can, label) {
    if (!id) return "";
    return html`<button type="button" class="link versions-link" data-act="versions" data-id="${id}" data-name="${name || ""}"${can ? "" : raw(" disabled")}>${label || "Другие версии"}</button>`;
  }

  function verDate(s) {
    const d = new Date(s);
    if (!s || isNaN(d)) return "";
    return d.toLocaleDateString(I18n.LANG === "en" ? "en-GB" : "ru-RU", { year: "numeric", month: "long", day: "numeric" });
  }
  function verRow(v) {
    const need = v.minIOS ? html`<span class="tag${tooNewForPhone(v.minIOS) ? " red" : ""}">iOS ${v.minIOS}+</span>` : "";
    const tags = [v.newest ? html`<span class="tag lime">Новейшая</span>` : "", v.inLibrary ? html`<span class="tag green">${svg("check")}Скачана</span>` : "", need];
    const title = v.version ? v.version : v.failed ? html`<span class="muted">—</span>` : html`<span class="spin"></span>`;
    const install = State.phoneReady();
    const btn = v.inLibrary ? "" : html`<button type="button" class="btn sm${install ? " primary" : ""}" data-act="vget" data-ver="${v.id}"${State.canDownload() ? "" : raw(" disabled")}>${svg(install ? "phone" : "download")}${install ? "Установить" : "Скачать"}</button>`;
    return html`<div class="version-row" data-ver-row="${v.id}"><div class="names"><b>${title}</b><small>${verDate(v.date)}</small></div><div class="version-tags">${tags}</div>${btn}</div>`;
  }
  function renderVersions() {
    disable($("idVersions"), !State.canDownload());
    if ($("verDlg").hidden) return;
    setText($("verTitle"), "Другие версии · " + (ver.name || State.idName(ver.id)));
    let body;
    if (ver.error) body = html`<div class="box red">${ver.error}</div>`;
    else if (ver.loading && !ver.rows.length) body = html`<div class="empty"><span class="spin"></span>Спрашиваем App Store о версиях…</div>`;
    else if (!ver.rows.length) body = html`<div class="empty">App Store не назвал ни одной версии.</div>`;
    else body = ver.rows.map(verRow);
    setHTML($("verList"), body);
    const pg = ver.total > 10 && !ver.error;
    show($("verPager"), pg);
    if (pg) {
      setText($("verCount"), ((ver.page - 1) * 10 + 1) + "–" + Math.min(ver.page * 10, ver.total) + " из " + ver.total);
      disable($("verPrev"), ver.loading || ver.page <= 1);
      disable($("verNext"), ver.loading || ver.page >= ver.pages);
    }
  }

  // One page: the list (ipatool's list-versions, kept a while by the program), then the missing
  // metadata one version at a time. A newer load or a closed dialog stops the older one.
  async function loadVersions(page, refresh) {
    const gen = ++ver.gen;
    ver.loading = true; ver.error = ""; ver.rows = [];
    renderVersions();
    let r;
    try { r = await Api.post("versions", { id: Number(ver.id), page, refresh: !!refresh }); } catch (e) { r = { ok: false, error: "Нет связи с программой." }; }
    if (gen !== ver.gen) return;
    ver.loading = false;
    if (!r.ok) { ver.error = r.error || ""; renderVersions(); return; }
    ver.page = r.page; ver.pages = r.pages; ver.total = r.total; ver.rows = r.versions || [];
    renderVersions();
    for (const v of ver.rows) {
      if (v.version) continue;
      let m;
      try { m = await Api.post("versions/meta", { id: Number(ver.id), version: v.id }); } catch (e) { m = null; }
      if (gen !== ver.gen || $("verDlg").hidden) return;
      if (m && m.ok) Object.assign(v, m.version);
      else {
        v.failed = true;
        if (m && m.error) { ver.error = m.error; renderVersions(); return; }
      }
      renderVersions();
    }
  }

  function openVersions(id, name) {
    Dialog.close(false);
    ver.id = String(id); ver.name = name || ""; ver.page = 1; ver.pages = 1; ver.total = 0;
    ver.back = document.activeElement;
    $("main").inert = true; $("upd").inert = true;
    const d = $("verDlg");
    d.hidden = false;
    void d.offsetWidth;
    d.classList.add("open");
    $("verClose").focus();
    loadVersions(1, false);
  }
  function closeVersions() {
    const d = $("verDlg");
    if (d.hidden) return;
    ver.gen++;
    d.classList.remove("open");
    d.hidden = true;
    $("main").inert = false; $("upd").inert = false;
    if (ver.back && ver.back.isConnected) ver.back.focus({ preventScroll: true });
  }

  document.addEventListener("click", e => {
    const b = e.target.closest('[data-act="versions"]');
    if (!b || b.disabled || !State.S) return;
    openVersions(b.dataset.id, b.dataset.name);
  });
  $("verClose").addEventListener("click", closeVersions);
  $("verDlg").addEventListener("mousedown", e => { if (e.target === $("verDlg")) closeVersions(); });
  document.addEventListener("keydown", e => { if (e.key === "Escape" && !$("verDlg").hidden && !Dialog.resolve) { e.preventDefault(); closeVersions(); } });
  $("verPrev").addEventListener("click", () => { if (ver.page > 1) loadVersions(ver.page - 1, false); });
  $("verNext").addEventListener("click", () => { if (ver.page < ver.pages) loadVersions(ver.page + 1, false); });
  $("verList").addEventListener("click", async e => {
    const b = e.target.closest('[data-act="vget"]');
    if (!b || b.disabled || !State.S) return;
    b.disabled = true;
    let r;
    try { r = await Api.post("versions/download", { id: Number(ver.id), version: b.dataset.ver, name: ver.name, install: State.phoneReady() }); } catch (err) { b.disabled = false; return; }
    if (!r.ok) { b.disabled = false; ver.error = r.error || ""; renderVersions(); return; }
    closeVersions();
    await Api.refresh();
  });
  // The "by ID or link" form's own button.
  $("idVersions").addEventListener("click", () => {
    const digits = appIdOf($("idInput").value);
    if (!digits) { setText($("idErr"), "Вставьте числовой ID или ссылку вида https://apps.apple.com/ru/app/…/id564177498."); return; }
    setText($("idErr"), "");
    openVersions(digits, "");
  });

  return { render: renderVersions, button: versionsButton, appIdOfFile, appIdOfBundle, tooNewForPhone };
})();
