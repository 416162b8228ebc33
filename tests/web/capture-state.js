// The state document the real program answers on its first start, captured as the stand-in
// server's starting state (state.json beside this file), so stub.js cannot drift from the
// program. Run it again after the document changes (node/state.test.js says when):
//   VELMORA_BIN=build/velmora node tests/web/capture-state.js
// The program runs in a scratch home with ipatool already in its tools folder (the fake one),
// an existing library folder and a phone service that sees no phone (the simulated usbmuxd).
// Values that depend on the machine (folders, disk sizes) are replaced by fixed ones.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const { startProgram } = require("./program.js");

const FIXTURES = path.resolve(__dirname, "../fixtures");
const SAVED = path.join(__dirname, "state.json");
const STAND_IN = { out: "/home/user/Downloads/Velmora", data: "/home/user/.local/share/Velmora", free: 120 * 1073741824, total: 500 * 1073741824 };

// A usbmuxd that lists no device; resolves to {socket, stop} once it listens.
function startNoPhoneMux(dir) {
  const socket = path.join(dir, "usbmuxd.sock");
  const sim = spawn("python3", [path.join(FIXTURES, "simdevice/simdevice.py"), "--socket", socket, "--set", "devices=[]"], { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise(r => sim.on("exit", r));
  const stop = async () => { sim.stdin.end(); sim.kill("SIGTERM"); await exited; };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { stop(); reject(new Error("simulated usbmuxd did not start")); }, 60000);
    readline.createInterface({ input: sim.stdout }).on("line", l => { if (l === "ready") { clearTimeout(timer); resolve({ socket, stop }); } });
    sim.on("exit", () => { clearTimeout(timer); reject(new Error("simulated usbmuxd ended")); });
  });
}

// Machine-dependent values to their stand-ins; everything else as the program answered.
function stable(doc, home) {
  const paths = [[path.join(home, "out"), STAND_IN.out], [path.join(home, "data"), STAND_IN.data]];
  const walk = v => {
    if (typeof v === "string") { for (const [from, to] of paths) if (v === from || v.startsWith(from + "/")) return to + v.slice(from.length); return v; }
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, walk(x)]));
    return v;
  };
  const out = walk(doc);
  if (out.disk) out.disk = { ...out.disk, free: STAND_IN.free, total: STAND_IN.total };
  return out;
}

// Runs the program once and returns its starting state document, made stable.
async function captureState() {
  let mux = null, prog = null;
  try {
    prog = await startProgram({
      prepare: async home => {
        mux = await startNoPhoneMux(home);
        fs.mkdirSync(path.join(home, "data/tools"), { recursive: true, mode: 0o700 });
        fs.mkdirSync(path.join(home, "data/library"), { mode: 0o700 });
        fs.copyFileSync(path.join(FIXTURES, "fake_ipatool/ipatool"), path.join(home, "data/tools/ipatool"));
        fs.chmodSync(path.join(home, "data/tools/ipatool"), 0o755);
      },
      env: home => ({
        USBMUXD_SOCKET_ADDRESS: path.join(home, "usbmuxd.sock"),
        HOME: home, XDG_CONFIG_HOME: path.join(home, "config"),
        VELMORA_TEST_GITHUB_API: "http://127.0.0.1:9",  // nothing listens there: no outside calls
      }),
    });
    if (!prog) throw new Error("the program printed no page address");
    // The first document once the device watcher has looked (it starts beside the server).
    for (const until = Date.now() + 10000; ;) {
      const r = await fetch(new URL("/api/state", prog.url), { method: "POST", headers: { "X-Token": prog.token } });
      if (!r.ok) throw new Error("state: HTTP " + r.status);
      const doc = await r.json();
      if (doc.device.problem || doc.device.connected) return stable(doc, prog.home);
      if (Date.now() > until) throw new Error("the device watcher never reported: " + JSON.stringify(doc.device));
      await new Promise(res => setTimeout(res, 50));
    }
  } finally {
    await prog?.stop();
    await mux?.stop();
  }
}

const savedState = () => JSON.parse(fs.readFileSync(SAVED, "utf8"));

if (require.main === module) {
  captureState().then(doc => {
    fs.writeFileSync(SAVED, JSON.stringify(doc, null, 2) + "\n");
    console.log("wrote " + SAVED);
  }, e => { console.error(e); process.exit(1); });
}

module.exports = { captureState, savedState };
