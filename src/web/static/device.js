"use strict";
// Section 03: the phone and the task list.

// Last width of each job's bar, so a redrawn bar glides on from where it was.
const barPct = {};
// Advice by problem code; the program's own words for its system (the state's "deviceAdvice") win.
const PROBLEMS = { no_usbmuxd: "Нет драйвера Apple — установите компоненты вверху.", no_device: "Подключите iPhone кабелем.", not_paired: "Разблокируйте iPhone и нажмите «Доверять».", not_trusted: "Разблокируйте iPhone и нажмите «Доверять».", locked: "Разблокируйте iPhone.", other: "Не удалось связаться с iPhone." };
let devChecking = false;
// One story for the phone's state, told the same by the heading, the tag, the picture, the advice
// and the top strip: {title, tag, pic, note (the strip's word), advice}.
const STORIES = {
  ready: ["", "Подключён · доверие есть", "", "подключён"],
  no_device: ["iPhone не найден", "Ожидание устройства", "нет iPhone", "не подключён"],
  locked: ["iPhone заблокирован", "Заблокирован", "заблокирован", "заблокирован"],
  not_paired: ["iPhone не доверяет компьютеру", "Нет доверия", "нет доверия", "нет доверия"],
  not_trusted: ["iPhone не доверяет компьютеру", "Нет доверия", "нет доверия", "нет доверия"],
  no_usbmuxd: ["Нет службы для iPhone", "Нет службы", "нет связи", "нет службы"],
  other: ["Нет связи с iPhone", "Нет связи", "нет связи", "нет связи"],
};
function phoneStory() {
  const d = (S && S.device) || {};
  const key = phoneReady() ? "ready" : !d.connected && d.problem !== "no_usbmuxd" ? "no_device" : STORIES[d.problem] ? d.problem : "other";
  const [title, tag, pic, note] = STORIES[key];
  return { key, title: title || d.name || "iPhone", tag, pic, note,
    advice: key === "ready" ? "Можно устанавливать: кнопки «Установить» в списке скачанных активны." : S.deviceAdvice || PROBLEMS[key] || PROBLEMS.other };
}
function renderDevice() {
  const d = S.device || {}, ok = phoneReady(), story = phoneStory();
  const n = S.installed ? Object.keys(S.installed).length : 0;
  let html = '<div class="dev"><div class="phone' + (ok ? " ok" : "") + '" aria-hidden="true"><div class="scr">' + (ok ? svg("check") : esc(story.pic)) + '</div></div><div class="info">' +
    "<h3>" + esc(story.title) + ' <span class="tag"><span class="dot ' + (ok ? "ok" : "warn pulse") + '"></span>' + esc(story.tag) + "</span></h3>" +
    '<p class="line">' + esc(story.advice) + "</p>";
  if (ok) html += '<div class="facts"><div><span class="eyebrow">Модель</span><b>' + esc(d.modelName || d.model || "iPhone") + '</b></div><div><span class="eyebrow">iOS</span><b>' + esc(d.ios || "—") + '</b></div>' +
    '<div><span class="eyebrow">Свободно</span><b>' + esc(d.free >= 0 ? mb(d.free) || "0 МБ" : "—") + '</b></div><div><span class="eyebrow">Приложений</span><b>' + (n || "—") + "</b></div></div>";
  else html += '<div class="steps"><div><span class="k">01</span><b>Подключите кабелем</b><span>USB-C или Lightning, напрямую к компьютеру.</span></div><div><span class="k">02</span><b>Разблокируйте iPhone</b><span>Экран должен быть включён во время установки.</span></div><div><span class="k">03</span><b>Нажмите «Доверять»</b><span>Подтвердите доверие этому компьютеру и введите код.</span></div></div>';
  html += '<div class="dev-foot">' + (ok ? "" : '<button type="button" class="btn" data-act="recheck"' + (devChecking ? " disabled" : "") + ">" + svg("refresh") + (devChecking ? "Ищем устройство…" : "Проверить снова") + "</button>") +
    '<span class="muted" style="font-size:13px">' + (ok ? "Не отключайте кабель во время установки." : "Поиск идёт сам каждые 2 секунды.") + "</span></div></div></div>";
  setHTML($("devPanel"), html);
}
$("devPanel").addEventListener("click", async e => {
  if (!e.target.closest('[data-act="recheck"]') || devChecking) return;
  devChecking = true; renderDevice();
  await new Promise(r => setTimeout(r, 2200));
  await refresh();
  devChecking = false; if (S) renderDevice();
});
// A failed install of a package too new for the phone offers the app's other versions at once.
function tooNewOffer(j) {
  const t = j.done && j.error && j.tooNew;
  if (!t) return "";
  const id = t.appId || appIdOfBundle(t.bundleId);
  if (!id) return "";
  const cat = ((S.catalog && S.catalog.list) || []).find(a => String(a.id) === String(id));
  return '<div class="vfix">' + versionsButton(id, cat ? cat.name : j.title, canDownload(), "Другие версии") + "</div>";
}
// Jobs the page can start again: the routes a failed job may name.
const RETRY_ROUTES = new Set(["download", "versions/download", "install"]);
// Failed jobs already started again: their button goes, the new job shows the work.
const retried = new Set();
const retryOf = j => j && j.done && (j.error || j.canceled) && j.retry && RETRY_ROUTES.has(j.retry.route) && !retried.has(j.id) ? j.retry : null;
const JOB_KINDS = { download: "Скачивание", install: "Установка", export: "Архив", import: "Добавление из архива", drop: "Перетаскивание" };
const CANCELABLE = new Set(["download", "export", "import", "drop"]);
function renderTasks() {
  // Newest first; finished ones stay, done or failed, until the list is cleared.
  const jobs = (S.jobs || []).filter(j => j.kind !== "setup").reverse();
  const running = jobs.filter(j => !j.done).length;
  show($("jobCnt"), running > 0); setText($("jobCnt"), running + " в работе");
  setClass($("jobsClear"), "inv", !jobs.some(j => j.done));
  show($("jobList"), jobs.length > 0); show($("jobEmpty"), jobs.length === 0);
  const list = (S.catalog && S.catalog.list) || [];
  const html = jobs.map(j => {
    const p = jobPct(j);
    let st = j.canceled ? "Отменено" : j.error ? "Ошибка" : j.done ? (j.kind === "install" ? "Установлено" : "Скачано") : stageName(j.stage);
    if (!j.done) { if (p >= 0) st += " · " + p + "%"; else if (j.bytes) st += " · " + mb(j.bytes); }
    const cat = list.find(a => a.name === j.title);
    const iconSrc = j.file ? fileIcon(j.file) : cat ? catalogIcon(cat) : "";
    const kind = JOB_KINDS[j.kind] || j.kind;
    const count = j.packagesTotal ? j.packages + " из " + j.packagesTotal : "";
    const ok = j.done && !j.error && !j.canceled;
    return '<div class="job' + (ok ? " ok" : "") + '" data-key="' + j.id + '">' + (j.done ? ok ? '<span class="okmark">' + svg("check") + "</span>" : "" : '<span class="spin"></span>') + '<div class="app">' + appIcon(iconSrc, j.title) + '<div class="t"><b>' + esc(j.title) + "</b><small>" + esc([kind, j.account, count].filter(Boolean).join(" · ")) + "</small></div></div>" +
      '<span class="stt">' + esc(st) + "</span>" +
      (!j.done && CANCELABLE.has(j.kind) ? '<button type="button" class="btn sm" data-act="cancel" data-job="' + j.id + '" aria-label="Отменить ' + esc(j.title) + '">' + svg("x") + "Отменить</button>" : "") +
      (retryOf(j) ? '<button type="button" class="btn sm" data-act="retry" data-job="' + j.id + '" aria-label="Повторить ' + esc(j.title) + '">' + svg("refresh") + "Повторить</button>" : "") +
      (!j.done ? '<div class="jb' + (p < 0 ? " ind" : "") + '" data-job-bar="' + j.id + '" data-pct="' + p + '"><i></i></div>' : "") +
      (j.error ? '<div class="box red">' + esc(j.error) + "</div>" : "") + tooNewOffer(j) + (j.note ? '<div class="box">' + esc(j.note) + "</div>" : "") + "</div>";
  }).join("");
  setHTML($("jobList"), html);
  // Bars start from the width they had and glide to the new one: old widths first, one
  // forced layout for all of them, then the new widths.
  const moves = [];
  for (const bar of $("jobList").querySelectorAll("[data-job-bar]")) {
    const id = bar.dataset.jobBar, p = Math.max(0, Number(bar.dataset.pct)), i = bar.firstChild;
    if (i._w === p) continue;
    if (i._w === undefined && barPct[id] !== undefined) i.style.width = barPct[id] + "%";
    moves.push([i, p, id]);
  }
  if (moves.length) void $("jobList").offsetWidth;
  for (const [i, p, id] of moves) { i._w = p; i.style.width = p + "%"; barPct[id] = p; }
}
$("jobsClear").addEventListener("click", async () => { try { await api("jobs/clear"); } catch (e) { return; } await refresh(); });
$("jobList").addEventListener("click", async e => {
  const b = e.target.closest('[data-act="retry"]');
  const r = b && !b.disabled && retryOf(((S && S.jobs) || []).find(j => String(j.id) === b.dataset.job));
  if (!r) return;
  b.disabled = true;
  let res;
  try { res = await api(r.route, r.body || {}); } catch (err) { res = null; }
  if (res && res.ok) retried.add(Number(b.dataset.job));
  else b.disabled = false;
  if (res && !res.ok) tell(res.error || "");
  if (S) renderTasks();
  await refresh();
});
