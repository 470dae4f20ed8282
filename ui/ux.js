"use strict";
// Operator tools: right-click menus, the hover card, the fault tray,
// acknowledgements, notes, appearance, keyboard help and the desktop bridge.
// Loading this file only declares; the page start calls setupUx.

// Takes from logic.js: PelmoLogic
// Takes from admin.js: adm, isAdmin, renderUserPanel
// Takes from app.js: ageOf, api, changePulse, countStates, deletePickedLink, deviceById, devices,
//   drawSpark, fitMap, fmtAge, fmtBps, fmtLoss, fmtRtt, freeSpot, goToDevice, groupDevices,
//   groupState, hint, isLocked, itemState, linkMode, loadDevices, M, openForm, openMap,
//   refreshAllMapStatus, refreshMaps, refreshNode, renderDetail, renderDetailStatus, rowById,
//   scheduleMinimap, select, selectedId, send, serverNow, setLens, setLinkFrom, setLinkMode,
//   setStartHere, showView, stateOf, statusById, store, themeChanged, TOKEN, updateRow, view,
//   viewCentre, windowIds

// ---- Small shared helpers ----

// The form controls' live state, set as properties: a "value" or "checked"
// attribute is only the default that a form reset returns to.
const LIVE_PROPS = new Set(["value", "checked", "disabled", "selected"]);

// Builds an element, for every script of the page. Text children and the
// "text" property become text nodes, never markup, so server texts can go
// anywhere. A null, undefined or false property is left out; "on..."
// functions become listeners; other properties become attributes (true as
// an empty one).
function h(tag, props, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = String(v);
    else if (k.startsWith("on") && typeof v === "function") e.addEventListener(k.slice(2), v);
    else if (LIVE_PROPS.has(k)) e[k] = v;
    else e.setAttribute(k, v === true ? "" : String(v));
  }
  for (const kid of kids.flat(Infinity)) if (kid != null && kid !== false) e.append(kid);
  return e;
}

const errorText = (e) => (e && e.message) || String(e);

// ---- Preferences ----

// Each person's choices, in local storage under "pelmo." (through the page's
// storage wrapper, which never fails).
const prefs = {
  get: (key, fallback) => store.get("pelmo." + key, fallback),
  set: (key, value) => store.set("pelmo." + key, value),
  drop: (key) => store.remove("pelmo." + key),
  // A JSON object or array, or `fallback` for anything else.
  json(key, fallback) {
    const v = store.getJson("pelmo." + key);
    return v !== null && typeof v === "object" ? v : fallback;
  },
};

const ACCENTS = [
  ["blue", "#3b74ff"],
  ["violet", "#7c5cff"],
  ["teal", "#0fa5a0"],
  ["cyan", "#0ea5e9"],
  ["magenta", "#d946ef"],
  ["slate", "#64748b"],
];

// ---- Toast and clipboard ----

let toastEl = null;
let toastTimer = 0;

function toast(text, ms = 2600) {
  if (!toastEl) {
    toastEl = h("div", { class: "toast", role: "status", "aria-live": "polite" });
    Object.assign(toastEl.style, {
      position: "fixed",
      left: "50%",
      bottom: "22px",
      transform: "translateX(-50%)",
      zIndex: "70",
      background: "var(--fg)",
      color: "var(--bg)",
      padding: "7px 14px",
      borderRadius: "999px",
      fontSize: "12px",
      boxShadow: "var(--shadow)",
      pointerEvents: "none",
      maxWidth: "80vw",
      whiteSpace: "nowrap",
      overflow: "hidden",
      textOverflow: "ellipsis",
    });
    document.body.append(toastEl);
  }
  toastEl.textContent = text;
  toastEl.classList.remove("hidden");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toastEl.classList.add("hidden"), ms);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // No clipboard interface outside a secure context: the old copy command.
  }
  const area = h("textarea", { "aria-hidden": "true", readonly: true });
  area.value = text;
  Object.assign(area.style, { position: "fixed", left: "-9999px", top: "0", opacity: "0" });
  document.body.append(area);
  area.select();
  let done = false;
  try {
    done = document.execCommand("copy");
  } catch {
    done = false;
  }
  area.remove();
  return done;
}

// ---- Desktop bridge ----

// The desktop window's command bridge, present only inside the Pelmo app.
function bridgeInvoke() {
  const core = window.__PELMO__ && window.__PELMO__.core;
  if (core && typeof core.invoke === "function") return core.invoke.bind(core);
  return null;
}

const desk = {
  ok: false,
  info: { winbox: false },
  ready: null,
  // Probes once; every later call gives the same settled promise.
  init() {
    if (!desk.ready) {
      desk.ready = (async () => {
        const invoke = bridgeInvoke();
        if (!invoke) return;
        try {
          const info = await invoke("tools_info", {});
          desk.info = { winbox: Boolean(info && info.winbox) };
          desk.ok = true;
        } catch {
          desk.ok = false;
        }
      })();
    }
    return desk.ready;
  },
  call(name, args) {
    const invoke = bridgeInvoke();
    if (!desk.ok || !invoke) return Promise.reject(new Error("Needs the Pelmo desktop app"));
    return invoke(name, args);
  },
  // Asks the shell again whether WinBox is found now (the tools window may
  // have set its place since): true or false, or null when the shell gives no
  // answer. `ok` keeps what the page's start was told.
  async winboxNow() {
    try {
      const info = await desk.call("tools_info", {});
      return Boolean(info && info.winbox);
    } catch {
      return null;
    }
  },
};

// An IPv6 literal goes in brackets inside a web address.
function webAddress(address, https) {
  const host = String(address).includes(":") ? `[${address}]` : String(address);
  return `${https ? "https" : "http"}://${host}/`;
}

function openTab(url) {
  window.open(url, "_blank", "noopener,noreferrer");
}

async function launchDevice(device, purpose) {
  if (!desk.ok) {
    if (purpose === "web") {
      openTab(webAddress(device.address, false));
      toast("Opened without signing in: saved accounts are used by the Pelmo desktop app only.", 5000);
    } else {
      toast("WinBox opens from the Pelmo desktop app.", 4000);
    }
    return;
  }
  let answer;
  try {
    answer = await send("POST", "/api/launch", { device_id: device.id, purpose });
  } catch (e) {
    toast(errorText(e), 5000);
    return;
  }
  try {
    const reply = await desk.call("launch_device", { ticket: answer.ticket, bearer: TOKEN || null });
    if (answer.note) toast(answer.note, 8000);
    else toast(String(reply ?? ""), 7000);
  } catch (e) {
    toast(errorText(e), 7000);
  }
}

async function openWeb(address, https) {
  if (!desk.ok) {
    openTab(webAddress(address, https));
    return;
  }
  try {
    await desk.call("open_web", { address, https: Boolean(https) });
  } catch (e) {
    toast(errorText(e), 5000);
  }
}

// ---- Outages and flaps ----

const openEvents = new Map();
const flaps = new Map();

// Outages of a device that started in the last 24 hours.
function flapCount(id) {
  return flaps.get(id) || 0;
}

async function loadOutages() {
  let list;
  try {
    list = await api("/api/events?open=true&limit=5000");
  } catch {
    return;
  }
  openEvents.clear();
  for (const ev of Array.isArray(list) ? list : []) {
    if (!openEvents.has(ev.device_id)) openEvents.set(ev.device_id, ev);
  }
  refreshFaultViews();
}

async function loadFlaps() {
  const since = Math.floor(serverNow()) - 86400;
  let list;
  try {
    list = await api(`/api/events?since=${since}&limit=5000`);
  } catch {
    return;
  }
  flaps.clear();
  for (const ev of Array.isArray(list) ? list : []) {
    if (ev.started_at >= since) flaps.set(ev.device_id, flapCount(ev.device_id) + 1);
  }
}

function onStatusChanged(msg) {
  if (msg.to === "down") {
    openEvents.set(msg.id, {
      id: msg.event_id,
      device_id: msg.id,
      started_at: msg.at,
      ended_at: null,
      acknowledged: false,
      acked_at: null,
      ack_note: "",
    });
    flaps.set(msg.id, flapCount(msg.id) + 1);
    if (prefs.get("sound", "off") === "on") chime(false);
  } else if (msg.from === "down") {
    openEvents.delete(msg.id);
  }
  changePulse(msg.id, msg.to);
  refreshFaultViews();
}

function isFresh(id) {
  if (stateOf(id) !== "down") return false;
  const ev = openEvents.get(id);
  return !ev || !ev.acknowledged;
}

function isAcked(id) {
  if (stateOf(id) !== "down") return false;
  const ev = openEvents.get(id);
  return Boolean(ev && ev.acknowledged);
}

// ---- Fault roles across every map ----

const estate = { sig: null, role: new Map(), rootOf: new Map() };

