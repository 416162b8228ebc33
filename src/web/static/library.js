"use strict";
// Sections 04 and 05: downloaded apps with their selection, own files, moving the library,
// and dropped files.

// Paths of the selected library files; kept across redraws, pruned to the library at each one.
const picked = new Set();
const installBusy = () => ((S && S.jobs) || []).some(j => j.kind === "install" && !j.done);
const canInstall = () => phoneReady() && !installBusy();
// Files of downloads that finished well: shown first, with the tag "Новое".
const freshFiles = () => new Set(((S && S.jobs) || []).filter(j => j.kind === "download" && j.done && !j.error && j.file).map(j => j.file));
const baseName = p => String(p || "").split(/[\\/]/).pop();

function fileRow(f, own, fresh) {
  const inst = installedState(f.bundle, f.version);
  const sel = picked.has(f.path);
  const title = f.title || f.name;
  let sub = own ? esc([f.bundle, f.version].filter(Boolean).join(" · ")) : esc(mb(f.size));
  if (!own && inst) sub += ' · <button type="button" class="link" data-act="closes" data-path="' + esc(f.path) + '">Закрывается?</button>';
  const can = canInstall();
  return '<div class="lr' + (sel ? " sel" : "") + '">' +
    (own ? "" : '<label class="pick"><input type="checkbox" data-pick="' + esc(f.path) + '" aria-label="Выбрать"' + (sel ? " checked" : "") + "></label>") +
    '<div class="app">' + appIcon(fileIcon(f.path), title) + '<div class="t"><b>' + esc(title) +
    (fresh ? ' <span class="tag lime">Новое</span>' : "") +
    (inst && inst.kind === "on" ? ' <span class="tag green">' + svg("check") + "На iPhone</span>" : "") + "</b><small>" + sub + "</small></div></div>" +
    '<span class="cell-m">' + esc(mb(f.size)) + '</span><span class="cell-m">' + esc(own ? "" : f.appleId || "—") + '</span><div class="acts">' +
    '<button type="button" class="btn ghost ibtn sm" data-act="delfile" data-path="' + esc(f.path) + '" aria-label="Удалить" title="Удалить">' + svg("trash") + "</button>" +
    '<button type="button" class="btn sm primary" data-act="install" data-path="' + esc(f.path) + '" data-bundle="' + esc(f.bundle || "") + '" data-version="' + esc(f.version || "") + '"' +
    (can ? "" : " disabled" + (phoneReady() ? "" : ' title="Подключите iPhone"')) + ">" + svg("phone") + "Установить</button></div></div>";
}
function libraryOrder() {
  const fresh = freshFiles();
  const lib = libraryFiles();
  return { fresh, files: lib.filter(f => fresh.has(f.path)).concat(lib.filter(f => !fresh.has(f.path))) };
}
function renderLibrary() {
  followJobs();
  const { fresh, files: lib } = libraryOrder(), own = ownFiles();
  const paths = new Set(lib.map(f => f.path));
  for (const p of [...picked]) if (!paths.has(p)) picked.delete(p);
  setHTML($("libDesc"), '<span class="mono" style="color:var(--fg)">' + esc(mb(libSize(lib)) || "0 МБ") + "</span> · " + esc(lib.length ? appsWord(lib.length) : "нет файлов") + " на этом компьютере");
  show($("libPanel"), lib.length > 0); show($("libEmpty"), lib.length === 0);
  const a = pageOf("lib", lib);
  setHTML($("libList"), a.rows.map(f => fileRow(f, false, fresh.has(f.path))).join("") + a.html);
  show($("filesPanel"), own.length > 0);
  const b = pageOf("files", own);
  setHTML($("filesList"), b.rows.map(f => fileRow(f, true, false)).join("") + b.html);
  show($("libExport"), lib.length > 0);
  setText($("libExportText"), picked.size ? "Выбранные в архив (" + picked.size + ")" : "Всё в архив");
  show($("libClear"), lib.length > 0);
  const all = $("pickAll");
  const allOn = lib.length > 0 && picked.size === lib.length, some = picked.size > 0 && !allOn;
  if (all.checked !== allOn) all.checked = allOn;
  if (all.indeterminate !== some) all.indeterminate = some;
  setHTML($("libNote"), "Перенести на другой компьютер: «В архив», затем на другом компьютере перетащите архив в окно Velmora или положите его в папку <code>" + esc(S.dir || "") +
    "</code> и нажмите «Добавить из папки». Приложение запустится, если на iPhone в App Store выполнен вход в тот Apple ID, с которого оно скачано.");
  setText($("dirPath"), S.dir || "");
  setAttr($("dirPath"), "title", S.dir || "");
  // The floating bar of the selection.
  show($("selBar"), picked.size > 0);
  setText($("selCount"), picked.size);
  if (!$("selInstall")._busy) disable($("selInstall"), !canInstall());
  setAttr($("selInstall"), "title", phoneReady() ? "Установить на iPhone по очереди" : "Подключите iPhone");
}

