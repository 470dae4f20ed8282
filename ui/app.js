"use strict";
// The API client and the page's main state: views, device list and detail,
// map view, live stream, sweep playback and effects. Loaded last, after the
// three scripts whose declarations it uses; its last statement starts the page.

// Takes from logic.js: PelmoLogic
// Takes from ux.js: ackWithBehind, behindOf, copyText, desk, editNote, errorText, flapCount,
//   freshInside, h, hoverHide, isAcked, launchDevice, loadFlaps, loadOutages, mapTarget, nav,
//   onStatusChanged, openEvents, refreshFaultViews, renderFaultButton, setupUx, toast, unack,
//   whenNotTyping, whyFacts
// Takes from admin.js: applyRole, isAdmin, renderDeviceAccounts, session, SESSION_ENDED, setupAccount,
//   showSignIn

// ---- API client, storage and small helpers ----

const API = location.protocol === "http:" || location.protocol === "https:" ? location.origin : "http://127.0.0.1:4178";
let TOKEN = "";

const $ = (id) => document.getElementById(id);

// localStorage under full "pelmo." keys; a storage failure reads as the
// default and a failed write is dropped.
const store = {
  get(key, fallback = null) {
    try {
      const value = localStorage.getItem(key);
      return value === null ? fallback : value;
    } catch {
      return fallback;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, String(value));
    } catch {
      // Private windows and full quotas refuse writes; the page goes on without.
    }
  },
  remove(key) {
    try {
      localStorage.removeItem(key);
    } catch {
      // As for set.
    }
  },
  getJson(key) {
    try {
      return JSON.parse(store.get(key, "null"));
    } catch {
      return null;
    }
  },
};

function apiHeaders() {
  const headers = { "content-type": "application/json" };
  if (TOKEN) headers.authorization = "Bearer " + TOKEN;
  return headers;
}

// Once the sign-in has ended the page asks the server nothing more: every
// request would be refused, and each refusal is a line in the server's log,
// for as long as the page stays open. Signing in again reloads the page.
function stillSignedIn() {
  if (session.lost) throw new Error(SESSION_ENDED);
}

async function api(path, options = {}) {
  stillSignedIn();
  const answer = await fetch(API + path, { ...options, headers: { ...apiHeaders(), ...options.headers } });
  return answerBody(answer, () => answer.json());
}

// The value of an API answer whose JSON body `read` gives, or the error it
// raises; a body that cannot be read counts as an empty object.
async function answerBody(answer, read) {
  if (answer.status === 401 && session.me && session.me.auth_required) {
    session.lose();
    stopAsking();
  }
  if (answer.status === 204) return undefined;
  if (!answer.ok) throw new Error(await refusalText(answer));
  try {
    return await read();
  } catch {
    return {};
  }
}

// What a refusal says: its JSON "error" text, or the plain text that the
// server's framework refuses a body with (a number out of range, a wrong
// shape), else the status code and text.
async function refusalText(answer) {
  const type = answer.headers.get("content-type") || "";
  let text = "";
  try {
    text = await answer.text();
  } catch {
    // Unreadable: the status line says it.
  }
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === "string" && body.error) return body.error;
  } catch {
    if (type.startsWith("text/plain") && text.trim()) return text.trim();
  }
  return `${answer.status} ${answer.statusText}`;
}

// GET `path`, whose answer is a JSON array, as `api` would; while the answer
// is still arriving, `early` gets the array of its first `want` elements (or
// a few more), so that a long list can be shown before all of it is here.
// `early` is never called once the whole answer has been taken.
async function apiList(path, want, early) {
  stillSignedIn();
  const answer = await fetch(API + path, { headers: apiHeaders() });
  let whole = false;
  if (answer.ok && answer.body) {
    firstElements(answer.clone().body, want).then((first) => {
      if (first && !whole) early(first);
    });
  }
  try {
    return await answerBody(answer, () => answer.json());
  } finally {
    whole = true;
  }
}

// The first `want` elements (or a few more) of the JSON array that `body`
// streams, as soon as they have arrived; null when the stream ends first or
// is not an array. The rest of the stream is left unread.
async function firstElements(body, want) {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  // The text so far and where its scan stands: nesting depth, inside a
  // string or just after a backslash there, whole elements seen and where
  // the last one ends.
  const at = { text: "", i: 0, depth: 0, quoted: false, escaped: false, count: 0, end: 0 };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return null;
      at.text += decoder.decode(value, { stream: true });
      const count = scanElements(at, want);
      if (count < 0) return null;
      if (count >= want) {
        const first = JSON.parse(at.text.slice(0, at.end) + "]");
        return Array.isArray(first) ? first : null;
      }
    }
  } catch {
    // A broken stream or text: the whole answer decides.
    return null;
  } finally {
    reader.cancel().catch(() => {});
  }
}

// Scans `at.text` on from `at.i` until `want` elements of the top-level
// array are whole; gives the count so far, or -1 for a text that is not an
// array. `at` keeps the scan's state between calls.
function scanElements(at, want) {
  const t = at.text;
  if (at.count < 0) return -1;
  let i = at.i;
  if (i === 0) {
    const start = t.search(/\S/);
    if (start < 0) return 0;
    if (t[start] !== "[") return (at.count = -1);
  }
  for (; i < t.length && at.count < want; i++) {
    const c = t.charCodeAt(i);
    if (at.quoted) {
      if (at.escaped) at.escaped = false;
      else if (c === 92) at.escaped = true;
      else if (c === 34) at.quoted = false;
    } else if (c === 34) {
      at.quoted = true;
    } else if (c === 123 || c === 91) {
      at.depth++;
    } else if ((c === 125 || c === 93) && --at.depth === 1) {
      at.count++;
      at.end = i + 1;
    }
  }
  at.i = i;
  return at.count;
}

// A request with a JSON body.
function send(method, path, data) {
  return api(path, { method, body: data === undefined ? undefined : JSON.stringify(data) });
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
function esc(text) {
  return String(text ?? "").replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

const SVG_NS = "http://www.w3.org/2000/svg";
function s(tag, attrs) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs || {})) node.setAttribute(key, value);
  return node;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const pageVisible = () => document.visibilityState !== "hidden";
// The style sheet's custom properties, read once per theme (themeChanged).
const themeColours = new Map();
// Counts theme changes, so a drawing made with the old colours knows it.
let themeGeneration = 0;
function cssVar(name) {
  let value = themeColours.get(name);
  if (value === undefined) {
    value = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    themeColours.set(name, value);
  }
  return value;
}

function themeChanged() {
  themeColours.clear();
  themeGeneration++;
  if (typeof fx === "undefined") return;
  fx.colours = null;
  // The bar's fill is painted, so it takes the new accent only when repainted.
  if (fx.painter) writeSweep(true);
}

// ---- Formatting ----

function fmtRtt(ms) {
  if (ms == null || !Number.isFinite(ms)) return "–";
  if (ms < 10) return ms.toFixed(2) + " ms";
  if (ms < 100) return ms.toFixed(1) + " ms";
  return Math.round(ms) + " ms";
}

function fmtLoss(pct) {
  if (pct == null || !Number.isFinite(pct)) return "–";
  return String(Math.round(pct * 10) / 10) + "%";
}

function fmtAge(seconds) {
  if (seconds == null || !Number.isFinite(seconds)) return "";
  const t = Math.max(0, Math.floor(seconds));
  if (t < 60) return `${t} s`;
  if (t < 3600) return `${Math.floor(t / 60)} min`;
  if (t < 86400) return `${Math.floor(t / 3600)} h ${Math.floor((t % 3600) / 60)} min`;
  return `${Math.floor(t / 86400)} d ${Math.floor((t % 86400) / 3600)} h`;
}

function fmtBps(bps) {
  if (bps == null || !Number.isFinite(bps)) return "–";
  const units = ["bit/s", "kbit/s", "Mbit/s", "Gbit/s"];
  let value = bps;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit++;
  }
  return (unit === 0 ? String(Math.round(value)) : value.toFixed(1)) + " " + units[unit];
}

function fmtTime(unixS) {
  if (!unixS) return "";
  return new Date(unixS * 1000).toLocaleString();
}

// ---- Page state ----

let devices = [];
let deviceById = new Map();
const statusById = new Map();
let serverSkew = 0;
let selectedId = null;
let detailTier = 0;
let view = "maps";
let listDirty = true;
const rowById = new Map();
const sparkCache = new Map();
let listFilter = "";

const serverNow = () => Date.now() / 1000 + serverSkew;

function stateOf(id) {
  const entry = statusById.get(id);
  if (!entry) return "unknown";
  return entry.paused ? "paused" : entry.state;
}

function ageOf(entry) {
  if (!entry) return null;
  let at = entry.since || null;
  if (entry.state === "down") {
    const outage = openEvents.get(entry.id);
    if (outage && outage.started_at) at = outage.started_at;
  }
  if (at) return Math.max(0, Math.round(serverNow() - at));
  return entry.state_age_s;
}

const isPolled = (id) => statusById.has(id) && !statusById.get(id).paused;

// ---- Views ----

// Marks the tab of view `name` and shows its section, hiding the other.
function markView(name) {
  view = name === "devices" ? "devices" : "maps";
  $("view-maps").classList.toggle("on", view === "maps");
  $("view-devices").classList.toggle("on", view === "devices");
  $("mapview").classList.toggle("hidden", view !== "maps");
  $("list").classList.toggle("hidden", view !== "devices");
}

function showView(name) {
  markView(name);
  store.set("pelmo.view", view);
  if (view === "maps") {
    if (!M.loaded) {
      loadMaps();
    } else {
      if (M.fitPending) {
        M.fitPending = false;
        fitMap();
      }
      refreshAllMapStatus();
    }
  } else {
    if (listDirty) renderRows();
    else drawListWindow(false);
    refreshSparklines();
  }
}

// ---- Device list ----

// `early`, when given, is called with the answer's first records while the
// rest of a long list is still arriving.
async function loadDevices(early) {
  const list = early ? await apiList("/api/devices", FIRST_ROWS, early) : await api("/api/devices");
  takeDevices(list);
  listDirty = true;
  if (view === "devices") renderRows();
}

function takeDevices(list) {
  devices = list;
  deviceById = new Map(list.map((d) => [d.id, d]));
  for (const d of list) if (d.status) statusById.set(d.id, d.status);
}

// Enough rows for the first screen of the list on a tall display.
const FIRST_ROWS = 100;

// The first screen of the device list, from the first records of the device
// answer: at 10,000 devices the whole answer takes longer to arrive and read
// than the rows a user first sees need.
function showFirstRows(first) {
  takeDevices(first);
  renderRows();
}

function matchesFilter(d, filter) {
  if (!filter) return true;
  return (
    d.name.toLowerCase().includes(filter) ||
    d.address.toLowerCase().includes(filter) ||
    (d.tags || []).some((t) => t.toLowerCase().includes(filter))
  );
}

function rowFor(d) {
  let row = rowById.get(d.id);
  if (row) return row;
  const edit = h("button", { type: "button", text: "Edit" });
  const remove = h("button", { type: "button", class: "danger", text: "Remove" });
  const cells = {
    dot: h("span", { class: "sdot" }),
    name: h("td", { class: "c-name" }),
    addr: h("td", { class: "c-addr" }),
    state: h("td", { class: "c-state" }),
    rtt: h("td", { class: "num c-rtt" }),
    loss: h("td", { class: "num c-loss" }),
    spark: h("canvas", { width: 280, height: 48 }),
    snmp: h("td", { class: "c-snmp" }),
  };
  row = h(
    "tr",
    { "data-id": d.id },
    h("td", { class: "c-dot" }, cells.dot),
    cells.name,
    cells.addr,
    cells.state,
    cells.rtt,
    cells.loss,
    h("td", { class: "c-spark" }, cells.spark),
    cells.snmp,
    h("td", { class: "c-act admin-only" }, edit, " ", remove),
  );
  row.cells_ = cells;
  const id = d.id;
  row.addEventListener("click", (e) => {
    if (e.target === edit) openForm(deviceById.get(id));
    else if (e.target === remove) removeDevice(id);
    else select(selectedId === id ? null : id);
  });
  rowById.set(d.id, row);
  return row;
}

// A text that already stands alone in its element takes the new characters
// in place: replacing the text node would make the browser take it out of
// the layout and build it again.
function setText(node, text) {
  const only = node.firstChild;
  if (only && only.nodeType === Node.TEXT_NODE && !only.nextSibling) {
    if (only.data !== text) only.data = text;
  } else if (node.textContent !== text) {
    node.textContent = text;
  }
}

// A text that may be cut for room: its whole text is its tooltip.
function setCutText(node, text) {
  setText(node, text);
  if (node.title !== text) node.title = text;
}

// The list holds rows only in and near its scrolled window: spacer bodies
// above and below keep the table's full height, rows are made as they come
// into view, and rows that enter the window are brought up to date then.
const LIST_OVERSCAN = 8;
const LIST_KEEP = 400;
// The row pitch starts a little below any real one, so the first window
// drawn covers the screen and measuring the pitch needs no second drawing.
const listWin = { shown: [], indexOf: new Map(), rowH: 36, start: -1, end: -1 };

function renderRows() {
  listDirty = false;
  listWin.shown = listFilter ? devices.filter((d) => matchesFilter(d, listFilter)) : devices;
  listWin.indexOf = new Map(listWin.shown.map((d, i) => [d.id, i]));
  for (const id of [...rowById.keys()]) if (!deviceById.has(id)) rowById.delete(id);
  drawListWindow(true);
  $("empty").classList.toggle("hidden", devices.length > 0);
}

// Rows from `start` up to `end` (exclusive) of the shown devices that lie
// inside the list's scrolled window, with `extra` rows more on each side.
function listRange(extra) {
  const list = $("list");
  const n = listWin.shown.length;
  const h = listWin.rowH;
  const seen = Math.ceil(list.clientHeight / h) + 1;
  let start = Math.max(0, Math.floor(list.scrollTop / h) - extra);
  start = Math.min(start, Math.max(0, n - seen - 2 * extra));
  return { start, end: Math.min(n, start + seen + 2 * extra) };
}

function drawListWindow(force) {
  const list = $("list");
  if (list.classList.contains("hidden")) {
    listWin.start = listWin.end = -1;
    return;
  }
  const { start, end } = listRange(LIST_OVERSCAN);
  if (!force && start === listWin.start && end === listWin.end) return;
  const rows = [];
  for (let i = start; i < end; i++) {
    const d = listWin.shown[i];
    const made = !rowById.has(d.id);
    const row = rowFor(d);
    if (force || made || i < listWin.start || i >= listWin.end) {
      setCutText(row.cells_.name, d.name);
      setCutText(row.cells_.addr, d.address);
      updateRow(d.id);
      if (made && sparkCache.has(d.id)) drawSpark(row.cells_.spark, sparkCache.get(d.id), { slots: 120 });
    }
    rows.push(row);
  }
  listWin.start = start;
  listWin.end = end;
  $("rows").replaceChildren(...rows);
  setPad($("rows-above"), start * listWin.rowH);
  setPad($("rows-below"), (listWin.shown.length - end) * listWin.rowH);
  if (rowById.size > LIST_KEEP) {
    for (const [id, row] of rowById) if (row.parentNode === null) rowById.delete(id);
  }
  // Every row is as high as the others; the spacers follow their pitch,
  // measured past the first row, whose collapsed border against the spacer
  // makes it shorter.
  if (rows.length > 1) {
    const h = (rows[rows.length - 1].getBoundingClientRect().bottom - rows[0].getBoundingClientRect().bottom) / (rows.length - 1);
    if (h > 0 && Math.abs(h - listWin.rowH) > 0.01) {
      listWin.rowH = h;
      const want = listRange(LIST_OVERSCAN);
      // Rows drawn at the guessed pitch that cover the window at the true one
      // stay; only the spacers move, which spares a second layout.
      if (want.start >= start && want.end <= end) {
        setPad($("rows-above"), start * h);
        setPad($("rows-below"), (listWin.shown.length - end) * h);
      } else {
        drawListWindow(true);
      }
    }
  }
}

function setPad(body, px) {
  const row = body.firstElementChild;
  const height = `${px}px`;
  if (row.style.height !== height) row.style.height = height;
  body.classList.toggle("hidden", px <= 0);
}

// Whether the row of device `id` is on the page (in the list's window).
const rowShown = (id) => rowById.get(id)?.parentNode === $("rows");

// Device ids of the shown rows, in order.
function windowIds() {
  return listWin.start < 0 ? [] : listWin.shown.slice(listWin.start, listWin.end).map((d) => d.id);
}

// Scrolls the list so the row of device `id` sits in the middle.
function scrollRowToCentre(id) {
  const i = listWin.indexOf.get(id);
  if (i == null) return;
  const list = $("list");
  const head = list.querySelector("thead").getBoundingClientRect().height;
  list.scrollTop = head + (i + 0.5) * listWin.rowH - list.clientHeight / 2;
  drawListWindow(false);
}

function updateRow(id) {
  const row = rowById.get(id);
  if (!row) return;
  const entry = statusById.get(id);
  const state = stateOf(id);
  let cls = state;
  if (state === "down") cls += isAcked(id) ? " acked" : " fresh";
  if (selectedId === id) cls += " selected";
  if (row.className !== cls) row.className = cls;
  const c = row.cells_;
  const dot = "sdot " + state;
  if (c.dot.className !== dot) c.dot.className = dot;
  let text = state;
  if (isPolled(id)) text += " · " + fmtAge(ageOf(entry));
  if (state === "down") {
    if (isAcked(id)) {
      const note = openEvents.get(id)?.ack_note;
      text += " · acknowledged" + (note ? ": " + note : "");
    } else {
      text += " · new";
    }
  }
  setCutText(c.state, text);
  setCutText(c.rtt, isPolled(id) ? fmtRtt(entry.last_rtt_ms) : "–");
  setCutText(c.loss, isPolled(id) ? fmtLoss(entry.loss_pct) : "–");
  const snmp = entry && entry.snmp;
  let snmpText = "";
  if (snmp) {
    snmpText = snmp.last_error
      ? "fault: " + snmp.last_error
      : `${snmp.sys_name ?? "?"} · ${snmp.interfaces_up}/${snmp.interfaces} up`;
  }
  setText(c.snmp, snmpText);
  // The system description, or without one the cell's own text.
  const title = (snmp && snmp.sys_descr) || snmpText;
  if (c.snmp.title !== title) c.snmp.title = title;
}

