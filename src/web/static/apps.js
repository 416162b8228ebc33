"use strict";
// Section 02: apps — the catalog with its categories and search, and download by App ID or link.

let popCat = "";
const CATS = [["bank", "Банки"], ["gov", "Госуслуги"], ["social", "Соцсети"], ["net", "Сеть"], ["ai", "Нейросети"], ["other", "Другое"]];
const catOf = a => CATS.some(c => c[0] === a.category) ? a.category : "other";
function selectTab(name) {
  for (const b of $("tabs").querySelectorAll("[data-tab]")) setAttr(b, "aria-selected", b.dataset.tab === name ? "true" : "false");
  for (const p of document.querySelectorAll("[data-pane]")) show(p, p.dataset.pane === name);
}
$("tabs").addEventListener("click", e => { const b = e.target.closest("[data-tab]"); if (b) selectTab(b.dataset.tab); });
function appRow(a, can, busy, mark, extra, onPhone) {
  const bundle = a.bundle || a.bundleID || "";
  const job = busy[a.name];
  const inst = installedState(bundle, a.version);
  let state = "";
  if (mark === true) state += '<span><span class="dot ok"></span>На аккаунте</span>';
  else if (mark === false) state += '<span><span class="dot hollow"></span>Нет на аккаунте</span>';
  if (a.offloaded) state += '<span title="Выгружено: на iPhone остались значок и данные, самого приложения нет" style="color:var(--danger)">' + svg("cloud") + "Выгружено</span>";
  else if (!onPhone && inst) state += "<span>" + inst.html + "</span>";
  const downloaded = ((S.downloaded) || []).includes(a.id);
  let act = extra || "";
  act += job && job.kind === "download" ? '<button type="button" class="btn ghost ibtn sm" data-act="cancel" data-job="' + job.id + '" aria-label="Отменить скачивание" title="Отменить скачивание">' + svg("x") + "</button>" : '<span class="slot"></span>';
  if (job) {
    const p = jobPct(job);
    const label = p >= 0 ? p + "%" : mb(job.bytes) || stageName(job.stage) || "…";
    act += '<div class="pbox' + (p < 0 ? " ind" : "") + '" title="' + esc(stageName(job.stage)) + '"><i style="width:' + Math.max(0, p) + '%"></i><span>' + esc(label) + "</span></div>";
  } else {
    const dis = !can || downloaded || mark === false;
    let lbl, tip = "", cls = "btn sm mainbtn";
    if (downloaded) { lbl = svg("check") + "Скачано"; tip = "Оно в разделе «Скачанные приложения»"; cls += " ok"; }
    else if (phoneReady() && !onPhone) { lbl = svg("phone") + "Установить"; tip = "Скачает приложение и установит на iPhone"; cls += " primary"; }
    else { lbl = svg("download") + "Скачать"; cls += " primary"; }
    act += '<button type="button" class="' + cls + '" data-act="dl" data-id="' + esc(a.id) + '" data-name="' + esc(a.name) + '" data-bundle="' + esc(bundle) + '"' + (onPhone ? ' data-phone="1"' : "") + (tip ? ' title="' + esc(tip) + '"' : "") + (dis ? " disabled" : "") + ">" + lbl + "</button>";
  }
  return '<div class="lr"><div class="app">' + appIcon(a.icon || catalogIcon(a), a.name) + '<div class="t"><b>' + esc(a.name) + "</b><small>" + esc(bundle || a.id) + '</small></div></div><span class="cell-m">' + esc(a.id) + '</span><div class="stcell">' + state + '</div><div class="acts">' + act + "</div></div>";
}
document.addEventListener("click", async e => {
  const b = e.target.closest('[data-act="dl"],[data-act="cancel"]');
  if (!b || b.disabled || !S) return;
  try {
    if (b.dataset.act === "cancel") {
      b.disabled = true;
      const r = await api("jobs/cancel", { id: Number(b.dataset.job) });
      if (!r.ok) tell(r.error || "");
    } else {
      const install = phoneReady() && !b.dataset.phone;
      const inst = installedState(b.dataset.bundle);
      if (install && inst && inst.kind === "on" && !await ask("Это приложение уже стоит на iPhone. Поставить заново? Данные в нём сохранятся.", { ok: "Установить" })) return;
      b.disabled = true;
      const r = await api("download", { id: Number(b.dataset.id), name: b.dataset.name, install });
      if (!r.ok) tell(r.error || "");
    }
  } catch (err) { return; }
  await refresh();
});
function renderApps() {
  const can = canDownload();
  const act = activeProfile();
  setText($("appsDesc"), can ? "Аккаунт " + pName(act) + ": скачайте приложение из App Store на этот компьютер." : "Сначала войдите в Apple ID (шаг 1).");
  const cat = S.catalog || {}, list = cat.list || [], owned = cat.owned || {};
  const signed = !!(S.account && S.account.loggedIn);
  const markOf = a => signed && Object.prototype.hasOwnProperty.call(owned, String(a.id)) ? !!owned[a.id] : undefined;
  let apps = list.slice();
  if (signed) { const rank = a => { const m = markOf(a); return m === true ? 0 : m === undefined ? 1 : 2; }; apps.sort((x, y) => rank(x) - rank(y)); }
  const present = CATS.filter(c => list.some(a => catOf(a) === c[0]));
  if (popCat && !present.some(c => c[0] === popCat)) popCat = "";
  setHTML($("popChips"), present.length >= 2 ? [["", "Все"], ...present].map(([k, n]) => '<button type="button" class="chip" data-cat="' + k + '" aria-pressed="' + (k === popCat) + '">' + esc(n) + "</button>").join("") : "");
  let count;
  if (!signed) count = "Войдите в Apple ID, и программа проверит, какие приложения есть на аккаунте.";
  else if ((cat.left || 0) > 0) count = "Проверяем Apple ID… " + (list.length - cat.left) + " из " + list.length;
  else count = "На этом Apple ID найдено: " + list.filter(a => markOf(a) === true).length + " из " + list.length + ".";
  setText($("popCount"), count);
  const q = searchText($("popSearch").value.trim());
  const shown = apps.filter(a => (!popCat || catOf(a) === popCat) && appMatches(a, q));
  const { rows, html } = pageOf("popular", shown);
  const busy = busyIds();
  setHTML($("popList"), rows.length ? rows.map(a => appRow(a, can, busy, markOf(a), "", false)).join("") + html
    : '<div class="empty" style="border:0">Ничего не найдено. Приложения нет в списке? Скачайте его на вкладке «По ID или ссылке».</div>');
}
$("popSearch").addEventListener("input", () => { pages.popular = 1; if (S) render(); });
$("popChips").addEventListener("click", e => { const b = e.target.closest("[data-cat]"); if (!b) return; popCat = b.dataset.cat; pages.popular = 1; render(); });

function renderById() { if (!$("idGo")._busy) disable($("idGo"), !canDownload()); }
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
    const r = await api("download", { id: Number(digits), name: "ID " + digits, install: false });
    if (!r.ok) setText($("idErr"), r.error || "");
    else { $("idInput").value = ""; }
  } catch (err) { b._busy = false; if (S) renderById(); return; }
  b._busy = false;
  await refresh();
});
// Ctrl K (⌘K): to the catalog search.
document.addEventListener("keydown", e => {
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === "k" || e.key === "K" || e.code === "KeyK") && !$("main").hidden && !dialog.resolve) {
    e.preventDefault();
    selectTab("popular");
    $("popSearch").focus();
    $("popSearch").select();
  }
});
