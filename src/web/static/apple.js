"use strict";
// Section 01: Apple ID sign-in, the two-factor code and the saved profiles.

let adding = false, lastLogins;
// Refusals of the sign-in routes, shown until the server reports a new phase or message.
let loginNote = "", codeNote = "", lastLoginSig = "";
function renderApple() {
  const ready = !!(S.ipatool && S.ipatool.ready);
  const acc = S.account || {}, login = S.login || {};
  const phase = login.phase || "idle";
  if (S.logins !== lastLogins) { lastLogins = S.logins; adding = false; }
  const sig = phase + "\n" + (login.message || "");
  if (sig !== lastLoginSig) { lastLoginSig = sig; loginNote = ""; codeNote = ""; }
  setText($("appleDesc"), ready ? "Аккаунты, на которых приложения когда-то скачивались. Сохраняются здесь, переключение без нового входа." : "Сначала установите компоненты выше.");
  const list = (S.profiles && S.profiles.list) || [];
  const active = activeProfile();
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
  let html = "";
  for (const p of list) {
    const isAct = p.id === S.profiles.active;
    const name = pName(p);
    html += '<div class="prof' + (isAct ? " act" : "") + '"><div class="ava">' + esc(initials(name)) + '</div><div class="who"><b>' + esc(name) + "</b><span>" + esc(p.email || "—") + '</span></div><div class="side-acts">' +
      (isAct ? (acc.loggedIn ? '<span class="tag lime">Текущий</span>' : '<span class="tag">Нужен вход</span>')
        : '<button type="button" class="btn sm" data-act="switch" data-id="' + esc(p.id) + '">Сделать текущим</button>') +
      '<button type="button" class="btn ghost ibtn sm" data-act="rename" data-id="' + esc(p.id) + '" aria-label="Переименовать" title="Переименовать">' + svg("pencil") + "</button>" +
      '<button type="button" class="btn ghost ibtn sm" data-act="delete" data-id="' + esc(p.id) + '" aria-label="Удалить" title="Удалить">' + svg("trash") + "</button></div></div>";
  }
  if (!adding && ready) html += '<button type="button" class="addp" data-act="add"><span class="ava">' + svg("plus") + "</span>Добавить Apple ID</button>";
  setHTML($("profs"), html);
}
function setEye(shown) {
  $("password").type = shown ? "text" : "password";
  const l = shown ? "Скрыть пароль" : "Показать пароль";
  $("eye").setAttribute("aria-label", l);
  $("eye").setAttribute("title", l);
  $("eye").innerHTML = '<i class="ic" data-i="' + (shown ? "eyeoff" : "eye") + '">' + svg(shown ? "eyeoff" : "eye") + "</i>";
}
$("eye").addEventListener("mousedown", e => e.preventDefault());
$("eye").addEventListener("click", () => setEye($("password").type === "password"));
$("loginForm").addEventListener("submit", async e => {
  e.preventDefault();
  const go = $("loginGo");
  go.disabled = true;
  let r;
  try { r = await api("login", { email: $("email").value, password: $("password").value }); }
  catch (err) { go.disabled = false; return; }
  go.disabled = false;
  loginNote = r.ok ? "" : (r.error || "");
  setText($("loginErr"), loginNote);
  $("password").value = "";
  setEye(false);
  await refresh();
});
$("loginClose").addEventListener("click", async () => {
  adding = false;
  if (S) render();
  try { await api("login/cancel"); } catch (e) { return; }
  await refresh();
});
$("workCancel").addEventListener("click", async () => {
  const b = $("workCancel");
  b.disabled = true;
  try { await api("login/cancel"); await refresh(); } catch (e) { /* next poll shows the truth */ }
  b.disabled = false;
});
$("codeForm").addEventListener("submit", async e => {
  e.preventDefault();
  let r;
  try { r = await api("login", { code: $("code").value }); } catch (err) { return; }
  codeNote = r.ok ? "" : (r.error || "");
  setText($("codeErr"), codeNote);
  $("code").value = "";
  await refresh();
});
// A new code needs a new sign-in: Apple sends one when the password is entered again.
$("codeAgain").addEventListener("click", async () => {
  try { await api("login/cancel"); } catch (e) { return; }
  await refresh();
  loginNote = "Введите пароль ещё раз: Apple пришлёт новый код.";
  lastLoginSig = "idle\n";
  if (S) render();
  $("password").focus();
});
$("codeCancel").addEventListener("click", async () => {
  try { await api("login/cancel"); } catch (e) { return; }
  await refresh();
});
$("profs").addEventListener("click", async e => {
  const b = e.target.closest("[data-act]");
  if (!b || !S) return;
  const id = b.dataset.id;
  const p = ((S.profiles && S.profiles.list) || []).find(x => x.id === id);
  try {
    if (b.dataset.act === "add") {
      adding = true;
      $("email").value = "";
      render();
      $("email").focus();
      return;
    }
    if (!p) return;
    if (b.dataset.act === "switch") {
      b.disabled = true;
      const r = await api("profile/switch", { id });
      if (!r.ok) tell(r.error || "");
    } else if (b.dataset.act === "rename") {
      const v = await ask("Название профиля (пусто — как в Apple ID):", { ok: "Сохранить", value: p.label || "" });
      if (v === undefined) return;
      const r = await api("profile/rename", { id, label: v });
      if (!r.ok) tell(r.error || "");
    } else if (b.dataset.act === "delete") {
      if (!await ask("Удалить профиль " + pName(p) + "? Его сессия будет удалена с компьютера, скачанные файлы останутся.", { ok: "Удалить" })) return;
      const r = await api("profile/delete", { id });
      if (!r.ok) tell(r.error || "");
      else forgetPurchases(id);
    }
  } catch (err) { return; }
  await refresh();
});