// A device's status entry takes a message's entry in place, so the message
// is garbage as soon as it is read: kept whole, every device's entry would
// move into the long-lived heap each second, and collecting that heap again
// and again was a good part of the page's work at thousands of devices.
function keepStatus(entry) {
  const kept = statusById.get(entry.id);
  if (kept === undefined) {
    statusById.set(entry.id, entry);
    return;
  }
  for (const key in kept) if (!Object.hasOwn(entry, key)) delete kept[key];
  Object.assign(kept, entry);
}

function applyStatusMessage(m) {
  if (typeof m.now === "number") serverSkew = m.now - Date.now() / 1000;
  const full = m.full !== false;
  if (full) statusById.clear();
  const changed = [];
  for (const entry of m.devices || []) {
    keepStatus(entry);
    changed.push(entry.id);
  }
  for (const id of m.removed || []) {
    statusById.delete(id);
    changed.push(id);
  }
  if (view === "devices" && pageVisible()) {
    if (full) for (const id of windowIds()) updateRow(id);
    else for (const id of changed) if (rowShown(id)) updateRow(id);
  } else {
    listDirty = true;
  }
  if (selectedId != null && (full || changed.includes(selectedId))) renderDetailStatus();
  if (view === "maps") mapStatusChanged(changed, full);
  renderFaultButton();
}

// ---- Sparklines ----

// Canvas pixels per CSS pixel, across (`ratio`) and the least bar's height
// in canvas pixels (`least`), so that a canvas drawn smaller than its size
// (the drawer's graph) keeps its label and its least bar readable. Read once
// per canvas that is laid out: the list redraws its sparklines every second,
// and reading the layout there would lay the page out for each row.
const canvasScales = new WeakMap();

function cssScale(canvas) {
  let scale = canvasScales.get(canvas);
  if (scale) return scale;
  if (!(canvas.clientWidth > 0 && canvas.clientHeight > 0)) return { ratio: 1, least: 1 };
  scale = { ratio: canvas.width / canvas.clientWidth, least: Math.ceil(canvas.height / canvas.clientHeight) };
  canvasScales.set(canvas, scale);
  return scale;
}

function drawSpark(canvas, points, { slots, label } = {}) {
  const g = canvas.getContext("2d");
  const W = canvas.width;
  const H = canvas.height;
  g.clearRect(0, 0, W, H);
  if (!points || points.length === 0) return;
  const rttColour = cssVar("--spark");
  const lostColour = cssVar("--spark-lost");
  const n = slots || points.length;
  const step = W / n;
  // The label tells the largest round trip answered, none when nothing
  // answered; the drawing's top is 1 ms when that is none or 0.
  let most = null;
  for (const p of points) if (p.rtt_ms != null && (most === null || p.rtt_ms > most)) most = p.rtt_ms;
  const top = most > 0 ? most : 1;
  const drawable = H - 4;
  const { ratio, least } = cssScale(canvas);
  g.lineWidth = Math.max(1, step * 0.8);
  const first = n - points.length;
  const bars = { [rttColour]: [], [lostColour]: [] };
  points.forEach((p, i) => {
    const x = (first + i + 0.5) * step;
    if (p.rtt_ms == null && p.loss_pct == null) return;
    if (p.rtt_ms == null) {
      bars[lostColour].push([x, 2, x, H - 2]);
      return;
    }
    // An answer faster than the series' resolution is kept as 0 ms: it still shows.
    bars[rttColour].push([x, H - 2, x, H - 2 - Math.max(least, (p.rtt_ms / top) * drawable)]);
    if (p.loss_pct > 0) bars[lostColour].push([x, 2, x, 2 + Math.min(1, p.loss_pct / 100) * 0.4 * drawable]);
  });
  for (const [colour, lines] of Object.entries(bars)) {
    if (lines.length === 0) continue;
    g.strokeStyle = colour;
    g.beginPath();
    for (const [x1, y1, x2, y2] of lines) {
      g.moveTo(x1, y1);
      g.lineTo(x2, y2);
    }
    g.stroke();
  }
  if (label) drawSparkLabel(canvas, g, label(most), ratio);
}

// The label on a plate of the colour the canvas stands on (its own
// background, or the panel's for a canvas without one), so that it reads
// over whatever bars lie under it.
function drawSparkLabel(canvas, g, text, ratio) {
  g.font = `${11 * ratio}px -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif`;
  g.textAlign = "right";
  const x = canvas.width - 6 * ratio;
  const y = 14 * ratio;
  const m = g.measureText(text);
  const pad = 3 * ratio;
  const ground = getComputedStyle(canvas).backgroundColor;
  g.fillStyle = /^rgba\(.*,\s*0\)$|^transparent$/.test(ground) ? cssVar("--panel") : ground;
  g.fillRect(x - m.width - pad, y - m.fontBoundingBoxAscent - pad / 2, m.width + 2 * pad, m.fontBoundingBoxAscent + m.fontBoundingBoxDescent + pad);
  g.fillStyle = cssVar("--muted");
  g.fillText(text, x, y);
}

// Rows inside the list's scrolled window, at most `limit`.
function rowsInView(limit) {
  if (listWin.start < 0) return [];
  const { start, end } = listRange(0);
  return listWin.shown.slice(start, Math.min(end, start + limit)).map((d) => d.id);
}

let sparkBusy = false;
async function refreshSparklines() {
  if (view !== "devices" || !pageVisible() || sparkBusy) return;
  sparkBusy = true;
  try {
    await Promise.all(
      rowsInView(60).map(async (id) => {
        try {
          const series = await api(`/api/devices/${id}/series?tier=0&limit=120`);
          sparkCache.set(id, series.points);
          const row = rowById.get(id);
          if (row) drawSpark(row.cells_.spark, series.points, { slots: 120 });
        } catch {
          // No series yet: the row keeps what it showed.
        }
      }),
    );
  } finally {
    sparkBusy = false;
  }
}

// ---- Search ----

const search = { results: [], on: -1 };

function textScore(text, q) {
  const t = String(text ?? "").toLowerCase();
  if (t === q) return 0;
  if (t.startsWith(q)) return 1;
  if (t.includes(q)) return 2;
  return null;
}

function deviceScore(d, q) {
  const scores = [textScore(d.name, q)];
  const a = d.address.toLowerCase();
  scores.push(a.startsWith(q) ? 1 : a.includes(q) ? 2 : null);
  for (const t of d.tags || []) {
    const sc = textScore(t, q);
    scores.push(sc == null ? null : sc + 1);
  }
  const found = scores.filter((x) => x != null);
  return found.length ? Math.min(...found) : null;
}

function firstMapOf(deviceId) {
  const maps = (M.mapsOfDevice.get(deviceId) || []).map((id) => M.mapById.get(id)).filter(Boolean);
  maps.sort((a, b) => a.sort_order - b.sort_order || a.id - b.id);
  return maps[0] || null;
}

// Made at the first search: building a collator costs tens of milliseconds
// that the page's start should not wait for.
let nameOrder = null;

// Puts `x` into `best`, kept sorted by `order` and at most `n` long, after
// the entries it ties with, as a stable sort of everything would.
function keepBest(best, x, n, order) {
  if (best.length === n && order(x, best[n - 1]) >= 0) return;
  let i = best.length;
  while (i > 0 && order(x, best[i - 1]) < 0) i--;
  best.splice(i, 0, x);
  if (best.length > n) best.pop();
}

function runSearch() {
  const q = $("search-input").value.trim().toLowerCase();
  if (view === "devices" && listFilter !== q) {
    listFilter = q;
    renderRows();
    refreshSparklines();
  }
  if (!q) {
    search.results = [];
    $("search-results").classList.add("hidden");
    return;
  }
  const devs = [];
  nameOrder ??= new Intl.Collator();
  const byScoreThenName = (a, b) => a.score - b.score || nameOrder.compare(a.d.name, b.d.name);
  for (const d of devices) {
    const score = deviceScore(d, q);
    if (score != null) keepBest(devs, { d, score }, 9, byScoreThenName);
  }
  const maps = M.maps
    .map((m) => ({ m, score: textScore(m.name, q) }))
    .filter((x) => x.score != null)
    .sort((a, b) => a.score - b.score || a.m.sort_order - b.m.sort_order)
    .slice(0, 5);
  search.results = [...devs.map((x) => ({ device: x.d })), ...maps.map((x) => ({ map: x.m }))];
  search.on = search.results.length ? 0 : -1;
  renderSearch(devs.length, maps.length);
}

function renderSearch(deviceCount, mapCount) {
  const box = $("search-results");
  const nodes = [];
  if (search.results.length === 0) nodes.push(h("div", { class: "sr-empty muted" }, "Nothing matches."));
  search.results.forEach((r, i) => {
    if (i === 0 && deviceCount) nodes.push(h("div", { class: "sr-head" }, "Devices"));
    if (i === deviceCount && mapCount) nodes.push(h("div", { class: "sr-head" }, "Maps"));
    // The side text gives way to the name: its whole text is its tooltip.
    const side = (text) => h("span", { class: "sr-side", title: text }, text);
    let row;
    if (r.device) {
      const d = r.device;
      const on = firstMapOf(d.id);
      row = h(
        "div",
        { class: "sr-row", role: "option" },
        h("span", { class: "sdot " + stateOf(d.id) }),
        h("span", { class: "sr-name" }, d.name),
        side(d.address + (on ? " · " + on.name : "")),
      );
    } else {
      const counts = countStates(groupDevices(r.map.id));
      row = h(
        "div",
        { class: "sr-row", role: "option" },
        h("span", { class: "sdot map" }),
        h("span", { class: "sr-name" }, r.map.name),
        side(`${counts.total} devices` + (counts.down ? ` · ${counts.down} down` : "")),
      );
    }
    row.classList.toggle("on", i === search.on);
    row.addEventListener("mousedown", (e) => {
      e.preventDefault();
      chooseResult(i);
    });
    nodes.push(row);
  });
  box.replaceChildren(...nodes);
  box.classList.remove("hidden");
}

function chooseResult(i) {
  const r = search.results[i];
  if (!r) return;
  $("search-results").classList.add("hidden");
  $("search-input").blur();
  if (r.map) {
    showView("maps");
    openMap(r.map.id);
  } else {
    goToDevice(r.device.id);
  }
}

function clearSearch() {
  $("search-input").value = "";
  if (listFilter) {
    listFilter = "";
    listDirty = true;
  }
  runSearch();
  if (view === "devices" && listDirty) renderRows();
}

function setupSearch() {
  const input = $("search-input");
  input.addEventListener("input", runSearch);
  input.addEventListener("focus", () => {
    if (M.loaded) return;
    // Typed before the maps arrived: the maps join the results once read.
    loadMaps().then(() => {
      if (document.activeElement === input && input.value.trim()) runSearch();
    });
  });
  input.addEventListener("blur", () =>
    setTimeout(() => {
      if (document.activeElement !== input) $("search-results").classList.add("hidden");
    }, 120),
  );
  input.addEventListener("keydown", (e) => {
    const count = search.results.length;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!count) return;
      search.on = (search.on + (e.key === "ArrowDown" ? 1 : count - 1)) % count;
      const rows = $("search-results").querySelectorAll(".sr-row");
      rows.forEach((row, i) => row.classList.toggle("on", i === search.on));
    } else if (e.key === "Enter") {
      e.preventDefault();
      chooseResult(search.on);
    } else if (e.key === "Escape") {
      clearSearch();
      input.blur();
    }
  });
  document.addEventListener("keydown", (e) => {
    const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement?.tagName || "");
    if ((e.key === "/" && !typing) || ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k")) {
      e.preventDefault();
      input.focus();
      input.select();
    }
  });
}

function goToDevice(id) {
  if (view === "devices" || !(M.mapsOfDevice.get(id) || []).length) {
    if (view !== "devices") showView("devices");
    if (listFilter && !matchesFilter(deviceById.get(id) || { name: "", address: "" }, listFilter)) clearSearch();
    select(id);
    scrollRowToCentre(id);
    return;
  }
  const mapIds = M.mapsOfDevice.get(id);
  const target = mapIds.includes(M.current) ? M.current : firstMapOf(id).id;
  if (target !== M.current) openMap(target);
  const item = (M.directItems.get(id) || [])[0];
  if (item) {
    centreOn(item.x, item.y, Math.max(M.scale, 1));
    const node = M.nodes.get(item.id);
    if (node) {
      node.g.classList.add("found");
      setTimeout(() => node.g.classList.remove("found"), 2500);
    }
  }
  select(id);
}

// ---- Engine status line ----

const engineLast = { sent: null, cpu: null, uptime: null };

const onLoopback = () => location.hostname === "127.0.0.1" || location.hostname === "localhost";

// Whether the page comes from the desktop program's own engine, at its
// fixed address.
const servedByLocalEngine = () => onLoopback() && location.port === "4178";

function whereText() {
  if (servedByLocalEngine()) return "local engine";
  if (onLoopback()) return `server via ${location.host}`;
  return `server ${location.host}`;
}

// Whether the states shown are current: the stream has brought a status
// since it last closed, and the engine answers its status. While they are
// not, every state, the fault count and the map are shown dimmed with the
// time of their last update: a monitor must not show as live what it no
// longer knows.
const currency = { streamLost: false, engineLost: false, at: Date.now(), note: null };

function showCurrency() {
  const stale = currency.streamLost || currency.engineLost;
  document.body.classList.toggle("stale", stale);
  if (!stale) {
    currency.note?.remove();
    return;
  }
  if (!currency.note) currency.note = h("div", { class: "stale-note", role: "status" });
  if (!currency.note.isConnected) $("engine").before(currency.note);
  const note = `Not current: last update ${fmtTime(currency.at / 1000)}`;
  setText(currency.note, note);
  currency.note.title = note;
}

// The stream brought a status (current) or closed; until it closed, what it
// brought was the engine's latest.
function streamCurrent(current) {
  if (current || (!currency.streamLost && !currency.engineLost)) currency.at = Date.now();
  if (currency.streamLost === !current) return;
  currency.streamLost = !current;
  showCurrency();
}

function engineAnswers(answers) {
  if (answers && !currency.streamLost) currency.at = Date.now();
  if (currency.engineLost === !answers) return;
  currency.engineLost = !answers;
  showCurrency();
  // The engine is back: the stream need not wait out its back-off.
  if (answers && !stream.ws && stream.timer && !session.lost) {
    clearTimeout(stream.timer);
    connectStream();
  }
}

// The engine line, cut for room in narrow windows: its whole text is its tooltip.
function showEngineLine(text) {
  setCutText($("engine"), text);
}

// What the engine line says when the server cannot be asked; a page whose
// sign-in ended asks nothing, and the engine it last heard from may well run.
function engineUnreachable() {
  if (session.lost) return;
  showEngineLine("engine not reachable");
  engineAnswers(false);
}

async function refreshEngine() {
  if (!pageVisible() || session.lost) return;
  try {
    const st = await api("/api/status");
    engineAnswers(true);
    const sent = st.counters.sent;
    const grew = engineLast.uptime != null ? st.uptime_s - engineLast.uptime : 0;
    const pps = engineLast.sent != null && grew > 0 ? Math.round((sent - engineLast.sent) / grew) : 0;
    let cpu = "";
    if (engineLast.cpu != null && grew > 0 && st.cpu_seconds > 0) {
      cpu = ` · CPU ${(((st.cpu_seconds - engineLast.cpu) / grew) * 100).toFixed(1)}%`;
    }
    const memory = st.rss_bytes ? ` · ${Math.round(st.rss_bytes / 1e6)} MB` : "";
    engineLast.sent = sent;
    engineLast.cpu = st.cpu_seconds;
    engineLast.uptime = st.uptime_s;
    showEngineLine(`${whereText()} · ${st.devices} devices · ${pps} probes/s${cpu}${memory} · up ${fmtAge(st.uptime_s)}`);
  } catch {
    engineUnreachable();
  }
}

function tickAges() {
  if (!pageVisible()) return;
  if (view === "devices") {
    for (const id of windowIds()) updateRow(id);
  } else if (M.loaded) {
    const all = M.lens === "changes" || M.lens === "uptime";
    for (const node of M.nodes.values()) {
      if (node.item.kind !== "device") continue;
      if (all || stateOf(node.item.device_id) !== "up") refreshNode(node);
    }
  }
  if (selectedId != null) renderDetailStatus();
}

function onVisibility() {
  if (!pageVisible()) {
    playback.reset();
    return;
  }
  if (view === "devices") {
    if (listDirty) renderRows();
    refreshSparklines();
  } else if (M.loaded) {
    refreshAllMapStatus();
  }
}

// ---- Device details ----

const TIERS = [
  { name: "1 h", step: "1 s", ring: 3600 },
  { name: "1 d", step: "10 s", ring: 8640 },
  { name: "31 d", step: "5 min", ring: 8928 },
  { name: "1 y", step: "1 h", ring: 8784 },
];

// The drawer's blocks, rebuilt whole by renderDetail; asynchronous reads
// draw only into the block they started from.
const D = { box: null, dot: null, status: null, ack: null, notes: null, graph: null, snmp: null, events: null };

function select(id) {
  const previous = selectedId;
  selectedId = id == null ? null : id;
  for (const d of [previous, selectedId]) {
    if (d == null) continue;
    updateRow(d);
    for (const item of M.directItems.get(d) || []) {
      const node = M.nodes.get(item.id);
      if (node) updateNode(node);
    }
  }
  $("detail").classList.toggle("hidden", selectedId == null);
  if (selectedId != null) {
    renderDetail();
    // Another device's drawer starts at its summary, not where the last one was left.
    if (selectedId !== previous) $("detail").scrollTop = 0;
  } else {
    $("detail").replaceChildren();
  }
  scheduleMinimap();
}

function closeDetail() {
  select(null);
}

function section(title, ...content) {
  return h("section", null, title ? h("h3", null, title) : null, ...content);
}

function kv(pairs) {
  return h("dl", { class: "kv" }, pairs.map(([k, v]) => [h("dt", null, k), h("dd", null, v)]));
}

function detailItem(id) {
  return (M.directItems.get(id) || [])[0] || null;
}

