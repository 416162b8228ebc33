// Starts the real program (VELMORA_BIN) in a scratch home and finds the page address it prints.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const BIN = process.env.VELMORA_BIN || path.resolve(__dirname, "../../build/velmora");

// Resolves to {proc, url, token, home, exited, stop} once the page address is printed, or to
// null when the program ends or prints none within 15 s. The home holds "data" and "out";
// prepare(home) may put files there first; env is extra environment, or a function of the
// home that gives it. stop() ends the program and removes the home.
async function startProgram({ env = {}, prepare } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-web-"));
  fs.mkdirSync(path.join(home, "out"));
  try { if (prepare) await prepare(home); } catch (e) { fs.rmSync(home, { recursive: true, force: true }); throw e; }
  const extra = typeof env === "function" ? env(home) : env;
  const proc = spawn(BIN, [], {
    env: { ...process.env, VELMORA_DATA: path.join(home, "data"), VELMORA_OUT: path.join(home, "out"), VELMORA_NO_WINDOW: "1", VELMORA_PRINT_URL: "1", ...extra },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = new Promise(r => proc.on("exit", code => r(code)));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) { proc.kill("SIGTERM"); await exited; }
    fs.rmSync(home, { recursive: true, force: true });
  };
  const found = await new Promise(resolve => {
    let out = "";
    const timer = setTimeout(() => resolve(null), 15000);
    proc.stdout.on("data", c => {
      out += c;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+\/\?t=([0-9a-f]{48})/);
      if (m) { clearTimeout(timer); resolve({ url: m[0], token: m[1] }); }
    });
    proc.on("exit", () => { clearTimeout(timer); resolve(null); });
  });
  if (!found) { await stop(); return null; }
  return { proc, ...found, home, exited, stop };
}

module.exports = { BIN, startProgram };
