"use strict";
// Section 03: the phone and the task list.

// Last width of each job's bar, so a redrawn bar glides on from where it was.
const barPct = {};
// Advice by problem code; the program's own words for its system (the state's "deviceAdvice") win.
const PROBLEMS = { no_usbmuxd: "Нет драйвера Apple — установите компоненты вверху.", no_device: "Подключите iPhone кабелем.", not_paired: "Разблокируйте iPhone и нажмите «Доверять».", not_trusted: "Разблокируйте iPhone и нажмите «Доверять».", locked: "Разблокируйте iPhone.", other: "Не удалось связаться с iPhone." };
let devChecking = false;
function renderDevice() {
  const d = S.device || {}, ok = phoneReady();
  const title = ok ? (d.name || "iPhone") : d.connected && d.problem ? "iPhone подключён" : "iPhone не найден";
  const tag = ok ? "Подключён · доверие есть" : d.connected && d.problem ? "Нет доверия" : "Ожидание устройства";
  const n = S.installed ? Object.keys(S.installed).length : 0;
  let html = '<div class="dev"><div class="phone' + (ok ? " ok" : "") + '"><div class="scr">' + (ok ? svg("check") : "нет связи") + '</div></div><div class="info">' +
    "<h3>" + esc(title) + ' <span class="tag"><span class="dot ' + (ok ? "ok" : "warn pulse") + '"></span>' + esc(tag) + "</span></h3>" +
    '<p class="line">' + esc(ok ? "Можно устанавливать: кнопки «Установить» в списке скачанных активны." : S.deviceAdvice || PROBLEMS[d.problem] || PROBLEMS.no_device) + "</p>";
  if (ok) html += '<div class="facts"><div><span class="eyebrow">Модель</span><b>' + esc(d.name || "iPhone") + '</b></div><div><span class="eyebrow">iOS</span><b>' + esc(d.ios || "—") + '</b></div><div><span class="eyebrow">Приложений</span><b>' + (n || "—") + "</b></div></div>";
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
const JOB_KINDS = { download: "Скачивание", install: "Установка", export: "Архив", import: "Добавление из архива", drop: "Перетаскивание" };
const CANCELABLE = new Set(["download", "export", "import", "drop"]);
function renderTasks() {
  // Finished jobs leave the list, except failed and cancelled ones, which stay until cleared.
  const jobs = (S.jobs || []).filter(j => j.kind !== "setup" && (!j.done || j.error || j.canceled)).reverse();
  const running = jobs.filter(j => !j.done).length;
  show($("jobCnt"), running > 0); setText($("jobCnt"), running + " в работе");
  setClass($("jobsClear"), "inv", !jobs.some(j => j.done));
  show($("jobList"), jobs.length > 0); show($("jobEmpty"), jobs.length === 0);
  const list = (S.catalog && S.catalog.list) || [];
  const html = jobs.map(j => {
    const p = jobPct(j);
    let st = j.canceled ? "Отменено" : j.error ? "Ошибка" : stageName(j.stage);
    if (!j.done) { if (p >= 0) st += " · " + p + "%"; else if (j.bytes) st += " · " + mb(j.bytes); }
    const cat = list.find(a => a.name === j.title);
    const iconSrc = j.file ? fileIcon(j.file) : cat ? catalogIcon(cat) : "";
    const kind = JOB_KINDS[j.kind] || j.kind;
    const count = j.packagesTotal ? j.packages + " из " + j.packagesTotal : "";
    return '<div class="job">' + (j.done ? "" : '<span class="spin"></span>') + '<div class="app">' + appIcon(iconSrc, j.title) + '<div class="t"><b>' + esc(j.title) + "</b><small>" + esc([kind, j.account, count].filter(Boolean).join(" · ")) + "</small></div></div>" +
      '<span class="stt">' + esc(st) + "</span>" +
      (!j.done && CANCELABLE.has(j.kind) ? '<button type="button" class="btn sm" data-act="cancel" data-job="' + j.id + '">' + svg("x") + "Отменить</button>" : "") +
      (!j.done ? '<div class="jb' + (p < 0 ? " ind" : "") + '" data-job-bar="' + j.id + '" data-pct="' + p + '"><i></i></div>' : "") +
      (j.error ? '<div class="box red">' + esc(j.error) + "</div>" : "") + (j.note ? '<div class="box">' + esc(j.note) + "</div>" : "") + "</div>";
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