function renderDetail() {
  const d = deviceById.get(selectedId);
  if (!d) {
    closeDetail();
    return;
  }
  const tags = d.tags && d.tags.length ? " · " + d.tags.join(", ") : "";
  const inDesk = desk.ok;
  const winbox = h("button", {
    type: "button",
    text: "WinBox",
    disabled: !inDesk,
    title: inDesk ? "Opens WinBox with the saved account for your role" : "Needs the Pelmo desktop app",
    onclick: () => launchDevice(d, "winbox"),
  });
  const web = h("button", {
    type: "button",
    text: "Web page",
    title: inDesk
      ? "Opens the device's web page, signed in with the saved account for your role"
      : "Opens the device's web page in a new tab, not signed in",
    onclick: () => launchDevice(d, "web"),
  });
  const copy = h("button", {
    type: "button",
    text: "Copy address",
    onclick: async () => toast((await copyText(d.address)) ? `${d.address} copied` : "Could not copy"),
  });
  D.box = h("div", { class: "detail-body" });
  D.dot = h("span", { class: "sdot " + stateOf(d.id) });
  D.why = h("p", { class: "why" });
  D.ack = h("div", { class: "ack-block" });
  D.status = h("div", { class: "status-block" });
  D.notes = h("div", { class: "notes-block" });
  D.graph = h("canvas", { class: "graph", width: 800, height: 240 });
  D.snmp = h("div", { class: "snmp-block" });
  D.events = h("div", { class: "events-block" });
  const tierButtons = TIERS.map((t, i) =>
    h("button", {
      type: "button",
      class: i === detailTier ? "on" : "",
      text: t.name,
      onclick: (e) => {
        detailTier = i;
        for (const b of e.target.parentNode.children) b.classList.toggle("on", b === e.target);
        renderDetailGraph();
      },
    }),
  );
  const accounts = h("div", { id: "d-accounts" });
  D.box.append(
    h(
      "div",
      { class: "detail-head" },
      D.dot,
      h("div", { class: "head-text" }, h("div", { class: "name" }, d.name), h("div", { class: "muted" }, d.address + tags)),
      h("span", { class: "spacer" }),
      h("button", { type: "button", class: "icon", title: "Close (Esc)", "aria-label": "Close (Esc)", text: "×", onclick: closeDetail }),
    ),
    section(null, D.why, D.ack, h("div", { class: "buttons launch" }, winbox, web, copy)),
    section(null, D.status),
    section(isAdmin() ? "Device accounts" : null, accounts),
    section("Notes", D.notes),
    section("Latency", h("div", { class: "tiers" }, tierButtons), D.graph),
    section("SNMP", D.snmp),
    section("Faults", D.events),
    ...(isAdmin() ? [section(null, detailActions(d))] : []),
  );
  $("detail").replaceChildren(D.box);
  renderDeviceAccounts(d);
  renderDetailStatus();
  renderDetailNotes();
  renderDetailGraph();
  renderDetailSnmp();
  renderDetailEvents();
}

function renderDetailStatus() {
  const d = deviceById.get(selectedId);
  if (!d || !D.status || !D.status.isConnected) return;
  const entry = statusById.get(d.id);
  const dot = "sdot " + stateOf(d.id);
  if (D.dot.className !== dot) D.dot.className = dot;
  let pairs;
  if (!entry) {
    pairs = [["State", "unknown"]];
  } else if (entry.paused) {
    pairs = [
      ["State", "paused"],
      ["Why", d.paused ? "Polling is paused for this device." : "Every map that shows it is paused."],
    ];
  } else {
    const misses = entry.consecutive_misses > 0 ? `, ${entry.consecutive_misses} missed in a row` : "";
    pairs = [
      ["State", h("span", { class: "state-" + entry.state }, `${entry.state} for ${fmtAge(ageOf(entry))}`)],
      ["Last RTT", fmtRtt(entry.last_rtt_ms)],
      ["Loss (last 60)", fmtLoss(entry.loss_pct)],
      ["Probes", `${entry.received} of ${entry.sent} answered${misses}`],
    ];
  }
  D.status.replaceChildren(kv(pairs));
  const why = PelmoLogic.why(whyFacts(d.id, detailItem(d.id)?.id ?? null));
  setText(D.why, why);
  if (!D.ack.contains(document.activeElement)) renderDetailAck(d);
}

function renderDetailAck(d) {
  const nodes = [];
  if (stateOf(d.id) === "down") {
    const outage = openEvents.get(d.id);
    if (outage && outage.acknowledged) {
      const ago = fmtAge(serverNow() - (outage.acked_at || serverNow()));
      nodes.push(h("span", null, `Acknowledged ${ago} ago` + (outage.ack_note ? ": " + outage.ack_note : "")));
      if (isAdmin()) nodes.push(" ", h("button", { type: "button", text: "Undo", onclick: () => unack(d.id) }));
    } else if (!isAdmin()) {
      nodes.push(h("span", null, "Not acknowledged yet."));
    } else {
      const behind = behindOf(d.id).length;
      const note = h("input", { type: "text", maxlength: 200, placeholder: "Note, optional: why, for the others" });
      // The block is held while the focus is in it; a done acknowledgement
      // is drawn at once, or the field invites a second one.
      const ack = async () => {
        if ((await ackWithBehind(d.id, note.value)) && D.ack.isConnected && selectedId === d.id) renderDetailAck(d);
      };
      note.addEventListener("keydown", (e) => {
        if (e.key === "Enter") ack();
      });
      nodes.push(
        note,
        " ",
        h("button", { type: "button", class: "primary", text: behind ? `Acknowledge, with ${behind} behind` : "Acknowledge", onclick: ack }),
      );
    }
  }
  D.ack.replaceChildren(...nodes);
}

function deviceInput(d, overrides) {
  return {
    name: d.name,
    address: d.address,
    ping: d.ping,
    snmp: d.snmp,
    tags: d.tags,
    notes: d.notes,
    parent_id: d.parent_id,
    map_x: d.map_x,
    map_y: d.map_y,
    source_id: d.source_id,
    ...overrides,
  };
}

function renderDetailNotes() {
  const d = deviceById.get(selectedId);
  if (!d || !D.notes) return;
  const block = D.notes;
  const text = h("p", { class: "notes-text" + (d.notes ? "" : " muted") }, d.notes || "No notes yet.");
  const msg = h("p", { class: "msg" });
  const nodes = [text];
  if (isAdmin()) {
    nodes.push(
      h("button", {
        type: "button",
        text: d.notes ? "Edit notes" : "Add notes",
        onclick: () => {
          const area = h("textarea", { rows: 5, maxlength: 4000, placeholder: "Site contact, power, access, quirks…" });
          area.value = d.notes || "";
          const save = async () => {
            try {
              await send("PUT", `/api/devices/${d.id}`, deviceInput(d, { notes: area.value.trim() }));
              await loadDevices();
              if (selectedId === d.id) renderDetailNotes();
              toast("Notes saved.");
            } catch (e) {
              msg.textContent = e.message;
              msg.className = "msg error";
              setTimeout(() => {
                if (msg.textContent === e.message) msg.textContent = "";
              }, 5000);
            }
          };
          block.replaceChildren(
            area,
            h(
              "div",
              { class: "buttons" },
              h("button", { type: "button", text: "Cancel", onclick: renderDetailNotes }),
              h("button", { type: "button", class: "primary", text: "Save", onclick: save }),
            ),
            msg,
          );
          area.focus();
        },
      }),
      msg,
    );
  }
  block.replaceChildren(...nodes);
}

async function renderDetailGraph() {
  const canvas = D.graph;
  const id = selectedId;
  if (id == null || !canvas) return;
  const tier = TIERS[detailTier];
  const limit = detailTier === 0 ? 600 : Math.min(tier.ring, 800);
  try {
    const series = await api(`/api/devices/${id}/series?tier=${detailTier}&limit=${limit}`);
    if (!canvas.isConnected || selectedId !== id || TIERS[detailTier] !== tier) return;
    drawSpark(canvas, series.points, { slots: limit, label: (most) => `max ${fmtRtt(most)} · ${tier.step} steps` });
  } catch {
    // Not written yet: the canvas keeps its drawing.
  }
}

async function renderDetailSnmp() {
  const d = deviceById.get(selectedId);
  const block = D.snmp;
  if (!d || !block) return;
  if (!d.snmp || !d.snmp.enabled) {
    block.replaceChildren(h("p", { class: "muted" }, "Not enabled for this device."));
    return;
  }
  if (!block.firstChild) block.replaceChildren(h("p", { class: "muted" }, "Waiting for the first poll…"));
  let r;
  try {
    r = await api(`/api/devices/${d.id}/snmp`);
  } catch {
    if (!block.isConnected) return;
    const err = statusById.get(d.id)?.snmp?.last_error;
    block.replaceChildren(h("p", { class: "muted" }, err ? "fault: " + err : "Waiting for the first poll…"));
    return;
  }
  if (!block.isConnected) return;
  const sys = r.system || {};
  const uptime = sys.sys_uptime_ticks != null ? fmtAge(Math.floor(sys.sys_uptime_ticks / 100)) : "–";
  const poll = `${r.requests} requests` + (r.retries > 0 ? `, ${r.retries} retries` : "") + ` in ${r.duration_ms} ms`;
  const pairs = [
    ["sysName", sys.sys_name || "–"],
    ["sysDescr", sys.sys_descr || "–"],
    ["Location", sys.sys_location || "–"],
    ["Uptime", uptime],
    ["Last poll", poll],
  ];
  if (r.error) pairs.push(["Fault", r.error]);
  const nodes = [kv(pairs)];
  const ifs = r.interfaces || [];
  if (ifs.length) {
    const speed = (v) => (v ? fmtBps(v) : "–");
    nodes.push(
      h(
        "table",
        { class: "ifs" },
        h("thead", null, h("tr", null, ["#", "Interface", "State", "Speed", "In", "Out", "Errors"].map((t, i) => h("th", { class: i >= 3 ? "num" : null }, t)))),
        h(
          "tbody",
          null,
          ifs.map((f) =>
            h(
              "tr",
              { class: f.oper_up ? "" : "ifdown" },
              h("td", null, String(f.index)),
              h("td", { title: f.descr || "" }, f.name || f.descr || "", f.alias ? h("span", { class: "muted" }, " " + f.alias) : null),
              h("td", null, f.oper_up ? "up" : f.admin_up ? "down" : "disabled"),
              h("td", { class: "num" }, speed(f.speed_bps)),
              h("td", { class: "num" }, fmtBps(f.in_bps)),
              h("td", { class: "num" }, fmtBps(f.out_bps)),
              h("td", { class: "num" }, String((f.in_errors || 0) + (f.out_errors || 0))),
            ),
          ),
        ),
      ),
    );
  }
  block.replaceChildren(...nodes);
}

async function renderDetailEvents() {
  const id = selectedId;
  const block = D.events;
  if (id == null || !block) return;
  let list;
  try {
    list = (await api("/api/events?limit=500")).filter((e) => e.device_id === id).slice(0, 20);
  } catch {
    if (block.isConnected) block.replaceChildren(h("p", { class: "muted" }, "Could not load faults."));
    return;
  }
  if (!block.isConnected || selectedId !== id) return;
  if (list.length === 0) {
    block.replaceChildren(h("p", { class: "muted" }, "No faults recorded."));
    return;
  }
  const last = (e) => {
    if (e.acknowledged) return h("span", { class: "muted" }, "acknowledged");
    if (!isAdmin()) return null;
    return h("button", {
      type: "button",
      class: "small",
      text: "Acknowledge",
      onclick: async () => {
        try {
          await api(`/api/events/${e.id}/ack`, { method: "POST" });
        } catch (err) {
          hint(err.message, 4000);
        }
        renderDetailEvents();
        loadOutages();
      },
    });
  };
  block.replaceChildren(
    h(
      "table",
      { class: "events" },
      h("thead", null, h("tr", null, ["Started", "Ended", "Duration", ""].map((t) => h("th", null, t)))),
      h(
        "tbody",
        null,
        list.map((e) =>
          h(
            "tr",
            null,
            h("td", null, fmtTime(e.started_at)),
            h("td", null, e.ended_at == null ? "open" : fmtTime(e.ended_at)),
            h("td", null, e.ended_at == null ? "ongoing" : fmtAge(e.ended_at - e.started_at)),
            h("td", null, last(e)),
          ),
        ),
      ),
    ),
  );
}

// A drawer action; its failure shows in the map hint line.
function action(label, run, attrs) {
  return h("button", {
    type: "button",
    text: label,
    ...attrs,
    onclick: async () => {
      try {
        await run();
      } catch (e) {
        hint(e.message, 4000);
      }
    },
  });
}

function detailActions(d) {
  const entry = statusById.get(d.id);
  const onMap = view === "maps" && M.current != null;
  const item = onMap ? detailItem(d.id) : null;
  const buttons = [
    action("Edit", () => openForm(d)),
    action(d.paused ? "Resume polling" : "Pause polling", async () => {
      await send("PUT", `/api/devices/${d.id}/paused`, { paused: !d.paused });
      await loadDevices();
      renderDetail();
    }),
    action(
      "Poll SNMP now",
      async () => {
        await api(`/api/devices/${d.id}/poll`, { method: "POST" });
        setTimeout(renderDetailSnmp, 1500);
      },
      { disabled: !(d.snmp && d.snmp.enabled) || d.paused || Boolean(entry && entry.paused) },
    ),
  ];
  if (item) {
    buttons.push(action("Start the poll sweep here", () => setStartHere(d.id)));
    buttons.push(action("Add a device linked to this", () => openForm(null, { mapId: M.current, linkTo: item.id })));
  } else if (onMap) {
    buttons.push(
      action("Place on this map", async () => {
        const c = viewCentre();
        const spot = freeSpot(M.current, c.x, c.y, true);
        await send("POST", `/api/maps/${M.current}/items`, { kind: "device", device_id: d.id, x: spot.x, y: spot.y });
        await refreshMaps();
        renderDetail();
      }),
    );
  }
  if (item && !isLocked()) {
    buttons.push(
      action("Take off this map", async () => {
        await api(`/api/maps/${M.current}/items/${item.id}`, { method: "DELETE" });
        await refreshMaps();
        renderDetail();
      }),
    );
  }
  buttons.push(action("Remove", () => removeDevice(d.id), { class: "danger" }));
  return h("div", { class: "buttons actions" }, buttons);
}

async function removeDevice(id) {
  const d = deviceById.get(id);
  if (!d || !confirm(`Remove ${d.name} (${d.address}) and its history?`)) return;
  try {
    await api(`/api/devices/${id}`, { method: "DELETE" });
  } catch (e) {
    toast(e.message, 5000);
    return;
  }
  if (selectedId === id) select(null);
  await loadDevices().catch(() => {});
  await refreshMaps();
}

// ---- Device form ----

// `minutes`: the SNMP minutes the form showed for the edited device.
const form = { device: null, place: null, minutes: null };

function freeSpot(mapId, x0, y0, tryCentre) {
  const items = M.itemsByMap.get(mapId) || [];
  const clear = (x, y) => items.every((it) => Math.abs(it.x - x) > 80 || Math.abs(it.y - y) > 40);
  const round = (x, y) => ({ x: Math.round(x), y: Math.round(y) });
  if (tryCentre && clear(x0, y0)) return round(x0, y0);
  const dirs = [[0, 1], [1, 1], [-1, 1], [1, 0], [-1, 0], [1, -1], [-1, -1], [0, -1]];
  for (let r = 1; r <= 12; r++) {
    for (const [dx, dy] of dirs) {
      const x = x0 + 140 * r * dx;
      const y = y0 + 70 * r * dy;
      if (clear(x, y)) return round(x, y);
    }
  }
  return round(x0, y0 + 70);
}

function viewCentre() {
  const svg = $("map-svg");
  const w = svg.clientWidth || 800;
  const hgt = svg.clientHeight || 600;
  return { x: (w / 2 - M.tx) / M.scale, y: (hgt / 2 - M.ty) / M.scale };
}

function itemName(item) {
  if (item.kind === "device") {
    const d = deviceById.get(item.device_id);
    return d ? `${d.name} (${d.address})` : `device ${item.device_id}`;
  }
  return `${M.mapById.get(item.submap_id)?.name ?? "map"} (group)`;
}

function fillLinkTo(mapId, wanted) {
  const select = $("form").elements.link_to;
  const items = (M.itemsByMap.get(mapId) || [])
    .filter((it) => it.kind !== "label")
    .map((it) => ({ it, name: itemName(it) }))
    .sort((a, b) => a.name.localeCompare(b.name));
  select.replaceChildren(h("option", { value: "" }, "No link"), ...items.map((x) => h("option", { value: x.it.id }, x.name)));
  select.disabled = mapId == null;
  const selectedItem = (M.itemsByMap.get(mapId) || []).find((it) => it.kind === "device" && it.device_id === selectedId);
  const start = wanted ?? selectedItem?.id;
  select.value = start != null && items.some((x) => x.it.id === start) ? String(start) : "";
}

function fillPlaceFields(place) {
  const f = $("form").elements;
  const maps = [...M.maps].sort((a, b) => a.name.localeCompare(b.name));
  f.place_on.replaceChildren(h("option", { value: "" }, "Not on a map"), ...maps.map((m) => h("option", { value: m.id }, m.name)));
  const mapId = place?.mapId ?? (view === "maps" ? M.current : null);
  f.place_on.value = mapId != null && M.mapById.has(mapId) ? String(mapId) : "";
  fillLinkTo(f.place_on.value ? Number(f.place_on.value) : null, place?.linkTo);
}

async function openForm(device, place) {
  form.device = device || null;
  form.place = place || null;
  const el = $("form");
  const f = el.elements;
  el.querySelector(".form-title").textContent = device ? "Edit device" : "Add device";
  el.querySelector(".form-error").textContent = "";
  const d = device;
  f.name.value = d ? d.name : "";
  f.address.value = d ? d.address : "";
  f.interval_ms.value = d ? d.ping.interval_ms : 1000;
  f.timeout_ms.value = d ? d.ping.timeout_ms : 2000;
  f.down_after.value = d ? d.ping.down_after : 3;
  f.up_after.value = d ? d.ping.up_after : 2;
  f.snmp_enabled.checked = d ? d.snmp.enabled : false;
  f.snmp_version.value = d ? d.snmp.version : "v2c";
  f.community.value = d ? d.snmp.community : "public";
  f.port.value = d ? d.snmp.port : 161;
  f.snmp_minutes.value = d ? Math.max(1, Math.round(d.snmp.interval_s / 60)) : 15;
  form.minutes = d ? f.snmp_minutes.value : null;
  f.notes.value = d ? d.notes : "";
  el.querySelector(".place-group").classList.toggle("hidden", Boolean(device));
  $("dialog").classList.remove("hidden");
  if (!device) {
    if (!M.loaded) await loadMaps();
    fillPlaceFields(place);
  }
  f.name.focus();
}

function closeForm() {
  $("dialog").classList.add("hidden");
}

