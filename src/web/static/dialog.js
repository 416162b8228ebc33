"use strict";
// The one modal dialog: ask (confirm or a line of text) and tell.

window.Dialog ??= (() => {
  const { $, svg } = Util;
  const dialog = { resolve: null, timer: 0, input: false, back: null };
  function closeDialog(confirmed) {
    const d = $("dlg");
    if (!dialog.resolve) return;
    const res = dialog.resolve;
    dialog.resolve = null;
    const v = dialog.input ? (confirmed ? $("dlgInput").value : undefined) : !!confirmed;
    d.classList.remove("open");
    $("main").inert = false;
    $("upd").inert = false;
    clearTimeout(dialog.timer);
    dialog.timer = setTimeout(() => { if (!dialog.resolve) d.hidden = true; }, 200);
    if (dialog.back && dialog.back.isConnected) dialog.back.focus({ preventScroll: true });
    res(v);
  }
  function ask(text, o = {}) {
    closeDialog(false);
    const ok = o.ok || "OK";
    const cancel = o.cancel === undefined ? "Отмена" : o.cancel;
    const red = ok === "Удалить" || ok === "Очистить";
    const icon = red ? "trash" : ok === "Установить" ? "phone" : ok === "Сохранить" ? "pencil" : "info";
    const d = $("dlg");
    $("dlgIcon").className = "dialog-icon" + (red ? " red" : "");
    $("dlgIcon").innerHTML = svg(icon);
    $("dlgText").textContent = text;
    $("dlgOk").textContent = ok;
    $("dlgOk").className = "btn md " + (red ? "danger-fill" : "primary");
    $("dlgCancel").textContent = cancel || "";
    $("dlgCancel").hidden = !cancel;
    dialog.input = o.value !== undefined && o.value !== null;
    $("dlgField").hidden = !dialog.input;
    $("dlgInput").value = dialog.input ? String(o.value) : "";
    dialog.cancelable = !!cancel;
    dialog.back = document.activeElement;
    clearTimeout(dialog.timer);
    $("main").inert = true;
    $("upd").inert = true;
    d.hidden = false;
    void d.offsetWidth;
    d.classList.add("open");
    (dialog.input ? $("dlgInput") : $("dlgOk")).focus();
    return new Promise(res => { dialog.resolve = res; });
  }
  const tell = text => ask(text, { ok: "Закрыть", cancel: null });
  $("dlgCard").addEventListener("submit", e => { e.preventDefault(); closeDialog(true); });
  $("dlgCancel").addEventListener("click", () => closeDialog(false));
  $("dlg").addEventListener("mousedown", e => { if (e.target === $("dlg") && dialog.cancelable) closeDialog(false); });
  document.addEventListener("keydown", e => {
    if (e.key === "Escape" && dialog.resolve) { e.preventDefault(); closeDialog(false); }
  });

  return {
    // The open dialog's answer function, null when none is open.
    get resolve() { return dialog.resolve; },
    close: closeDialog, ask, tell,
  };
})();
