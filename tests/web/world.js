// The outside world of the real program for the browser tests: the simulated usbmuxd and
// iPhone, the fake ipatool with its scenario, and packages built like the store's.
"use strict";
const { spawn, execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const readline = require("node:readline");
const { startProgram } = require("./program.js");

const FIXTURES = path.resolve(__dirname, "../fixtures");

// The simulated usbmuxd with one iPhone on a socket in dir; resolves once it listens.
// set(patch) changes its configuration; stop() ends it.
function startSim(dir, config = {}) {
  const socket = path.join(dir, "usbmuxd.sock");
  const args = [path.join(FIXTURES, "simdevice/simdevice.py"), "--socket", socket, "--state-dir", path.join(dir, "simstate")];
  for (const [k, v] of Object.entries(config)) args.push("--set", k + "=" + JSON.stringify(v));
  const sim = spawn("python3", args, { stdio: ["pipe", "pipe", "inherit"] });
  const exited = new Promise(r => sim.on("exit", r));
  const waiting = [];
  const lines = readline.createInterface({ input: sim.stdout });
  let ready;
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("simulated usbmuxd did not start")), 60000);
    ready = () => { clearTimeout(timer); resolve(); };
    sim.on("exit", () => { clearTimeout(timer); reject(new Error("simulated usbmuxd ended")); });
  });
  lines.on("line", l => {
    if (l === "ready") return ready();
    const w = waiting.shift();
    if (w) w(JSON.parse(l));
  });
  const ask = cmd => new Promise(r => { waiting.push(r); sim.stdin.write(JSON.stringify(cmd) + "\n"); });
  return started.then(() => ({
    socket,
    set: patch => ask({ set: patch }),
    apps: async () => (await ask({ get: "apps" })).apps,
    stop: async () => { sim.stdin.end(); sim.kill("SIGTERM"); await exited; },
  }));
}

// The fake ipatool in the program's tools folder, driven by a scenario file in home.
function fakeIpatool(home, scenario) {
  const tools = path.join(home, "data/tools");
  fs.mkdirSync(tools, { recursive: true, mode: 0o700 });
  fs.copyFileSync(path.join(FIXTURES, "fake_ipatool/ipatool"), path.join(tools, "ipatool"));
  fs.chmodSync(path.join(tools, "ipatool"), 0o755);
  const file = path.join(home, "scenario.json");
  const write = s => { fs.writeFileSync(file + ".new", JSON.stringify(s)); fs.renameSync(file + ".new", file); };
  write(scenario);
  return { env: { FAKE_IPATOOL_SCENARIO: file, FAKE_IPATOOL_LOG: path.join(home, "ipatool-calls.log") }, write };
}

// The account key of the download naming rule: the first four bytes of SHA-256 of the e-mail.
const accountKey = email => crypto.createHash("sha256").update(email.trim().toLowerCase()).digest("hex").slice(0, 8);

// Builds packages: [{path, bundle, name, version, itemId, appleId, size, minIOS}] (store metadata
// when appleId is given).
function makeIpas(list) {
  const code = `
import json, sys
sys.path.insert(0, ${JSON.stringify(path.join(FIXTURES, "simdevice"))})
from make_ipa import build_ipa
for p in json.loads(sys.stdin.read()):
    meta = None
    if p.get("appleId"):
        meta = {"itemId": p.get("itemId", 1), "itemName": p["name"], "bundleVersion": p.get("version", "1.0"),
                "softwareVersionBundleId": p["bundle"], "apple-id": p["appleId"],
                "com.apple.iTunesStore.downloadInfo": {"accountInfo": {"AppleID": p["appleId"]}}}
    extra = {"MinimumOSVersion": p["minIOS"]} if p.get("minIOS") else None
    build_ipa(p["path"], p["bundle"], p.get("version", "1.0"), p["name"], None, False, None, meta, False, p.get("size"), extra)
`;
  for (const p of list) fs.mkdirSync(path.dirname(p.path), { recursive: true });
  execFileSync("python3", ["-c", code], { input: JSON.stringify(list) });
}

// The real program in a scratch home that never reaches the outside: ipatool is the fake one
// with the given scenario (prog.ipatool.write changes it), the phone is sim (or no daemon at
// all), keys stay in files of the home. prepare(home) may put files there first.
async function startVelmora({ sim, scenario = {}, prepare, env = {} }) {
  let tool = null;
  const prog = await startProgram({
    prepare: async home => {
      tool = fakeIpatool(home, scenario);
      if (prepare) await prepare(home);
    },
    env: home => ({
      USBMUXD_SOCKET_ADDRESS: sim ? sim.socket : path.join(home, "no-usbmuxd.sock"),
      HOME: home, XDG_CONFIG_HOME: path.join(home, "config"), DBUS_SESSION_BUS_ADDRESS: "",
      VELMORA_TEST_GITHUB_API: "http://127.0.0.1:9",
      ...tool.env,
      ...env,
    }),
  });
  if (prog) prog.ipatool = tool;
  return prog;
}

// The entries of a zip file, by name (Python's zipfile, independent of our libzip use).
function zipEntries(file) {
  const out = execFileSync("python3", ["-c", "import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nprint(json.dumps([[i.filename,i.file_size,i.compress_type] for i in z.infolist()]))", file]);
  return JSON.parse(out);
}

module.exports = { startSim, fakeIpatool, accountKey, makeIpas, startVelmora, zipEntries, FIXTURES };