function placementFor(mapId, linkTo) {
  const p = form.place;
  if (p && p.mapId === mapId && p.x != null) return { x: Math.round(p.x), y: Math.round(p.y) };
  const target = linkTo != null && (M.itemsByMap.get(mapId) || []).find((it) => it.id === linkTo);
  if (target) return freeSpot(mapId, target.x, target.y, false);
  if (view === "maps" && mapId === M.current) {
    const c = viewCentre();
    return freeSpot(mapId, c.x, c.y, true);
  }
  const items = M.itemsByMap.get(mapId) || [];
  if (items.length === 0) return { x: 0, y: 0 };
  const xs = items.map((it) => it.x);
  const ys = items.map((it) => it.y);
  return freeSpot(mapId, (Math.min(...xs) + Math.max(...xs)) / 2, Math.max(...ys) + 90, true);
}

// The body of the form. Editing keeps the stored settings the form does not
// show (ping enabled, SNMP timeout and retries), so a save never resets them;
// the SNMP minutes, shown rounded, keep the stored seconds while they read
// as the form showed them (90 s shows as 2 minutes and stays 90 s).
function formInput() {
  const f = $("form").elements;
  const d = form.device;
  const num = (input) => Number(input.value);
  const minutes = num(f.snmp_minutes) || 15;
  const snmpSeconds = d && f.snmp_minutes.value === form.minutes ? d.snmp.interval_s : Math.max(1, minutes) * 60;
  const body = {
    name: f.name.value.trim(),
    address: f.address.value.trim(),
    ping: {
      enabled: d ? d.ping.enabled : true,
      interval_ms: num(f.interval_ms),
      timeout_ms: num(f.timeout_ms),
      down_after: num(f.down_after),
      up_after: num(f.up_after),
    },
    snmp: {
      enabled: f.snmp_enabled.checked,
      version: f.snmp_version.value,
      community: f.community.value,
      port: num(f.port),
      interval_s: snmpSeconds,
      timeout_ms: d ? d.snmp.timeout_ms : 2000,
      retries: d ? d.snmp.retries : 2,
    },
    tags: d ? d.tags : [],
    notes: f.notes.value,
    parent_id: d ? d.parent_id : null,
    map_x: d ? d.map_x : null,
    map_y: d ? d.map_y : null,
    source_id: d ? d.source_id : null,
  };
  if (!d && f.place_on.value) {
    const mapId = Number(f.place_on.value);
    const linkTo = f.link_to.value ? Number(f.link_to.value) : null;
    body.place = { map_id: mapId, ...placementFor(mapId, linkTo), link_to: linkTo };
  }
  return body;
}

async function saveForm(e) {
  e.preventDefault();
  const error = $("form").querySelector(".form-error");
  error.textContent = "";
  const d = form.device;
  let answer;
  try {
    const body = formInput();
    answer = d ? await send("PUT", `/api/devices/${d.id}`, body) : await send("POST", "/api/devices", body);
  } catch (err) {
    error.textContent = err.message;
    return;
  }
  closeForm();
  await loadDevices().catch(() => {});
  if (selectedId != null) {
    if (deviceById.has(selectedId)) renderDetail();
    else select(null);
  }
  await refreshMaps();
  if (!d && answer && answer.item) {
    if (view !== "maps") showView("maps");
    if (!M.loaded) await loadMaps();
    if (M.current !== answer.item.map_id) openMap(answer.item.map_id);
    goToDevice(answer.id);
  }
}

// The fields whose value the device needs: empty, they would send 0. The
// SNMP minutes may stay empty (15 minutes).
const FORM_NUMBERS = ["interval_ms", "timeout_ms", "down_after", "up_after", "port"];

// The words a field is labelled with, without its control's own text.
function fieldName(input) {
  const label = input.labels && input.labels[0];
  if (!label) return input.name;
  let text = "";
  for (const node of label.childNodes) if (node.nodeType === Node.TEXT_NODE) text += node.textContent;
  return text.trim() || input.name;
}

function setupForm() {
  const el = $("form");
  const error = el.querySelector(".form-error");
  for (const name of FORM_NUMBERS) el.elements[name].required = true;
  // The first field the browser holds the form back for is named in the
  // error line, so no earlier server text stays beside its complaint.
  let named = false;
  el.addEventListener("invalid", (e) => {
    if (named) return;
    named = true;
    queueMicrotask(() => (named = false));
    error.textContent = `${fieldName(e.target)}: ${e.target.validationMessage}`;
  }, true);
  el.addEventListener("input", () => (error.textContent = ""));
  el.addEventListener("submit", saveForm);
  el.querySelector(".form-cancel").addEventListener("click", closeForm);
  el.elements.place_on.addEventListener("change", () => {
    form.place = null;
    fillLinkTo(el.elements.place_on.value ? Number(el.elements.place_on.value) : null);
  });
  $("add").addEventListener("click", () => openForm(null));
}

// ---- Map view ----

const M = {
  loaded: false,
  maps: [],
  items: [],
  links: [],
  mapById: new Map(),
  itemsByMap: new Map(),
  linksByMap: new Map(),
  directDevicesOf: new Map(),
  childMaps: new Map(),
  mapsOfDevice: new Map(),
  groupCache: new Map(),
  depth: new Map(),
  tree: null,
  current: null,
  history: [],
  tx: 0,
  ty: 0,
  scale: 1,
  nodes: new Map(),
  linkRecs: [],
  linkIndexOfHit: new Map(),
  linksOfItem: new Map(),
  directItems: new Map(),
  doorsOfDevice: new Map(),
  deviceToItem: new Map(),
  parent: new Map(),
  order: [],
  startItem: null,
  rankOf: new Map(),
  sweepTotal: 0,
  doorSeq: new Map(),
  showOrder: false,
  faults: { role: new Map(), behind: new Map() },
  live: null,
  liveSig: null,
  pressing: false,
  refreshWanted: false,
  pickedLink: null,
  linking: false,
  linkFrom: null,
  fitPending: false,
  lens: "state",
  nodeText: "rtt",
  pxSet: null,
  pxTimer: 0,
  saveTimer: 0,
};

const FONT = '-apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif';

async function readMapLists() {
  const [maps, items, links, settings] = await Promise.all([
    api("/api/maps"),
    api("/api/map-items"),
    api("/api/links"),
    api("/api/ui-settings").catch(() => null),
  ]);
  return { maps, items, links, settings };
}

function takeMapLists(lists) {
  M.maps = lists.maps;
  M.items = lists.items;
  M.links = lists.links;
  if (lists.settings) nav.setWords(lists.settings);
  indexMaps();
  M.loaded = true;
  $("map-empty").classList.toggle("hidden", M.maps.length > 0);
  nav.afterLoad();
}

let mapsLoading = null;
function loadMaps() {
  if (!mapsLoading) {
    mapsLoading = (async () => {
      try {
        takeMapLists(await readMapLists());
      } catch {
        return;
      } finally {
        mapsLoading = null;
      }
      const stored = Number(store.get("pelmo.map"));
      const target = M.mapById.has(M.current) ? M.current : M.mapById.has(stored) ? stored : M.maps[0]?.id;
      if (target != null) openMap(target, false);
      else {
        // No map to open: the tool bar shows what a page without one offers.
        M.current = null;
        renderMap();
      }
    })();
  }
  return mapsLoading;
}

function mapDepths(maps, items) {
  return PelmoLogic.mapDepths(maps, items);
}

function pushTo(map, key, value) {
  let list = map.get(key);
  if (!list) map.set(key, (list = []));
  list.push(value);
}

function indexMaps() {
  M.mapById = new Map(M.maps.map((m) => [m.id, m]));
  M.itemsByMap = new Map();
  M.linksByMap = new Map();
  M.directDevicesOf = new Map();
  M.childMaps = new Map();
  M.mapsOfDevice = new Map();
  M.groupCache = new Map();
  M.depth = mapDepths(M.maps, M.items);
  for (const it of M.items) {
    pushTo(M.itemsByMap, it.map_id, it);
    if (it.kind === "device" && it.device_id != null) {
      if (!M.directDevicesOf.has(it.map_id)) M.directDevicesOf.set(it.map_id, new Set());
      M.directDevicesOf.get(it.map_id).add(it.device_id);
      const maps = M.mapsOfDevice.get(it.device_id);
      if (!maps || !maps.includes(it.map_id)) pushTo(M.mapsOfDevice, it.device_id, it.map_id);
    } else if (it.kind === "submap" && it.submap_id != null && PelmoLogic.entersGroup(M.depth, it.map_id, it.submap_id)) {
      pushTo(M.childMaps, it.map_id, it.submap_id);
    }
  }
  for (const l of M.links) pushTo(M.linksByMap, l.map_id, l);
  M.tree = PelmoLogic.mapTree(M.maps, M.items);
}

function groupDevices(mapId) {
  const cached = M.groupCache.get(mapId);
  if (cached) return cached;
  const found = new Set();
  const seen = new Set();
  const walk = (id) => {
    if (seen.has(id)) return;
    seen.add(id);
    for (const d of M.directDevicesOf.get(id) || []) found.add(d);
    for (const child of M.childMaps.get(id) || []) walk(child);
  };
  walk(mapId);
  M.groupCache.set(mapId, found);
  return found;
}

function countStates(ids) {
  const c = { total: 0, down: 0, warn: 0, paused: 0 };
  for (const id of ids) {
    c.total++;
    const st = stateOf(id);
    if (st === "down") c.down++;
    else if (st === "suspect") c.warn++;
    else if (st === "paused") c.paused++;
  }
  return c;
}

function groupState(c) {
  if (c.total === 0) return "unknown";
  if (c.paused === c.total) return "paused";
  if (c.down > 0 && c.down === c.total - c.paused) return "down";
  if (c.down > 0 || c.warn > 0) return "warn";
  return "up";
}

function isGroupDoor(item) {
  return item.kind === "submap" && (M.childMaps.get(item.map_id) || []).includes(item.submap_id);
}

function itemState(item) {
  if (item.kind === "device") return stateOf(item.device_id);
  if (item.kind === "submap") return item.submap_id != null && M.mapById.has(item.submap_id) ? groupState(countStates(groupDevices(item.submap_id))) : "unknown";
  return "label";
}

function isLocked() {
  if (!isAdmin() || M.current == null) return true;
  return M.mapById.get(M.current)?.locked !== false;
}

// ---- Node size ----

const measure = document.createElement("canvas").getContext("2d");
const widths = new Map();
// A browser may resolve the drawing's family list to another font in a
// canvas than in the drawing (WebKitGTK with system-ui and -apple-system),
// and a box measured so is too narrow for its text. So the first measure
// is checked against a text the drawing lays out, and the family narrowed
// to one that measures alike, or else the widths scaled to the drawn ones.
const MEASURE_SAMPLE = "Switch 12 · 2 new · 3 of 14 down";
// Undefined until checked; null while the drawing was not laid out (asked
// again when a map is next drawn).
let drawnFont;

function matchDrawnFont() {
  const svg = $("map-svg");
  const family = getComputedStyle(svg).fontFamily || FONT;
  const probe = s("text", { x: 0, y: 0, "font-size": 100, "font-weight": 400, visibility: "hidden" });
  probe.textContent = MEASURE_SAMPLE;
  svg.append(probe);
  const drawn = probe.getComputedTextLength();
  probe.remove();
  const width = (f) => {
    measure.font = `400 100px ${f}`;
    return measure.measureText(MEASURE_SAMPLE).width;
  };
  // Not laid out (the other view is shown): the canvas's own reading, until asked again.
  if (!(drawn > 0)) return null;
  const alike = (f) => Math.abs(width(f) - drawn) <= drawn * 0.004;
  if (alike(family)) return { family, scale: 1 };
  const one = family.split(",").map((f) => f.trim()).find(alike);
  if (one) return { family: one, scale: 1 };
  return { family, scale: drawn / width(family) };
}

function textWidth(text, px, weight = 400) {
  if (drawnFont === undefined) {
    drawnFont = matchDrawnFont();
    if (drawnFont) widths.clear();
  }
  const { family, scale } = drawnFont || { family: FONT, scale: 1 };
  const key = `${weight} ${px}\u0001${text}`;
  let w = widths.get(key);
  if (w === undefined) {
    const font = `${weight} ${px}px ${family}`;
    if (measure.font !== font) measure.font = font;
    w = measure.measureText(text).width * scale;
    if (widths.size >= 50000) widths.clear();
    widths.set(key, w);
  }
  return w;
}

const fontOf = (item) => item.font_px || PelmoLogic.mapItemLimits.fontPxDefault;
// The weight of an item's first lines, drawn and measured alike: a group's
// title and a plain label bold, a coloured note medium.
const titleWeight = (item) => (item.kind === "submap" || (item.kind === "label" && !item.color) ? 600 : item.kind === "label" ? 500 : 400);
const labelLines = (item) => Math.max(1, String(item.label || "").split("\n").length);

function boxHeight(item) {
  const f = fontOf(item);
  if (item.kind === "label") {
    const lines = labelLines(item);
    if (item.color) return Math.round(lines * f * 1.35 + 12);
    return lines === 1 ? f * 1.5 + 4 : Math.round(lines * f * 1.35 + 6);
  }
  return Math.round(f * 1.35 * Math.min(item.lines || 2, 4) + 8) + (item.kind === "submap" ? 5 : 0);
}

function fitNode(node) {
  const item = node.item;
  const f = fontOf(item);
  const shown = (t) => (t && t.style.display !== "none" ? t.textContent : "");
  const key = [node.t1.textContent, shown(node.t2), shown(node.t3), ...node.extra.map((t) => t.textContent)].join("\u0001");
  if (key === node.key) return;
  node.key = key;
  const weight = titleWeight(item);
  let w = textWidth(node.t1.textContent, f, weight);
  for (const t of node.extra) w = Math.max(w, textWidth(t.textContent, f, weight));
  const small = Math.max(8, f - 1);
  for (const t of [node.t2, node.t3]) if (shown(t)) w = Math.max(w, textWidth(t.textContent, small));
  w = item.kind === "label" && item.color ? Math.max(f * 3, Math.round(w + f * 1.8)) : Math.max(f * 3, Math.round(w + f * 1.3));
  if (node.w && Math.abs(w - node.w) <= 3) return;
  node.w = w;
  noteReach(node);
  minimapChanged();
  node.box.setAttribute("x", -w / 2);
  node.box.setAttribute("width", w);
  if (node.tag) node.tag.setAttribute("x", -w / 2);
  if (node.noteDot) node.noteDot.setAttribute("cx", -w / 2 + 6);
  if (node.ackMark) node.ackMark.setAttribute("x", w / 2 - 6);
}

function buildNode(item) {
  const f = fontOf(item);
  const hgt = boxHeight(item);
  const g = s("g", { class: `item ${item.kind}`, transform: `translate(${item.x},${item.y})`, "data-id": item.id });
  if (item.color) g.setAttribute("data-tag", item.color);
  const body = s("g", { class: "body" });
  const box = s("rect", { class: "box", y: -hgt / 2, height: hgt, rx: Math.max(3, f / 3) });
  body.append(box);
  const node = { g, body, box, item, w: 0, h: hgt, key: null, state: null, cls: null, extra: [], t2: null, t3: null };
  let y1;
  if (item.kind === "label") y1 = !item.color && labelLines(item) === 1 ? f * 0.4 : -hgt / 2 + f + (item.color ? 5 : 2);
  else y1 = -hgt / 2 + f + 3;
  node.t1 = s("text", { y: y1, "font-size": f, "font-weight": titleWeight(item) });
  if (item.kind === "submap") node.t1.setAttribute("class", "title");
  body.append(node.t1);
  if (item.kind === "label") {
    String(item.label || "")
      .split("\n")
      .slice(1)
      .forEach((line, i) => {
        const t = s("text", { y: y1 + (i + 1) * f * 1.35, "font-size": f, "font-weight": titleWeight(item) });
        t.textContent = line;
        node.extra.push(t);
        body.append(t);
      });
    if (item.color) {
      node.tag = s("rect", { class: "tag", y: -hgt / 2, width: 3.5, height: hgt, rx: 1.5 });
      body.append(node.tag);
    }
  } else {
    const small = Math.max(8, f - 1);
    node.t2 = s("text", { class: "sub", y: y1 + f * 1.3, "font-size": small });
    body.append(node.t2);
    if (item.kind === "device" && (item.lines || 2) >= 3) {
      node.t3 = s("text", { class: "sub", y: y1 + f * 2.6, "font-size": small });
      body.append(node.t3);
    }
    node.tag = s("rect", { class: "tag", y: -hgt / 2, width: 3.5, height: hgt, rx: 1.5 });
    body.append(node.tag);
    if (item.kind === "device") {
      node.noteDot = s("circle", { class: "note-dot", cy: -hgt / 2 + 6, r: 2.4 });
      node.ackMark = s("text", { class: "ack-mark", y: -hgt / 2 + 11, "text-anchor": "end" });
      node.ackMark.textContent = "✓";
      body.append(node.noteDot, node.ackMark);
    }
  }
  g.append(body);
  return node;
}

function fmtRttShort(ms) {
  if (ms == null || !Number.isFinite(ms)) return "–";
  if (ms < 1) return ms.toFixed(2) + " ms";
  if (ms < 10) return ms.toFixed(1) + " ms";
  if (ms < 100) return Math.round(ms) + " ms";
  return Math.round(ms / 10) * 10 + " ms";
}

function showLine(t, text) {
  if (!t) return;
  const display = text ? "" : "none";
  if (t.style.display !== display) t.style.display = display;
  setText(t, text);
}

function deviceNodeTexts(item) {
  const id = item.device_id;
  const d = deviceById.get(id);
  const entry = statusById.get(id);
  const st = stateOf(id);
  let second = "";
  let third = "";
  if (entry) {
    if (st === "paused") second = "paused";
    else if (st !== "up") second = (st === "down" && isAcked(id) ? "✓ " : "") + `${st} · ${fmtAge(ageOf(entry))}`;
    else if (M.nodeText === "address") second = d ? d.address : "";
    else if (M.nodeText === "rtt") second = fmtRttShort(entry.last_rtt_ms) + (entry.loss_pct > 0 ? ` · ${fmtLoss(entry.loss_pct)} loss` : "");
  }
  if (M.nodeText === "address") third = st === "up" && entry ? fmtRttShort(entry.last_rtt_ms) : "";
  else if (M.nodeText === "rtt") third = d ? d.address : "";
  return { first: d ? d.name : `device ${id}`, second, third };
}

