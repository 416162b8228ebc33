"use strict";
// Redraw and start. Runs last: every screen's script has registered itself by now.

window.Main ??= (() => {
  const { $, show, hydrateIcons, pages } = Util;

  function render() {
    if (!State.S) return;
    show($("main"), true);
    for (const f of [Shell.renderUpdate, Shell.renderTop, Shell.renderSide, Shell.renderDash, Components.render, Apple.render, Apps.render, Apps.renderById,
      Device.render, Device.renderTasks, Library.render, Versions.render]) {
      try { f(); } catch (e) { console.error(f.name, e); }
    }
  }

  // An icon that fails to load is dropped so the letter under it shows.
  document.addEventListener("error", e => {
    const t = e.target;
    if (t && t.tagName === "IMG" && t.parentElement && t.parentElement.classList.contains("app-icon")) t.remove();
  }, true);

  document.addEventListener("click", e => {
    const b = e.target.closest("[data-pg]");
    if (!b || b.disabled) return;
    const key = b.dataset.pg;
    pages[key] = Number(b.dataset.to);
    render();
    const list = document.querySelector('[data-list="' + key + '"]');
    if (list) {
      const top = list.getBoundingClientRect().top;
      if (top < 70) window.scrollBy(0, top - 80);
    }
  });

  /* ---------- start ---------- */
  hydrateIcons(document);
  Shell.start();
  Api.refresh();
  setInterval(Api.refresh, 1500);
  Api.ping();
  setInterval(Api.ping, 20000);

  return { render };
})();
