"use strict";
// Section 01: Apple ID sign-in, the two-factor code and the saved profiles.

window.Apple ??= (() => {
  const { $, html, svg, icon, setHTML, setText, show, pName, initials } = Util;
  let adding = false, lastLogins;
  // Refusals of the sign-in routes, shown until the server reports a new phase or message.
  let loginNote = "", codeNote = "", lastLoginSig = "";
  function renderApple() {
    const ready = !!(State.S.ipatool && State.S.ipatool.ready);
    const acc = State.S.account || {}, login = State.S.login || {};
    const phase = login.phase || "idle";
    if (State.S.logins !== lastLogins) { lastLogins = State.S.logins; adding = false; }
    const sig = phase + "\n" + (login.message || "");
    if (sig !== lastLoginSig) { lastLoginSig = sig; loginNote = ""; codeNote = ""; }
    setText($("appleDesc"), ready ? "Аккаунты, на которых приложения когда-то скачивались. Сохраняются здесь, переключение без нового входа." : "Сначала установите компоненты выше.");
    const list = (State.S.profiles && State.S.profiles.list) || [];
    const active = State.activeProfile();
    show($("aCheck"), ready && !acc.known && phase === "idle");
    const formOn = ready && !!acc.known && (adding || !acc.loggedIn) && (phase === "idle" || phase === "error");
    show($("loginForm"), formOn);
    show($("aWork"), phase === "working");
    const codeWas = !$("codeForm").hidden;
    show($("codeForm"), phase === "need_code");
    // The code field takes focus when the form opens, so the code can be typed at once.
    if (phase === "need_code" && !codeWas) $("code").focus();
    show($("codeAgain"), phase === "need_code");
    const gridOn = list.length > 0 && phase !== "working" && phase !== "need_code";
    show($("profs"), gridOn);
    show($("loginClose"), adding);
    const lapsed = !adding && !!acc.known && !acc.loggedIn && !!active;
    show($("loginNote"), lapsed);
    if (lapsed) setText($("loginNote"), "Сессия " + pName(active) + " истекла. Войдите снова или переключитесь на другой аккаунт.");
    const loginErr = loginNote || (phase === "error" ? login.message || "" : "");
    // A failed sign-in moves focus to its reason, once per new message.
    if (loginErr && loginErr !== $("loginErr")._txt && formOn) { setText($("loginErr"), loginErr); $("loginErr").focus(); }
    setText($("loginErr"), loginErr);
    setText($("codeErr"), codeNote || (phase === "need_code" ? login.message || "" : ""));
    if (!gridOn) return;
    const rows = list.map(p => {
      const isAct = p.id === State.S.profiles.active;
      const name = pName(p);
      const mark = isAct ? (acc.loggedIn ? html`<span class="tag lime">Текущий</span>` : html`<span class="tag">Нужен вход</span>`)
        : html`<button type="button" class="btn sm" data-act="switch" data-id="${p.id}">Сделать текущим</button>`;
      return [
        html`<div class="prof${isAct ? " act" : ""}"><div class="avatar">${initials(name)}</div><div class="who"><b>${name}</b><span>${p.email || "—"}</span></div><div class="side-acts">${mark}`,
        html`<button type="button" class="btn ghost icon-btn sm" data-act="rename" data-id="${p.id}" aria-label="Переименовать" title="Переименовать">${svg("pencil")}</button>`,
        html`<button type="button" class="btn ghost icon-btn sm" data-act="delete" data-id="${p.id}" aria-label="Удалить" title="Удалить">${svg("trash")}</button></div></div>`,
      ];
    });
    if (!adding && ready) rows.push(html`<button type="button" class="add-profile" data-act="add"><span class="avatar">${svg("plus")}</span>Добавить Apple ID</button>`);
    setHTML($("profs"), rows);
  }
  function setEye(shown) {
    $("password").type = shown ? "text" : "password";
    const l = shown ? "Скрыть пароль" : "Показать пароль";
    $("eye").setAttribute("aria-label", l);
    $("eye").setAttribute("title", l);
    $("eye").innerHTML = icon(shown ? "eyeoff" : "eye");
  }
  $("eye").addEventListener("mousedown", e => e.preventDefault());
  $("eye").addEventListener("click", () => setEye($("password").type === "password"));
  $("loginForm").addEventListener("submit", async e => {
    e.preventDefault();
    const go = $("loginGo");
    go.disabled = true;
    let r;
    try { r = await Api.post("login", { email: $("email").value, password: $("password").value }); }
    catch (err) { go.disabled = false; return; }
    go.disabled = false;
    loginNote = r.ok ? "" : (r.error || "");
    setText($("loginErr"), loginNote);
    $("password").value = "";
    setEye(false);
    await Api.refresh();
  });
  $("loginClose").addEventListener("click", async () => {
    adding = false;
    if (State.S) Main.render();
    try { await Api.post("login/cancel"); } catch (e) { return; }
    await Api.refresh();
  });
  $("workCancel").addEventListener("click", async () => {
    const b = $("workCancel");
    b.disabled = true;
    try { await Api.post("login/cancel"); await Api.refresh(); } catch (e) { /* next poll shows the truth */ }
    b.disabled = false;
  });
  $("codeForm").addEventListener("submit", async e => {
    e.preventDefault();
    let r;
    try { r = await Api.post("login", { code: $("code").value }); } catch (err) { return; }
    codeNote = r.ok ? "" : (r.error || "");
    setText($("codeErr"), codeNote);
    $("code").value = "";
    await Api.refresh();
  });
  // A new code needs a new sign-in: Apple sends one when the password is entered again.
  $("codeAgain").addEventListener("click", async () => {
    try { await Api.post("login/cancel"); } catch (e) { return; }
    await Api.refresh();
    loginNote = "Введите пароль ещё раз: Apple пришлёт новый код.";
    lastLoginSig = "idle\n";
    if (State.S) Main.render();
    $("password").focus();
  });
  $("codeCancel").addEventListener("click", async () => {
    try { await Api.post("login/cancel"); } catch (e) { return; }
    await Api.refresh();
  });
  $("profs").addEventListener("click", async e => {
    const b = e.target.closest("[data-act]");
    if (!b || !State.S) return;
    const id = b.dataset.id;
    const p = ((State.S.profiles && State.S.profiles.list) || []).find(x => x.id === id);
    try {
      if (b.dataset.act === "add") {
        adding = true;
        $("email").value = "";
        Main.render();
        $("email").focus();
        return;
      }
      if (!p) return;
      if (b.dataset.act === "switch") {
        b.disabled = true;
        const r = await Api.post("profile/switch", { id });
        if (!r.ok) Dialog.tell(r.error || "");
      } else if (b.dataset.act === "rename") {
        const v = await Dialog.ask("Название профиля (пусто — как в Apple ID):", { ok: "Сохранить", value: p.label || "" });
        if (v === undefined) return;
        const r = await Api.post("profile/rename", { id, label: v });
        if (!r.ok) Dialog.tell(r.error || "");
      } else if (b.dataset.act === "delete") {
        if (!await Dialog.ask("Удалить профиль " + pName(p) + "? Его сессия будет удалена с компьютера, скачанные файлы останутся.", { ok: "Удалить" })) return;
        const r = await Api.post("profile/delete", { id });
        if (!r.ok) Dialog.tell(r.error || "");
        else Apps.forgetPurchases(id);
      }
    } catch (err) { return; }
    await Api.refresh();
  });

  return { render: renderApple };
})();