// ---- Drawing only what the view shows ----

// Nodes and links outside the stage and a margin around it are taken out of
// the drawing (links undisplayed, nodes out of the document), so the browser
// neither lays them out nor paints them: with thousands of nodes that, not our script, is what a frame
// costs. A grid over the map finds what the view covers without walking
// every node: a node sits in the cell of its centre, a link in every cell
// its line passes through.
const CULL_CELL = 512;
const CULL_MARGIN = 100;
const CULL_LIMIT = 1 << 20;
// Only this section writes the culling state: `cull`, a node's `shown`, `z`
// and `stale`, and a link's `shown`; the rest of the page calls it.
const cull = { nodes: new Map(), links: new Map(), shown: new Set(), shownLinks: new Set(), reach: 60, drawn: [], top: 0 };

// Forgets the map drawn before: renderMap calls this before it draws another.
function resetCulling() {
  cull.nodes = new Map();
  cull.links = new Map();
  cull.shown = new Set();
  cull.shownLinks = new Set();
  cull.reach = 60;
  cull.drawn = [];
  cull.top = 0;
}

// A node out of the drawing is out of the document, not only undisplayed:
// whenever a drawn text changes the browser walks every element under the
// drawing, undisplayed ones too, and with thousands of nodes that walk was
// most of each status update. `cull.drawn` holds the nodes in the document
// in drawing order (`z`: the item order, a raised node above the rest), so a
// node put back lands where it was drawn before.
function drawnIndex(z) {
  let lo = 0;
  let hi = cull.drawn.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (cull.drawn[mid].z < z) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

function attachNode(node) {
  const at = drawnIndex(node.z);
  const next = cull.drawn[at];
  $("layer-items").insertBefore(node.g, next ? next.g : null);
  cull.drawn.splice(at, 0, node);
}

function detachNode(node) {
  const at = drawnIndex(node.z);
  if (cull.drawn[at] === node) cull.drawn.splice(at, 1);
  node.g.remove();
}

// Draws a new node of the map above those before it, in the item order.
function stackNode(node) {
  node.z = cull.top++;
}

// Draws the node above every other, as a new failure is.
function raiseNode(node) {
  const drawn = node.g.isConnected;
  if (drawn) detachNode(node);
  node.z = ++cull.top;
  if (drawn) attachNode(node);
}

const cellOf = (v) => Math.max(-CULL_LIMIT, Math.min(CULL_LIMIT, Math.floor(v / CULL_CELL)));
const cellKey = (i, j) => (i + CULL_LIMIT) * 4 * CULL_LIMIT + (j + CULL_LIMIT);

function cellAdd(index, i, j, member) {
  const key = cellKey(i, j);
  let cell = index.get(key);
  if (!cell) index.set(key, (cell = { i, j, members: new Set() }));
  cell.members.add(member);
  return key;
}

function cellsDrop(index, keys, member) {
  for (const key of keys || []) {
    const cell = index.get(key);
    if (!cell) continue;
    cell.members.delete(member);
    if (!cell.members.size) index.delete(key);
  }
}

// Half the node's box, as the culling reads it; nodes not yet sized count
// as a common width.
const halfWidth = (node) => (node.w || 120) / 2;

function noteReach(node) {
  cull.reach = Math.max(cull.reach, halfWidth(node), node.h / 2);
}

function indexNode(node) {
  cellsDrop(cull.nodes, node.cells, node);
  node.cells = [cellAdd(cull.nodes, cellOf(node.item.x), cellOf(node.item.y), node)];
  noteReach(node);
}

// The cells of a link: points along its line no further apart than half a
// cell, so every point of the line lies within one cell of a listed one.
function indexLink(rec) {
  cellsDrop(cull.links, rec.cells, rec);
  const a = M.nodes.get(rec.a).item;
  const b = M.nodes.get(rec.b).item;
  const steps = Math.max(1, Math.ceil(Math.max(Math.abs(b.x - a.x), Math.abs(b.y - a.y)) / (CULL_CELL / 2)));
  const keys = new Set();
  for (let k = 0; k <= steps; k++) {
    const t = k / steps;
    keys.add(cellAdd(cull.links, cellOf(a.x + (b.x - a.x) * t), cellOf(a.y + (b.y - a.y) * t), rec));
  }
  rec.cells = [...keys];
}

// The part of the map, in map units, that is drawn: the stage and the margin.
function drawnBox() {
  const { w, h: hgt } = stageSize();
  return {
    x0: (-CULL_MARGIN - M.tx) / M.scale,
    y0: (-CULL_MARGIN - M.ty) / M.scale,
    x1: (w + CULL_MARGIN - M.tx) / M.scale,
    y1: (hgt + CULL_MARGIN - M.ty) / M.scale,
  };
}

// The member sets of the cells of `index` that meet box r widened by `pad`.
function cellsMeeting(index, r, pad) {
  const i0 = cellOf(r.x0 - pad);
  const i1 = cellOf(r.x1 + pad);
  const j0 = cellOf(r.y0 - pad);
  const j1 = cellOf(r.y1 + pad);
  const found = [];
  if ((i1 - i0 + 1) * (j1 - j0 + 1) > index.size) {
    for (const cell of index.values()) if (cell.i >= i0 && cell.i <= i1 && cell.j >= j0 && cell.j <= j1) found.push(cell.members);
  } else {
    for (let i = i0; i <= i1; i++) {
      for (let j = j0; j <= j1; j++) {
        const cell = index.get(cellKey(i, j));
        if (cell) found.push(cell.members);
      }
    }
  }
  return found;
}

function nodeMeets(node, r) {
  const { x, y } = node.item;
  const hw = halfWidth(node);
  const hh = node.h / 2;
  return x + hw >= r.x0 && x - hw <= r.x1 && y + hh >= r.y0 && y - hh <= r.y1;
}

// Whether the line from a to b passes through box r (Liang-Barsky clipping).
function lineMeets(a, b, r) {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  let t0 = 0;
  let t1 = 1;
  for (const [p, q] of [[-dx, a.x - r.x0], [dx, r.x1 - a.x], [-dy, a.y - r.y0], [dy, r.y1 - a.y]]) {
    if (p === 0) {
      if (q < 0) return false;
    } else {
      const t = q / p;
      if (p < 0) t0 = Math.max(t0, t);
      else t1 = Math.min(t1, t);
      if (t0 > t1) return false;
    }
  }
  return true;
}

function displayLink(rec, on) {
  const display = on ? "" : "none";
  rec.line.style.display = display;
  rec.hit.style.display = display;
  rec.shown = on;
}

// A link shown out of turn, as a dragged node's links are wherever the drag
// takes them; the next cullView takes it out again if it lies out of view.
function showLink(rec) {
  if (rec.shown) return;
  displayLink(rec, true);
  cull.shownLinks.add(rec);
}

// A new link starts out of the drawing until cullView finds it in view.
function hideLink(rec) {
  displayLink(rec, false);
  cull.shownLinks.delete(rec);
}

// Draws what the view now covers and takes out what it left, by difference;
// a node that comes into view is first brought up to date.
function cullView() {
  const r = drawnBox();
  const shown = new Set();
  for (const members of cellsMeeting(cull.nodes, r, cull.reach)) for (const node of members) if (nodeMeets(node, r)) shown.add(node);
  for (const node of cull.shown) {
    if (shown.has(node)) continue;
    detachNode(node);
    node.shown = false;
  }
  for (const node of shown) {
    if (!node.shown) {
      node.shown = true;
      attachNode(node);
    }
    if (node.stale === STALE.none) continue;
    if (!tooSmallToRead(node)) updateNode(node);
    else if (node.stale === STALE.all) {
      updateNode(node, false);
      node.stale = STALE.texts;
    }
  }
  cull.shown = shown;
  const links = new Set();
  for (const members of cellsMeeting(cull.links, r, CULL_CELL)) {
    for (const rec of members) if (lineMeets(M.nodes.get(rec.a).item, M.nodes.get(rec.b).item, r)) links.add(rec);
  }
  for (const rec of cull.shownLinks) if (!links.has(rec)) displayLink(rec, false);
  for (const rec of links) if (!rec.shown) displayLink(rec, true);
  cull.shownLinks = links;
}

// Nodes out of the drawing or too small to read wait to be redrawn until the
// user can read them: refreshNode keeps every node's state current (the live
// tree, links and overview need it) and redraws only what is drawn.
const READABLE_PX = 4;

// How far a node's drawing lags behind its state: not at all, in its texts
// only (drawn too small to read), or wholly (out of the drawing).
const STALE = Object.freeze({ none: 0, texts: 1, all: 2 });

const nodeOnScreen = (node) => node.shown === true;

function refreshNode(node) {
  const state = itemState(node.item);
  if (state !== node.state) minimapChanged();
  node.state = state;
  if (!nodeOnScreen(node)) {
    node.stale = STALE.all;
  } else if (tooSmallToRead(node)) {
    node.stale = STALE.texts;
    updateNode(node, false);
  } else {
    updateNode(node);
  }
}

const tooSmallToRead = (node) => node.item.kind === "device" && M.scale * fontOf(node.item) < READABLE_PX;

function updateNode(node, texts = true) {
  const item = node.item;
  const state = itemState(item);
  if (state !== node.state) minimapChanged();
  node.state = state;
  if (item.kind !== "device") texts = true;
  if (texts) node.stale = STALE.none;
  let extras = "";
  if (item.kind === "device") {
    const id = item.device_id;
    if (texts) {
      const t = deviceNodeTexts(item);
      setText(node.t1, t.first);
      showLine(node.t2, t.second);
      showLine(node.t3, t.third);
    }
    if (state === "down") {
      const behind = M.faults.role.get(item.id) === "behind";
      if (behind) extras += " behind";
      if (isAcked(id)) extras += " acked";
      else extras += behind ? " fresh" : " fresh pop";
    }
    if (M.lens !== "state") {
      const bucket = PelmoLogic.lensBucket(M.lens, statusById.get(id), serverNow(), flapCount(id));
      if (bucket > 0) extras += ` lb${bucket}`;
    }
    if (deviceById.get(id)?.notes) extras += " has-note";
  } else if (item.kind === "submap") {
    setText(node.t1, M.mapById.get(item.submap_id)?.name ?? "map");
    const c = item.submap_id != null ? countStates(groupDevices(item.submap_id)) : { total: 0, down: 0, warn: 0, paused: 0 };
    const fresh = isGroupDoor(item) ? freshInside(item.submap_id).length : 0;
    let second;
    if (fresh) second = `${fresh} new · ${c.down} of ${c.total} down`;
    else if (c.down) second = `${c.down} of ${c.total} down`;
    else if (c.warn) second = `${c.warn} of ${c.total} suspect`;
    else if (c.total && c.paused === c.total) second = "paused";
    else second = `${c.total} devices` + (c.paused ? ` · ${c.paused} paused` : "");
    showLine(node.t2, second);
    if (fresh) extras += " fresh pop";
  } else {
    setText(node.t1, String(item.label || "").split("\n")[0]);
    if (item.color) extras += " note";
  }
  let cls = `item ${item.kind} ${state}${extras}`;
  if (item.kind === "device" && item.device_id === selectedId) cls += " selected";
  if (M.linkFrom === item.id) cls += " link-from";
  if (node.g.classList.contains("found")) cls += " found";
  if (cls !== node.cls) {
    const popped = cls.includes(" pop") && !(node.cls || "").includes(" pop");
    node.cls = cls;
    node.g.setAttribute("class", cls);
    if (popped) raiseNode(node);
  }
  if (texts) fitNode(node);
}

// ---- Drawing a map ----

function renderMap() {
  if (drawnFont === null) drawnFont = undefined;
  // While the drawing it belongs to still stands: its redraw reads the nodes
  // at its ends.
  pickLink(null);
  const links = $("layer-links");
  const flow = $("layer-flow");
  const itemsLayer = $("layer-items");
  links.replaceChildren();
  flow.replaceChildren();
  itemsLayer.replaceChildren();
  M.nodes = new Map();
  minimapChanged();
  resetCulling();
  M.linkRecs = [];
  M.linkIndexOfHit = new Map();
  M.linksOfItem = new Map();
  M.directItems = new Map();
  M.doorsOfDevice = new Map();
  M.deviceToItem = new Map();
  renderLockButtons();
  nav.header();
  const id = M.current;
  if (id == null) return;
  const items = M.itemsByMap.get(id) || [];
  const byId = new Map(items.map((it) => [it.id, it]));
  const hits = s("g", { class: "link-hits" });
  const unlocked = !isLocked();
  for (const l of M.linksByMap.get(id) || []) {
    const a = byId.get(l.from_item_id);
    const b = byId.get(l.to_item_id);
    if (!a || !b) continue;
    const width = l.speed_bps >= 1e10 ? "w3" : l.speed_bps >= 1e9 ? "w2" : "w1";
    const line = s("line", { x1: a.x, y1: a.y, x2: b.x, y2: b.y });
    const hit = s("line", { class: "link-hit" + (unlocked ? " editable" : ""), x1: a.x, y1: a.y, x2: b.x, y2: b.y });
    const rec = { line, hit, a: a.id, b: b.id, width, backup: l.backup, carrying: false, state: "", cls: null, id: l.id };
    line.setAttribute("class", `link ${width}`);
    hideLink(rec);
    hit.addEventListener("pointerdown", (e) => {
      if (e.button === 0 && !isLocked()) e.stopPropagation();
    });
    hit.addEventListener("click", (e) => {
      if (isLocked() || M.linking) return;
      e.stopPropagation();
      pickLink(rec, e);
    });
    M.linkIndexOfHit.set(hit, M.linkRecs.length);
    M.linkRecs.push(rec);
    pushTo(M.linksOfItem, a.id, rec);
    pushTo(M.linksOfItem, b.id, rec);
    links.append(line);
    hits.append(hit);
  }
  links.append(hits);
  M.hitLayer = hits;
  for (const it of items) {
    const node = buildNode(it);
    stackNode(node);
    M.nodes.set(it.id, node);
    if (it.kind === "device" && it.device_id != null) {
      pushTo(M.directItems, it.device_id, it);
      if (!M.deviceToItem.has(it.device_id)) M.deviceToItem.set(it.device_id, it);
    }
  }
  for (const it of items) {
    if (it.kind !== "submap" || it.submap_id == null) continue;
    for (const d of groupDevices(it.submap_id)) {
      pushTo(M.doorsOfDevice, d, it);
      if (!M.deviceToItem.has(d)) M.deviceToItem.set(d, it);
    }
  }
  for (const node of M.nodes.values()) {
    updateNode(node);
    indexNode(node);
  }
  for (const rec of M.linkRecs) indexLink(rec);
  const map = M.mapById.get(id);
  M.startItem = map.start_item_id != null && byId.has(map.start_item_id) ? map.start_item_id : null;
  refreshLive(true);
  for (const rec of M.linkRecs) updateLink(rec);
  updateSummary();
  renderOrderOverlay();
  applyTransform();
}

function rerenderMap() {
  resetOrder();
  renderMap();
  if (M.linkFrom != null && !M.nodes.has(M.linkFrom)) setLinkFrom(null);
  else if (M.linkFrom != null) updateNode(M.nodes.get(M.linkFrom));
  if (M.linking) $("map-svg").classList.add("linking");
  loadOrder(M.current);
}

function resetOrder() {
  M.order = [];
  M.rankOf = new Map();
  M.sweepTotal = 0;
  M.doorSeq = new Map();
}

// ---- Live tree, fault roles and links ----

function refreshLive(force) {
  const down = [];
  for (const node of M.nodes.values()) if (node.state === "down" && node.item.kind !== "label") down.push(node.item.id);
  const sig = `${M.startItem}|${down.join(",")}`;
  if (sig === M.liveSig && !force) return;
  M.liveSig = sig;
  const nodes = [];
  for (const node of M.nodes.values()) {
    if (node.item.kind !== "label") nodes.push({ id: node.item.id, x: node.item.x, y: node.item.y });
  }
  const downSet = new Set(down);
  const isDown = (id) => downSet.has(id);
  const links = M.linkRecs.map((r) => ({ a: r.a, b: r.b, backup: r.backup }));
  M.live = PelmoLogic.liveTree(M.startItem, nodes, links, isDown);
  M.parent = M.live.parent;
  const before = M.faults.role;
  M.faults = PelmoLogic.faultRoles(nodes, links, isDown, (id) => M.live.hops.get(id));
  for (const node of M.nodes.values()) {
    if (before.get(node.item.id) !== M.faults.role.get(node.item.id)) refreshNode(node);
  }
  for (const rec of M.linkRecs) {
    const key = `${Math.min(rec.a, rec.b)}-${Math.max(rec.a, rec.b)}`;
    rec.carrying = rec.backup && M.live.used.has(key);
    updateLink(rec);
  }
}

function linkState(rec) {
  const child = M.parent.get(rec.a) === rec.b ? rec.a : M.parent.get(rec.b) === rec.a ? rec.b : null;
  const na = M.nodes.get(rec.a);
  const nb = M.nodes.get(rec.b);
  if (child != null) {
    const node = M.nodes.get(child);
    if (node.state === "down") return M.faults.role.get(child) === "behind" ? "shadow" : "down";
    if (node.state === "suspect" || (node.item.kind === "submap" && node.state === "warn")) return "warn";
    return "";
  }
  return na?.state === "down" && nb?.state === "down" ? "shadow" : "";
}

function updateLink(rec) {
  const state = linkState(rec);
  if (state !== rec.state) minimapChanged();
  rec.state = state;
  let cls = `link ${rec.width}`;
  if (rec.backup) cls += " backup";
  if (rec.carrying) cls += " carrying";
  if (rec.state) cls += " " + rec.state;
  if (M.pickedLink === rec) cls += " picked";
  if (rec.line.classList.contains("path")) cls += " path";
  if (cls === rec.cls) return;
  const was = rec.cls && rec.lastState;
  rec.cls = cls;
  rec.line.setAttribute("class", cls);
  if (rec.state && rec.state !== was && M.hitLayer) rec.line.parentNode?.insertBefore(rec.line, M.hitLayer);
  rec.lastState = rec.state;
}

function redrawLinksOf(itemId) {
  for (const rec of M.linksOfItem.get(itemId) || []) updateLink(rec);
}

// ---- Status on the map ----

function refreshAllMapStatus() {
  if (!M.loaded || M.current == null) return;
  for (const node of M.nodes.values()) refreshNode(node);
  refreshLive(false);
  for (const rec of M.linkRecs) updateLink(rec);
  updateSummary();
  nav.refreshCounts(true);
  scheduleMinimap();
}

function mapStatusChanged(changed, full) {
  if (!M.loaded || !pageVisible()) return;
  if (full) {
    refreshAllMapStatus();
    return;
  }
  const touched = new Set();
  for (const id of changed) {
    for (const it of M.directItems.get(id) || []) touched.add(it.id);
    for (const it of M.doorsOfDevice.get(id) || []) touched.add(it.id);
  }
  for (const itemId of touched) {
    const node = M.nodes.get(itemId);
    if (!node) continue;
    refreshNode(node);
    redrawLinksOf(itemId);
  }
  if (touched.size) {
    refreshLive(false);
    updateSummary();
    scheduleMinimap();
  }
  nav.refreshCounts(false);
}

function updateSummary() {
  const c = M.current == null ? { total: 0 } : countStates(groupDevices(M.current));
  let text = "";
  if (c.total) {
    text = `${c.total} devices`;
    if (c.down) text += ` · ${c.down} down`;
    if (c.warn) text += ` · ${c.warn} suspect`;
    if (c.paused) text += ` · ${c.paused} paused`;
  }
  setText($("map-summary"), text);
}

// ---- Sweep order ----

async function loadOrder(mapId) {
  let answer;
  try {
    answer = await api(`/api/maps/${mapId}`);
  } catch {
    return;
  }
  if (M.current !== mapId) return;
  resetOrder();
  M.order = answer.order || [];
  const items = new Map((M.itemsByMap.get(mapId) || []).map((it) => [it.id, it]));
  M.startItem = answer.start_item_id ?? M.order[0]?.item_id ?? null;
  M.deviceToItem = new Map();
  const doorRows = new Map();
  for (const row of M.order) {
    if (row.device_id == null) continue;
    if (!M.deviceToItem.has(row.device_id) && items.has(row.item_id)) M.deviceToItem.set(row.device_id, items.get(row.item_id));
    if (!M.rankOf.has(row.device_id)) M.rankOf.set(row.device_id, row.rank);
    if (items.get(row.item_id)?.kind === "submap") pushTo(doorRows, row.item_id, row.device_id);
  }
  for (const [door, ids] of doorRows) M.doorSeq.set(door, new Map(ids.map((d, i) => [d, { i, size: ids.length }])));
  for (const [d, list] of M.directItems) if (!M.deviceToItem.has(d)) M.deviceToItem.set(d, list[0]);
  for (const [d, list] of M.doorsOfDevice) if (!M.deviceToItem.has(d)) M.deviceToItem.set(d, list[0]);
  M.sweepTotal = M.order.length;
  refreshLive(true);
  renderOrderOverlay();
}

// The poll-order badges lie over the items, so an item enlarged by a new
// fault does not hide its own badge; they take no pointer events.
function rankBadges() {
  let layer = $("layer-ranks");
  if (!layer) {
    layer = s("g", { id: "layer-ranks", "pointer-events": "none" });
    $("layer-items").after(layer);
  }
  return layer;
}

function renderOrderOverlay() {
  const flow = $("layer-flow");
  flow.replaceChildren();
  const badges = rankBadges();
  badges.replaceChildren();
  const start = M.nodes.get(M.startItem);
  if (start) {
    const top = start.item.y - start.h / 2;
    const x = start.item.x;
    const marker = s("g", { class: "start-marker" });
    marker.append(s("path", { d: `M${x - 5},${top - 14} L${x + 5},${top - 14} L${x},${top - 4} Z` }));
    const t = s("text", { x: x + 8, y: top - 6 });
    t.textContent = "start";
    marker.append(t);
    flow.append(marker);
  }
  if (!M.showOrder) return;
  const ranks = new Map();
  for (const row of M.order) pushTo(ranks, row.item_id, row.rank);
  for (const [itemId, list] of ranks) {
    const node = M.nodes.get(itemId);
    if (!node) continue;
    const text = list.length > 1 ? `${Math.min(...list) + 1}–${Math.max(...list) + 1}` : String(list[0] + 1);
    const w = Math.max(18, text.length * 6 + 8);
    const x = node.item.x + node.w / 2;
    const y = node.item.y - node.h / 2;
    badges.append(s("rect", { class: "rank-bg", x: x - w / 2, y: y - 7, width: w, height: 14, rx: 7 }));
    const t = s("text", { class: "rank", x, y: y + 3 });
    t.textContent = text;
    badges.append(t);
  }
}

async function setStartHere(deviceId) {
  const item = detailItem(deviceId);
  const map = M.mapById.get(M.current);
  if (!item || !map) return;
  try {
    await send("PUT", `/api/maps/${map.id}`, {
      name: map.name,
      sort_order: map.sort_order,
      start_item_id: item.id,
      locked: map.locked !== false,
    });
    map.start_item_id = item.id;
  } catch {
    return;
  }
  loadOrder(map.id);
}

// ---- Pan, zoom and views ----

function applyTransform() {
  const root = $("map-root");
  root.setAttribute("transform", `translate(${M.tx},${M.ty}) scale(${M.scale})`);
  const setPx = () => {
    M.pxSet = M.scale;
    root.style.setProperty("--px", (1 / M.scale).toFixed(5));
  };
  clearTimeout(M.pxTimer);
  if (M.pxSet == null || Math.abs(M.scale / M.pxSet - 1) > 0.04) setPx();
  else M.pxTimer = setTimeout(setPx, 150);
  if (fx.items.length || fx.bars.size) fx.kick();
  scheduleViewSave();
  pickLink(null);
  scheduleMinimap();
  cullView();
}

function scheduleViewSave() {
  clearTimeout(M.saveTimer);
  const id = M.current;
  M.saveTimer = setTimeout(() => {
    if (M.current !== id || id == null) return;
    store.set(`pelmo.view.${id}`, JSON.stringify({ tx: Math.round(M.tx), ty: Math.round(M.ty), scale: Number(M.scale.toFixed(4)) }));
  }, 600);
}

// The stage's size as its resize observer last saw it: reading it from the
// element would lay out the whole map after every change to it.
function stageSize() {
  if (!M.stage) {
    const svg = $("map-svg");
    M.stage = { w: svg.clientWidth, h: svg.clientHeight };
  }
  return { w: M.stage.w || 800, h: M.stage.h || 600 };
}

// The drawn boxes, each of its own size, and a margin around them: a long
// name makes a box wider than any margin kept around the positions alone.
function fitMap() {
  if (M.nodes.size === 0) {
    M.tx = 0;
    M.ty = 0;
    M.scale = 1;
    applyTransform();
    return;
  }
  let x0 = Infinity;
  let x1 = -Infinity;
  let y0 = Infinity;
  let y1 = -Infinity;
  for (const node of M.nodes.values()) {
    const { x, y } = node.item;
    const hw = halfWidth(node);
    x0 = Math.min(x0, x - hw);
    x1 = Math.max(x1, x + hw);
    y0 = Math.min(y0, y - node.h / 2);
    y1 = Math.max(y1, y + node.h / 2);
  }
  x0 -= 110;
  x1 += 110;
  y0 -= 110;
  y1 += 110;
  const { w, h: hgt } = stageSize();
  M.scale = Math.min(1.5, w / (x1 - x0), hgt / (y1 - y0));
  M.tx = w / 2 - ((x0 + x1) / 2) * M.scale;
  M.ty = hgt / 2 - ((y0 + y1) / 2) * M.scale;
  applyTransform();
}

function centreOn(x, y, scale) {
  if (scale != null) M.scale = scale;
  const { w, h: hgt } = stageSize();
  M.tx = w / 2 - x * M.scale;
  M.ty = hgt / 2 - y * M.scale;
  applyTransform();
}

function openMap(id, addHistory = true) {
  if (!M.mapById.has(id)) return;
  if (addHistory && M.current != null && M.current !== id) M.history.push(M.current);
  M.current = id;
  store.set("pelmo.map", id);
  nav.close();
  // The card told of an item of the map that is left (a clicked door).
  hoverHide();
  resetOrder();
  setLinkMode(false);
  playback.reset();
  fx.clear();
  setSweep(0);
  M.liveSig = null;
  renderMap();
  const saved = store.getJson(`pelmo.view.${id}`);
  if (saved && saved.scale > 0) {
    M.tx = saved.tx;
    M.ty = saved.ty;
    M.scale = saved.scale;
    applyTransform();
  } else if (view === "maps") {
    fitMap();
  } else {
    M.fitPending = true;
  }
  loadOrder(id);
}

// ---- Editing ----

function renderLockButtons() {
  const map = M.mapById.get(M.current);
  const locked = isLocked();
  const lock = $("map-lock");
  const open = Boolean(map && map.locked === false);
  // The page's own glyph: a system without an emoji font shows 🔒 as a box.
  lock.replaceChildren(h("span", { class: open ? "lock-icon open" : "lock-icon", "aria-hidden": "true" }), open ? "Unlocked" : "Locked");
  lock.title = open ? "Items can be dragged. Click to lock." : "Items cannot be moved. Click to unlock.";
  lock.classList.toggle("on", open);
  $("map-svg").classList.toggle("locked", locked);
  $("map-link").classList.toggle("hidden", locked);
  renderPauseButton();
}

// Draws again what the caller's role decides, after the role changed.
function redrawForRole() {
  if (isLocked()) setLinkMode(false);
  renderLockButtons();
  if (selectedId != null) renderDetail();
  refreshFaultViews();
}

async function toggleLock() {
  const map = M.mapById.get(M.current);
  if (!map) return;
  const locked = map.locked === false;
  try {
    await send("PUT", `/api/maps/${map.id}`, { name: map.name, sort_order: map.sort_order, start_item_id: map.start_item_id ?? null, locked });
  } catch {
    return;
  }
  map.locked = locked;
  setLinkMode(false);
  rerenderMap();
  if (locked) hint("");
  else hint("Unlocked: drag items, use Link to connect them, click a link to delete it, or double-click empty space to add a device.", 6000);
}

const pauseArm = { until: 0, timer: 0 };
function pausedThroughParents(map) {
  return !map.paused && map.paused_effective;
}

function renderPauseButton() {
  const map = M.mapById.get(M.current);
  const btn = $("map-pause");
  const tag = $("map-paused");
  const paused = Boolean(map && map.paused);
  if (Date.now() >= pauseArm.until) {
    btn.textContent = paused ? "Resume polling" : "Pause polling";
  }
  btn.title = paused
    ? "Poll the devices on this map again."
    : "Stop polling the devices on this map and in its groups. Devices that an active map also shows keep being polled.";
  btn.classList.toggle("on", paused);
  const tagText = !map ? "" : map.paused ? "polling paused" : pausedThroughParents(map) ? "paused with its parent map" : "";
  tag.textContent = tagText;
  tag.classList.toggle("hidden", !tagText);
}

async function togglePause() {
  const map = M.mapById.get(M.current);
  if (!map) return;
  if (!map.paused && Date.now() >= pauseArm.until) {
    pauseArm.until = Date.now() + 4000;
    $("map-pause").textContent = `Pause ${groupDevices(map.id).size} devices?`;
    clearTimeout(pauseArm.timer);
    pauseArm.timer = setTimeout(renderPauseButton, 4100);
    return;
  }
  pauseArm.until = 0;
  clearTimeout(pauseArm.timer);
  const paused = !map.paused;
  try {
    await send("PUT", `/api/maps/${map.id}/paused`, { paused });
  } catch (e) {
    hint(e.message, 4000);
    renderPauseButton();
    return;
  }
  map.paused = paused;
  renderPauseButton();
  refreshMaps();
}

let hintTimer = 0;
function hint(text, ms = 0) {
  const el = $("map-hint");
  clearTimeout(hintTimer);
  el.textContent = text || "";
  el.classList.toggle("hidden", !text);
  if (text && ms > 0) hintTimer = setTimeout(() => el.classList.add("hidden"), ms);
}

function linkMode() {
  return { on: M.linking, from: M.linkFrom };
}

function setLinkFrom(itemId) {
  const before = M.linkFrom;
  M.linkFrom = itemId;
  for (const id of [before, itemId]) if (id != null && M.nodes.has(id)) updateNode(M.nodes.get(id));
  if (itemId == null) rubber(null);
}

function setLinkMode(on) {
  const allowed = Boolean(on) && !isLocked();
  M.linking = allowed;
  $("map-link").classList.toggle("on", allowed);
  $("map-svg").classList.toggle("linking", allowed);
  setLinkFrom(null);
  if (allowed) hint("Click the first item to link. Esc stops.");
  else if (on === false && $("map-hint").textContent.startsWith("Click the first item")) hint("");
}

function rubber(point) {
  let line = M.rubber;
  if (!point || M.linkFrom == null) {
    line?.remove();
    M.rubber = null;
    return;
  }
  const from = M.nodes.get(M.linkFrom)?.item;
  if (!from) return;
  if (!line) {
    line = M.rubber = s("line", { class: "rubber" });
    $("layer-flow").append(line);
  }
  line.setAttribute("x1", from.x);
  line.setAttribute("y1", from.y);
  line.setAttribute("x2", point.x);
  line.setAttribute("y2", point.y);
}

async function linkClick(item) {
  if (item.kind === "label") return;
  if (M.linkFrom == null) {
    setLinkFrom(item.id);
    hint("Now click the item to link it to.");
    return;
  }
  if (M.linkFrom === item.id) {
    setLinkFrom(null);
    hint("Click the first item to link. Esc stops.");
    return;
  }
  const from = M.linkFrom;
  setLinkFrom(null);
  try {
    await send("POST", `/api/maps/${M.current}/links`, { from_item_id: from, to_item_id: item.id });
  } catch (e) {
    hint(e.message);
    return;
  }
  hint("Linked, and the poll sweep follows it. Click the next item, or Esc to stop.");
  refreshMaps();
}

function pickLink(rec, e) {
  const before = M.pickedLink;
  M.pickedLink = rec;
  if (before) updateLink(before);
  const pop = $("link-pop");
  if (!rec) {
    pop.classList.add("hidden");
    return;
  }
  updateLink(rec);
  const name = (id) => {
    const node = M.nodes.get(id);
    return node ? node.t1.textContent : "?";
  };
  pop.querySelector(".link-pop-name").textContent = `${name(rec.a)} – ${name(rec.b)}`;
  const stage = $("map-svg").getBoundingClientRect();
  pop.style.left = `${e.clientX - stage.left}px`;
  pop.style.top = `${e.clientY - stage.top}px`;
  pop.classList.remove("hidden");
}

async function deletePickedLink() {
  const rec = M.pickedLink;
  if (!rec) return;
  pickLink(null);
  try {
    await api(`/api/maps/${M.current}/links/${rec.id}`, { method: "DELETE" });
  } catch (e) {
    hint(e.message, 4000);
    return;
  }
  hint("Link deleted; the poll sweep is recomputed.", 3000);
  refreshMaps();
}

// Screen point of a pointer event to map units.
function toMap(e) {
  const r = $("map-svg").getBoundingClientRect();
  return { x: (e.clientX - r.left - M.tx) / M.scale, y: (e.clientY - r.top - M.ty) / M.scale };
}

function moveNode(node, x, y) {
  node.item.x = x;
  node.item.y = y;
  node.g.setAttribute("transform", `translate(${x},${y})`);
  for (const rec of M.linksOfItem.get(node.item.id) || []) {
    for (const line of [rec.line, rec.hit]) {
      if (rec.a === node.item.id) {
        line.setAttribute("x1", x);
        line.setAttribute("y1", y);
      } else {
        line.setAttribute("x2", x);
        line.setAttribute("y2", y);
      }
    }
    indexLink(rec);
    showLink(rec);
  }
  indexNode(node);
  minimapChanged();
}

function setupMap() {
  const svg = $("map-svg");
  // The desktop program's engine has no command line to import with: its
  // maps are made in the map switcher.
  if (servedByLocalEngine()) $("map-empty").replaceChildren("No maps yet. Make one with ", h("b", null, "New map"), ".");
  rankBadges();
  let pan = null;
  let drag = null;
  svg.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    const g = e.target.closest(".item");
    if (g) {
      const node = M.nodes.get(Number(g.dataset.id));
      if (!node) return;
      M.pressing = true;
      const p = toMap(e);
      drag = { node, dx: node.item.x - p.x, dy: node.item.y - p.y, x0: node.item.x, y0: node.item.y, moved: false };
      svg.setPointerCapture(e.pointerId);
      return;
    }
    pan = { x: e.clientX, y: e.clientY, tx: M.tx, ty: M.ty, moved: false };
    svg.setPointerCapture(e.pointerId);
  });
  svg.addEventListener("pointermove", (e) => {
    if (M.linking && M.linkFrom != null) rubber(toMap(e));
    if (drag) {
      if (isLocked() || M.linking) return;
      const p = toMap(e);
      let x = p.x + drag.dx;
      let y = p.y + drag.dy;
      if (!drag.moved && Math.abs(x - drag.x0) + Math.abs(y - drag.y0) <= 2) return;
      drag.moved = true;
      if (store.get("pelmo.snap", "off") === "on") {
        x = Math.round(x / 22) * 22;
        y = Math.round(y / 22) * 22;
      }
      moveNode(drag.node, x, y);
      return;
    }
    if (pan) {
      const dx = e.clientX - pan.x;
      const dy = e.clientY - pan.y;
      if (!pan.moved && Math.abs(dx) + Math.abs(dy) <= 3) return;
      pan.moved = true;
      svg.classList.add("panning");
      M.tx = pan.tx + dx;
      M.ty = pan.ty + dy;
      applyTransform();
    }
  });
  const release = async () => {
    if (drag) {
      const { node, moved } = drag;
      drag = null;
      M.pressing = false;
      if (moved) {
        const x = Math.round(node.item.x);
        const y = Math.round(node.item.y);
        // A refused move goes back to where the server keeps the item.
        send("PUT", `/api/maps/${M.current}/items/${node.item.id}/position`, { x, y }).catch((e) => {
          toast(errorText(e), 5000);
          refreshMaps();
        });
        scheduleMinimap();
      } else {
        itemClick(node.item);
      }
      if (M.refreshWanted) {
        M.refreshWanted = false;
        refreshMaps();
      }
      return;
    }
    if (pan) {
      const moved = pan.moved;
      pan = null;
      svg.classList.remove("panning");
      if (!moved) {
        closeDetail();
        pickLink(null);
      }
    }
  };
  svg.addEventListener("pointerup", release);
  svg.addEventListener("pointercancel", release);
  svg.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      const factor = Math.exp(-e.deltaY * (e.ctrlKey ? 0.01 : 0.0015));
      const scale = Math.min(6, Math.max(0.05, M.scale * factor));
      const r = svg.getBoundingClientRect();
      const px = e.clientX - r.left;
      const py = e.clientY - r.top;
      const mx = (px - M.tx) / M.scale;
      const my = (py - M.ty) / M.scale;
      M.scale = scale;
      M.tx = px - mx * scale;
      M.ty = py - my * scale;
      applyTransform();
    },
    { passive: false },
  );
  // Where each of the last two primary presses fell: the map open then and
  // the item or link under the pointer, or null off the map. A double-click
  // acts only when both fell on the same thing of the map still open: its
  // first click can open a map (a door, a menu entry, the switcher) and leave
  // under the second what nobody chose.
  const presses = [null, null];
  document.addEventListener(
    "pointerdown",
    (e) => {
      let press = null;
      if (e.button === 0 && svg.contains(e.target)) {
        const t = mapTarget(e);
        press = { map: M.current, item: t.item ? t.item.id : null, link: Boolean(t.link) };
      }
      presses.shift();
      presses.push(press);
    },
    true,
  );
  const samePress = (a, b) => Boolean(a && b) && a.map === b.map && a.item === b.item && a.link === b.link;
  // The clicks the browser counts as one (a mouse press's click count) belong
  // to the map open at the first of them: a later one on a map that an
  // earlier one opened does nothing there, neither on an item nor on a link
  // nor on the empty space.
  let clicksMap = null;
  let ignored = false;
  document.addEventListener(
    "mousedown",
    (e) => {
      if (e.detail <= 1) clicksMap = M.current;
      ignored = e.detail > 1 && M.current !== clicksMap && svg.contains(e.target);
      if (!ignored) return;
      // This press has started a drag or a pan already.
      drag = null;
      pan = null;
      M.pressing = false;
    },
    true,
  );
  document.addEventListener(
    "click",
    (e) => {
      if (ignored && e.detail > 1 && svg.contains(e.target)) e.stopPropagation();
    },
    true,
  );
  svg.addEventListener("dblclick", (e) => {
    const [first, second] = presses;
    if (!samePress(first, second) || first.map !== M.current || first.link) return;
    if (first.item != null) {
      const node = M.nodes.get(first.item);
      if (node && node.item.kind === "label" && isAdmin()) editNote(node.item, false);
      return;
    }
    if (isLocked() || M.linking) return;
    const p = toMap(e);
    openForm(null, { mapId: M.current, x: p.x, y: p.y });
  });
  $("map-up").addEventListener("click", () => {
    const back = M.history.pop();
    if (back != null) openMap(back, false);
  });
  $("map-fit").addEventListener("click", fitMap);
  $("map-lock").addEventListener("click", toggleLock);
  $("map-pause").addEventListener("click", togglePause);
  $("map-link").addEventListener("click", () => setLinkMode(!M.linking));
  $("map-order").addEventListener("click", () => {
    M.showOrder = !M.showOrder;
    $("map-order").classList.toggle("on", M.showOrder);
    renderOrderOverlay();
  });
  $("link-pop-del").addEventListener("click", deletePickedLink);
  $("map-lens").addEventListener("change", (e) => setLens(e.target.value));
  document.addEventListener("keydown", (e) => {
    if (/^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement?.tagName || "")) return;
    if (e.key === "Escape") {
      if (M.linking) {
        setLinkMode(false);
        hint("");
      } else if (M.pickedLink) pickLink(null);
      else closeDetail();
    } else if ((e.key === "Delete" || e.key === "Backspace") && view === "maps" && M.pickedLink && $("dialog").classList.contains("hidden")) {
      e.preventDefault();
      deletePickedLink();
    }
  });
  new ResizeObserver(([entry]) => {
    M.stage = { w: entry.contentRect.width, h: entry.contentRect.height };
    scheduleMinimap();
    fx.resize();
    cullView();
  }).observe($("map-svg"));
}