/* ---------- selection ---------- */
document.addEventListener("change", e => {
  const box = e.target.closest("[data-pick]");
  if (box) {
    if (box.checked) picked.add(box.dataset.pick); else picked.delete(box.dataset.pick);
  } else if (e.target.id === "pickAll") {
    const lib = libraryFiles();
    if (e.target.checked) lib.forEach(f => picked.add(f.path)); else picked.clear();
  } else return;
  if (S) render();
});
const pickedFiles = () => libraryFiles().filter(f => picked.has(f.path));

/* ---------- row actions ---------- */
function closesHelp(f) {
  tell("Если приложение открывается и сразу закрывается, значит, в App Store на iPhone вход выполнен под другим Apple ID.\n\n" +
    "На iPhone откройте Настройки → ваше имя → Медиаматериалы и покупки, выйдите и войдите под " + (f && f.appleId ? f.appleId : "тот Apple ID, с которого скачан файл") + ". Затем откройте приложение снова.\n\n" +
    "iCloud и данные на телефоне это не затрагивает.");
}
document.addEventListener("click", async e => {
  const b = e.target.closest('[data-act="install"],[data-act="delfile"],[data-act="closes"]');
  if (!b || b.disabled || !S) return;
  if (b.dataset.act === "closes") return closesHelp(((S.files) || []).find(f => f.path === b.dataset.path));
  try {
    if (b.dataset.act === "delfile") {
      if (!await ask("Удалить файл с компьютера?", { ok: "Удалить" })) return;
      await api("delete-file", { path: b.dataset.path });
    } else {
      const inst = installedState(b.dataset.bundle, b.dataset.version);
      if (inst && inst.kind === "on" && !await ask(AGAIN, { ok: "Установить" })) return;
      b.disabled = true;
      const r = await api("install", { path: b.dataset.path });
      if (!r.ok) tell(r.error || "");
    }
  } catch (err) { return; }
  await refresh();
});

/* ---------- the selection bar ---------- */
$("selInstall").addEventListener("click", async () => {
  const b = $("selInstall");
  const paths = pickedFiles().map(f => f.path);
  if (!paths.length || b.disabled) return;
  b._busy = true; b.disabled = true;
  try {
    const r = await api("install-many", { paths });
    if (r.ok) picked.clear(); else tell(r.error || "");
  } catch (e) { /* the next poll shows the truth */ }
  b._busy = false;
  await refresh();
});
$("selExport").addEventListener("click", () => exportLibrary());
$("selDelete").addEventListener("click", async () => {
  const files = pickedFiles();
  if (!files.length) return;
  if (!await ask("Удалить выбранные файлы с компьютера (" + files.length + ", " + (mb(libSize(files)) || "0 МБ") + ")? С iPhone они не удалятся. Чтобы поставить их снова, придётся скачать заново.", { ok: "Удалить" })) return;
  for (const f of files) {
    let r;
    try { r = await api("delete-file", { path: f.path }); } catch (e) { continue; }
    if (r.ok) picked.delete(f.path); else await tell(r.error || "");
  }
  await refresh();
});

