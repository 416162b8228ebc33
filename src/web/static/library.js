"use strict";
// Sections 04 and 05: downloaded apps and own files, moving the library, and dropped files.

function fileRow(f, own) {
  const inst = installedState(f.bundle, f.version);
  const installBusy = (S.jobs || []).some(j => j.kind === "install" && !j.done);
  const canInst = phoneReady() && !installBusy;
  const sub = own ? [f.bundle, f.version].filter(Boolean).join(" · ") : mb(f.size);
  return '<div class="lr"><div class="app">' + appIcon(fileIcon(f.path), f.title || f.name) + '<div class="t"><b>' + esc(f.title || f.name) +
    (inst && inst.kind === "on" ? ' <span class="tag green">' + svg("check") + "На iPhone</span>" : "") + "</b><small>" + esc(sub) + "</small></div></div>" +
    '<span class="cell-m">' + esc(mb(f.size)) + '</span><span class="cell-m">' + esc(f.appleId || "—") + '</span><div class="acts">' +
    '<button type="button" class="btn ghost ibtn sm" data-act="delfile" data-path="' + esc(f.path) + '" aria-label="Удалить" title="Удалить">' + svg("trash") + "</button>" +
    '<button type="button" class="btn sm primary" data-act="install" data-path="' + esc(f.path) + '" data-bundle="' + esc(f.bundle || "") + '" data-version="' + esc(f.version || "") + '"' + (canInst ? "" : ' disabled title="Подключите iPhone"') + ">" + svg("phone") + "Установить</button></div></div>";
}
function renderLibrary() {
  const lib = libraryFiles(), own = ownFiles();
  setHTML($("libDesc"), '<span class="mono" style="color:var(--fg)">' + esc(mb(libSize(lib)) || "0 МБ") + "</span> · " + esc(lib.length ? appsWord(lib.length) : "нет файлов") + " на этом компьютере");
  show($("libPanel"), lib.length > 0); show($("libEmpty"), lib.length === 0);
  const a = pageOf("lib", lib);
  setHTML($("libList"), a.rows.map(f => fileRow(f, false)).join("") + a.html);
  show($("filesPanel"), own.length > 0);
  const b = pageOf("files", own);
  setHTML($("filesList"), b.rows.map(f => fileRow(f, true)).join("") + b.html);
  show($("libExport"), lib.length > 0);
  show($("libClear"), lib.length > 0);
  setHTML($("libNote"), "Перенести на другой компьютер: «В архив», затем на другом компьютере перетащите архив в окно Velmora или положите его в папку <code>" + esc(S.dir || "") +
    "</code> и нажмите «Добавить из папки». Приложение запустится, если на iPhone в App Store выполнен вход в тот Apple ID, с которого оно скачано.");
  setText($("dirPath"), S.dir || "");
  setAttr($("dirPath"), "title", S.dir || "");
}
document.addEventListener("click", async e => {
  const b = e.target.closest('[data-act="install"],[data-act="delfile"]');
  if (!b || b.disabled) return;
  try {
    if (b.dataset.act === "delfile") {
      if (!await ask("Удалить файл с компьютера?", { ok: "Удалить" })) return;
      await api("delete-file", { path: b.dataset.path });
    } else {
      const inst = installedState(b.dataset.bundle, b.dataset.version);
      if (inst && inst.kind === "on" && !await ask("Это приложение уже стоит на iPhone. Поставить заново? Данные в нём сохранятся.", { ok: "Установить" })) return;
      b.disabled = true;
      const r = await api("install", { path: b.dataset.path });
      if (!r.ok) tell(r.error || "");
    }
  } catch (err) { return; }
  await refresh();
});
$("libExport").addEventListener("click", async () => {
  let r;
  try { r = await api("library-export", { paths: [] }); } catch (e) { return; }
  if (r.ok) tell("Готово: " + r.count + " в архиве " + String(r.file || "").split(/[\\/]/).pop() + ". Папка с ним открылась. На другом компьютере положите архив в папку Velmora внутри «Загрузок» и нажмите «Добавить из папки».");
  else tell(r.error || "");
});
$("libImport").addEventListener("click", async () => {
  let r;
  try { r = await api("library-import"); } catch (e) { return; }
  if (!r.ok) { tell((r.error || "") + " Папка: " + ((S && S.dir) || "")); return; }
  const res = r.result || {}, names = res.names || [];
  let msg = res.added > 0 ? "Добавлено: " + res.added + " (" + namesText(names) + ")." : "Добавлено: 0.";
  if (res.known > 0) msg += " Уже были в библиотеке: " + res.known + ".";
  if (res.damaged > 0) msg += " Повреждены или не докопированы: " + res.damaged + ".";
  tell(msg);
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
    if (r.result) {
      const names = r.result.names || [];
      tell(names.length ? "Добавлено: " + names.length + " (" + namesText(names) + ")." : "Добавлено: 0.");
    }
    await refresh();
  }
}