// Each down device is judged on the first map that holds it as a device item.
function estateFaults() {
  const down = devices.filter((d) => stateOf(d.id) === "down").map((d) => d.id);
  const sig = `${down.join(",")}|${M.items.length}|${M.links.length}`;
  if (sig === estate.sig) return estate;
  estate.sig = sig;
  estate.role = new Map();
  estate.rootOf = new Map();
  const downSet = new Set(down);
  for (const map of M.maps) {
    const items = (M.itemsByMap.get(map.id) || []).filter((it) => it.kind !== "label");
    if (!items.some((it) => it.kind === "device" && downSet.has(it.device_id))) continue;
    const byItem = new Map(items.map((it) => [it.id, it]));
    const nodes = items.map((it) => ({ id: it.id, x: it.x, y: it.y }));
    const links = (M.linksByMap.get(map.id) || []).map((l) => ({ a: l.from_item_id, b: l.to_item_id, backup: l.backup }));
    const isDown = (id) => byItem.has(id) && itemState(byItem.get(id)) === "down";
    const live = PelmoLogic.liveTree(map.start_item_id ?? null, nodes, links, isDown);
    const faults = PelmoLogic.faultRoles(nodes, links, isDown, (id) => live.hops.get(id));
    for (const it of items) {
      const r = faults.role.get(it.id);
      if (it.kind !== "device" || !r || estate.role.has(it.device_id)) continue;
      estate.role.set(it.device_id, r);
      const root = byItem.get(faults.behind.get(it.id));
      if (root && root.kind === "device") estate.rootOf.set(it.device_id, root.device_id);
    }
  }
  return estate;
}

// The item that shows a device on the open map, when the open map's fault
// analysis exists.
function openMapItemOf(id) {
  if (!M.loaded || M.current == null || !M.faults) return null;
  const own = M.directItems.get(id);
  return own && own.length > 0 ? own[0] : null;
}

function behindOf(id) {
  const item = openMapItemOf(id);
  if (item) {
    const out = [];
    for (const it of M.itemsByMap.get(M.current) || []) {
      if (it.kind === "device" && M.faults.behind.get(it.id) === item.id) out.push(it.device_id);
    }
    return out;
  }
  if (!M.loaded) return [];
  const { rootOf } = estateFaults();
  return [...rootOf].filter(([, root]) => root === id).map(([dev]) => dev);
}

// ---- Acknowledging ----

// Whether the server took the acknowledgement.
async function ackDevices(ids, note) {
  const list = [...new Set(ids)].filter((id) => stateOf(id) === "down");
  if (list.length === 0) return false;
  try {
    const answer = await send("POST", "/api/events/ack", { devices: list, note: note || "" });
    const n = answer.acknowledged;
    toast(n === 1 ? "Acknowledged." : `Acknowledged ${n}.`);
  } catch (e) {
    toast(errorText(e), 5000);
    return false;
  }
  await loadOutages();
  return true;
}

// Whether the server took the acknowledgement.
async function ackEverything(note) {
  try {
    const answer = await send("POST", "/api/events/ack", { note: note || "" });
    toast(`Acknowledged ${answer.acknowledged}.`);
  } catch (e) {
    toast(errorText(e), 5000);
    return false;
  }
  await loadOutages();
  return true;
}

async function unack(id) {
  const ev = openEvents.get(id);
  if (!ev || ev.id == null) return;
  try {
    await send("POST", `/api/events/${ev.id}/unack`);
  } catch (e) {
    toast(errorText(e), 5000);
    return;
  }
  await loadOutages();
}

function ackWithBehind(id, note) {
  return ackDevices([id, ...behindOf(id)], note);
}

// ---- Fault button, fault panel and the other views of faults ----

function renderFaultButton() {
  const btn = document.getElementById("faults");
  const down = devices.filter((d) => stateOf(d.id) === "down");
  const fresh = down.filter((d) => isFresh(d.id)).length;
  btn.classList.toggle("new", fresh > 0);
  btn.classList.toggle("acked", fresh === 0 && down.length > 0);
  btn.querySelector(".faults-text").textContent =
    fresh > 0 ? `${fresh} new` : down.length > 0 ? `${down.length} down` : "All up";
  btn.title =
    fresh > 0
      ? `${fresh} down and not acknowledged, of ${down.length} down`
      : down.length > 0
        ? `${down.length} down, all acknowledged`
        : "Nothing is down";
}

let faultTimer = 0;

function refreshFaultViews() {
  clearTimeout(faultTimer);
  faultTimer = setTimeout(() => {
    renderFaultButton();
    const panel = document.getElementById("fault-panel");
    if (!panel.classList.contains("hidden")) whenNotTyping(panel, renderFaultPanel);
    if (view === "maps") {
      if (M.loaded) refreshAllMapStatus();
    } else if (!document.hidden) {
      for (const id of windowIds()) updateRow(id);
    }
    if (selectedId != null) renderDetailStatus();
  }, 60);
}

const FAULT_ROWS = 150;
// The acknowledge-all form: open, its note (kept across redraws), and
// whether its acknowledgement is on its way.
const ackAll = { open: false, note: "", busy: false };
let showAcked = false;

function closeAckAll() {
  ackAll.open = false;
  ackAll.note = "";
}

// Acknowledges every open outage with the form's note. Done, the form closes
// and the panel is drawn at once, however the form was sent: Enter leaves the
// focus in the note, and the panel would otherwise wait for it to leave.
async function sendAckAll() {
  if (ackAll.busy) return;
  ackAll.busy = true;
  renderFaultPanel();
  const done = await ackEverything(ackAll.note.trim());
  ackAll.busy = false;
  if (done) closeAckAll();
  const panel = document.getElementById("fault-panel");
  if (!panel.classList.contains("hidden")) renderFaultPanel();
}

function downSince(id) {
  const ev = openEvents.get(id);
  if (ev && ev.started_at) return ev.started_at;
  const s = statusById.get(id);
  return (s && s.since) || 0;
}

function firstMapName(id) {
  const maps = M.loaded ? M.mapsOfDevice.get(id) : null;
  if (!maps) return "";
  for (const m of M.maps) if (maps.has ? maps.has(m.id) : maps.includes(m.id)) return m.name;
  return "";
}

// A row of the fault panel; an acknowledgement's `note` takes the age's place.
function faultRow(d, { extra = null, button = null, note = "" } = {}) {
  const since = downSince(d.id);
  const mapName = firstMapName(d.id);
  const row = h(
    "div",
    { class: "fault-row", "data-device": d.id },
    h("span", { class: "sdot down" }),
    h("span", { class: "name", text: d.name, title: d.name }),
    h("small", { class: "map-line muted", text: mapName, title: mapName }),
    extra,
    note
      ? h("span", { class: "age note", text: note, title: note })
      : h("span", { class: "age", text: since ? PelmoLogic.age(Math.max(0, serverNow() - since)) : "" }),
    button,
  );
  row.addEventListener("click", (e) => {
    if (e.target.closest("button")) return;
    closePanels();
    goToDevice(d.id);
  });
  return row;
}