function itemClick(item) {
  if (M.linking) {
    linkClick(item);
  } else if (item.kind === "device") {
    select(selectedId === item.device_id ? null : item.device_id);
  } else if (item.kind === "submap" && M.mapById.has(item.submap_id)) {
    openMap(item.submap_id);
  }
}

// ---- Lenses and key ----

const LENS_KEY = {
  state: [["up", "up"], ["suspect", "suspect"], ["new", "down, new"], ["acked", "down, acknowledged"], ["behind", "behind a failure"], ["paused", "paused"]],
  latency: [[1, "under 10 ms"], [2, "10 to 50"], [3, "50 to 150"], [4, "over 150"]],
  loss: [[1, "no loss"], [2, "under 2 %"], [3, "2 to 10 %"], [4, "over 10 %"]],
  changes: [[4, "5 min, or flapping"], [3, "1 h"], [2, "24 h"], [1, "older"]],
  uptime: [[4, "rebooted in the last hour"], [3, "today"], [1, "longer"]],
};

function setLens(lens) {
  M.lens = Object.hasOwn(LENS_KEY, lens) ? lens : "state";
  store.set("pelmo.lens", M.lens);
  $("map-lens").value = M.lens;
  $("map-svg").classList.toggle("lens-on", M.lens !== "state");
  $("legend").replaceChildren(
    ...LENS_KEY[M.lens].map(([swatch, text]) => {
      const sw = typeof swatch === "number" ? h("i", { class: "lgb", style: `background: var(--lb${swatch})` }) : h("i", { class: "lgb " + swatch });
      return h("span", null, sw, text);
    }),
  );
  for (const node of M.nodes.values()) if (node.item.kind === "device") refreshNode(node);
}

