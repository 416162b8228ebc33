"use strict";
// The state document the page polls (S) and the rules read from it. Nothing here touches the
// page while loading.

window.State ??= (() => {
  const { html, svg, cmpVersion } = Util;
  let S = null;

  const canDownload = () => !!(S && S.ipatool && S.ipatool.ready && S.account && S.account.loggedIn);
  const phoneReady = () => !!(S && S.device && S.device.connected && !S.device.problem);
  const libraryFiles = () => ((S && S.files) || []).filter(f => f.inLibrary);
  const ownFiles = () => ((S && S.files) || []).filter(f => !f.inLibrary);
  const libSize = files => files.reduce((a, f) => a + (Number(f.size) || 0), 0);
  // What the page calls an app it knows only by its App ID (the program titles its download so too).
  const idName = id => "ID " + id;
  function busyIds() {
    const m = {};
    for (const j of (S && S.jobs) || []) if ((j.kind === "download" || j.kind === "install") && !j.done) m[j.title] = j;
    return m;
  }
  // Empty, or {kind: "on" | "old" | "new", html} for a bundle on the ready phone.
  function installedState(bundle, version) {
    if (!bundle || !phoneReady() || !S.installed) return null;
    const have = S.installed[String(bundle).toLowerCase()];
    if (have === undefined) return null;
    if (version) {
      const c = cmpVersion(have, version);
      if (c < 0) return { kind: "old", html: html`<b>На iPhone старая версия ${have}</b>` };
      if (c > 0) return { kind: "new", html: html`<span class="muted">На iPhone новее: ${have}</span>` };
    }
    return { kind: "on", html: html`<span class="tag green">${svg("check")}На iPhone</span>` };
  }
  function fileIcon(path) {
    const name = String(path || "").split(/[\\/]/).pop();
    return "/file-icon?t=" + Api.TOKEN + "&name=" + encodeURIComponent(name);
  }
  // Only an icon the state names: asking for others fills the console with failed loads.
  function catalogIcon(app) {
    const list = (S && S.catalog && S.catalog.list) || [];
    const c = app && list.find(a => a.id === app.id);
    return (c && c.icon) || "";
  }
  const activeProfile = () => ((S && S.profiles && S.profiles.list) || []).find(p => p.id === S.profiles.active);
  function lastSetupJob() {
    const js = ((S && S.jobs) || []).filter(j => j.kind === "setup");
    return js[js.length - 1] || null;
  }

  return {
    get S() { return S; },
    set S(doc) { S = doc; },
    canDownload, phoneReady, libraryFiles, ownFiles, libSize, idName, busyIds, installedState, fileIcon, catalogIcon,
    activeProfile, lastSetupJob,
  };
})();