function renderFaultPanel() {
  const panel = document.getElementById("fault-panel");
  const roles = M.loaded ? estateFaults() : { role: new Map(), rootOf: new Map() };
  const down = devices.filter((d) => stateOf(d.id) === "down");
  const fresh = down.filter((d) => isFresh(d.id));
  const newest = (a, b) => downSince(b.id) - downSince(a.id);
  const rows = fresh.filter((d) => roles.role.get(d.id) !== "behind").sort(newest);
  const behindCount = new Map();
  for (const d of fresh) {
    const root = roles.rootOf.get(d.id);
    if (roles.role.get(d.id) === "behind" && root != null) behindCount.set(root, (behindCount.get(root) || 0) + 1);
  }
  const shownIds = new Set(rows.map((d) => d.id));
  let behindShown = 0;
  for (const [root, n] of behindCount) if (shownIds.has(root)) behindShown += n;
  const moreBehind = fresh.length - rows.length;
  const k = rows.length + behindShown;
  const acked = down.filter((d) => isAcked(d.id)).sort(newest);

  const head = h("div", { class: "panel-head" }, h("b", {
    text: k > 0 ? `${k} new` : down.length > 0 ? "Nothing new" : "Everything is up",
  }));
  if (isAdmin() && k > 0) {
    head.append(h("button", {
      type: "button", class: "small", style: "margin-left: auto", text: "Acknowledge all",
      onclick: () => {
        if (ackAll.open) closeAckAll();
        else ackAll.open = true;
        renderFaultPanel();
      },
    }));
  }
  const parts = [head];
  if (isAdmin() && k > 0 && ackAll.open) {
    const note = h("input", {
      maxlength: 200, placeholder: "Note for everyone, optional (Enter)", "aria-label": "Note", value: ackAll.note, disabled: ackAll.busy,
    });
    note.addEventListener("input", () => (ackAll.note = note.value));
    note.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") sendAckAll();
      else if (e.key === "Escape") { closeAckAll(); renderFaultPanel(); }
    });
    parts.push(h("div", { class: "ack-all-bar" }, note,
      h("button", { type: "button", class: "small primary", text: `Acknowledge ${k}`, disabled: ackAll.busy, onclick: sendAckAll })));
    if (!ackAll.busy) setTimeout(() => note.isConnected && note.focus(), 0);
  }
  if (down.length === 0) parts.push(h("p", { class: "empty", text: "No device is down." }));
  if (rows.length > 0) {
    parts.push(h("div", { class: "sr-head", text: "New, root causes first" + (moreBehind > 0 ? ` · ${moreBehind} more behind them` : "") }));
    for (const d of rows.slice(0, FAULT_ROWS)) {
      const n = behindCount.get(d.id) || 0;
      parts.push(faultRow(d, {
        extra: n > 0 ? h("span", { class: "behind-count", text: `+${n} behind` }) : null,
        button: isAdmin() ? h("button", { type: "button", class: "small", text: "Acknowledge", onclick: () => ackWithBehind(d.id, "") }) : null,
      }));
    }
    if (rows.length > FAULT_ROWS) parts.push(h("p", { class: "empty", text: `and ${rows.length - FAULT_ROWS} more` }));
  }
  if (acked.length > 0) {
    parts.push(h("div", { class: "sr-head" },
      h("button", { type: "button", class: "small", text: showAcked ? "Hide" : "Show", onclick: () => { showAcked = !showAcked; renderFaultPanel(); } }),
      ` Acknowledged · ${acked.length}`));
    if (showAcked) {
      for (const d of acked.slice(0, FAULT_ROWS)) {
        parts.push(faultRow(d, {
          button: isAdmin() ? h("button", { type: "button", class: "small", text: "Undo", onclick: () => unack(d.id) }) : null,
          note: (openEvents.get(d.id) || {}).ack_note,
        }));
      }
      if (acked.length > FAULT_ROWS) parts.push(h("p", { class: "empty", text: `and ${acked.length - FAULT_ROWS} more` }));
    }
  }
  panel.replaceChildren(...parts);
}

// ---- Panels ----

const PANELS = ["fault-panel", "settings-panel", "user-panel"];

const panelDrawers = {
  "fault-panel": () => renderFaultPanel(),
  "settings-panel": () => {
    renderSettings();
    refreshWinboxLine();
  },
  "user-panel": () => renderUserPanel(),
};

function togglePanel(id) {
  const wasOpen = !document.getElementById(id).classList.contains("hidden");
  closePanels();
  if (wasOpen) return;
  panelDrawers[id]();
  document.getElementById(id).classList.remove("hidden");
}

// Closes every drop-down panel except the one inside `keep` (a drop-down
// area: its button with its panel).
function closePanels(keep = null) {
  for (const id of PANELS) {
    const panel = document.getElementById(id);
    if (!keep || !keep.contains(panel)) panel.classList.add("hidden");
  }
  if (!keep || !keep.contains(document.getElementById("fault-panel"))) closeAckAll();
  if (nav.isOpen() && !(keep && keep.contains(nav.panel()))) nav.close();
}

// ---- Chime ----

const chimeState = { last: 0, audio: null };

function chime(force) {
  const now = Date.now();
  if (!force && now - chimeState.last < 10000) return;
  chimeState.last = now;
  try {
    if (!chimeState.audio) chimeState.audio = new AudioContext();
    const audio = chimeState.audio;
    const t0 = audio.currentTime;
    for (const [freq, delay] of [[880, 0], [660, 0.16]]) {
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = "sine";
      osc.frequency.value = freq;
      const t = t0 + delay;
      gain.gain.setValueAtTime(0.0001, t);
      gain.gain.exponentialRampToValueAtTime(0.06, t + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.22);
      osc.connect(gain).connect(audio.destination);
      osc.start(t);
      osc.stop(t + 0.25);
    }
  } catch {
    // A page without sound simply stays quiet.
  }
}

// ---- Context menu ----

const SIZES = [["S", 10], ["M", 12], ["L", 16]];
const COLOURS = ["", "slate", "blue", "violet", "teal", "amber", "rose"];

// Entries: {head}, {sep}, {label, key, danger, disabled, title, action},
// {row, seg: [[label, value]], value, pick}, {row, swatches, value, pick},
// {row, input, enter}. Absent entries (null) are dropped.
const ctx = {
  el: null,
  isOpen() {
    return Boolean(ctx.el) && !ctx.el.classList.contains("hidden");
  },
  open(x, y, entries) {
    const el = document.getElementById("ctx");
    ctx.el = el;
    const list = [];
    for (const e of entries.filter(Boolean)) {
      if (e.sep && (list.length === 0 || list[list.length - 1].sep)) continue;
      list.push(e);
    }
    while (list.length > 0 && list[list.length - 1].sep) list.pop();
    if (list.length === 0) return;
    el.replaceChildren(...list.map(ctx.entry));
    hoverHide();
    el.classList.remove("hidden");
    const w = el.offsetWidth;
    const hgt = el.offsetHeight;
    el.style.left = `${Math.max(4, Math.min(x, window.innerWidth - w - 6))}px`;
    el.style.top = `${Math.max(4, Math.min(y, window.innerHeight - hgt - 6))}px`;
    const first = ctx.buttons()[0];
    if (first) first.focus();
  },
  close() {
    if (ctx.el) ctx.el.classList.add("hidden");
  },
  buttons() {
    return [...ctx.el.querySelectorAll("button.ctx-item:not(:disabled)")];
  },
  run(action) {
    ctx.close();
    if (action) action();
  },
  entry(e) {
    if (e.head != null) return h("div", { class: "ctx-head", title: e.head, text: e.head });
    if (e.sep) return h("div", { class: "ctx-sep", role: "separator" });
    if (e.row != null) {
      const row = h("div", { class: "ctx-row" }, h("span", { text: e.row }));
      if (e.seg) {
        row.append(h("span", { class: "seg" }, e.seg.map(([label, value]) =>
          h("button", { type: "button", class: value === e.value ? "on" : null, text: label, onclick: () => ctx.run(() => e.pick(value)) }))));
      } else if (e.swatches) {
        row.append(...COLOURS.map((name) =>
          h("button", {
            type: "button",
            class: `swatch${name ? "" : " none"}${name === e.value ? " on" : ""}`,
            title: name || "none",
            "aria-label": name || "no colour",
            style: name ? `background: var(--tag-${name})` : null,
            onclick: () => ctx.run(() => e.pick(name)),
          })));
      } else if (e.input != null) {
        const input = h("input", { maxlength: 200, placeholder: e.input, "aria-label": e.input });
        input.addEventListener("keydown", (ev) => {
          ev.stopPropagation();
          if (ev.key === "Enter") ctx.run(() => e.enter(input.value.trim()));
          else if (ev.key === "Escape") ctx.close();
        });
        row.append(input);
      }
      return row;
    }
    return h("button", {
      type: "button",
      class: `ctx-item${e.danger ? " danger" : ""}`,
      role: "menuitem",
      disabled: Boolean(e.disabled),
      title: e.title,
      onclick: () => ctx.run(e.action),
    }, h("span", { text: e.label }), e.key ? h("span", { class: "key-hint", text: e.key }) : null);
  },
  onKey(e) {
    const list = ctx.buttons();
    if (e.key === "Escape") {
      ctx.close();
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && list.length > 0) {
      const at = list.indexOf(document.activeElement);
      const step = e.key === "ArrowDown" ? 1 : -1;
      list[(at + step + list.length) % list.length].focus();
    } else {
      return;
    }
    e.preventDefault();
  },
};

function styleItem(item, style) {
  send("PUT", `/api/maps/${item.map_id}/items/${item.id}`, style)
    .then(() => refreshMaps())
    .catch((e) => toast(errorText(e), 5000));
}

function styleRows(item) {
  return [
    { row: "Size", seg: SIZES, value: item.font_px, pick: (px) => styleItem(item, { font_px: px }) },
    { row: "Colour", swatches: true, value: item.color || "", pick: (name) => styleItem(item, { color: name }) },
  ];
}

// Devices inside a map (through its doors) that are fresh.
function freshInside(mapId) {
  return [...groupDevices(mapId)].filter((id) => isFresh(id));
}

function mapCurrent() {
  return M.loaded && M.current != null ? M.mapById.get(M.current) : null;
}

function removeItem(item) {
  send("DELETE", `/api/maps/${item.map_id}/items/${item.id}`)
    .then(() => refreshMaps())
    .catch(() => {});
}

function togglePausedDevice(d) {
  send("PUT", `/api/devices/${d.id}/paused`, { paused: !d.paused })
    .then(async () => {
      await loadDevices();
      if (selectedId === d.id) renderDetail();
    })
    .catch((e) => toast(errorText(e), 5000));
}

