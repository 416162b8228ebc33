// The page is plain files: markup, one stylesheet and deferred scripts, served as they are.
// Its policy allows no inline script, so none may be left, nor inline event handlers in the
// markup or in the markup the scripts write.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const WEB = path.resolve(__dirname, "../../../src/web");
const page = fs.readFileSync(path.join(WEB, "page.html"), "utf8");
const scripts = fs.readdirSync(path.join(WEB, "static")).filter(f => f.endsWith(".js"));
const read = f => fs.readFileSync(path.join(WEB, "static", f), "utf8");

test("page.html holds markup only and loads every static file", () => {
  const tags = page.match(/<script\b[^>]*>[\s\S]*?<\/script>/g);
  assert.deepEqual(tags.filter(t => !/^<script defer src="\/static\/[\w-]+\.js"><\/script>$/.test(t)), [], "every script is a deferred file from /static/");
  assert.equal(tags.length, (page.match(/<script\b/g) || []).length);
  assert.ok(!/<style\b/.test(page), "no style element");
  const loaded = [...page.matchAll(/(?:src|href)="\/static\/([^"]+)"/g)].map(m => m[1]);
  assert.deepEqual([...loaded].sort(), fs.readdirSync(path.join(WEB, "static")).sort(), "the page loads exactly the files in static/");
  assert.equal(loaded[loaded.length - 1], "main.js", "main.js, which starts the page, runs last");
  assert.match(page, /<meta name="velmora-token" content="\{\{TOKEN\}\}">/);
  assert.match(page, /<html lang="\{\{LANG\}\}" data-theme="\{\{THEME\}\}">/);
});

test("no inline event handlers or javascript: addresses, in the markup or written by scripts", () => {
  const handler = /<[a-z][^>]*\son[a-z]+\s*=|["'\s]on[a-z]+=\\?["']|javascript:/i;
  const found = [["page.html", page], ...scripts.map(f => [f, read(f)])]
    .flatMap(([f, text]) => text.split("\n").map((l, i) => [f + ":" + (i + 1), l]).filter(([, l]) => handler.test(l)).map(([at]) => at));
  assert.deepEqual(found, []);
  // The pattern does see a handler written into markup.
  assert.ok(handler.test(`'<button type="button" onclick="go()">'`) && handler.test('<img src=x onerror=alert(1)>'));
});

test("each script is strict and parses on its own", () => {
  const vm = require("node:vm");
  for (const f of scripts) {
    assert.match(read(f), /^"use strict";\n/, f);
    assert.doesNotThrow(() => new vm.Script(read(f), { filename: f }), f);
  }
});

// The scripts share no names but their namespaces: each file is window.<File> ??= a closure,
// and nothing else runs at its top. The app window calls closeQuestion by its global name.
test("each script is one namespace named for its file, with nothing else at the top", () => {
  const vm = require("node:vm");
  const OUTSIDE = { "api.js": ["window.closeQuestion = Api.closeQuestion;"] };
  for (const f of scripts) {
    const name = f[0].toUpperCase() + f.slice(1, -3);
    const lines = read(f).split("\n").filter(l => l.trim() && !/^\s*\/\//.test(l));
    const open = lines.indexOf(`window.${name} ??= (() => {`), close = lines.lastIndexOf("})();");
    assert.deepEqual([lines[0], open, close > open], ['"use strict";', 1, true], f);
    assert.deepEqual(lines.slice(open + 1, close).filter(l => !l.startsWith("  ")), [], f + ": lines outside the closure");
    assert.deepEqual(lines.slice(close + 1), OUTSIDE[f] || [], f);
  }
  // Run without a browser, the first three scripts add their namespace and nothing else.
  const ctx = vm.createContext({});
  ctx.window = ctx;
  for (const f of ["util.js", "i18n.js", "state.js"]) vm.runInContext(read(f), ctx, { filename: f });
  assert.deepEqual(Object.keys(ctx).sort(), ["I18n", "State", "Util", "window"]);
});