// ---- Live edits ----

const pending = { devices: false, maps: false, timer: 0 };
function onChanged(m) {
  pending.devices = pending.devices || Boolean(m.devices);
  pending.maps = pending.maps || Boolean(m.maps);
  clearTimeout(pending.timer);
  pending.timer = setTimeout(applyChanges, 150);
}

async function applyChanges() {
  const { devices: dev, maps } = pending;
  pending.devices = pending.maps = false;
  const before = deviceById.get(selectedId);
  if (dev) await loadDevices().catch(() => {});
  if (dev || maps) await refreshMaps();
  if (selectedId == null) return;
  const after = deviceById.get(selectedId);
  if (!after) select(null);
  else if (maps || JSON.stringify(before) !== JSON.stringify(after)) whenNotTyping($("detail"), renderDetail);
}


async function refreshMaps() {
  if (!M.loaded) return;
  if (M.pressing) {
    M.refreshWanted = true;
    return;
  }
  let lists;
  try {
    lists = await readMapLists();
  } catch {
    return;
  }
  if (M.pressing) {
    M.refreshWanted = true;
    return;
  }
  takeMapLists(lists);
  if (M.mapById.has(M.current)) rerenderMap();
  else if (M.maps.length) openMap(M.maps[0].id, false);
  else {
    M.current = null;
    renderMap();
  }
}

// ---- Overview ----

let minimapQueued = false;
function scheduleMinimap() {
  if (minimapQueued) return;
  minimapQueued = true;
  requestAnimationFrame(() => {
    minimapQueued = false;
    drawMinimap();
  });
}

function minimapFrame() {
  const canvas = $("minimap");
  const items = M.itemsByMap.get(M.current) || [];
  if (!items.length) return null;
  const xs = items.map((it) => it.x);
  const ys = items.map((it) => it.y);
  const x0 = Math.min(...xs) - 80;
  const y0 = Math.min(...ys) - 80;
  const bw = Math.max(...xs) + 80 - x0;
  const bh = Math.max(...ys) + 80 - y0;
  const k = Math.min((canvas.width - 12) / bw, (canvas.height - 12) / bh);
  const ox = (canvas.width - bw * k) / 2 - x0 * k;
  const oy = (canvas.height - bh * k) / 2 - y0 * k;
  return { k, ox, oy };
}

// The overview's links and nodes are drawn into a layer of their own, again
// only when one of them changed (minimapChanged); a pan or a zoom only lays
// the view's rectangle over that layer.
const minimap = { layer: null, stale: true, frame: null, theme: null };
function minimapChanged() {
  minimap.stale = true;
}

function drawMinimapLayer(canvas) {
  if (!minimap.layer) minimap.layer = document.createElement("canvas");
  const layer = minimap.layer;
  if (layer.width !== canvas.width) layer.width = canvas.width;
  if (layer.height !== canvas.height) layer.height = canvas.height;
  const g = layer.getContext("2d");
  g.clearRect(0, 0, layer.width, layer.height);
  minimap.stale = false;
  minimap.theme = themeGeneration;
  minimap.frame = minimapFrame();
  const f = minimap.frame;
  if (!f) return;
  const X = (x) => x * f.k + f.ox;
  const Y = (y) => y * f.k + f.oy;
  g.lineWidth = 1;
  for (const rec of M.linkRecs) {
    const a = M.nodes.get(rec.a)?.item;
    const b = M.nodes.get(rec.b)?.item;
    if (!a || !b) continue;
    g.strokeStyle = cssVar(rec.state === "down" || rec.state === "shadow" ? "--down" : rec.state === "warn" ? "--suspect" : "--link");
    g.globalAlpha = rec.state === "shadow" ? 0.3 : rec.state ? 0.9 : 0.5;
    g.beginPath();
    g.moveTo(X(a.x), Y(a.y));
    g.lineTo(X(b.x), Y(b.y));
    g.stroke();
  }
  g.globalAlpha = 1;
  const colour = { up: "--up", suspect: "--suspect", warn: "--suspect", down: "--down", unknown: "--unknown", paused: "--line" };
  let fill = null;
  for (const node of M.nodes.values()) {
    if (node.item.kind === "label") continue;
    const c = cssVar(colour[node.state] || "--unknown");
    if (c !== fill) g.fillStyle = fill = c;
    const w = Math.max(3, node.w * f.k);
    const hh = Math.max(2.5, node.h * f.k);
    g.fillRect(X(node.item.x) - w / 2, Y(node.item.y) - hh / 2, w, hh);
  }
}

function drawMinimap() {
  const canvas = $("minimap");
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (view !== "maps" || !pageVisible()) return;
  if (minimap.stale || minimap.theme !== themeGeneration || minimap.layer.width !== canvas.width || minimap.layer.height !== canvas.height) {
    drawMinimapLayer(canvas);
  }
  const f = minimap.frame;
  if (!f) return;
  g.drawImage(minimap.layer, 0, 0);
  const X = (x) => x * f.k + f.ox;
  const Y = (y) => y * f.k + f.oy;
  const { w, h: hgt } = stageSize();
  const vx = X(-M.tx / M.scale);
  const vy = Y(-M.ty / M.scale);
  const vw = (w / M.scale) * f.k;
  const vh = (hgt / M.scale) * f.k;
  g.fillStyle = cssVar("--accent-soft");
  g.fillRect(vx, vy, vw, vh);
  g.strokeStyle = cssVar("--accent");
  g.lineWidth = 1.5;
  g.strokeRect(vx, vy, vw, vh);
}

function setupMinimap() {
  const canvas = $("minimap");
  let dragging = false;
  const jump = (e) => {
    const f = minimapFrame();
    if (!f) return;
    const r = canvas.getBoundingClientRect();
    const cx = ((e.clientX - r.left) * canvas.width) / r.width;
    const cy = ((e.clientY - r.top) * canvas.height) / r.height;
    centreOn((cx - f.ox) / f.k, (cy - f.oy) / f.k);
  };
  canvas.addEventListener("pointerdown", (e) => {
    e.stopPropagation();
    dragging = true;
    canvas.setPointerCapture(e.pointerId);
    jump(e);
  });
  canvas.addEventListener("pointermove", (e) => dragging && jump(e));
  canvas.addEventListener("pointerup", () => (dragging = false));
  canvas.addEventListener("wheel", (e) => e.stopPropagation(), { passive: true });
}

// ---- Live stream ----

// A stream that stays open this long counts as working again: only then does
// the reconnect delay start again from one second, so a proxy that accepts and
// drops the socket at once does not make the page reload everything each second.
const STREAM_STEADY_MS = 10000;
const stream = { ws: null, retryMs: 1000, wasOpen: false, openedAt: 0, timer: 0 };

function connectStream() {
  stream.timer = 0;
  if (session.lost) return;
  const url = API.replace(/^http/, "ws") + "/api/stream" + (TOKEN ? "?token=" + encodeURIComponent(TOKEN) : "");
  const ws = new WebSocket(url);
  stream.ws = ws;
  ws.onopen = () => {
    stream.openedAt = Date.now();
    if (stream.wasOpen) onChanged({ devices: true, maps: true });
    stream.wasOpen = true;
  };
  ws.onmessage = (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    if (m && typeof m === "object") dispatch(m);
  };
  ws.onclose = () => {
    stream.ws = null;
    playback.reset();
    if (session.lost) return;
    if (session.me && session.me.auth_required) api("/api/auth/me").catch(() => {});
    if (stream.openedAt && Date.now() - stream.openedAt >= STREAM_STEADY_MS) stream.retryMs = 1000;
    stream.openedAt = 0;
    streamCurrent(false);
    stream.timer = setTimeout(connectStream, stream.retryMs);
    stream.retryMs = Math.min(30000, stream.retryMs * 2);
  };
}

function dispatch(m) {
  switch (m.type) {
    case "status":
      applyStatusMessage(m);
      streamCurrent(true);
      break;
    case "probes":
      playback.enqueue(m);
      break;
    case "changed":
      onChanged(m);
      break;
    case "status_changed":
      onStatusChanged(m);
      if (m.id === selectedId) renderDetailEvents();
      break;
    case "acks":
      loadOutages();
      break;
    case "snmp_polled":
      if (m.id === selectedId) renderDetailSnmp();
      break;
    default:
  }
}

// ---- Animation choice ----

let anim = "sweep";
let motion = true;
const reducedMotion = matchMedia("(prefers-reduced-motion: reduce)");

function storedAnim() {
  const a = store.get("pelmo.anim");
  if (a === "sweep" || a === "changes" || a === "off") return a;
  const old = store.get("pelmo.motion");
  if (old === "off") return "off";
  if (old === "on") return "sweep";
  return null;
}

function renderAnim() {
  const stored = storedAnim();
  const choice = stored ?? (reducedMotion.matches ? "changes" : "sweep");
  const left = anim === "sweep" && choice !== "sweep";
  anim = choice;
  motion = anim === "sweep";
  const select = $("map-anim");
  select.value = anim;
  select.title =
    anim === "sweep"
      ? "Every probe moves across the map as the server sends it."
      : anim === "changes"
        ? stored == null && reducedMotion.matches
          ? "Only state changes move, because the system asks for reduced motion (on Windows: Settings > Accessibility > Visual effects > Animation effects). Choose Sweep to see every probe."
          : "Only state changes move."
        : "Nothing moves.";
  document.body.classList.toggle("calm", anim === "off");
  if (left) {
    fx.clear();
    playback.reset();
  }
}

function setupAnim() {
  $("map-anim").addEventListener("change", (e) => {
    store.set("pelmo.anim", e.target.value);
    renderAnim();
  });
  reducedMotion.addEventListener("change", () => {
    if (storedAnim() == null) renderAnim();
  });
  renderAnim();
}

// ---- Sweep playback ----

const mapShown = () => view === "maps" && M.current != null;

// Stands for a device whose item has no node.
const NOT_DRAWN = Object.freeze({ shown: false });

const playback = {
  BUFFER_MS: 350,
  MAX_QUEUE: 4000,
  offset: null,
  queue: [],
  enqueue(m) {
    if (!pageVisible() || !mapShown() || !motion) return;
    // A message names every device probed in that second: read it in place,
    // and make an event only for a device that is drawn or steps the bar.
    const sent = m.sent || [];
    const results = m.results || [];
    let latest = -Infinity;
    let timed = true;
    for (const e of sent) {
      if (!Array.isArray(e) || typeof e[1] !== "number") timed = false;
      else if (e[1] > latest) latest = e[1];
    }
    for (const e of results) {
      if (typeof e[3] !== "number") timed = false;
      else if (e[3] > latest) latest = e[3];
    }
    if (!timed) {
      for (const e of sent) onProbe(Array.isArray(e) ? e[0] : e, null);
      for (const e of results) onProbe(e[0], [e[1], e[2]]);
      return;
    }
    if (typeof m.now !== "number" && latest === -Infinity) return;
    const serverNowMs = typeof m.now === "number" ? m.now : latest;
    const target = performance.now() - serverNowMs + this.BUFFER_MS;
    if (this.offset == null || Math.abs(target - this.offset) > 2 * this.BUFFER_MS) this.offset = target;
    const nodes = this.nodesByDevice();
    for (let i = 0; i < sent.length; i++) {
      const [id, at] = sent[i];
      const node = nodes[id];
      if (node === undefined) continue;
      if (node.shown === true) this.queue.push({ due: at + this.offset, id, result: null });
      else if (M.rankOf.has(id)) this.sweepStep(at + this.offset, id);
    }
    for (let i = 0; i < results.length; i++) {
      const e = results[i];
      if (nodes[e[0]]?.shown === true) this.queue.push({ due: e[3] + this.offset, id: e[0], result: [e[1], e[2]] });
    }
    if (this.queue.length > this.MAX_QUEUE) {
      this.queue.splice(0, this.queue.length - this.MAX_QUEUE);
      this.lastStep = null;
    }
    this.queue.sort((a, b) => a.due - b.due);
    if (this.queue.length) fx.kick();
  },
  // The node that shows each device of the open map, by device id, made
  // again whenever the map's device index is: a message names every device
  // probed in its second, and two map lookups for each were most of reading it.
  byDevice: { source: null, nodes: [] },
  nodesByDevice() {
    const cache = this.byDevice;
    if (cache.source !== M.deviceToItem) {
      cache.source = M.deviceToItem;
      cache.nodes = [];
      for (const [id, item] of M.deviceToItem) cache.nodes[id] = M.nodes.get(item.id) || NOT_DRAWN;
    }
    return cache.nodes;
  },
  // A probe of a device out of the drawing shows only as the sweep bar's
  // progress, and a frame shows only the last of it: such probes due within
  // one frame of each other are played as the latest of them, so a map of
  // thousands of devices queues the few it draws rather than all of them.
  STEP_MS: 40,
  lastStep: null,
  sweepStep(due, id) {
    const last = this.lastStep;
    if (last && due >= last.due && due - last.first < this.STEP_MS) {
      last.due = due;
      last.id = id;
      return;
    }
    this.lastStep = { due, first: due, id, result: null };
    this.queue.push(this.lastStep);
  },
  release(now) {
    let n = 0;
    while (n < this.queue.length && this.queue[n].due <= now) n++;
    if (!n) return;
    const due = this.queue.splice(0, n);
    for (const e of due) {
      if (e === this.lastStep) this.lastStep = null;
      onProbe(e.id, e.result);
    }
  },
  reset() {
    this.queue = [];
    this.offset = null;
    this.lastStep = null;
  },
};