function deviceMenu(d, item) {
  const s = statusById.get(d.id);
  const down = stateOf(d.id) === "down";
  const acked = isAcked(d.id);
  const onMap = Boolean(item) && view === "maps" && mapCurrent() != null;
  const n = down && !acked ? behindOf(d.id).length : 0;
  const ro = isAdmin() ? "" : " (read-only account)";
  const snmpOn = d.snmp && d.snmp.enabled;
  return [
    { head: `${d.name} · ${d.address}` },
    down && acked ? adm({ label: "Take back the acknowledgement", action: () => unack(d.id) }) : null,
    down && !acked ? adm({ label: n > 0 ? `Acknowledge, with ${n} behind it` : "Acknowledge", key: "A", action: () => ackWithBehind(d.id, "") }) : null,
    down && !acked ? adm({ row: "Note", input: "Acknowledge with a note (Enter)", enter: (note) => ackWithBehind(d.id, note) }) : null,
    { sep: true },
    {
      label: "Open in WinBox" + ro,
      disabled: !desk.ok,
      title: !desk.ok ? "Needs the Pelmo desktop app" : desk.info.winbox ? null : "Set where WinBox is in Appearance > WinBox",
      action: () => launchDevice(d, "winbox"),
    },
    { label: desk.ok ? "Open the web page, signed in" + ro : "Open the web page in a new tab", action: () => launchDevice(d, "web") },
    desk.ok ? { label: "Open in your browser, not signed in", action: () => openWeb(d.address, false) } : null,
    {
      label: "Copy address",
      action: async () => toast((await copyText(d.address)) ? `${d.address} copied` : "Could not copy"),
    },
    { sep: true },
    adm({ label: d.paused ? "Resume polling" : "Pause polling", action: () => togglePausedDevice(d) }),
    snmpOn && !(s && s.paused)
      ? adm({ label: "Poll SNMP now", action: () => send("POST", `/api/devices/${d.id}/poll`).then(() => toast("SNMP poll started")).catch(() => {}) })
      : null,
    onMap ? adm({ label: "Start the sweep here", action: () => setStartHere(d.id) }) : null,
    onMap && !isLocked() ? adm({ label: "Draw a link from here", key: "L", action: () => startLinkFrom(item) }) : null,
    onMap && isAdmin() ? { sep: true } : null,
    ...(onMap && isAdmin() ? styleRows(item) : []),
    { sep: true },
    { label: "Details", action: () => select(d.id) },
    adm({ label: "Edit device…", action: () => openForm(d) }),
    onMap && !isLocked() ? adm({ label: "Take off this map", danger: true, action: () => removeItem(item) }) : null,
  ];
}

function startLinkFrom(item) {
  setLinkMode(true);
  setLinkFrom(item.id);
  hint("Now click the item to link it to.");
}

function doorMenu(item) {
  const map = M.mapById.get(item.submap_id);
  if (!map) return null;
  const total = groupDevices(map.id).size;
  const fresh = freshInside(map.id);
  const ackFresh = (note) => ackDevices(fresh, note);
  return [
    { head: `${map.name} · ${total} devices` },
    { label: "Open the group", action: () => openMap(map.id) },
    { label: nav.isFav(map.id) ? "Remove from favourites" : "Add to favourites", action: () => nav.toggleFav(map.id) },
    fresh.length > 0 ? adm({ label: `Acknowledge ${fresh.length} down inside`, key: "A", action: () => ackFresh("") }) : null,
    fresh.length > 0 ? adm({ row: "Note", input: "Acknowledge with a note (Enter)", enter: ackFresh }) : null,
    adm({ label: map.paused ? "Resume polling the group" : `Pause polling the group (${total})`, action: () => setMapPaused(map, !map.paused) }),
    !isLocked() ? adm({ label: "Draw a link from here", key: "L", action: () => startLinkFrom(item) }) : null,
    ...(isAdmin() ? styleRows(item) : []),
    !isLocked() ? adm({ label: "Take the group off this map", danger: true, action: () => removeItem(item) }) : null,
  ];
}

function setMapPaused(map, paused) {
  send("PUT", `/api/maps/${map.id}/paused`, { paused })
    .then(() => refreshMaps())
    .catch((e) => toast(errorText(e), 5000));
}

function noteMenu(item) {
  if (!isAdmin()) return null;
  const locked = isLocked();
  return [
    { head: "Note" },
    { label: "Edit note", action: () => editNote(item, false) },
    styleRows(item)[1],
    styleRows(item)[0],
    { sep: true },
    { label: "Delete note", danger: true, disabled: locked, title: locked ? "Unlock the map to delete" : null, action: () => removeItem(item) },
  ];
}

function endName(itemId) {
  const node = M.nodes.get(itemId);
  if (!node) return "?";
  const it = node.item;
  if (it.kind === "device") return (deviceById.get(it.device_id) || {}).name || `device ${it.device_id}`;
  if (it.kind === "submap") return (M.mapById.get(it.submap_id) || {}).name || "map";
  return it.label || "?";
}

function linkMenu(rec) {
  const link = (M.linksByMap.get(M.current) || []).find((l) => l.id === rec.id);
  if (!link) return null;
  const locked = isLocked();
  return [
    { head: `${endName(link.from_item_id)} – ${endName(link.to_item_id)}` },
    { label: linkRole(link), disabled: true },
    adm({
      label: link.backup ? "Make it a primary link" : "Make it the backup link (the sweep meets here)",
      action: () =>
        send("PUT", `/api/maps/${M.current}/links/${link.id}`, { backup: !link.backup })
          .then(() => {
            toast(link.backup ? "Primary link." : "Backup link: the sweep now meets here.");
            return refreshMaps();
          })
          .catch((e) => toast(errorText(e), 5000)),
    }),
    adm({ label: "Delete link", danger: true, disabled: locked, title: locked ? "Unlock the map to delete" : null, action: () => { M.pickedLink = rec; deletePickedLink(); } }),
  ];
}

function emptyMapMenu(x, y) {
  const map = mapCurrent();
  if (!map) return null;
  const fit = { label: "Fit to the window", key: "F", action: () => fitMap() };
  const order = { label: M.showOrder ? "Hide the poll order" : "Show the poll order", action: () => document.getElementById("map-order").click() };
  if (!isAdmin()) return [{ head: map.name }, fit, order];
  const fresh = freshInside(map.id);
  return [
    { head: map.name },
    { label: "Add a device here", action: () => openForm(null, { mapId: map.id, x, y }) },
    { label: "Add a note here", key: "N", action: () => addNoteAt(x, y) },
    {
      label: "Place a map here as a group…",
      action: () => nav.show({ title: `Choose the map to place on ${map.name} as a group. Esc cancels.`, pick: (id) => placeGroup(map.id, id, x, y) }),
    },
    fresh.length > 0 ? { sep: true } : null,
    fresh.length > 0 ? { label: `Acknowledge ${fresh.length} down on this map`, action: () => ackDevices(fresh, "") } : null,
    { sep: true },
    { label: map.locked === false ? "Lock the map" : "Unlock the map", action: () => document.getElementById("map-lock").click() },
    fit,
    order,
  ];
}

function mapListMenu(map) {
  const total = groupDevices(map.id).size;
  const fresh = freshInside(map.id);
  return [
    { head: map.name },
    { label: "Open", action: () => nav.choose(map.id) },
    { label: nav.isFav(map.id) ? "Remove from favourites" : "Add to favourites", action: () => nav.toggleFav(map.id) },
    fresh.length > 0 ? adm({ label: `Acknowledge ${fresh.length} down inside`, action: () => ackDevices(fresh, "") }) : null,
    adm({ label: map.paused ? "Resume polling" : `Pause polling (${total} devices)`, action: () => setMapPaused(map, !map.paused) }),
  ];
}

// What a link does for the sweep, from the open map's live tree.
function linkRole(link) {
  const live = M.live;
  const a = link.from_item_id;
  const b = link.to_item_id;
  const key = `${Math.min(a, b)}-${Math.max(a, b)}`;
  const used = Boolean(live && live.used && live.used.has(key));
  const reached = (id) => Boolean(live && live.hops.has(id)) && (id === M.startItem || M.nodes.get(id)?.state !== "down");
  if (link.backup && used) return "Backup link, carrying the path now: something on the primary path is down.";
  if (!used && !(reached(a) && reached(b))) return "Out of the sweep's reach: it stops at a down device before this link.";
  if (link.backup) return "Backup link: the sweep meets here and stops.";
  if (used) {
    const parentIsA = M.parent && M.parent.get(b) === a;
    const [p, c] = parentIsA ? [a, b] : [b, a];
    return `The sweep travels this link from ${endName(p)} to ${endName(c)}.`;
  }
  return "Closes a loop: the sweep reaches both ends another way, so its two fronts meet here.";
}

// ---- Notes on the map ----

