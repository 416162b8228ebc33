"use strict";
// Section 03: the phone and the task list.

window.Device ??= (() => {
  const { $, html, raw, svg, setHTML, setText, show, setClass, mb, stageName, jobPct, appIcon } = Util;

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
    const d = (State.S && State.S.device) || {};
    const key = State.phoneReady() ? "ready" : !d.connected && d.problem !== "no_usbmuxd" ? "no_device" : STORIES[d.problem] ? d.problem : "other";
    const [title, tag, pic, note] = STORIES[key];
    return { key, title: title || d.name || "iPhone", tag, pic, note,
      advice: key === "ready" ? "Можно устанавливать: кнопки «Установить» в списке скачанных активны." : State.S.deviceAdvice || PROBLEMS[key] || PROBLEMS.other };
  }
  function renderDevice() {
    const d = State.S.device || {}, ok = State.phoneReady(), story = phoneStory();
    const n = State.S.installed ? Object.keys(State.S.installed).length : 0;
    const facts = ok
      ? [html`<div class="facts"><div><span class="eyebrow">Модель</span><b>${d.modelName || d.model || "iPhone"}</b></div><div><span class="eyebrow">iOS</span><b>${d.ios || "—"}</b></div>`,
        html`<div><span class="eyebrow">Свободно</span><b>${d.free >= 0 ? mb(d.free) || "0 МБ" : "—"}</b></div><div><span class="eyebrow">Приложений</span><b>${n || "—"}</b></div></div>`]
      : html`<div class="steps"><div><span class="step-number">01</span><b>Подключите кабелем</b><span>USB-C или Lightning, напрямую к компьютеру.</span></div><div><span class="step-number">02</span><b>Разблокируйте iPhone</b><span>Экран должен быть включён во время установки.</span></div><div><span class="step-number">03</span><b>Нажмите «Доверять»</b><span>Подтвердите доверие этому компьютеру и введите код.</span></div></div>`;
    const recheck = ok ? "" : html`<button type="button" class="btn" data-act="recheck"${devChecking ? raw(" disabled") : ""}>${svg("refresh")}${devChecking ? "Ищем устройство…" : "Проверить снова"}</button>`;
    const panel = [
      html`<div class="dev"><div class="phone${ok ? " ok" : ""}" aria-hidden="true"><div class="phone-screen">${ok ? svg("check") : story.pic}</div></div><div class="info">`,
      html`<h3>${story.title} <span class="tag"><span class="dot ${ok ? "ok" : "warn pulse"}"></span>${story.tag}</span></h3><p class="line">${story.advice}</p>`,
      facts,
      html`<div class="dev-foot">${recheck}<span class="muted" style="font-size:13px">${ok ? "Не отключайте кабель во время установки." : "Поиск идёт сам каждые 2 секунды."}</span></div></div></div>`,
    ];
    setHTML($("devPanel"), panel);
  }
  $("devPanel").addEventListener("click", async e => {
    if (!e.target.closest('[data-act="recheck"]') || devChecking) return;
    devChecking = true; renderDevice();
    await new Promise(r => setTimeout(r, 2200));
    await Api.refresh();
    devChecking = false; if (State.S) renderDevice();
  });
  // A failed install of a package too new for the phone offers the app's other versions at once.
  function tooNewOffer(j) {
    const t = j.done && j.error && j.tooNew;
    if (!t) return "";
    const id = t.appId || Versions.appIdOfBundle(t.bundleId);
    if (!id) return "";
    const cat = ((State.S.catalog && State.S.catalog.list) || []).find(a => String(a.id) === String(id));
    return html`<div class="versions-offer">${Versions.button(id, cat ? cat.name : j.title, State.canDownload(), "Другие версии")}</div>`;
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
    const jobs = (State.S.jobs || []).filter(j => j.kind !== "setup").reverse();
    const running = jobs.filter(j => !j.done).length;
    show($("jobCnt"), running > 0); setText($("jobCnt"), running + " в работе");
    setClass($("jobsClear"), "invisible", !jobs.some(j => j.done));
    show($("jobList"), jobs.length > 0); show($("jobEmpty"), jobs.length === 0);
    const list = (State.S.catalog && State.S.catalog.list) || [];
    const rows = jobs.map(j => {
      const p = jobPct(j);
      let st = j.canceled ? "Отменено" : j.error ? "Ошибка" : j.done ? (j.kind === "install" ? "Установлено" : "Скачано") : stageName(j.stage);
      if (!j.done) { if (p >= 0) st += " · " + p + "%"; else if (j.bytes) st += " · " + mb(j.bytes); }
      const cat = list.find(a => a.name === j.title);
      const iconSrc = j.file ? State.fileIcon(j.file) : cat ? State.catalogIcon(cat) : "";
      const kind = JOB_KINDS[j.kind] || j.kind;
      const count = j.packagesTotal ? j.packages + " из " + j.packagesTotal : "";
      const ok = j.done && !j.error && !j.canceled;
      const mark = j.done ? ok ? html`<span class="okmark">${svg("check")}</span>` : "" : html`<span class="spin"></span>`;
      return [
        html`<div class="job${ok ? " ok" : ""}" data-key="${j.id}">${mark}<div class="app">${appIcon(iconSrc, j.title)}<div class="names"><b>${j.title}</b><small>${[kind, j.account, count].filter(Boolean).join(" · ")}</small></div></div>`,
        html`<span class="job-state">${st}</span>`,
        !j.done && CANCELABLE.has(j.kind) ? html`<button type="button" class="btn sm" data-act="cancel" data-job="${j.id}" aria-label="Отменить ${j.title}">${svg("x")}Отменить</button>` : "",
        retryOf(j) ? html`<button type="button" class="btn sm" data-act="retry" data-job="${j.id}" aria-label="Повторить ${j.title}">${svg("refresh")}Повторить</button>` : "",
        !j.done ? html`<div class="job-bar${p < 0 ? " indeterminate" : ""}" data-job-bar="${j.id}" data-pct="${p}"><i></i></div>` : "",
        j.error ? html`<div class="box red">${j.error}</div>` : "", tooNewOffer(j), j.note ? html`<div class="box">${j.note}</div>` : "", html`</div>`,
      ];
    });
    setHTML($("jobList"), rows);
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
  $("jobsClear").addEventListener("click", async () => { try { await Api.post("jobs/clear"); } catch (e) { return; } await Api.refresh(); });
  $("jobList").addEventListener("click", async e => {
    const b = e.target.closest('[data-act="retry"]');
    const r = b && !b.disabled && retryOf(((State.S && State.S.jobs) || []).find(j => String(j.id) === b.dataset.job));
    if (!r) return;
    b.disabled = true;
    let res;
    try { res = await Api.post(r.route, r.body || {}); } catch (err) { res = null; }
    if (res && res.ok) retried.add(Number(b.dataset.job));
    else b.disabled = false;
    if (res && !res.ok) Dialog.tell(res.error || "");
    if (State.S) renderTasks();
    await Api.refresh();
  });

  return { render: renderDevice, renderTasks, phoneStory };
})();
