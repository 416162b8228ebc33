// Finds the Russian texts written in the program's own source: string literals of the C++
// code (the server's messages) and of the page's scripts, and the text and attributes of
// page.html. A literal joined to others with "+" becomes one text, each expression in between
// standing in as a placeholder; markup inside a text is split into its text pieces and its
// translated attributes.
"use strict";
const fs = require("node:fs");
const path = require("node:path");

const CYR = /[А-яЁё]/;
// What a placeholder stands for: markup for pictograms and icons, a short value otherwise.
const MARKUP_CALL = /^(Util\.)?(svg|icon|appIcon)\s*\(|^html`/;
const SAMPLE = "12";
const ATTRS = ["placeholder", "title", "aria-label"];

// Tokens: {s: text} for string literals, {op: text} for everything else (words and punctuation).
function tokenize(src, lang) {
  // Tokens of the expressions inside template literals, kept apart so they do not join the
  // "+" chains around the template; their own literals are texts of their own.
  const toks = [], inner = [];
  let i = 0;
  const prevSignificant = () => { for (let k = toks.length - 1; k >= 0; k--) return toks[k]; return null; };
  while (i < src.length) {
    const c = src[i];
    if (/\s/.test(c)) { i++; continue; }
    if (src.startsWith("//", i)) { i = src.indexOf("\n", i); if (i < 0) break; continue; }
    if (src.startsWith("/*", i)) { i = src.indexOf("*/", i + 2); if (i < 0) break; i += 2; continue; }
    if (lang === "cpp" && src.startsWith('R"', i)) {
      const open = src.indexOf("(", i);
      const delim = src.slice(i + 2, open);
      const close = src.indexOf(")" + delim + '"', open);
      toks.push({ s: src.slice(open + 1, close), at: i });
      i = close + delim.length + 2;
      continue;
    }
    if (lang === "js" && c === "`") {
      const t = template(src, i);
      toks.push({ s: t.text, at: i, q: c });
      for (const e of t.exprs) inner.push({ op: ";", at: e.at }, ...tokenize(e.src, lang).map(x => ({ ...x, at: x.at + e.at })));
      i = t.end;
      continue;
    }
    if (c === '"' || c === "'") {
      let j = i + 1, v = "";
      while (j < src.length && src[j] !== c) {
        if (src[j] === "\\") {
          const n = src[j + 1];
          v += n === "n" ? "\n" : n === "t" ? "\t" : n;
          j += 2;
        } else v += src[j++];
      }
      toks.push({ s: v, at: i, q: c });
      i = j + 1;
      continue;
    }
    if (lang === "js" && c === "/") {
      // A regular expression where an operand may start.
      const p = prevSignificant();
      if (!p || (p.op !== undefined && /^([(,=:[!&|?{};+\-*%<>~^]|return|typeof)$/.test(p.op))) {
        let j = i + 1, cls = false;
        while (j < src.length && (cls || src[j] !== "/")) {
          if (src[j] === "\\") j++;
          else if (src[j] === "[") cls = true;
          else if (src[j] === "]") cls = false;
          j++;
        }
        j++;
        while (/[a-z]/.test(src[j] || "")) j++;
        toks.push({ op: "regex", at: i });
        i = j;
        continue;
      }
    }
    const word = /^[A-Za-z_$][\w$]*/.exec(src.slice(i, i + 200));
    if (word) { toks.push({ op: word[0], at: i }); i += word[0].length; continue; }
    const num = /^\d[\w.']*/.exec(src.slice(i, i + 50));
    if (num) { toks.push({ op: "0", at: i }); i += num[0].length; continue; }
    const two = src.slice(i, i + 2);
    if (["::", "->", "||", "&&", "==", "!=", "<=", ">=", "+=", "=>", "?.", "??"].includes(two)) { toks.push({ op: two, at: i }); i += 2; continue; }
    toks.push({ op: c, at: i });
    i++;
  }
  return toks.concat(inner);
}

// The end of a quoted string, template or comment that starts at src[i], or i when none does.
function skipQuoted(src, i) {
  const c = src[i];
  if (c === "`") return template(src, i).end;
  if (c === '"' || c === "'") {
    let j = i + 1;
    while (j < src.length && src[j] !== c) j += src[j] === "\\" ? 2 : 1;
    return j + 1;
  }
  if (src.startsWith("//", i)) { const j = src.indexOf("\n", i); return j < 0 ? src.length : j; }
  if (src.startsWith("/*", i)) { const j = src.indexOf("*/", i + 2); return j < 0 ? src.length : j + 2; }
  return i;
}

// A template literal at src[i]: its text with a placeholder for each ${…}, the expressions
// (source and offset) and the index after its closing backtick.
function template(src, i) {
  let j = i + 1, text = "";
  const exprs = [];
  while (j < src.length && src[j] !== "`") {
    if (src[j] === "\\") { const n = src[j + 1]; text += n === "n" ? "\n" : n === "t" ? "\t" : n; j += 2; continue; }
    if (src.startsWith("${", j)) {
      let k = j + 2, depth = 0;
      while (k < src.length && !(src[k] === "}" && depth === 0)) {
        const after = skipQuoted(src, k);
        if (after !== k) { k = after; continue; }
        if (src[k] === "{") depth++;
        else if (src[k] === "}") depth--;
        k++;
      }
      const expr = src.slice(j + 2, k);
      exprs.push({ src: expr, at: j + 2 });
      text += placeholder(expr.trim());
      j = k + 1;
      continue;
    }
    text += src[j++];
  }
  return { text, exprs, end: j + 1 };
}

// One operand of a "+" chain starting at tokens[k]: its end (exclusive) and its source text.
function operand(toks, k, src) {
  let depth = 0, j = k;
  for (; j < toks.length; j++) {
    const t = toks[j];
    if (t.op !== undefined) {
      if ("([{".includes(t.op)) depth++;
      else if (")]}".includes(t.op)) { if (depth === 0) break; depth--; }
      else if (depth === 0 && [",", ";", "+", "?", ":", "||", "&&", "??", "=", "+="].includes(t.op)) break;
    }
  }
  const start = toks[k] ? toks[k].at : src.length, end = toks[j] ? toks[j].at : src.length;
  return { end: j, text: src.slice(start, end).trim(), hasString: toks.slice(k, j).some(t => t.s !== undefined) };
}

// The operand of a "+" chain that ends just before tokens[k] (exclusive): its start and text.
function operandBack(toks, k, src) {
  let depth = 0, j = k - 1;
  for (; j >= 0; j--) {
    const t = toks[j];
    if (t.op !== undefined) {
      if (")]}".includes(t.op)) depth++;
      else if ("([{".includes(t.op)) { if (depth === 0) break; depth--; }
      else if (depth === 0 && [",", ";", "+", "?", ":", "||", "&&", "??", "=", "+=", "=>", "return"].includes(t.op)) break;
    }
  }
  const start = toks[j + 1] ? toks[j + 1].at : 0, end = toks[k] ? toks[k].at : src.length;
  return { start: j + 1, text: src.slice(start, end).trim() };
}

const placeholder = expr => MARKUP_CALL.test(expr) ? "<i></i>" : SAMPLE;

// Texts made of the literals of one source file: [{text, file, line}].
function literalTexts(src, lang, file) {
  const toks = tokenize(src, lang);
  const used = new Set(), out = [];
  const lineOf = at => src.slice(0, at).split("\n").length;
  for (let i = 0; i < toks.length; i++) {
    const t = toks[i];
    if (t.s === undefined || used.has(i) || !CYR.test(t.s)) continue;
    // Needles that look for a word in a message are not texts of their own.
    const before = toks[i - 1], before2 = toks[i - 2];
    if (before && before.op === "(" && before2 && ["find", "includes", "indexOf", "replace", "startsWith"].includes(before2.op)) continue;
    // Back along the chain first: literals and placeholders before this one.
    let text = "";
    for (let k = i; toks[k - 1] && toks[k - 1].op === "+";) {
      const o = operandBack(toks, k - 1, src);
      if (o.start === k - 1) break;
      if (o.start === k - 2 && toks[k - 2].s !== undefined) { text = toks[k - 2].s + text; used.add(k - 2); }
      else text = placeholder(o.text) + text;
      k = o.start;
    }
    let j = i;
    const wrapped = before && before.op === "(" && before2 && before2.op === "string";
    for (;;) {
      // Adjacent literals are one (C++).
      while (toks[j] && toks[j].s !== undefined) { text += toks[j].s; used.add(j); j++; }
      if (wrapped && toks[j] && toks[j].op === ")" && toks[j + 1] && toks[j + 1].op === "+") j++;
      if (!(toks[j] && toks[j].op === "+")) break;
      const o = operand(toks, j + 1, src);
      if (o.end === j + 1) break;
      if (toks[j + 1].s !== undefined && o.end === j + 2) { j = j + 1; continue; }
      text += placeholder(o.text);
      j = o.end;
    }
    text = text.replace(/%[wvds]|\{\}/g, SAMPLE);
    out.push({ text, file, line: lineOf(t.at) });
  }
  return out;
}

const decode = s => s.replace(/&nbsp;/g, " ").replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&quot;/g, '"').replace(/&#39;/g, "'");

// The pieces of a text with markup that the page shows: text between tags (trimmed, as the
// translation layer sees a text node) and the translated attributes of its tags.
function pieces(text) {
  const out = [];
  // Attributes, also in a fragment that is only part of a tag.
  for (const m of text.matchAll(/(?:^|\s)([\w-]+)="([^"]*)"/g))
    if (ATTRS.includes(m[1]) && CYR.test(m[2])) out.push(decode(m[2]));
  text = text.replace(/(^|\s)[\w-]+="[^"]*"/g, "$1");
  for (const part of text.split(/<\/?[a-zA-Z][^>]*>|<\/?[a-zA-Z][^>]*$|^[^<]*>/)) {
    const t = decode(part).trim();
    if (t && CYR.test(t)) out.push(t);
  }
  return out;
}

function walk(dir, exts) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...walk(p, exts));
    else if (exts.some(x => e.name.endsWith(x))) out.push(p);
  }
  return out.sort();
}