async function addNoteAt(x, y) {
  const map = mapCurrent();
  if (!map) return;
  let item;
  try {
    item = await send("POST", `/api/maps/${map.id}/items`, {
      kind: "label", label: "Note", x: Math.round(x), y: Math.round(y), font_px: 12, lines: 1, color: "amber",
    });
  } catch (e) {
    toast(errorText(e), 5000);
    return;
  }
  await refreshMaps();
  editNote(item, true);
}

function editNote(item, isNew) {
  const node = M.nodes.get(item.id);
  const stage = document.querySelector(".map-stage");
  if (!node || !stage) return;
  const box = node.box.getBoundingClientRect();
  const frame = stage.getBoundingClientRect();
  const area = h("textarea", { class: "note-editor", "aria-label": "Note text. Ctrl+Enter saves, Esc cancels." });
  area.value = item.label;
  Object.assign(area.style, {
    position: "absolute",
    left: `${Math.max(4, box.left - frame.left - 4)}px`,
    top: `${Math.max(4, box.top - frame.top - 4)}px`,
    width: `${Math.max(220, box.width + 8)}px`,
    height: `${Math.max(70, box.height + 24)}px`,
  });
  let done = false;
  const finish = async (save) => {
    if (done) return;
    done = true;
    area.remove();
    const text = area.value.replace(/\s+$/u, "");
    try {
      if (save && text.trim() !== "") {
        if (text !== item.label) {
          await send("PUT", `/api/maps/${item.map_id}/items/${item.id}`, { label: text });
          await refreshMaps();
        }
      } else if (save || isNew) {
        await send("DELETE", `/api/maps/${item.map_id}/items/${item.id}`);
        await refreshMaps();
      }
    } catch (e) {
      toast(errorText(e), 5000);
    }
  };
  area.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Escape") finish(false);
    else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) finish(true);
  });
  area.addEventListener("blur", () => finish(true));
  stage.append(area);
  area.focus();
  area.select();
}

// ---- Keyboard and pointer wiring ----

function typingIn(target) {
  return Boolean(target && target.closest && target.closest("input, select, textarea, [contenteditable]"));
}

// Runs `render`, which rebuilds `container` from the data, unless the user is
// typing in a field of it: then it runs once the focus has left the
// container, so nothing typed is thrown away and the focus stays where it is.
function whenNotTyping(container, render) {
  const active = document.activeElement;
  if (!(active && container.contains(active) && typingIn(active))) {
    render();
    return;
  }
  if (container.dataset.renderWaits) return;
  container.dataset.renderWaits = "1";
  const later = (e) => {
    if (e.relatedTarget && container.contains(e.relatedTarget)) return;
    container.removeEventListener("focusout", later);
    delete container.dataset.renderWaits;
    // What took the focus (a button of the container) acts first.
    setTimeout(() => whenNotTyping(container, render), 0);
  };
  container.addEventListener("focusout", later);
}

function dialogOpen() {
  return ["dialog", "account", "signin"].some((id) => !document.getElementById(id).classList.contains("hidden"));
}

function toggleKeys(show) {
  const keys = document.getElementById("keys");
  keys.classList.toggle("hidden", show === undefined ? !keys.classList.contains("hidden") : !show);
}

// While a menu is open its keys are the only ones: this runs before every
// other key handler of the page and keeps the key from them. A field inside
// the menu handles its own keys.
function onMenuKey(e) {
  if (!ctx.isOpen() || (e.target.tagName === "INPUT" && ctx.el.contains(e.target))) return;
  e.stopImmediatePropagation();
  ctx.onKey(e);
  if (e.key === "Escape") {
    closePanels();
    toggleKeys(false);
  }
}

function onKey(e) {
  if (e.key === "Escape") {
    closePanels();
    toggleKeys(false);
  }
  if (typingIn(e.target) || dialogOpen() || e.ctrlKey || e.altKey || e.metaKey) return;
  const mapKeys = view === "maps";
  switch (e.key) {
    case "?":
      toggleKeys();
      break;
    case "a":
      if (isAdmin() && selectedId != null && isFresh(selectedId)) ackWithBehind(selectedId, "");
      break;
    case "m":
      if (view !== "maps") showView("maps");
      nav.toggle();
      break;
    case "f":
      if (mapKeys) fitMap();
      break;
    case "l":
      if (mapKeys && !isLocked()) setLinkMode(!linkMode().on);
      break;
    case "n":
      if (mapKeys && isAdmin()) {
        const c = viewCentre();
        addNoteAt(c.x, c.y);
      }
      break;
    case "1": case "2": case "3": case "4": case "5":
      if (mapKeys) setLens(["state", "latency", "loss", "changes", "uptime"][Number(e.key) - 1]);
      break;
    default:
      return;
  }
  e.preventDefault();
}

// The map coordinates under a pointer event.
function mapPoint(e) {
  const r = document.getElementById("map-svg").getBoundingClientRect();
  return { x: Math.round((e.clientX - r.left - M.tx) / M.scale), y: Math.round((e.clientY - r.top - M.ty) / M.scale) };
}

// The drawn item or link under a pointer event on the map.
function mapTarget(e) {
  const g = e.target.closest && e.target.closest(".item");
  if (g) {
    const node = M.nodes.get(Number(g.dataset.id));
    if (node && node.g === g) return { item: node.item };
  }
  const hit = e.target.closest && e.target.closest(".link-hit");
  if (hit) {
    const index = M.linkIndexOfHit.get(hit);
    if (index != null) return { link: M.linkRecs[index], index };
  }
  return {};
}

function onMapMenu(e) {
  e.preventDefault();
  if (!M.loaded) return;
  const target = mapTarget(e);
  let entries = null;
  if (target.item) {
    const it = target.item;
    if (it.kind === "device") {
      const d = deviceById.get(it.device_id);
      entries = d ? deviceMenu(d, it) : null;
    } else if (it.kind === "submap") {
      entries = doorMenu(it);
    } else {
      entries = noteMenu(it);
    }
  } else if (target.link) {
    entries = linkMenu(target.link);
  } else {
    const p = mapPoint(e);
    entries = emptyMapMenu(p.x, p.y);
  }
  if (entries) ctx.open(e.clientX, e.clientY, entries);
}

function onRowMenu(e) {
  const row = e.target.closest("tr");
  if (!row) return;
  const id = Number(row.dataset.id);
  if (rowById.get(id) !== row) return;
  const d = deviceById.get(id);
  if (!d) return;
  e.preventDefault();
  ctx.open(e.clientX, e.clientY, deviceMenu(d, null));
}

function setupUx() {
  applyPrefs();
  nav.init();
  document.addEventListener("keydown", onMenuKey, true);
  document.addEventListener("keydown", onKey);
  document.addEventListener("pointerdown", (e) => {
    if (ctx.isOpen() && !ctx.el.contains(e.target)) ctx.close();
    closePanels(e.target.closest(".drop"));
  });
  window.addEventListener("blur", () => ctx.close());
  window.addEventListener("resize", () => ctx.close());
  document.getElementById("keys").addEventListener("click", () => toggleKeys(false));
  document.getElementById("faults").addEventListener("click", () => togglePanel("fault-panel"));
  document.getElementById("settings-btn").addEventListener("click", () => togglePanel("settings-panel"));
  document.getElementById("map-switch").addEventListener("click", () => nav.toggle());
  document.getElementById("map-fav").addEventListener("click", () => {
    if (M.current != null) nav.toggleFav(M.current);
  });
  const svg = document.getElementById("map-svg");
  svg.addEventListener("contextmenu", onMapMenu);
  svg.addEventListener("pointermove", onMapHover);
  svg.addEventListener("pointerleave", hoverHide);
  // A click selects a device or opens a map without moving the pointer: the
  // card must not stay over the drawer or the new map.
  svg.addEventListener("pointerdown", hoverHide, true);
  svg.addEventListener("wheel", () => {
    ctx.close();
    hoverHide();
  }, { passive: true });
  document.getElementById("rows").addEventListener("contextmenu", onRowMenu);
  window.matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => applyPrefs());
}

// ---- Appearance ----

function applyPrefs() {
  const root = document.documentElement;
  const theme = prefs.get("theme", "auto");
  if (theme === "light" || theme === "dark") root.setAttribute("data-theme", theme);
  else root.removeAttribute("data-theme");
  const accent = ACCENTS.find(([name]) => name === prefs.get("accent", "blue"));
  if (accent && accent[0] !== "blue") {
    root.style.setProperty("--accent", accent[1]);
    root.style.setProperty("--accent-soft", accent[1] + "24");
  } else {
    root.style.removeProperty("--accent");
    root.style.removeProperty("--accent-soft");
  }
  const stage = document.querySelector(".map-stage");
  if (stage) stage.classList.toggle("no-grid", prefs.get("grid", "on") === "off");
  themeChanged();
}

