// Every locked npm package must run on the Node that Debian 12 ships, or the test command fails
// on a fresh Debian 12 machine (playwright-core 1.62 and later want Node 20).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const DEBIAN12_NODE = "18.19.0";  // bookworm's nodejs, oldest build still offered by its point releases

const parse = v => v.replace(/^v/, "").split(".").map(p => (/^\d+$/.test(p) ? Number(p) : null));
const cmp = (a, b) => { for (let i = 0; i < 3; i++) if ((a[i] ?? 0) !== (b[i] ?? 0)) return (a[i] ?? 0) - (b[i] ?? 0); return 0; };

// Enough of npm's range grammar for "engines" fields: ||, space-joined comparators, ^, ~, x-ranges, a - b.
function satisfies(version, range) {
  const v = parse(version);
  return range.split("||").some(alt => {
    const hy = alt.trim().match(/^(\S+)\s+-\s+(\S+)$/);
    const parts = hy ? [">=" + hy[1], "<=" + hy[2]] : alt.trim().replace(/([<>=^~])\s+/g, "$1").split(/\s+/).filter(Boolean);
    return parts.every(c => {
      const m = c.match(/^(>=|<=|>|<|=|\^|~)?v?([\dxX*]+(?:\.[\dxX*]+){0,2})$/);
      if (!m) throw new Error("range not understood: " + range);
      const [op = "=", ver] = [m[1], m[2]];
      const b = parse(ver), known = b.findIndex(p => p === null), n = known < 0 ? b.length : known;
      const lo = b.slice(0, n);
      const bumped = i => { const u = lo.slice(0, i + 1); u[i]++; return u; };
      switch (op) {
        case ">=": return cmp(v, lo) >= 0;
        case ">": return n < 3 ? n === 0 ? false : cmp(v, bumped(n - 1)) >= 0 : cmp(v, lo) > 0;
        case "<": return cmp(v, lo) < 0;
        case "<=": return n < 3 ? n === 0 || cmp(v, bumped(n - 1)) < 0 : cmp(v, lo) <= 0;
        case "^": { const i = Math.min(Math.max(lo.findIndex(p => p !== 0), 0), n - 1); return n === 0 || (cmp(v, lo) >= 0 && cmp(v, bumped(i)) < 0); }
        case "~": return n === 0 || (cmp(v, lo) >= 0 && cmp(v, bumped(Math.min(1, n - 1))) < 0);
        default: return n === 0 || (cmp(v, lo) >= 0 && cmp(v, n < 3 ? bumped(n - 1) : [...lo.slice(0, 2), lo[2] + 1]) < 0);
      }
    });
  });
}

test("the range check reads engines fields the way npm does", () => {
  const cases = [
    [">=18", true], [">=20", false], [">= 18.20.0", false], ["^18.18.0 || >=20", true], ["^20.0.0 || ^18.12", true],
    ["18.x", true], ["16 - 18", true], ["14 - 16", false], [">16 <18", false], ["~18.19", true], ["~18.20", false],
    ["*", true], [">=12.22.0 <19", true], ["^16.14.0 || >=18.0.0", true], ["<=17", false], ["<=18", true],
  ];
  for (const [range, ok] of cases) assert.equal(satisfies(DEBIAN12_NODE, range), ok, range);
});

test("every locked package accepts Debian 12's Node", () => {
  const lock = JSON.parse(fs.readFileSync(path.join(__dirname, "..", "package-lock.json"), "utf8"));
  const refused = Object.entries(lock.packages || {})
    .filter(([name, p]) => name && typeof p.engines?.node === "string" && !satisfies(DEBIAN12_NODE, p.engines.node))
    .map(([name, p]) => `${name.split("node_modules/").pop()} ${p.version} wants node ${p.engines.node}`);
  assert.deepEqual(refused, []);
  assert.ok(Object.keys(lock.packages).some(n => n.endsWith("playwright-core")), "lock holds playwright-core");
});