/* ---------- export, import, clear ---------- */
// Export, import and a dropped archive run as jobs that "Задачи" shows; the page tells each
// one's result when it ends (an error or a cancel shows in "Задачи" itself).
const followed = new Map();
function followJob(id, onDone) { if (id) followed.set(id, onDone); }
function followJobs() {
  const jobs = (S && S.jobs) || [];
  for (const [id, onDone] of followed) {
    const j = jobs.find(x => x.id === id);
    if (j && !j.done) continue;
    followed.delete(id);
    if (j && !j.error && !j.canceled) onDone(j.result || {});
  }
}
function importText(res) {
  const names = res.names || [];
  let msg = res.added > 0 ? "Добавлено: " + res.added + " (" + namesText(names) + ")." : "Добавлено: 0.";
  if (res.known > 0) msg += " Уже были в библиотеке: " + res.known + ".";
  if (res.damaged > 0) msg += " Повреждены или не докопированы: " + res.damaged + ".";
  return msg;
}
async function exportLibrary() {
  const btns = [$("libExport"), $("selExport")];
  if (btns.some(b => b.disabled)) return;
  btns.forEach(b => { b.disabled = true; });
  let r;
  try { r = await api("library-export", { paths: pickedFiles().map(f => f.path) }); } catch (e) { r = null; }
  btns.forEach(b => { b.disabled = false; });
  if (!r) return;
  if (!r.ok) { tell(r.error || ""); return; }
  followJob(r.job, res => tell("Готово: " + res.count + " в архиве " + baseName(res.file || "") + ". Папка с ним открылась. На другом компьютере положите архив в папку Velmora внутри «Загрузок» и нажмите «Добавить из папки»."));
  await refresh();
}
$("libExport").addEventListener("click", () => exportLibrary());
$("libImport").addEventListener("click", async () => {
  const b = $("libImport");
  if (b.disabled) return;
  b.disabled = true;
  let r;
  try { r = await api("library-import"); } catch (e) { r = null; }
  b.disabled = false;
  if (!r) return;
  if (!r.ok) { tell((r.error || "") + " Папка: " + ((S && S.dir) || "")); return; }
  followJob(r.job, res => tell(importText(res)));
  await refresh();
});
$("libClear").addEventListener("click", async () => {
  const lib = libraryFiles();
  if (!await ask("Удалить все скачанные приложения с компьютера (" + lib.length + ", " + (mb(libSize(lib)) || "0 МБ") + ")? С iPhone они не удалятся, свои файлы останутся. Чтобы поставить их снова, придётся скачать заново.", { ok: "Удалить" })) return;
  let r;
  try { r = await api("clear-library"); } catch (e) { return; }
  if (!r.ok) tell(r.error || "");
  await refresh();
});
$("dirOpen").addEventListener("click", () => api("open-folder").catch(() => {}));
$("dirCopy").addEventListener("click", async () => {
  try { await navigator.clipboard.writeText((S && S.dir) || ""); } catch (e) { return; }
  $("dirCopy").innerHTML = svg("check");
  setTimeout(() => { $("dirCopy").innerHTML = svg("copy"); }, 1200);
});

/* ---------- dropped files ---------- */
let dragDepth = 0;
const hasFiles = e => e.dataTransfer && [...(e.dataTransfer.types || [])].includes("Files");
addEventListener("dragenter", e => { if (!hasFiles(e)) return; e.preventDefault(); dragDepth++; $("drop").classList.add("over"); });
addEventListener("dragleave", e => { if (!hasFiles(e)) return; if (--dragDepth <= 0) { dragDepth = 0; $("drop").classList.remove("over"); } });
addEventListener("dragover", e => { if (hasFiles(e)) { e.preventDefault(); e.dataTransfer.dropEffect = "copy"; } });
addEventListener("drop", e => {
  if (!hasFiles(e)) return;
  e.preventDefault();
  dragDepth = 0;
  $("drop").classList.remove("over");
  uploadAll([...e.dataTransfer.files]);
});
async function uploadAll(files) {
  const st = $("dropStat");
  for (const f of files) {
    const base = "Копируем " + f.name + "…";
    st.textContent = base;
    const res = await uploadOne(f, p => { st.textContent = base + " " + p + "%"; });
    if (!res) { st.textContent = ""; await tell("Не удалось скопировать файл."); continue; }
    let r = null;
    try { r = JSON.parse(res.text); } catch (e) { r = null; }
    if (!r || !r.ok) { st.textContent = ""; await tell((r && r.error) || "Не удалось скопировать файл."); continue; }
    st.textContent = "Добавлено: " + (r.name || f.name);
    // An archive is imported by its job after the reply.
    if (/\.zip$/i.test(r.name || "")) followJob(r.job, res => tell(importText(res)));
    await refresh();
  }
}