function onPrefsChanged(key) {
  applyPrefs();
  if (key === "nodetext") {
    M.nodeText = prefs.get("nodetext", "rtt");
    for (const node of M.nodes.values()) refreshNode(node);
  }
  scheduleMinimap();
}

function setPref(key, value) {
  prefs.set(key, value);
  onPrefsChanged(key);
  renderSettings();
}

function prefGroup(title, ...kids) {
  return h("div", { class: "pref-group" }, h("div", { class: "pref-title", text: title }), kids);
}

function segChoice(key, fallback, options) {
  const current = prefs.get(key, fallback);
  return h("div", { class: "seg" }, options.map(([value, label]) =>
    h("button", { type: "button", class: value === current ? "on" : null, "data-value": value, text: label, onclick: () => setPref(key, value) })));
}

function checkPref(key, fallback, label, after) {
  const box = h("input", { type: "checkbox", checked: prefs.get(key, fallback) === "on" });
  box.addEventListener("change", () => {
    prefs.set(key, box.checked ? "on" : "off");
    onPrefsChanged(key);
    if (after) after(box.checked);
  });
  return h("label", { class: "check" }, box, " ", label);
}

function winboxLine(found) {
  return (found ? "WinBox found." : "WinBox not found yet.") + " Device accounts are kept on the server, encrypted.";
}

// Each opening of the panel asks the shell again, so that its WinBox line
// (and what the page knows of WinBox) says what the tools window says; the
// line changes in place when the answer comes.
async function refreshWinboxLine() {
  if (!desk.ok) return;
  const found = await desk.winboxNow();
  if (found === null) return;
  desk.info.winbox = found;
  const line = document.querySelector("#settings-panel .winbox-line");
  if (line) line.textContent = winboxLine(found);
}

function renderSettings() {
  const panel = document.getElementById("settings-panel");
  const accent = prefs.get("accent", "blue");
  const groups = [
    prefGroup("Theme", segChoice("theme", "auto", [["auto", "Auto"], ["light", "Light"], ["dark", "Dark"]])),
    prefGroup("Accent", h("div", { class: "accents" }, ACCENTS.map(([name, colour]) =>
      h("button", {
        type: "button", class: `accent-swatch${name === accent ? " on" : ""}`, title: name, "aria-label": name,
        style: `background: ${colour}`, onclick: () => setPref("accent", name),
      })))),
    prefGroup("Each node shows", segChoice("nodetext", "rtt", [["rtt", "Name and RTT"], ["address", "Name and address"], ["name", "Name only"]])),
    prefGroup("Map",
      h("div", {}, checkPref("grid", "on", "Background grid")),
      h("div", {}, checkPref("snap", "off", "Snap to the grid when dragging"))),
    prefGroup("Faults", checkPref("sound", "off", "A soft chime when something goes down", (on) => { if (on) chime(true); })),
  ];
  if (desk.ok) {
    groups.push(prefGroup("WinBox",
      h("button", {
        type: "button", text: "Where WinBox is…",
        onclick: () => desk.call("open_tools_window", {}).catch((e) => toast(errorText(e), 5000)),
      }),
      h("p", { class: "hint winbox-line", text: winboxLine(desk.info.winbox) })));
  } else {
    groups.push(prefGroup("WinBox", h("p", { class: "hint", text: "Opening devices in WinBox, or their web page signed in, needs the Pelmo desktop app. Here, the web page opens not signed in, and Copy address works." })));
  }
  if (isAdmin()) {
    const regions = h("input", { maxlength: 32, value: nav.words.regions, "aria-label": "Call regions" });
    const sites = h("input", { maxlength: 32, value: nav.words.sites, "aria-label": "Call sites" });
    const save = async () => {
      try {
        const words = await send("PUT", "/api/ui-settings", { regions_label: regions.value, sites_label: sites.value });
        nav.setWords(words);
        nav.header();
        toast(`Regions are now "${nav.words.regions}" and sites "${nav.words.sites}", for everyone.`);
      } catch (e) {
        toast(errorText(e), 5000);
      }
    };
    groups.push(prefGroup("Words, the same for everyone",
      h("label", { class: "row" }, "Call regions ", regions),
      h("label", { class: "row" }, "Call sites ", sites),
      h("button", { type: "button", text: "Save the words", onclick: save })));
  }
  groups.push(h("div", { class: "pref-group" }, h("button", {
    type: "button", text: "Keyboard shortcuts", onclick: () => { closePanels(); toggleKeys(true); },
  })));
  panel.replaceChildren(...groups);
}

// ---- Hover card ----

const hover = { timer: 0, key: null, x: 0, y: 0, marked: [] };
const sparkCacheHover = new Map();

function hoverHide() {
  clearTimeout(hover.timer);
  hover.key = null;
  document.getElementById("hovercard").classList.add("hidden");
  for (const line of hover.marked) line.classList.remove("path");
  hover.marked = [];
}

function hoverBusy() {
  return M.pressing || ctx.isOpen() || linkMode().on;
}

function onMapHover(e) {
  if (hoverBusy() || e.buttons) {
    hoverHide();
    return;
  }
  hover.x = e.clientX;
  hover.y = e.clientY;
  const t = mapTarget(e);
  const key = t.item ? `i${t.item.id}` : t.link ? `l${t.index}` : null;
  if (key === hover.key) {
    if (key) placeCard();
    return;
  }
  hoverHide();
  if (!key) return;
  hover.key = key;
  hover.timer = setTimeout(() => {
    if (hover.key === key) showCard(key, t);
  }, 140);
}

function placeCard() {
  const card = document.getElementById("hovercard");
  const w = card.offsetWidth;
  const hgt = card.offsetHeight;
  let left = hover.x + 16;
  if (left + w > window.innerWidth - 8) left = hover.x - 16 - w;
  let top = hover.y + 16;
  if (top + hgt > window.innerHeight - 8) top = Math.max(8, window.innerHeight - 8 - hgt);
  card.style.left = `${left}px`;
  card.style.top = `${top}px`;
}

function markPath(itemId) {
  const seen = new Set();
  let at = itemId;
  for (let step = 0; step < 500 && M.parent && M.parent.has(at) && !seen.has(at); step++) {
    seen.add(at);
    const up = M.parent.get(at);
    for (const rec of M.linksOfItem.get(at) || []) {
      if ((rec.a === at && rec.b === up) || (rec.b === at && rec.a === up)) {
        rec.line.classList.add("path");
        hover.marked.push(rec.line);
      }
    }
    at = up;
  }
}

function cardFacts(pairs) {
  return h("dl", { class: "kv" }, pairs.filter(Boolean).map(([k, v]) => [h("dt", { text: k }), h("dd", { text: v })]));
}

function showCard(key, t) {
  const card = document.getElementById("hovercard");
  let parts = null;
  if (t.item && t.item.kind === "device") parts = deviceCard(t.item);
  else if (t.item && t.item.kind === "submap") parts = doorCard(t.item);
  else if (t.link) parts = linkCard(t.link);
  if (!parts) return;
  card.replaceChildren(...parts);
  card.classList.remove("hidden");
  placeCard();
  if (t.item) markPath(t.item.id);
  const canvas = card.querySelector("canvas");
  if (canvas && t.item) hoverSpark(key, t.item.device_id, canvas);
}

function deviceCard(item) {
  const id = item.device_id;
  const d = deviceById.get(id);
  if (!d) return null;
  const s = statusById.get(id);
  const state = stateOf(id);
  const snmp = s && s.snmp;
  const line2 = d.address + (snmp && snmp.sys_name && snmp.sys_name !== d.name ? ` · ${snmp.sys_name}` : "");
  const polled = s && !s.paused && state !== "down";
  let uptime = null;
  if (snmp && snmp.sys_uptime_s != null && snmp.polled_at) {
    const up = snmp.sys_uptime_s + Math.max(0, serverNow() - snmp.polled_at);
    uptime = fmtAge(up) + (up < 3600 ? " (rebooted)" : "");
  }
  const downs = flapCount(id);
  return [
    h("div", { class: "title" }, h("span", { class: `sdot ${state}` }), " ", d.name),
    h("div", { class: "muted", text: line2 }),
    h("p", { text: PelmoLogic.why(whyFacts(id, item.id)) }),
    cardFacts([
      polled ? ["RTT", fmtRtt(s.last_rtt_ms)] : null,
      polled ? ["Loss", `${fmtLoss(s.loss_pct)} of the last 60`] : null,
      uptime ? ["Uptime", uptime] : null,
      snmp && snmp.last_error ? ["SNMP", snmp.last_error] : null,
      downs > 0 ? ["Last 24 h", `down ${downs} ${downs === 1 ? "time" : "times"}`] : null,
    ]),
    d.notes ? h("div", { class: "note-box", text: d.notes }) : null,
    s && !s.paused ? h("canvas", { width: 552, height: 68 }) : null,
  ].filter(Boolean);
}

