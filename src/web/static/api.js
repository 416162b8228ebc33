"use strict";
// Talking to the program: the page token, JSON routes, the state poll, keep-alive, goodbye
// and file uploads.

window.Api ??= (() => {
  // The token arrives in the page's <meta name="velmora-token">.
  const TOKEN = document.querySelector('meta[name="velmora-token"]').content;
  let stateRequest = 0, stateApplied = 0;
  // The applied document's tag: an unchanged state comes back as 304 with nothing to parse.
  let stateTag = "";
  // This page's own id, sent with every request: with two pages open (the window and a tab) the
  // program quits on a goodbye only when no other page is alive. The app window's page says so
  // in its id, so the window's end counts as its goodbye.
  const PAGE_ID = (new URLSearchParams(location.search).get("window") === "1" ? "window-" : "") +
    [...crypto.getRandomValues(new Uint8Array(12))].map(b => b.toString(16).padStart(2, "0")).join("");
  // Long requests the page itself waits for (export, import, copying dropped files).
  let pageWork = 0;
  async function withPageWork(fn) {
    pageWork++;
    try { return await fn(); } finally { pageWork--; }
  }

  // POST a JSON body to /api/<name>; the reply's JSON.
  async function post(name, body, signal) {
    const r = await fetch("/api/" + name, {
      method: "POST",
      headers: { "X-Token": TOKEN, "X-Page": PAGE_ID, "Content-Type": "application/json" },
      body: JSON.stringify(body ?? {}),
      signal,
    });
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  }
  async function refresh() {
    const n = ++stateRequest;
    let doc, tag;
    try {
      const headers = { "X-Token": TOKEN, "X-Page": PAGE_ID };
      if (stateTag) headers["If-None-Match"] = stateTag;
      const r = await fetch("/api/state", { method: "POST", headers });
      if (r.status === 304 || !r.ok) return;
      doc = await r.json();
      tag = r.headers.get("ETag") || "";
    } catch (e) {
      console.warn("state:", e);
      return;
    }
    // Polls and action refreshes overlap: never let a late reply undo a newer one.
    if (n <= stateApplied) return;
    if (State.S && Number(doc.deviceSession || 0) < Number(State.S.deviceSession || 0)) return;
    stateApplied = n;
    State.S = doc;
    stateTag = tag;
    Main.render();
  }
  const ping = () => post("ping").catch(() => {});
  addEventListener("pagehide", () => { try { navigator.sendBeacon("/bye?t=" + TOKEN + "&page=" + PAGE_ID); } catch (e) { /* unloading anyway */ } });
  // Work that closing the page would end: running downloads, installs, exports and imports, and
  // files still being copied. "" when there is none, else what to ask the user.
  const WORK_KINDS = { download: "скачивание", install: "установка", export: "архив", import: "добавление из архива" };
  function workRunning() {
    const kinds = new Set(((State.S && State.S.jobs) || []).filter(j => !j.done && WORK_KINDS[j.kind]).map(j => WORK_KINDS[j.kind]));
    if (pageWork > 0) kinds.add("копирование файлов");
    if (!kinds.size) return "";
    return "Идёт работа: " + [...kinds].join(", ") + ". Если закрыть окно, она прервётся. Закрыть?";
  }
  addEventListener("beforeunload", e => {
    if (!workRunning()) return;
    e.preventDefault();
    e.returnValue = "";
  });
  // The app window asks this before it closes: the question and its two answers in the page's
  // language, or "" when nothing runs.
  function closeQuestion() {
    const q = workRunning();
    return q ? JSON.stringify({ text: I18n.T(q), leave: I18n.T("Закрыть"), stay: I18n.T("Остаться") }) : "";
  }
  function uploadOne(file, onPct) {
    return new Promise(resolve => {
      const x = new XMLHttpRequest();
      x.open("POST", "/api/drop?name=" + encodeURIComponent(file.name));
      x.setRequestHeader("X-Token", TOKEN);
      x.upload.onprogress = ev => { if (ev.lengthComputable) onPct(Math.round(ev.loaded * 100 / ev.total)); };
      x.onload = () => resolve({ status: x.status, text: x.responseText });
      x.onerror = x.onabort = () => resolve(null);
      x.send(file);
    });
  }

  return {
    TOKEN, PAGE_ID,
    get stateApplied() { return stateApplied; },
    post, refresh, ping, withPageWork, workRunning, closeQuestion, uploadOne,
  };
})();
// The app window asks this by its global name before it closes.
window.closeQuestion = Api.closeQuestion;
