// The stand-in server starts from state.json, the program's own first state document. The
// program is asked again here: when its document gains, loses or retypes a field, this fails
// until capture-state.js is run again (values that change from run to run are not compared).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const { BIN } = require("../program.js");
const { captureState, savedState } = require("../capture-state.js");

// Keys and kinds of value, all the way down.
const shape = v => v === null ? null : Array.isArray(v) ? v.map(shape)
  : typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map(k => [k, shape(v[k])])) : typeof v;

test("state.json has the shape of what the program answers", async t => {
  if (!fs.existsSync(BIN)) return t.skip("no program binary at " + BIN);
  const live = await captureState();
  assert.deepEqual(shape(live), shape(savedState()), "the program's state document changed: run tests/web/capture-state.js");
});