function hoverSpark(key, id, canvas) {
  const draw = (points) => {
    if (hover.key !== key || !canvas.isConnected) return;
    drawSpark(canvas, points, { slots: 120, label: (most) => `last 2 min · max ${fmtRtt(most)}` });
  };
  const cached = sparkCacheHover.get(id);
  if (cached && Date.now() - cached.at < 15000) {
    draw(cached.points);
    return;
  }
  setTimeout(async () => {
    if (hover.key !== key) return;
    let points;
    try {
      points = (await api(`/api/devices/${id}/series?tier=0&limit=120`)).points || [];
    } catch {
      return;
    }
    sparkCacheHover.delete(id);
    sparkCacheHover.set(id, { at: Date.now(), points });
    if (sparkCacheHover.size > 200) sparkCacheHover.delete(sparkCacheHover.keys().next().value);
    draw(points);
  }, 250);
}

function doorCard(item) {
  const map = M.mapById.get(item.submap_id);
  if (!map) return null;
  const ids = [...groupDevices(map.id)];
  const c = countStates(ids);
  const state = groupState(c);
  const fresh = ids.filter((id) => isFresh(id)).length;
  let line = `A group: ${c.total} devices`;
  if (c.down > 0) line += ` · ${c.down} down`;
  if (c.warn > 0) line += ` · ${c.warn} suspect`;
  if (c.paused > 0) line += ` · ${c.paused} paused`;
  const what =
    fresh > 0
      ? `${fresh} down and not acknowledged. Right-click to acknowledge them.`
      : c.down > 0
        ? "Everything down in here is acknowledged."
        : c.total > 0
          ? "Everything in here answers."
          : "Empty.";
  return [
    h("div", { class: "title" }, h("span", { class: `sdot ${state}` }), " ", map.name),
    h("div", { text: line }),
    h("p", { text: `${what} Click to open it.` }),
  ];
}

function linkCard(rec) {
  const link = (M.linksByMap.get(M.current) || []).find((l) => l.id === rec.id);
  if (!link) return null;
  const kind = [link.kind, link.speed_bps ? fmtBps(link.speed_bps) : ""].filter(Boolean).join(" · ");
  const childId = M.parent && M.parent.get(link.to_item_id) === link.from_item_id ? link.to_item_id
    : M.parent && M.parent.get(link.from_item_id) === link.to_item_id ? link.from_item_id : null;
  const child = childId != null ? M.nodes.get(childId) : null;
  const childState = child ? itemState(child.item) : null;
  return [
    h("div", { class: "title", text: `${endName(link.from_item_id)} – ${endName(link.to_item_id)}` }),
    kind ? h("div", { class: "muted", text: kind }) : null,
    h("p", { text: linkRole(link) }),
    childState === "down" ? h("p", { class: "state-down", text: "The device it leads to is down." }) : null,
    childState === "suspect" || childState === "warn" ? h("p", { class: "state-suspect", text: "The device it leads to is missing replies." }) : null,
  ].filter(Boolean);
}

// The facts behind the one-sentence explanation of a device.
function whyFacts(id, itemId) {
  const d = deviceById.get(id);
  const s = statusById.get(id);
  const ev = openEvents.get(id);
  const f = {
    state: s ? s.state : "unknown",
    ageS: s ? ageOf(s) : null,
    paused: Boolean(s && s.paused),
    pausedByMap: Boolean(s && s.paused && !(d && d.paused)),
    acked: Boolean(ev && ev.acknowledged),
    ackNote: ev ? ev.ack_note : "",
    flaps: flapCount(id),
    role: null,
    behindName: null,
    uplinkName: null,
    uplinkState: null,
  };
  const onMap = itemId != null && M.loaded && M.faults && M.nodes.has(itemId);
  if (onMap) {
    f.role = M.faults.role.get(itemId) || null;
    const root = M.faults.behind.get(itemId);
    if (root != null) f.behindName = endName(root);
    const up = M.parent && M.parent.get(itemId);
    if (up != null && M.nodes.has(up)) {
      const st = itemState(M.nodes.get(up).item);
      f.uplinkName = endName(up);
      f.uplinkState = st === "warn" ? "partly down" : st;
    }
  } else if (M.loaded) {
    const { role, rootOf } = estateFaults();
    f.role = role.get(id) || null;
    const root = rootOf.get(id);
    if (root != null) f.behindName = (deviceById.get(root) || {}).name || null;
  }
  return f;
}

// ---- Map switcher ----

