"use strict";
// Section 00: the components (ipatool) and their installer.

window.Components ??= (() => {
  const { $, html, svg, setHTML, setText, show, disable, setClass, jobPct } = Util;

  // Only an ipatool older than the program needs was found (one on PATH, say).
  const oldIpatool = (v, min) => "Найден только ipatool " + (v || "?") + ": он старее " + (min || "2.2.0") +
    " и не умеет проверять, какие приложения есть на аккаунте. Нажмите «Установить» — программа скачает свою копию.";
  function renderComponents() {
    const setup = State.S.setup || {};
    const sj = State.lastSetupJob();
    const running = !!sj && !sj.done;
    const failed = !!sj && !!sj.error && !setup.ok;
    const visible = !setup.ok || running || (sj && !!sj.error);
    show($("sec-comp"), !!visible);
    if (!visible) return;
    const stage = running || failed ? sj.stage : "";
    const ipa = !!setup.ipatool;
    let cls, mk, note;
    const old = !!setup.ipatoolOld && !(running && stage === "ipatool");
    if (old) { cls = "fail"; mk = "!"; note = "Старая версия"; }
    else if (ipa && stage !== "ipatool") { cls = "done"; mk = svg("check"); note = "Установлен"; }
    else if (stage === "ipatool" && running) { cls = "run"; mk = html`<span class="spin"></span>`; note = "Скачивание…"; }
    else if (stage === "ipatool") { cls = "fail"; mk = "!"; note = "Не установлен"; }
    else { cls = "wait"; mk = svg("download"); note = "Будет скачан · 18 МБ"; }
    setHTML($("tiles"), html`<div class="tile ${cls}" title="Источник: релизы проекта ipatool на GitHub (github.com/majd/ipatool)"><div class="tile-mark">${mk}</div><div><div class="tile-name">ipatool</div><div class="tile-note">${note}</div></div>${cls === "run" ? html`<div class="tile-bar" data-tbar><i></i></div>` : ""}</div>`);
    // Width goes straight onto the live bar so the tile's spinner keeps turning.
    const bar = $("tiles").querySelector("[data-tbar]");
    if (bar) {
      const p = jobPct(sj);
      setClass(bar, "indeterminate", p < 0);
      const w = Math.max(0, Math.min(100, p)) + "%";
      if (bar.firstChild._w !== w) { bar.firstChild._w = w; bar.firstChild.style.width = w; }
    }
    const tool = State.S.ipatool || {};
    setText($("compErr"), failed ? sj.error : old ? oldIpatool(tool.version, tool.minimum) : "");
    const btn = $("compBtn");
    let label;
    if (running) label = "Установка…";
    else if (failed) label = "Попробовать снова";
    else label = "Установить";
    setText(btn, label);
    if (!btn._busy) disable(btn, running || !!setup.ok);
  }
  $("compBtn").addEventListener("click", async () => {
    const b = $("compBtn");
    b.disabled = true; b._busy = true;
    try { await Api.post("setup"); } catch (e) { /* the tile shows the job's error */ }
    b._busy = false;
    await Api.refresh();
  });

  return { render: renderComponents };
})();
