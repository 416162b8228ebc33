// A small stand-in for the program's local server: it serves the real page file with its
// markers filled in, the page's scripts, stylesheet, fonts and logos, and answers the JSON
// routes from a state that each test controls. The starting state is the program's own
// first state document (state.json, written by capture-state.js). Account routes follow the
// program's sign-in phases closely enough to drive the forms (two-factor step, wrong code,
// cancel, profile actions).
"use strict";
const http = require("node:http");
const fs = require("node:fs");
const path = require("node:path");
const { savedState } = require("./capture-state.js");

const SRC = process.env.VELMORA_SOURCE_DIR || path.resolve(__dirname, "../..");
const WEB = path.join(SRC, "src/web");
// The program's policy for the page, exactly (binary.test.js compares).
const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: https://*.mzstatic.com";
const GOOD_CODE = "123456";
const TYPES = { ".png": "image/png", ".woff2": "font/woff2", ".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8" };

const maskEmail = e => { const [l, d] = e.split("@"); return (l.length <= 2 ? l[0] : l.slice(0, 2)) + "***@" + d; };

function startStub(opts = {}) {
  const token = opts.token || "ab".repeat(24);
  const st = {
    token,
    state: Object.assign(savedState(), opts.state || {}),
    prefs: { theme: "system", lang: "" },
    requests: [],   // {path, body}
    loginDelay: opts.loginDelay ?? 150,
    pending: null,
    attempts: 0,
    stateDelay: 0,  // ms to hold /api/state replies (for ordering tests)
    byeCount: 0,
    dropped: [],
    override: {},   // route name -> handler, replacing the built-in one
  };
  const s = () => st.state;
  // A job that has already ended with result, as export, import and a dropped archive
  // end; its id for a reply.
  st.doneJob = (kind, result) => {
    const id = 1000 + s().jobs.length;
    s().jobs.push({ id, kind, title: kind, stage: "done", pct: 100, bytes: 0, done: true, started: 0, result });
    return id;
  };
  const reply = (res, obj) => {
    res.writeHead(200, { "Content-Type": "application/json; charset=utf-8", "Cache-Control": "no-store" });
    res.end(JSON.stringify(obj) + "\n");
  };
  const text = (res, code, t) => {
    res.writeHead(code, { "Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff" });
    res.end(t + "\n");
  };
  // Pending sign-in timers end with the server, so a long one does not keep the test alive.
  const timers = new Set();
  const finishLogin = (email, password, code) => { const t = setTimeout(() => {
    timers.delete(t);
    if (s().login.phase !== "working") return;
    if (!code) {
      st.pending = { email, password };
      st.attempts = 0;
      s().login = { phase: "need_code" };
      return;
    }
    if (code !== GOOD_CODE) {
      st.attempts++;
      if (st.attempts < 3) s().login = { phase: "need_code", message: "Код не подошёл. Проверьте его и введите снова." };
      else { st.pending = null; s().login = { phase: "error", message: "Код не подошёл три раза. Войдите заново." }; }
      return;
    }
    const list = s().profiles.list;
    let p = list.find(x => x.email === maskEmail(st.pending.email));
    if (!p) { p = { id: (list.length + 1).toString(16).padStart(12, "0"), name: "I. P.", email: maskEmail(st.pending.email) }; list.push(p); }
    s().profiles.active = p.id;
    s().account = { known: true, loggedIn: true, info: { name: p.name, email: p.email } };
    s().logins++;
    st.pending = null;
    s().login = { phase: "idle" };
  }, st.loginDelay); timers.add(t); };

  const routes = {
    state: () => s(),
    ping: () => ({ ok: true }),
    settings: b => {
      if (!["system", "light", "dark"].includes(b.theme) || !["", "ru", "en", undefined].includes(b.lang)) return null;
      st.prefs = { theme: b.theme, lang: b.lang || "" };
      return { ok: true };
    },
    setup: () => ({ ok: true }),
    "jobs/clear": () => { s().jobs = s().jobs.filter(j => !j.done || j.kind === "setup"); return { ok: true }; },
    "jobs/cancel": () => ({ ok: true, error: "" }),
    download: () => ({ ok: true, error: "" }),
    login: b => {
      if (s().login.phase === "working") return { ok: false, error: "Вход уже выполняется" };
      let email = (b.email || "").trim(), password = b.password || "", code = (b.code || "").trim();
      if (code && st.pending) ({ email, password } = st.pending);
      if (!email || !password) return { ok: false, error: "Введите почту и пароль" };
      if (code && !/^\d{6}$/.test(code)) return { ok: false, error: "Код — 6 цифр" };
      s().login = { phase: "working" };
      finishLogin(email, password, code);
      return { ok: true };
    },
    drop: (b, st_, req, raw) => {
      if (req.method !== "POST") return null;
      const name = new URL(req.url, "http://x").searchParams.get("name") || "";
      st.dropped.push({ name, size: raw.length });
      if (!name.endsWith(".ipa")) return { ok: false, error: "Это не файл .ipa" };
      return { ok: true, name, error: "" };
    },
    "login/cancel": () => { st.pending = null; s().login = { phase: "idle" }; return { ok: true }; },
    "profile/switch": b => profileAction(b, p => { s().profiles.active = p.id; s().login = { phase: "idle" }; }),
    "profile/rename": b => profileAction(b, p => {
      const l = [...String(b.label || "").trim()].slice(0, 40).join("");
      if (l) p.label = l; else delete p.label;
    }),
    "profile/delete": b => profileAction(b, p => {
      const pr = s().profiles;
      pr.list = pr.list.filter(x => x !== p);
      if (pr.active === p.id) { pr.active = pr.list.length ? pr.list[0].id : ""; }
    }),
  };
  function profileAction(b, act) {
    const p = s().profiles.list.find(x => x.id === b.id);
    if (!p) return { ok: false, error: "Профиль не найден" };
    if (["working", "need_code"].includes(s().login.phase)) return { ok: false, error: "Дождитесь окончания входа" };
    act(p);
    return { ok: true };
  }

  const server = http.createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    const chunks = [];
    req.on("data", c => chunks.push(c));
    req.on("end", async () => {
      const raw = Buffer.concat(chunks), body = raw.toString("utf8");
      // The page's own id: a header on the routes, a query parameter on the goodbye.
      st.requests.push({ path: u.pathname, method: req.method, body, page: req.headers["x-page"] || u.searchParams.get("page") || "" });
      if (u.pathname === "/") {
        if (u.searchParams.get("t") !== token) return text(res, 403, "forbidden");
        const page = fs.readFileSync(path.join(WEB, "page.html"), "utf8")
          .replace("{{TOKEN}}", token).replaceAll("{{THEME}}", st.prefs.theme).replaceAll("{{LANG}}", st.prefs.lang);
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store", "Content-Security-Policy": CSP });
        return res.end(page);
      }
      const asset = u.pathname.match(/^\/(logo-(?:light|dark|small)\.png)$/) ? "logos/" + u.pathname.slice(1)
        : u.pathname.match(/^\/(fonts|static)\/[\w.-]+\.(woff2|css|js)$/) ? u.pathname.slice(1) : null;
      if (asset) {
        try {
          const data = fs.readFileSync(path.join(WEB, asset));
          const headers = { "Content-Type": TYPES[path.extname(asset)] };
          if (asset.startsWith("static/")) Object.assign(headers, { "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" });
          res.writeHead(200, headers);
          return res.end(data);
        } catch (e) { return text(res, 404, "404 page not found"); }
      }
      if (u.pathname === "/bye") {
        if (req.method !== "POST" || u.searchParams.get("t") !== token) return text(res, 403, "forbidden");
        st.byeCount++;
        res.writeHead(204); return res.end();
      }
      if (u.pathname.startsWith("/icons/") || u.pathname === "/file-icon" || u.pathname === "/phone-icon") return text(res, 404, "404 page not found");
      if (u.pathname.startsWith("/api/")) {
        if (req.headers["x-token"] !== token) return text(res, 403, "forbidden");
        const name = u.pathname.slice(5);
        const h = st.override[name] || routes[name];
        if (!h) return text(res, 403, "forbidden");
        let b = {};
        if (name !== "state" && name !== "ping" && name !== "drop") {
          try { b = JSON.parse(body || "null"); } catch (e) { return text(res, 400, "bad request"); }
          if (b === null || typeof b !== "object") return text(res, 400, "bad request");
        }
        // The reply is taken now and may be held back, so a slow reply carries an older state.
        // A handler may answer later (a promise), as a slow route of the program would.
        const out = await h(b, st, req, raw);
        if (name === "state" && st.stateDelay) { const d = st.stateDelay; await new Promise(r => setTimeout(r, d)); }
        if (out === null) return text(res, 400, "bad request");
        return reply(res, JSON.parse(JSON.stringify(out)));
      }
      text(res, 403, "forbidden");
    });
  });
  return new Promise(resolve => server.listen(0, "127.0.0.1", () => {
    st.url = "http://127.0.0.1:" + server.address().port + "/?t=" + token;
    st.close = () => new Promise(r => { timers.forEach(clearTimeout); server.closeAllConnections(); server.close(r); });
    st.calls = p => st.requests.filter(r => r.path === p).map(r => { try { return JSON.parse(r.body); } catch (e) { return r.body; } });
    resolve(st);
  }));
}

module.exports = { startStub, GOOD_CODE, CSP };