const nav = {
  words: { regions: "Regions", sites: "Sites" },
  favs: new Set(),
  fold: {},
  filter: "",
  picking: null,
  countsAt: 0,
  countTimer: 0,
  formOpen: false,

  init() {
    const favs = prefs.json("favs", []);
    nav.favs = new Set(Array.isArray(favs) ? favs.filter((id) => Number.isInteger(id)) : []);
    const fold = prefs.json("fold", {});
    nav.fold = Array.isArray(fold) ? {} : fold;
  },
  save() {
    prefs.set("favs", JSON.stringify([...nav.favs]));
    prefs.set("fold", JSON.stringify(nav.fold));
  },
  setWords(settings) {
    if (!settings) return;
    if (settings.regions_label) nav.words.regions = settings.regions_label;
    if (settings.sites_label) nav.words.sites = settings.sites_label;
  },
  panel() {
    return document.getElementById("map-panel");
  },
  isOpen() {
    return !nav.panel().classList.contains("hidden");
  },
  isFav(id) {
    return nav.favs.has(id);
  },
  afterLoad() {
    nav.header();
    if (nav.isOpen()) nav.renderBody();
  },
  folded(key) {
    if (key in nav.fold) return nav.fold[key] === true;
    if (key.startsWith("s")) {
      const id = Number(key.slice(1));
      return nav.sitesOf(id).length > 8;
    }
    return true;
  },
  flip(key) {
    nav.fold[key] = !nav.folded(key);
    nav.save();
    nav.renderBody();
  },
  tree() {
    return M.tree || PelmoLogic.mapTree(M.maps, M.items);
  },
  sitesOf(id) {
    const t = nav.tree();
    return (t.children.get(id) || []).filter((c) => !t.isRegion.get(c));
  },
  regionsOf(id) {
    const t = nav.tree();
    return (t.children.get(id) || []).filter((c) => t.isRegion.get(c));
  },
  pausedThrough(id) {
    const t = nav.tree();
    return (t.path.get(id) || [id]).some((m) => (M.mapById.get(m) || {}).paused);
  },
  header() {
    const map = mapCurrent();
    // The title is cut for room in narrow windows: its whole text is its tooltip.
    const title = document.getElementById("map-title");
    title.textContent = map ? map.name : "Maps";
    title.title = title.textContent;
    const fav = document.getElementById("map-fav");
    const on = Boolean(map) && nav.favs.has(map.id);
    fav.classList.toggle("on", on);
    fav.textContent = on ? "★" : "☆";
    fav.title = on ? "Remove this map from your favourites" : "Add this map to your favourites";
    const path = document.getElementById("map-path");
    const above = map && M.loaded ? (nav.tree().path.get(map.id) || []).slice(0, -1) : [];
    path.replaceChildren(...above.map((id) =>
      h("a", { href: "#", text: (M.mapById.get(id) || {}).name || "map", onclick: (e) => { e.preventDefault(); openMap(id); } })));
  },
  show(picking) {
    closePanels();
    ctx.close();
    hoverHide();
    nav.picking = picking || null;
    nav.filter = "";
    nav.formOpen = false;
    if (M.loaded && M.current != null) {
      for (const id of (nav.tree().path.get(M.current) || []).slice(0, -1)) nav.fold[`m${id}`] = false;
      nav.save();
    }
    const search = h("input", { type: "search", placeholder: "Find a map", "aria-label": "Find a map" });
    search.addEventListener("input", () => {
      nav.filter = search.value;
      nav.renderBody();
    });
    search.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") {
        const first = nav.panel().querySelector(".map-row");
        if (first) nav.choose(Number(first.dataset.map));
      } else if (e.key === "Escape") {
        nav.close();
      }
    });
    const head = h("div", { class: "panel-head" }, search);
    if (isAdmin() && !nav.picking) {
      head.append(h("button", { type: "button", text: "New map", onclick: () => { nav.formOpen = !nav.formOpen; nav.renderForm(); } }));
    }
    nav.panel().replaceChildren(...[
      head,
      nav.picking ? h("div", { class: "picking", text: nav.picking.title }) : null,
      h("div", { class: "new-map" }),
      h("div", { class: "nav-body" }),
    ].filter(Boolean));
    nav.panel().classList.remove("hidden");
    nav.renderBody();
    search.focus();
  },
  choose(id) {
    const picking = nav.picking;
    nav.close();
    if (picking) {
      picking.pick(id);
      return;
    }
    if (view !== "maps") showView("maps");
    openMap(id);
  },
  close() {
    nav.panel().classList.add("hidden");
    nav.picking = null;
    nav.filter = "";
  },
  toggle() {
    if (nav.isOpen()) nav.close();
    else nav.show();
  },
  toggleFav(id) {
    if (nav.favs.has(id)) nav.favs.delete(id);
    else nav.favs.add(id);
    nav.save();
    nav.header();
    if (nav.isOpen()) nav.renderBody();
  },
  badge(id) {
    const ids = [...groupDevices(id)];
    const c = countStates(ids);
    const fresh = ids.filter((d) => isFresh(d)).length;
    if (fresh > 0) return [h("b", { class: "down", text: `${fresh} new` }), ` · ${c.total}`];
    if (c.down > 0) return [h("b", { class: "down", text: `${c.down} down` }), ` · ${c.total}`];
    if (c.warn > 0) return [h("b", { class: "warn", text: `${c.warn} suspect` }), ` · ${c.total}`];
    return [String(c.total)];
  },
  row(id, level, { flat = false } = {}) {
    const map = M.mapById.get(id);
    const t = nav.tree();
    const kids = t.children.get(id) || [];
    const paused = nav.pausedThrough(id);
    const state = groupState(countStates([...groupDevices(id)]));
    const classes = ["map-row"];
    if (t.isRegion.get(id)) classes.push("region");
    if (id === M.current) classes.push("current");
    if (paused) classes.push("paused");
    const chev = flat ? null : h("span", {
      class: `chev${kids.length === 0 ? " none" : ""}${nav.folded(`m${id}`) ? "" : " open"}`, text: "›",
      onclick: (e) => { e.stopPropagation(); nav.flip(`m${id}`); },
    });
    const parent = flat ? t.parent.get(id) : null;
    const row = h("div", {
      class: classes.join(" "), "data-map": id, style: `--lvl: ${level}`, title: map.name + (paused ? " (polling paused)" : ""),
    },
    chev,
    h("span", { class: `sdot ${state}` }),
    h("span", { class: "name", text: map.name }),
    parent != null ? h("span", { class: "hint", text: (M.mapById.get(parent) || {}).name || "" }) : null,
    h("span", { class: "count" }, nav.badge(id)),
    h("span", {
      class: `star${nav.favs.has(id) ? " on" : ""}`, text: nav.favs.has(id) ? "★" : "☆", title: "Favourite",
      onclick: (e) => { e.stopPropagation(); nav.toggleFav(id); },
    }));
    row.addEventListener("click", () => nav.choose(id));
    row.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      ctx.open(e.clientX, e.clientY, mapListMenu(map));
    });
    return row;
  },
  branch(id, level) {
    const out = [nav.row(id, level)];
    if (nav.folded(`m${id}`)) return out;
    for (const r of nav.regionsOf(id)) out.push(...nav.branch(r, level + 1));
    const sites = nav.sitesOf(id);
    if (sites.length > 0) {
      const key = `s${id}`;
      out.push(nav.subHead(`${nav.words.sites} · ${sites.length}`, key, level + 1));
      if (!nav.folded(key)) for (const s of sites) out.push(...nav.branch(s, level + 2));
    }
    return out;
  },
  subHead(text, key, level) {
    return h("div", {
      class: "sr-head nav-fold", style: `padding-left: calc(10px + 16px * ${level})`, "data-fold": key,
      onclick: () => nav.flip(key),
    }, h("span", { class: `chev${nav.folded(key) ? "" : " open"}`, text: "›" }), text);
  },
  renderBody() {
    const body = nav.panel().querySelector(".nav-body");
    if (!body || !M.loaded) return;
    const t = nav.tree();
    const out = [];
    const q = nav.filter.trim().toLowerCase();
    if (q) {
      const hits = M.maps.filter((m) => String(m.name).toLowerCase().includes(q)).slice(0, 100);
      if (hits.length === 0) out.push(h("p", { class: "empty", text: "No map matches." }));
      for (const m of hits) out.push(nav.row(m.id, 0, { flat: true }));
    } else if (M.maps.length === 0) {
      out.push(h("p", { class: "empty", text: "No maps yet. Make one with New map." }));
    } else {
      const favs = M.maps.filter((m) => nav.favs.has(m.id));
      if (favs.length > 0) {
        out.push(h("div", { class: "sr-head", text: "Favourites" }));
        for (const m of favs) out.push(nav.row(m.id, 0, { flat: true }));
      }
      const regions = t.roots.filter((id) => t.isRegion.get(id));
      const sites = t.roots.filter((id) => !t.isRegion.get(id));
      if (regions.length > 0) {
        out.push(h("div", { class: "sr-head", text: `${nav.words.regions} ${regions.length}` }));
        for (const id of regions) out.push(...nav.branch(id, 0));
      }
      if (sites.length > 0) {
        out.push(nav.subHead(`${nav.words.sites} ${sites.length}`, "top-sites", 0));
        if (!nav.folded("top-sites")) for (const id of sites) out.push(...nav.branch(id, 1));
      }
    }
    body.replaceChildren(...out);
    nav.countsAt = Date.now();
  },
  // Badges and dots in place; at most every 2 s unless `now`.
  refreshCounts(now) {
    if (!nav.isOpen() || !M.loaded) return;
    const wait = 2000 - (Date.now() - nav.countsAt);
    if (!now && wait > 0) {
      if (!nav.countTimer) nav.countTimer = setTimeout(() => { nav.countTimer = 0; nav.refreshCounts(true); }, wait);
      return;
    }
    nav.countsAt = Date.now();
    for (const row of nav.panel().querySelectorAll(".map-row")) {
      const id = Number(row.dataset.map);
      const count = row.querySelector(".count");
      const fresh = h("span", {}, nav.badge(id));
      if (count.textContent !== fresh.textContent) count.replaceChildren(...fresh.childNodes);
      const dot = row.querySelector(".sdot");
      const cls = `sdot ${groupState(countStates([...groupDevices(id)]))}`;
      if (dot.className !== cls) dot.className = cls;
    }
  },
  renderForm() {
    const box = nav.panel().querySelector(".new-map");
    if (!nav.formOpen) {
      box.replaceChildren();
      return;
    }
    const t = nav.tree();
    const name = h("input", { maxlength: 80, placeholder: "Name of the new map", "aria-label": "Name of the new map" });
    const place = h("select", { "aria-label": "Place" },
      h("option", { value: "regions", text: `At the top, with the ${nav.words.regions.toLowerCase()}` }),
      h("option", { value: "sites", text: `At the top, with the ${nav.words.sites.toLowerCase()}` }));
    const walk = (id, level) => {
      const m = M.mapById.get(id);
      place.append(h("option", { value: String(id), text: `${"  ".repeat(level)}Inside ${m.name}`, selected: id === M.current && t.isRegion.get(id) }));
      for (const c of t.children.get(id) || []) walk(c, level + 1);
    };
    for (const id of t.roots) walk(id, 0);
    const error = h("p", { class: "error", role: "alert" });
    const create = () => nav.createMap(name.value.trim(), place.value, error);
    name.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter") create();
      else if (e.key === "Escape") { nav.formOpen = false; nav.renderForm(); }
    });
    box.replaceChildren(h("div", { class: "new-box" }, name, " ", place, " ", h("button", { type: "button", class: "primary", text: "Create", onclick: create }), error));
    name.focus();
  },
  async createMap(name, place, error) {
    if (!name) {
      error.textContent = "Give the map a name.";
      return;
    }
    try {
      const map = await send("POST", "/api/maps", { name, sort_order: place === "regions" ? 500 : 1000, locked: false });
      const inside = Number(place);
      if (Number.isInteger(inside) && M.mapById.has(inside)) {
        const spot = groupSpot(inside);
        await send("POST", `/api/maps/${inside}/items`, { kind: "submap", submap_id: map.id, x: spot.x, y: spot.y });
      }
      await refreshMaps();
      nav.choose(map.id);
      toast(`${name} is ready. Right-click it to add devices, notes or groups.`, 4000);
    } catch (e) {
      error.textContent = errorText(e);
    }
  },
};

// Where a new group door goes on a map: below its lowest item.
function groupSpot(mapId) {
  const items = M.itemsByMap.get(mapId) || [];
  if (items.length === 0) return { x: 0, y: 0 };
  const xs = items.map((it) => it.x);
  const x = (Math.min(...xs) + Math.max(...xs)) / 2;
  const y = Math.max(...items.map((it) => it.y)) + 90;
  return freeSpot(mapId, x, y, true);
}

async function placeGroup(onMap, mapId, x, y) {
  try {
    await send("POST", `/api/maps/${onMap}/items`, { kind: "submap", submap_id: mapId, x: Math.round(x), y: Math.round(y) });
  } catch (e) {
    toast(errorText(e), 5000);
    return;
  }
  await refreshMaps();
  const map = M.mapById.get(mapId);
  toast(`${map ? map.name : "The map"} is now a group here.`);
}