// The server's fixed messages: Russian literals of the C++ code under src/, except the
// platform layer (what it prints goes to the terminal, never to the page).
function serverTexts(srcDir) {
  const out = [];
  for (const f of walk(srcDir, [".cpp", ".h"])) {
    if (path.relative(srcDir, f).startsWith("platform" + path.sep)) continue;
    for (const t of literalTexts(fs.readFileSync(f, "utf8"), "cpp", path.relative(srcDir, f)))
      for (const p of pieces(t.text)) out.push({ ...t, text: p });
  }
  return out;
}

// The page's fixed texts: page.html and the literals of its scripts.
function pageTexts(webDir) {
  const out = [];
  const html = fs.readFileSync(path.join(webDir, "page.html"), "utf8").replace(/<(script|style)[\s\S]*?<\/\1>/g, "");
  for (const p of pieces(html)) out.push({ text: p, file: "page.html", line: 0 });
  for (const f of walk(path.join(webDir, "static"), [".js"])) {
    if (path.basename(f) === "i18n.js") continue;
    for (const t of literalTexts(fs.readFileSync(f, "utf8"), "js", "static/" + path.basename(f)))
      for (const p of pieces(t.text)) out.push({ ...t, text: p });
  }
  return out;
}

module.exports = { tokenize, literalTexts, pieces, serverTexts, pageTexts, CYR };
