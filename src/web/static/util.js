"use strict";
// Helpers with no knowledge of the state document: pictograms, change-only DOM updates,
// formatting, paging and search folding. Nothing here touches the page while loading, so
// tests/web/node loads this file without a browser.
// Every script is one namespace (window.Util, window.State, …): what it does not return stays
// private to it.

window.Util ??= (() => {
  const $ = id => document.getElementById(id);

  /* ---------- pictograms: 24×24 line drawings ---------- */
  const ICONS = {
    search: '<circle cx="11" cy="11" r="6.5"/><path d="m16 16 4.5 4.5"/>',
    download: '<path d="M12 3.5v11.5"/><path d="m7 10.5 5 5 5-5"/><path d="M4.5 20.5h15"/>',
    phone: '<rect x="6.5" y="2.5" width="11" height="19" rx="2.5"/><path d="M10.5 18h3"/>',
    arrow: '<path d="M4.5 12h15"/><path d="m13.5 6 6 6-6 6"/>',
    sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2.5v2M12 19.5v2M4.6 4.6 6 6M18 18l1.4 1.4M2.5 12h2M19.5 12h2M4.6 19.4 6 18M18 6l1.4-1.4"/>',
    moon: '<path d="M20 14.2A8 8 0 1 1 9.8 4a6.4 6.4 0 0 0 10.2 10.2z"/>',
    plus: '<path d="M12 5v14M5 12h14"/>',
    pencil: '<path d="M15.8 4.2a2.3 2.3 0 0 1 3.3 3.3L8 18.6 3.5 20.5l1.9-4.5z"/><path d="m14 6 4 4"/>',
    trash: '<path d="M4 7h16"/><path d="M9.5 7V4.5h5V7"/><path d="m6 7 1 12.5a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5L18 7"/><path d="M10 11v6M14 11v6"/>',
    upload: '<path d="M12 15.5V4"/><path d="m7 9 5-5 5 5"/><path d="M4.5 20.5h15"/>',
    folderin: '<path d="M3 7.5A2 2 0 0 1 5 5.5h4l2 2.2h8a2 2 0 0 1 2 2v8.8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><path d="M12 10.5v6M9 13.8l3 3 3-3"/>',
    eraser: '<path d="M8.5 20.5 3.8 15.8a1.8 1.8 0 0 1 0-2.5l9-9a1.8 1.8 0 0 1 2.5 0l4.4 4.4a1.8 1.8 0 0 1 0 2.5l-8.7 9.3z"/><path d="m8.5 9.5 6.5 6.5"/><path d="M11.5 20.5h9"/>',
    info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5"/><path d="M12 7.6v.1"/>',
    copy: '<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 8.5V5.5a2 2 0 0 0-2-2h-8a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h3"/>',
    folder: '<path d="M3 7.5A2 2 0 0 1 5 5.5h4l2 2.2h8a2 2 0 0 1 2 2v8.8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
    plug: '<path d="M9 2.5v5M15 2.5v5"/><path d="M6 7.5h12v3.5a6 6 0 0 1-12 0z"/><path d="M12 17v4.5"/>',
    unlock: '<rect x="4.5" y="10.5" width="15" height="10.5" rx="2"/><path d="M8 10.5V7a4 4 0 0 1 7.6-1.7"/><path d="M12 14.5v2.5"/>',
    shield: '<path d="M12 2.8 4.5 5.8v5.6c0 4.7 3.1 8.3 7.5 9.8 4.4-1.5 7.5-5.1 7.5-9.8V5.8z"/><path d="m9 12 2.2 2.2L15.2 10"/>',
    check: '<path d="m4.5 12.5 5 5 10-11"/>',
    refresh: '<path d="M19.5 10.5A7.6 7.6 0 0 0 5.6 7.4L4 9"/><path d="M4 4v5h5"/><path d="M4.5 13.5a7.6 7.6 0 0 0 13.9 3.1L20 15"/><path d="M20 20v-5h-5"/>',
    x: '<path d="M6 6l12 12M18 6 6 18"/>',
    menu: '<path d="M4 7h16M4 12h16M4 17h16"/>',
    archive: '<rect x="3" y="4" width="18" height="4.5" rx="1"/><path d="M4.8 8.5V19a1.5 1.5 0 0 0 1.5 1.5h11.4a1.5 1.5 0 0 0 1.5-1.5V8.5"/><path d="M10 12.5h4"/>',
    cloud: '<path d="M7 19a4.5 4.5 0 0 1-.6-9A6.2 6.2 0 0 1 18.3 9a4.9 4.9 0 0 1-.8 10z"/>',
    eye: '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z"/><circle cx="12" cy="12" r="3"/>',
    eyeoff: '<path d="M10.6 5.6A9.7 9.7 0 0 1 12 5.5c6 0 9.5 6.5 9.5 6.5a17 17 0 0 1-2.7 3.5M6.6 6.6C3.9 8.3 2.5 12 2.5 12S6 18.5 12 18.5c1.9 0 3.6-.6 5-1.5"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/><path d="m3 3 18 18"/>',
    file: '<path d="M14 2.5H7a2 2 0 0 0-2 2v15a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2v-12z"/><path d="M14 2.5v5h5"/><path d="M9.5 13.5h5M9.5 17h3"/>',
  };
  function svg(name) {
    return html`<svg class="pictogram" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${raw(ICONS[name] || "")}</svg>`;
  }
  const icon = name => html`<i class="pictogram-slot" data-i="${name}">${svg(name)}</i>`;
  function hydrateIcons(scope) {
    for (const el of scope.querySelectorAll("[data-i]")) if (!el.firstChild) el.innerHTML = svg(el.dataset.i);
  }

  /* ---------- markup ---------- */
  // Markup known to be safe: what the html tag built, or a constant marked with raw(). A String,
  // so it reads and compares like the text it holds.
  class SafeHTML extends String {}
  const raw = s => new SafeHTML(s ?? "");
  function escapeText(s) {
    return String(s ?? "").replace(/[&<>"']/g, c => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
  }
  // Any value as markup: safe markup as it is, arrays joined, everything else escaped as text.
  const markup = v => v instanceof SafeHTML ? String(v) : Array.isArray(v) ? v.map(markup).join("") : escapeText(v);
  // The tag for markup: html`<b>${name}</b>` escapes name, in text and in quoted attributes alike.
  function html(strings, ...values) {
    let out = strings[0];
    for (let i = 0; i < values.length; i++) out += markup(values[i]) + strings[i + 1];
    return new SafeHTML(out);
  }


  /* ---------- change-only DOM updates ---------- */
  // Where focus is inside a redrawn element: its row's key (data-key) and the control's own marks,
  // so the same control of the same row gets focus back after the markup is replaced.
  const FOCUS_MARKS = ["act", "pick", "pg", "step", "cat", "job", "tab"];
  function focusKey(el, scope) {
    const row = el.closest("[data-key]");
    const key = row && scope.contains(row) ? row.dataset.key : "";
    return key + "\n" + el.tagName + "\n" + FOCUS_MARKS.map(m => el.dataset[m] || "").join("\n") + "\n" + (el.dataset.step ? "" : el.dataset.to || "");
  }
  // Change-only redraw: markup (text is escaped) is applied only when it differs from what the element was last given.
  // Focus inside it stays on the same control (a row keyed by its id), or, when that control is gone,
  // moves to the element itself rather than falling to the page body.
  function setHTML(el, content) {
    const html = markup(content);
    if (el._html === html) return false;
    el._html = html;
    const had = document.activeElement;
    const key = had && had !== el && el.contains(had) ? focusKey(had, el) : null;
    el.innerHTML = html;
    if (key !== null) {
      const same = [...el.querySelectorAll("button,input,a,[tabindex]")].find(c => focusKey(c, el) === key && !c.disabled);
      if (same) same.focus({ preventScroll: true });
      else {
        const row = key.split("\n")[0];
        const rowEl = row && [...el.querySelectorAll("[data-key]")].find(r => r.dataset.key === row);
        const next = rowEl && rowEl.querySelector("button:not(:disabled),input:not(:disabled)");
        if (next) next.focus({ preventScroll: true });
        else { if (!el.hasAttribute("tabindex")) el.tabIndex = -1; el.focus({ preventScroll: true }); }
      }
    }
    return true;
  }
  function setText(el, t) {
    t = String(t ?? "");
    if (el._txt === t) return;
    el._txt = t;
    el.textContent = t;
  }
  function setAttr(el, name, v) {
    const k = "_a_" + name;
    if (el[k] === v) return;
    el[k] = v;
    if (v === null || v === false) el.removeAttribute(name); else el.setAttribute(name, v === true ? "" : v);
  }
  function show(el, on) { if (el.hidden === !on) return; el.hidden = !on; }
  function disable(el, on) { if (el.disabled !== !!on) el.disabled = !!on; }
  function setClass(el, cls, on) { if (el.classList.contains(cls) !== !!on) el.classList.toggle(cls, !!on); }

  /* ---------- formatting ---------- */
  function mb(b) {
    b = Number(b) || 0;
    if (b <= 0) return "";
    // Under a tenth of a megabyte "0.0 МБ" would say nothing.
    if (b < 104858) return Math.max(1, Math.round(b / 1024)) + " КБ";
    if (b > 1e9) return (b / 1073741824).toFixed(2) + " ГБ";
    const m = b / 1048576;
    return (b > 1e8 ? m.toFixed(0) : m.toFixed(1)) + " МБ";
  }
  function appsWord(n) {
    const a = Math.abs(n) % 100, b = Math.abs(n) % 10;
    const w = a >= 11 && a <= 14 ? "приложений" : b === 1 ? "приложение" : b >= 2 && b <= 4 ? "приложения" : "приложений";
    return n + " " + w;
  }
  const STAGES = { queued: "В очереди", download: "Скачивание", canceled: "Отменено", connect: "Подключение к iPhone", upload: "Передача на iPhone", install: "Установка", done: "Готово", ipatool: "Скачивание ipatool с GitHub", receive: "Получение файла", pack: "Упаковка", unpack: "Добавление в библиотеку" };
  const stageName = s => STAGES[s] || s || "";
  function jobPct(j) {
    const p = Number(j && j.pct != null ? j.pct : -1);
    if (p < 0) return p;
    if (j.stage === "upload") return Math.round(p * 70 / 100);
    if (j.stage === "install") return 70 + Math.round(p * 30 / 100);
    return p;
  }
  function cmpVersion(a, b) {
    const pa = String(a ?? "").split("."), pb = String(b ?? "").split(".");
    const num = s => /^\d+$/.test(s || "") ? parseInt(s, 10) : 0;
    for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
      const x = num(pa[i]), y = num(pb[i]);
      if (x !== y) return x < y ? -1 : 1;
    }
    return 0;
  }
  function appIcon(src, name) {
    const ch = [...String(name || "")][0];
    return html`<span class="app-icon"><span>${ch ? ch.toUpperCase() : "?"}</span>${src ? html`<img src="${src}" alt="" loading="lazy">` : ""}</span>`;
  }
  const pName = p => (p && (p.label || p.name || p.email)) || "Apple ID";
  function initials(s) {
    const w = String(s || "").replace(/[^\p{L}\p{N} ]/gu, " ").split(" ").filter(Boolean);
    if (!w.length) return "?";
    const a = [...w[0]];
    return (a[0] + (w.length > 1 ? [...w[1]][0] : (a[1] || ""))).toUpperCase();
  }
  // The App ID in what the user pasted: a bare number or an App Store link ("…/id564177498").
  function appIdOf(text) {
    const t = String(text ?? "").trim();
    const m = t.match(/id(\d{5,})/i);
    return m ? m[1] : /^\d{5,}$/.test(t) ? t : "";
  }
  // A long file name shortened in its middle, so its start and its end both stay readable.
  function shortName(name, max = 60) {
    const c = [...String(name ?? "")];
    if (c.length <= max) return c.join("");
    const head = Math.ceil((max - 1) * 0.6), tail = max - 1 - head;
    return c.slice(0, head).join("") + "…" + c.slice(c.length - tail).join("");
  }
  function namesText(names) {
    const n = names.slice(0, 10).join(", ");
    return names.length > 10 ? n + " и ещё " + (names.length - 10) : n;
  }

  /* ---------- search folding ---------- */
  const searchText = s => String(s ?? "").toLowerCase().replace(/ё/g, "е");
  // Russian names in Latin letters, the way people type them ("тинькофф" as "tinkoff").
  const LATIN = { а: "a", б: "b", в: "v", г: "g", д: "d", е: "e", ж: "zh", з: "z", и: "i", й: "i", к: "k", л: "l", м: "m", н: "n", о: "o", п: "p", р: "r", с: "s", т: "t", у: "u", ф: "f", х: "h", ц: "ts", ч: "ch", ш: "sh", щ: "sch", ъ: "", ы: "y", ь: "", э: "e", ю: "yu", я: "ya" };
  const latinText = s => searchText(s).replace(/[а-я]/g, c => LATIN[c] ?? c);
  // Other names people know an app by, by bundle id.
  const OTHER_NAMES = { "ru.tcsbank.mobileclient": "т-банк t-bank tbank tinkoff", "ru.sberbankmobile": "сбербанк sberbank", "ru.oneme.app": "макс" };
  // The folded text an app is found by: its name (also in Latin letters), other names, bundle id and App ID.
  function appSearchText(a) {
    const bundle = a.bundle || a.bundleID || "";
    return [a.name, latinText(a.name), OTHER_NAMES[String(bundle).toLowerCase()] || "", bundle, a.id].map(searchText).join("\n");
  }
  // q is already folded; it matches as typed or in Latin letters.
  const appMatches = (a, q) => { if (!q) return true; const t = appSearchText(a); return t.includes(q) || t.includes(latinText(q)); };

  /* ---------- pager ---------- */
  // Current page of each paged list, kept across redraws, and rows per page where the user chose.
  const pages = { popular: 1, owned: 1, phone: 1, lib: 1, files: 1 };
  const perPage = {};
  function pageOf(key, items) {
    const size = perPage[key] || 10;
    const total = items.length, count = Math.max(1, Math.ceil(total / size));
    const p = Math.min(Math.max(1, pages[key] || 1), count);
    pages[key] = p;
    const rows = items.slice((p - 1) * size, p * size);
    if (total <= size) return { rows, html: raw("") };
    const want = [1, count, p - 1, p, p + 1].filter(n => n >= 1 && n <= count);
    const nums = [...new Set(want)].sort((a, b) => a - b);
    const btns = [];
    let prev = 0;
    for (const n of nums) {
      if (n - prev > 1) btns.push(html`<span class="gap">…</span>`);
      btns.push(html`<button type="button" class="btn sm num${n === p ? " cur" : ""}" data-pg="${key}" data-to="${n}"${n === p ? raw(' aria-current="page"') : ""}>${n}</button>`);
      prev = n;
    }
    const bar = [
      html`<div class="pager"><span class="mono muted" style="font-size:12px">${(p - 1) * size + 1}–${Math.min(p * size, total)} из ${total}</span>`,
      html`<div class="pager-pages"><button type="button" class="btn sm" data-pg="${key}" data-step="prev" data-to="${p - 1}"${p === 1 ? raw(" disabled") : ""}>← Назад</button>${btns}`,
      html`<button type="button" class="btn sm accent" data-pg="${key}" data-step="next" data-to="${p + 1}"${p === count ? raw(" disabled") : ""}>Далее →</button></div></div>`,
    ];
    return { rows, html: html`${bar}` };
  }

  return {
    $, svg, icon, hydrateIcons, html, raw, setHTML, setText, setAttr, show, disable, setClass, STAGES,
    mb, appsWord, stageName, jobPct, cmpVersion, appIcon, pName, initials, appIdOf, shortName, namesText,
    searchText, appMatches, pages, perPage, pageOf,
  };
})();
