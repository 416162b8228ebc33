"use strict";
// Talking to the program: the page token, JSON routes, the state poll, keep-alive, goodbye
// and file uploads.

// The token arrives in the page's <meta name="velmora-token">.
const TOKEN = document.querySelector('meta[name="velmora-token"]').content;
let stateRequest = 0, stateApplied = 0;

async function api(name, body, signal) {
  const r = await fetch("/api/" + name, {
    method: "POST",
    headers: { "X-Token": TOKEN, "Content-Type": "application/json" },
    body: JSON.stringify(body ?? {}),
    signal,
  });
  if (!r.ok) throw new Error("HTTP " + r.status);
  return r.json();
}
async function refresh() {
  const n = ++stateRequest;
  let doc;
  try {
    const r = await fetch("/api/state", { method: "POST", headers: { "X-Token": TOKEN } });
    if (!r.ok) return;
    doc = await r.json();
  } catch (e) {
    console.warn("state:", e);
    return;
  }
  // Polls and action refreshes overlap: never let a late reply undo a newer one.
  if (n <= stateApplied) return;
  if (S && Number(doc.deviceSession || 0) < Number(S.deviceSession || 0)) return;
  stateApplied = n;
  S = doc;
  render();
}
const ping = () => api("ping").catch(() => {});
addEventListener("pagehide", () => { try { navigator.sendBeacon("/bye?t=" + TOKEN); } catch (e) { /* unloading anyway */ } });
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