// ---- Effects ----

// Paints one frame of effects on a 2D context: the canvas cleared, then each
// bucket as one path in map coordinates. A bucket's shapes are numbers in
// runs, each led by its SHAPE code: circle x y r, line x1 y1 x2 y2, rect x y
// w h. It reads nothing but its arguments and SHAPE, so the worker that owns
// the canvas runs the same function from its source text.
const SHAPE = Object.freeze({ circle: 0, line: 1, rect: 2 });
function paintEffects(g, frame) {
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, g.canvas.width, g.canvas.height);
  if (!frame.buckets.length) return;
  g.setTransform(...frame.transform);
  g.lineCap = "round";
  for (const b of frame.buckets) {
    g.globalAlpha = b.alpha;
    g.beginPath();
    const n = b.shapes;
    for (let i = 0; i < n.length; ) {
      const op = n[i];
      if (op === SHAPE.circle) {
        g.moveTo(n[i + 1] + n[i + 3], n[i + 2]);
        g.arc(n[i + 1], n[i + 2], n[i + 3], 0, 2 * Math.PI);
        i += 4;
      } else if (op === SHAPE.line) {
        g.moveTo(n[i + 1], n[i + 2]);
        g.lineTo(n[i + 3], n[i + 4]);
        i += 5;
      } else {
        g.rect(n[i + 1], n[i + 2], n[i + 3], n[i + 4]);
        i += 5;
      }
    }
    if (b.mode === "stroke") {
      g.strokeStyle = b.colour;
      g.lineWidth = b.width;
      g.stroke();
    } else {
      g.fillStyle = b.colour;
      g.fill();
    }
  }
  g.globalAlpha = 1;
  g.setTransform(1, 0, 0, 1, 0, 0);
}

// Paints the sweep bar's fill: the left `fraction` of the canvas in `colour`
// over the bar's own track. Like paintEffects it reads only its arguments.
function paintSweep(g, sweep) {
  g.clearRect(0, 0, g.canvas.width, g.canvas.height);
  if (!sweep || !(sweep.fraction > 0)) return;
  g.fillStyle = sweep.colour;
  g.fillRect(0, 0, g.canvas.width * Math.min(1, sweep.fraction), g.canvas.height);
}

// Where the effects canvas and the sweep bar's fill are painted: in a worker
// that owns both where the browser can hand canvases to one, so neither
// rasterising the rings nor a step of the bar ever holds up the page's own
// thread or makes it lay out and re-layer the page; else in the page. Either
// way `size` and `sweepSize` set a canvas's size in pixels, `paint` shows one
// frame of effects (no buckets: blank) and `sweep` the bar's fill.
function effectsPainter(canvas, bar) {
  const offscreen =
    typeof canvas.transferControlToOffscreen === "function" &&
    typeof Worker === "function" &&
    typeof OffscreenCanvas === "function" &&
    new OffscreenCanvas(1, 1).getContext("2d") != null;
  if (offscreen) {
    try {
      const source =
        `"use strict";\nconst SHAPE = ${JSON.stringify(SHAPE)};\nconst paintEffects = ${paintEffects};\n` +
        `const paintSweep = ${paintSweep};\nlet g = null;\nlet b = null;\nlet sweep = null;\n` +
        "onmessage = (e) => {\n" +
        "  const m = e.data;\n" +
        "  if (m.canvas) {\n" +
        "    g = m.canvas.getContext(\"2d\");\n" +
        "    b = m.bar.getContext(\"2d\");\n" +
        "  } else if (m.size) [g.canvas.width, g.canvas.height] = m.size;\n" +
        "  else if (m.sweepSize) {\n" +
        "    [b.canvas.width, b.canvas.height] = m.sweepSize;\n" +
        "    paintSweep(b, sweep);\n" +
        "  } else {\n" +
        "    if (m.frame) paintEffects(g, m.frame);\n" +
        "    if (m.sweep) paintSweep(b, (sweep = m.sweep));\n" +
        "  }\n" +
        "};\n";
      const worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
      const transferred = canvas.transferControlToOffscreen();
      const barTransferred = bar.transferControlToOffscreen();
      worker.postMessage({ canvas: transferred, bar: barTransferred }, [transferred, barTransferred]);
      // A step of the bar rides with the frame drawn in the same task, so a
      // frame is one message; a step outside a frame goes on its own.
      let sweep = null;
      const flush = () => {
        if (sweep) worker.postMessage({ sweep });
        sweep = null;
      };
      return {
        inWorker: true,
        size: (w, hgt) => worker.postMessage({ size: [w, hgt] }),
        sweepSize: (w, hgt) => worker.postMessage({ sweepSize: [w, hgt] }),
        // The shapes go as typed arrays whose buffers move to the worker
        // rather than being copied.
        paint(frame) {
          for (const b of frame.buckets) b.shapes = Float64Array.from(b.shapes);
          worker.postMessage({ frame, sweep }, frame.buckets.map((x) => x.shapes.buffer));
          sweep = null;
        },
        sweep(next) {
          if (!sweep) queueMicrotask(flush);
          sweep = next;
        },
      };
    } catch {
      // A page that may not start a worker (a local file, a strict policy)
      // paints in place.
    }
  }
  const g = canvas.getContext("2d");
  const b = bar.getContext("2d");
  let last = null;
  return {
    size(w, hgt) {
      canvas.width = w;
      canvas.height = hgt;
    },
    sweepSize(w, hgt) {
      bar.width = w;
      bar.height = hgt;
      paintSweep(b, last);
    },
    paint: (frame) => paintEffects(g, frame),
    sweep: (sweep) => paintSweep(b, (last = sweep)),
  };
}

const NO_EFFECTS = { transform: [1, 0, 0, 1, 0, 0], buckets: [] };

const fx = {
  MAX: 300,
  canvas: null,
  painter: null,
  // The canvas's size in pixels, as last set.
  width: 0,
  height: 0,
  items: [],
  bars: new Map(),
  running: false,
  last: 0,
  colours: null,
  sweep: 0,
  sweepShown: null,
  sweepWidth: null,
  // Whether the canvas holds a frame: a blank canvas with nothing to draw is
  // left alone, so the browser has no new canvas to send on.
  painted: false,
  init() {
    this.canvas = $("fx");
    const bar = $("sweep-fill");
    this.painter = effectsPainter(this.canvas, bar);
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", themeChanged);
    // The bar's fill follows its box: 110 pixels wide, 60 in a narrow window.
    new ResizeObserver(([{ contentRect: box }]) => {
      this.painter.sweepSize(Math.max(1, Math.round(box.width)), Math.max(1, Math.round(box.height)));
    }).observe(bar);
    this.resize();
  },
  palette() {
    if (!this.colours) {
      this.colours = { accent: cssVar("--accent"), up: cssVar("--up"), down: cssVar("--down"), suspect: cssVar("--suspect"), track: cssVar("--line-strong") };
    }
    return this.colours;
  },
  resize() {
    if (!this.canvas) return;
    const box = this.canvas.parentNode.getBoundingClientRect();
    const w = Math.max(1, Math.round(box.width));
    const hgt = Math.max(1, Math.round(box.height));
    if (this.width !== w || this.height !== hgt) {
      this.width = w;
      this.height = hgt;
      this.painter.size(w, hgt);
      this.painted = false;
    }
    this.kick();
  },
  add(effect) {
    if (this.items.length >= this.MAX) this.items.shift();
    effect.start = performance.now();
    this.items.push(effect);
    this.kick();
    return effect;
  },
  clear() {
    this.items = [];
    this.bars.clear();
    this.sweep = 0;
    this.sweepShown = null;
    this.painter?.paint(NO_EFFECTS);
    this.painted = false;
  },
  kick() {
    if (this.running || !this.canvas) return;
    this.running = true;
    this.later(0);
  },
  // The loop's clock. Where the page paints, its animation frames, each asked
  // for `ms` after the call. Where a worker paints, the page draws nothing
  // itself and the worker's canvas is shown in the display's own frames: an
  // animation frame would only make the page run its rendering steps 25
  // times a second, so a timer runs the frame itself.
  later(ms) {
    if (this.painter.inWorker) setTimeout(() => this.frame(performance.now()), ms);
    else if (ms > 0) setTimeout(() => requestAnimationFrame((t) => this.frame(t)), ms);
    else requestAnimationFrame((t) => this.frame(t));
  },
  frame(t) {
    if (!pageVisible() || !mapShown()) {
      this.running = false;
      this.clear();
      playback.reset();
      return;
    }
    if (t - this.last < 40) {
      this.later(40 - (t - this.last));
      return;
    }
    this.last = t;
    playback.release(t);
    if (this.sweep !== this.sweepShown) writeSweep();
    const moving = this.draw(t);
    // An animation frame comes up to a display frame after its timer, so the
    // page's wait leaves room for one; a timer alone waits the whole spacing.
    if (moving || playback.queue.length) this.later(this.painter.inWorker ? 40 : 34);
    else this.running = false;
  },
  draw(t) {
    if (!this.items.length && !this.bars.size) {
      if (this.painted) this.painter.paint(NO_EFFECTS);
      this.painted = false;
      return false;
    }
    const colours = this.palette();
    const px = 1 / M.scale;
    const ease = (p) => 1 - (1 - p) ** 3;
    // A frame has a handful of looks however many shapes it draws, so they
    // are found by a scan rather than by a key made for every shape.
    const buckets = [];
    const shapes = (mode, colour, alpha, width) => {
      const a = Math.round(alpha * 10) / 10;
      if (a <= 0) return null;
      for (let i = 0; i < buckets.length; i++) {
        const b = buckets[i];
        if (b.alpha === a && b.colour === colour && b.width === width && b.mode === mode) return b.shapes;
      }
      const b = { mode, colour, alpha: a, width, shapes: [] };
      buckets.push(b);
      return b.shapes;
    };
    const pos = (itemId) => M.nodes.get(itemId)?.item;
    const items = this.items;
    let kept = 0;
    for (let i = 0; i < items.length; i++) {
      const e = items[i];
      const p = (t - e.start) / e.duration;
      if (p >= 1) continue;
      items[kept++] = e;
      if (p < 0) continue;
      if (e.kind === "ring") {
        const at = pos(e.item);
        if (!at) continue;
        const r = e.r * (0.35 + 2.25 * ease(p));
        shapes("stroke", colours[e.colour] || colours.accent, 0.95 * (1 - p), e.width * px)?.push(SHAPE.circle, at.x, at.y, r);
      } else {
        const a = pos(e.from);
        const b = pos(e.to);
        if (!a || !b) continue;
        if (e.kind === "packet") {
          const q = ease(p);
          const x = a.x + (b.x - a.x) * q;
          const y = a.y + (b.y - a.y) * q;
          shapes("stroke", colours.accent, 0.45 * (1 - p), 3.5 * px)?.push(SHAPE.line, a.x, a.y, x, y);
          shapes("fill", colours.accent, 1, 0).push(SHAPE.circle, x, y, 4.5 * px);
        } else {
          const q = p < 0.7 ? 0.5 * ease(p / 0.7) : 0.5;
          const alpha = p < 0.7 ? 1 : 1 - (p - 0.7) / 0.3;
          const x = a.x + (b.x - a.x) * q;
          const y = a.y + (b.y - a.y) * q;
          shapes("fill", colours.down, alpha, 0)?.push(SHAPE.circle, x, y, 4.5 * px);
        }
      }
    }
    items.length = kept;
    for (const [door, bar] of this.bars) {
      const node = M.nodes.get(door);
      const age = t - bar.at;
      if (!node || age > 3000) {
        this.bars.delete(door);
        continue;
      }
      const alpha = age <= 2000 ? 1 : 1 - (age - 2000) / 1000;
      const w = (node.w || 60) - 8;
      const x = node.item.x - w / 2;
      const y = node.item.y + node.h / 2 + 3 * px;
      shapes("fill", colours.track, 0.7 * alpha, 0)?.push(SHAPE.rect, x, y, w, 3 * px);
      shapes("fill", colours.accent, alpha, 0)?.push(SHAPE.rect, x, y, Math.max(2 * px, w * bar.fraction), 3 * px);
    }
    if (buckets.length || this.painted) {
      this.painter.paint({ transform: [M.scale, 0, 0, M.scale, M.tx, M.ty], buckets });
    }
    this.painted = buckets.length > 0;
    return this.items.length > 0 || this.bars.size > 0;
  },
};

// The bar's width is its record; the fill a user sees is painted from it on
// the bar's canvas, which a step never lays out or re-layers.
function writeSweep(force = false) {
  fx.sweepShown = fx.sweep;
  // Probes of one step of the bar leave its style, and so the page, alone.
  const percent = (fx.sweep * 100).toFixed(1);
  const width = percent + "%";
  if (fx.sweepWidth === width && !force) return;
  fx.sweepWidth = width;
  $("sweep-bar").style.width = width;
  fx.painter?.sweep({ fraction: Number(percent) / 100, colour: fx.palette().accent });
}

function setSweep(fraction) {
  fx.sweep = fraction;
  writeSweep();
}

function ring(item, r, duration, colour, width) {
  return fx.add({ kind: "ring", item, r, duration, colour, width });
}

function onProbe(deviceId, result) {
  if (!motion) return;
  const item = M.deviceToItem.get(deviceId);
  const node = item && M.nodes.get(item.id);
  if (!node) return;
  if (!result) {
    if (M.rankOf.has(deviceId) && M.sweepTotal > 0) fx.sweep = (M.rankOf.get(deviceId) + 1) / M.sweepTotal;
    // An effect off screen would never be seen.
    if (!nodeOnScreen(node)) return;
    if (item.kind === "submap") doorProbe(node, deviceId);
    else deviceProbe(node, deviceId);
    return;
  }
  const [ok] = result;
  if (!nodeOnScreen(node)) return;
  if (item.kind === "device") {
    const r = node.probeRing;
    if (r && performance.now() - r.start < r.duration) r.colour = ok ? "up" : "down";
    if (!ok) lostPacket(node);
  } else if (!ok) {
    const now = performance.now();
    if (node.flashAt == null || now - node.flashAt >= 500) {
      node.flashAt = now;
      ring(item.id, Math.max(14, node.h / 2 + 4), 700, "down", 2);
    }
  }
}

function deviceProbe(node, deviceId) {
  node.probeRing = ring(node.item.id, Math.max(14, node.h / 2 + 6), 900, "accent", 3);
  travel(node, PelmoLogic.packetMs(statusById.get(deviceId)?.last_rtt_ms));
}

function doorProbe(node, deviceId) {
  const seq = M.doorSeq.get(node.item.id)?.get(deviceId);
  const now = performance.now();
  if (seq) {
    fx.bars.set(node.item.id, { fraction: (seq.i + 1) / seq.size, at: now });
    fx.kick();
  }
  if (node.rippleAt != null && now - node.rippleAt < 300) return;
  node.rippleAt = now;
  ring(node.item.id, Math.max(14, node.h / 2 + 6), 900, "accent", 3);
  travel(node, 360);
}

function changePulse(deviceId, state) {
  if (anim === "off" || view !== "maps" || !pageVisible()) return;
  const item = (M.directItems.get(deviceId) || [])[0] || (M.doorsOfDevice.get(deviceId) || [])[0];
  const node = item && M.nodes.get(item.id);
  if (!node || !nodeOnScreen(node)) return;
  const colour = state === "down" ? "down" : state === "up" ? "up" : state === "suspect" ? "suspect" : "accent";
  ring(item.id, Math.max(22, node.h / 2 + 14), 1800, colour, 4);
}

function lostPacket(node) {
  const parent = M.parent.get(node.item.id);
  if (parent != null) fx.add({ kind: "lost", from: parent, to: node.item.id, duration: 700 });
}

function travel(node, duration = 360) {
  const parent = M.parent.get(node.item.id);
  if (parent != null) fx.add({ kind: "packet", from: parent, to: node.item.id, duration });
}

// ---- Page start ----

// The page's periodic work, which ends with its sign-in.
const repeating = [];

function every(ms, run) {
  if (!session.lost) repeating.push(setInterval(run, ms));
}

// Ends all that would ask the server again once the sign-in has ended: the
// periodic reads and the live stream with its reconnection.
function stopAsking() {
  for (const timer of repeating) clearInterval(timer);
  repeating.length = 0;
  clearTimeout(stream.timer);
  stream.timer = 0;
  stream.ws?.close();
}

async function main() {
  setupAccount();
  for (;;) {
    const found = await session.identify();
    if (found === "ok") break;
    if (found === "signin") {
      showSignIn("");
      return;
    }
    showEngineLine("engine not reachable");
    await sleep(5000);
  }
  applyRole();
  // The device list is asked for first and the page set up while it comes,
  // with the view it opens in already in place.
  const firstView = store.get("pelmo.view") === "devices" ? "devices" : "maps";
  markView(firstView);
  const loading = loadDevices(firstView === "devices" ? showFirstRows : null);
  fx.init();
  setupMap();
  setupAnim();
  setupUx();
  setLens(store.get("pelmo.lens", "state"));
  setupMinimap();
  setupSearch();
  setupForm();
  const list = $("list");
  list.addEventListener("scroll", () => drawListWindow(false), { passive: true });
  new ResizeObserver(() => drawListWindow(false)).observe(list);
  $("view-maps").addEventListener("click", () => showView("maps"));
  $("view-devices").addEventListener("click", () => showView("devices"));
  document.addEventListener("visibilitychange", onVisibility);
  M.nodeText = store.get("pelmo.nodetext", "rtt");
  const bridge = Promise.resolve(desk.init()).catch(() => {});
  try {
    await loading;
  } catch {
    if (!session.lost) showEngineLine("engine not reachable");
  }
  await Promise.all([loadOutages(), loadFlaps(), bridge].map((p) => Promise.resolve(p).catch(() => {})));
  renderFaultButton();
  showView(firstView);
  connectStream();
  every(300000, () => pageVisible() && loadFlaps());
  refreshEngine();
  every(5000, refreshEngine);
  every(5000, () => {
    refreshSparklines();
    tickAges();
    if (selectedId != null && pageVisible()) renderDetailGraph();
  });
}

main();
