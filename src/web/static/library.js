"use strict";
// Sections 04 and 05: downloaded apps with their selection, own files, moving the library,
// and dropped files.

// Paths of the selected library files; kept across redraws, pruned to the library at each one.
window.Library ??= (() => {
  const { $, html, raw, svg, setHTML, setText, setAttr, show, disable, mb, appsWord, appIcon, shortName, namesText, searchText, appMatches, pages, perPage, pageOf } = Util;
  const picked = new Set();
  const installBusy = () => ((State.S && State.S.jobs) || []).some(j => j.kind === "install" && !j.done);
  const canInstall = () => State.phoneReady() && !installBusy();
  // Files of downloads that finished well: shown first, with the tag "Новое".
  const freshFiles = () => new Set(((State.S && State.S.jobs) || []).filter(j => j.kind === "download" && j.done && !j.error && j.file).map(j => j.file));
  const baseName = p => String(p || "").split(/[\\/]/).pop();

  function fileRow(f, own, fresh) {
    const inst = State.installedState(f.bundle, f.version);
    const sel = picked.has(f.path);
    const title = f.title || f.name;
    const sub = [own ? [f.bundle, f.version].filter(Boolean).join(" · ") : mb(f.size)];
    if (!own && inst) sub.push(html` · <button type="button" class="link" data-act="closes" data-path="${f.path}">Закрывается?</button>`);
    // A package the phone's iOS cannot take: say so and offer the app's other versions.
    if (Versions.tooNewForPhone(f.minIOS)) {
      const id = Versions.appIdOfFile(f.name);
      sub.push(html` · <span class="warn">Нужна iOS ${f.minIOS}+</span>${id ? html` · ${Versions.button(id, f.title || "", State.canDownload())}` : ""}`);
    }
    const can = canInstall();
    const onPhone = inst && inst.kind === "on" ? html` <span class="tag green">${svg("check")}На iPhone</span>` : "";
    return [
      html`<div class="list-row${sel ? " sel" : ""}" data-key="${f.path}">`,
      own ? "" : html`<label class="pick"><input type="checkbox" data-pick="${f.path}" aria-label="Выбрать ${title}"${sel ? raw(" checked") : ""}></label>`,
      html`<div class="app">${appIcon(State.fileIcon(f.path), title)}<div class="names"><b>${title}${fresh ? html` <span class="tag lime">Новое</span>` : ""}${onPhone}</b><small>${sub}</small></div></div>`,
      html`<span class="cell-mono">${mb(f.size)}</span><span class="cell-mono who">${own ? "" : f.appleId || "—"}</span><div class="acts">`,
      html`<button type="button" class="btn ghost icon-btn sm" data-act="delfile" data-path="${f.path}" aria-label="Удалить ${title}" title="Удалить">${svg("trash")}</button>`,
      html`<button type="button" class="btn sm primary" data-act="install" data-path="${f.path}" data-bundle="${f.bundle || ""}" data-version="${f.version || ""}" aria-label="Установить ${title}"`,
      can ? "" : State.phoneReady() ? raw(" disabled") : raw(' disabled title="Подключите iPhone"'),
      html`>${svg("phone")}Установить</button></div></div>`,
    ];
  }
  // The library as the user asked to see it: fresh downloads first, then the chosen order, narrowed
  // by the search and the Apple ID filter.
  const LIB_SORTS = {
    new: (a, b) => (Number(b.modified) || 0) - (Number(a.modified) || 0),
    name: (a, b) => searchText(a.title || a.name).localeCompare(searchText(b.title || b.name), "ru"),
    size: (a, b) => (Number(b.size) || 0) - (Number(a.size) || 0),
  };
  const fileApp = f => ({ name: f.title || f.name, bundle: f.bundle, id: (String(f.name).match(/_(\d{5,})_/) || [])[1] || "" });
  function libraryOrder() {
    const fresh = freshFiles();
    const q = searchText($("libSearch").value.trim()), acct = $("libAcct").value;
    const lib = State.libraryFiles().filter(f => (!acct || (f.appleId || "") === acct) && appMatches(fileApp(f), q)).sort(LIB_SORTS[$("libSort").value] || LIB_SORTS.new);
    return { fresh, files: lib.filter(f => fresh.has(f.path)).concat(lib.filter(f => !fresh.has(f.path))) };
  }
  // The Apple ID filter lists the accounts the library holds files of.
  function renderLibTools(all) {
    const ids = [...new Set(all.map(f => f.appleId || ""))].sort();
    const sel = $("libAcct");
    if (sel.value && !ids.includes(sel.value)) sel.value = "";
    setHTML(sel, [html`<option value="">Все Apple ID</option>`, ids.map(id => html`<option value="${id}"${id === sel.value ? raw(" selected") : ""}>${id || "Без Apple ID"}</option>`)]);
    show($("libAcctBox"), ids.length > 1);
    show($("libTools"), all.length > 10 || !!$("libSearch").value || ids.length > 1);
  }
  function renderLibrary() {
    followJobs();
    const all = State.libraryFiles(), own = State.ownFiles();
    renderLibTools(all);
    const { fresh, files: lib } = libraryOrder();
    const paths = new Set(all.map(f => f.path));
    for (const p of [...picked]) if (!paths.has(p)) picked.delete(p);
    setHTML($("libDesc"), html`<span class="mono" style="color:var(--fg)">${mb(State.libSize(all)) || "0 МБ"}</span> · ${all.length ? appsWord(all.length) : "нет файлов"} на этом компьютере`);
    show($("libPanel"), all.length > 0); show($("libEmpty"), all.length === 0);
    const a = pageOf("lib", lib);
    setHTML($("libList"), [a.rows.length ? a.rows.map(f => fileRow(f, false, fresh.has(f.path)))
      : html`<div class="empty" style="border:0">Ничего не найдено.</div>`, a.html]);
    show($("filesPanel"), own.length > 0);
    const b = pageOf("files", own);
    setHTML($("filesList"), [b.rows.map(f => fileRow(f, true, false)), b.html]);
    show($("libExport"), lib.length > 0);
    setText($("libExportText"), picked.size ? "Выбранные в архив (" + picked.size + ")" : "Всё в архив");
    show($("libClear"), lib.length > 0);
    const box = $("pickAll");
    const allOn = lib.length > 0 && lib.every(f => picked.has(f.path)), some = picked.size > 0 && !allOn;
    if (box.checked !== allOn) box.checked = allOn;
    if (box.indeterminate !== some) box.indeterminate = some;
    setHTML($("libNote"), html`Перенести на другой компьютер: «В архив», затем на другом компьютере перетащите архив в окно Velmora или положите его в папку <code>${State.S.dir || ""}</code> и нажмите «Добавить из папки». Приложение запустится, если на iPhone в App Store выполнен вход в тот Apple ID, с которого оно скачано.`);
    setText($("dirPath"), State.S.dir || "");
    setAttr($("dirPath"), "title", State.S.dir || "");
    // The floating bar of the selection.
    show($("selBar"), picked.size > 0);
    setText($("selCount"), picked.size);
    if (!$("selInstall")._busy) disable($("selInstall"), !canInstall());
    setAttr($("selInstall"), "title", State.phoneReady() ? "Установить на iPhone по очереди" : "Подключите iPhone");
  }

  /* ---------- search, order, Apple ID, rows per page ---------- */
  $("libSearch").addEventListener("input", () => { pages.lib = 1; if (State.S) Main.render(); });
  for (const id of ["libSort", "libAcct", "libPer"]) $(id).addEventListener("change", () => {
    perPage.lib = Number($("libPer").value) || 10;
    pages.lib = 1;
    if (State.S) Main.render();
  });

  /* ---------- selection ---------- */
  document.addEventListener("change", e => {
    const box = e.target.closest("[data-pick]");
    if (box) {
      if (box.checked) picked.add(box.dataset.pick); else picked.delete(box.dataset.pick);
    } else if (e.target.id === "pickAll") {
      // All the rows the search and the filter show, on every page.
      const lib = libraryOrder().files;
      if (e.target.checked) lib.forEach(f => picked.add(f.path)); else picked.clear();
    } else return;
    if (State.S) Main.render();
  });
  const pickedFiles = () => State.libraryFiles().filter(f => picked.has(f.path));

  /* ---------- row actions ---------- */
  function closesHelp(f) {
    Dialog.tell("Если приложение открывается и сразу закрывается, значит, в App Store на iPhone вход выполнен под другим Apple ID.\n\n" +
      "На iPhone откройте Настройки → ваше имя → Медиаматериалы и покупки, выйдите и войдите под " + (f && f.appleId ? f.appleId : "тот Apple ID, с которого скачан файл") + ". Затем откройте приложение снова.\n\n" +
      "iCloud и данные на телефоне это не затрагивает.");
  }
  document.addEventListener("click", async e => {
    const b = e.target.closest('[data-act="install"],[data-act="delfile"],[data-act="closes"]');
    if (!b || b.disabled || !State.S) return;
    if (b.dataset.act === "closes") return closesHelp(((State.S.files) || []).find(f => f.path === b.dataset.path));
    try {
      if (b.dataset.act === "delfile") {
        if (!await Dialog.ask("Удалить файл с компьютера?", { ok: "Удалить" })) return;
        await Api.post("delete-file", { path: b.dataset.path });
      } else {
        const inst = State.installedState(b.dataset.bundle, b.dataset.version);
        if (inst && inst.kind === "on" && !await Dialog.ask(Apps.AGAIN, { ok: "Установить" })) return;
        b.disabled = true;
        const r = await Api.post("install", { path: b.dataset.path });
        if (!r.ok) Dialog.tell(r.error || "");
      }
    } catch (err) { return; }
    await Api.refresh();
  });

  /* ---------- the selection bar ---------- */
  $("selInstall").addEventListener("click", async () => {
    const b = $("selInstall");
    const paths = pickedFiles().map(f => f.path);
    if (!paths.length || b.disabled) return;
    b._busy = true; b.disabled = true;
    try {
      const r = await Api.post("install-many", { paths });
      if (r.ok) picked.clear(); else Dialog.tell(r.error || "");
    } catch (e) { /* the next poll shows the truth */ }
    b._busy = false;
    await Api.refresh();
  });
  $("selExport").addEventListener("click", () => exportLibrary());
  $("selDelete").addEventListener("click", async () => {
    const files = pickedFiles();
    if (!files.length) return;
    if (!await Dialog.ask("Удалить выбранные файлы с компьютера (" + files.length + ", " + (mb(State.libSize(files)) || "0 МБ") + ")? С iPhone они не удалятся. Чтобы поставить их снова, придётся скачать заново.", { ok: "Удалить" })) return;
    for (const f of files) {
      let r;
      try { r = await Api.post("delete-file", { path: f.path }); } catch (e) { continue; }
      if (r.ok) picked.delete(f.path); else await Dialog.tell(r.error || "");
    }
    await Api.refresh();
  });

  /* ---------- export, import, clear ---------- */
  // Export, import and a dropped archive run as jobs that "Задачи" shows; the page tells each
  // one's result when it ends (an error or a cancel shows in "Задачи" itself).
  const followed = new Map();
  function followJob(id, onDone) { if (id) followed.set(id, onDone); }
  function followJobs() {
    const jobs = (State.S && State.S.jobs) || [];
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
    try { r = await Api.withPageWork(() => Api.post("library-export", { paths: pickedFiles().map(f => f.path) })); } catch (e) { r = null; }
    btns.forEach(b => { b.disabled = false; });
    if (!r) return;
    if (!r.ok) { Dialog.tell(r.error || ""); return; }
    followJob(r.job, res => Dialog.tell("Готово: " + res.count + " в архиве " + shortName(baseName(res.file || "")) + ". Папка с ним открылась. На другом компьютере положите архив в папку Velmora внутри «Загрузок» и нажмите «Добавить из папки»."));
    await Api.refresh();
  }
  $("libExport").addEventListener("click", () => exportLibrary());
  $("libImport").addEventListener("click", async () => {
    const b = $("libImport");
    if (b.disabled) return;
    b.disabled = true;
    let r;
    try { r = await Api.withPageWork(() => Api.post("library-import")); } catch (e) { r = null; }
    b.disabled = false;
    if (!r) return;
    if (!r.ok) { Dialog.tell((r.error || "") + " Папка: " + ((State.S && State.S.dir) || "")); return; }
    followJob(r.job, res => Dialog.tell(importText(res)));
    await Api.refresh();
  });
  $("libClear").addEventListener("click", async () => {
    const lib = State.libraryFiles();
    if (!await Dialog.ask("Удалить все скачанные приложения с компьютера (" + lib.length + ", " + (mb(State.libSize(lib)) || "0 МБ") + ")? С iPhone они не удалятся, свои файлы останутся. Чтобы поставить их снова, придётся скачать заново.", { ok: "Удалить" })) return;
    let r;
    try { r = await Api.post("clear-library"); } catch (e) { return; }
    if (!r.ok) Dialog.tell(r.error || "");
    await Api.refresh();
  });
  $("dirOpen").addEventListener("click", () => Api.post("open-folder").catch(() => {}));
  $("dirCopy").addEventListener("click", async () => {
    try { await navigator.clipboard.writeText((State.S && State.S.dir) || ""); } catch (e) { return; }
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
      const res = await Api.withPageWork(() => Api.uploadOne(f, p => { st.textContent = base + " " + p + "%"; }));
      if (!res) { st.textContent = ""; await Dialog.tell("Не удалось скопировать файл."); continue; }
      let r = null;
      try { r = JSON.parse(res.text); } catch (e) { r = null; }
      if (!r || !r.ok) { st.textContent = ""; await Dialog.tell((r && r.error) || "Не удалось скопировать файл."); continue; }
      st.textContent = "Добавлено: " + (r.name || f.name);
      // An archive is imported by its job after the reply.
      if (/\.zip$/i.test(r.name || "")) followJob(r.job, res => Dialog.tell(importText(res)));
      await Api.refresh();
    }
  }

  return { render: renderLibrary, picked };
})();
