"use strict";
// Every control within reach at the sizes the page is used at: the desktop
// window's own page and its least, and two common browser windows. A
// control is within reach when, after vertical scrolling at most, its middle
// lies inside the window and inside every box that clips it, and a hit test
// there lands on it: no sideways scroll, which most users never think of,
// and nothing drawn over it.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const {
  fixture, netnsUnavailable, NETNS_DOWN_ADDRESS, api, addDevice, addPausedDevices, addMap, addAccount, nodeCentre, screenshot, until,
} = require("./harness");

const SIZES = [
  { width: 1240, height: 820 },
  { width: 800, height: 500 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];
// From this width on, the device list shows every column and its rows'
// buttons with the drawer closed; a narrower list scrolls sideways.
const WIDE = 1240;

// A device goes down only in the daemon's own network namespace.
const withNetns = !netnsUnavailable();
// The local engine's vault opens on its own: its window lists saved device
// accounts.
const ui = fixture({ daemons: { daemon: { accounts: true, netns: withNetns }, local: {} }, setUp: makeWorld });
const { daemon, local } = ui;
const ping = { enabled: true, interval_ms: 500, timeout_ms: 300, down_after: 2, up_after: 1 };
const snmp = { enabled: true, version: "v2c", community: "public", port: 161, interval_s: 60, timeout_ms: 500, retries: 0 };
let token;
let map;
let down;

async function post(route, body) {
  const answer = await api(daemon, "POST", route, { token, body });
  assert.ok(answer.status < 300, `${route}: ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body;
}

// An administrator and more accounts, tokens and audit rows; a map with
// live devices, one of them down where it can be, a group door, a label and
// links; and enough paused devices with names of 24 characters for the
// list to scroll.
async function makeWorld() {
  token = addAccount(daemon, "ops-admin", "admin");
  await post("/api/admin/users", { username: "wall-display", role: "viewer", password: "a long enough password" });
  const spare = await post("/api/admin/users", { username: "night-shift", role: "admin", password: null });
  await api(daemon, "PUT", `/api/admin/users/${spare.id}`, { token, body: { disabled: true } });
  await post("/api/admin/tokens", { name: "wall display in the operations room", user_id: spare.id });
  await api(daemon, "POST", "/api/auth/login", { body: { username: "wall-display", password: "a long enough password", client: "web" } });
  await api(daemon, "POST", "/api/auth/login", { body: { username: "wall-display", password: "not the password", client: "web" } });

  map = await addMap(daemon, { name: "Johannesburg core", sort_order: 0, locked: false }, { token });
  const group = await addMap(daemon, { name: "Branch 12", sort_order: 1000 }, { token });
  const gateway = await addDevice(daemon, { name: "gateway.jnb", address: "127.0.0.1", ping, snmp },
    { token, place: { map_id: map.id, x: 0, y: 0 } });
  down = await addDevice(daemon, { name: "core-switch-01.jnb", address: withNetns ? NETNS_DOWN_ADDRESS : "127.0.0.2", ping, notes: "Rack 3" },
    { token, place: { map_id: map.id, x: 220, y: 0, link_to: gateway.item.id } });
  for (let i = 0; i < 4; i++) {
    await addDevice(daemon, { name: `access-${i + 1}.jnb`, address: `127.0.1.${i + 1}`, ping },
      { token, place: { map_id: map.id, x: 440, y: (i - 1.5) * 80, link_to: gateway.item.id } });
  }
  await post(`/api/maps/${map.id}/items`, { kind: "submap", submap_id: group.id, x: 0, y: 180 });
  await post(`/api/maps/${map.id}/items`, { kind: "label", label: "Rack room", x: 220, y: 180, font_px: 12, lines: 1 });
  for (let i = 0; i < 2; i++) {
    await addDevice(daemon, { name: `branch-${i + 1}`, address: `127.0.2.${i + 1}`, ping }, { token, place: { map_id: group.id, x: i * 160, y: 0 } });
  }
  await addPausedDevices(daemon, 48, (i) => `access-sw-${String(i + 1).padStart(2, "0")}.branch-west`, (i) => `127.0.3.${i + 1}`, { token });
  const vaulted = await addMap(local, { name: "Johannesburg core" });
  for (const [kind, access] of [["routeros", "read"], ["routeros", "full"], ["web", "read"]]) {
    const body = { scope_kind: "map", scope_id: vaulted.id, kind, access, username: `${kind}-${access}`, secret: "a saved password" };
    const saved = await api(local, "PUT", "/api/admin/credentials", { body });
    assert.ok(saved.status < 300, JSON.stringify(saved.body));
  }
  // A far limit: the sanitizer build's daemon on two busy cores counts its failed pings slowly.
  if (withNetns) await until("the down device", async () => (await api(daemon, "GET", `/api/devices/${down.id}`, { token })).body.status?.state === "down", 60000);
}

// Each control (button, field, menu) that shows inside the elements `roots`
// selects, brought into view by vertical scrolls only (none without
// `scroll`); gives how many there were and, for each out of reach, what
// keeps it there.
function reach(page, roots, where, scroll) {
  return page.evaluate(({ roots, where, scroll }) => {
    const describe = (el) => {
      const text = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("placeholder") || el.name || "").trim();
      return `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${text.replace(/\s+/g, " ").slice(0, 32)}"`;
    };
    const scrolls = (el) => /auto|scroll/.test(getComputedStyle(el).overflowY) && el.scrollHeight > el.clientHeight;
    const clips = (el) => {
      const s = getComputedStyle(el);
      return s.overflowX !== "visible" || s.overflowY !== "visible";
    };
    const inside = (el, x, y) => {
      const box = el.getBoundingClientRect();
      const left = box.left + el.clientLeft;
      const top = box.top + el.clientTop;
      return x >= left && x < left + el.clientWidth && y >= top && y < top + el.clientHeight;
    };
    let count = 0;
    const out = [];
    for (const root of document.querySelectorAll(roots)) {
      for (const el of root.querySelectorAll("button, input, select, textarea, a[href]")) {
        if (!el.getClientRects().length || getComputedStyle(el).visibility === "hidden") continue;
        count++;
        for (let a = el.parentElement; a && scroll; a = a.parentElement) {
          if (!scrolls(a)) continue;
          const r = el.getBoundingClientRect();
          const box = a.getBoundingClientRect();
          a.scrollTop += r.top + r.height / 2 - (box.top + a.clientTop + a.clientHeight / 2);
        }
        const r = el.getBoundingClientRect();
        const x = r.left + r.width / 2;
        const y = r.top + r.height / 2;
        const at = `(${Math.round(x)}, ${Math.round(y)})`;
        let why = null;
        if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) why = `its middle ${at} lies outside the window`;
        for (let a = el.parentElement; a && !why; a = a.parentElement) {
          if (clips(a) && !inside(a, x, y)) why = `its middle ${at} is cut off by ${describe(a)}`;
        }
        if (!why) {
          const hit = document.elementFromPoint(x, y);
          if (!hit || !el.contains(hit)) why = `${hit ? describe(hit) : "nothing"} lies over its middle ${at}`;
        }
        if (why) out.push(`${where}: ${describe(el)}: ${why}`);
      }
    }
    return { count, out };
  }, { roots, where, scroll });
}

// The boxes inside the elements `roots` selects that scroll sideways.
function sideways(page, roots, where) {
  return page.evaluate(({ roots, where }) => {
    const out = [];
    for (const root of document.querySelectorAll(roots)) {
      for (const el of [root, ...root.querySelectorAll("*")]) {
        if (/auto|scroll/.test(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth + 1) {
          out.push(`${where}: ${el.tagName.toLowerCase()}.${el.className} scrolls sideways (${el.scrollWidth} px in ${el.clientWidth})`);
        }
      }
    }
    return out;
  }, { roots, where });
}

// Collects what is out of reach; `checked` counts the controls looked at.
function collector(page) {
  const found = [];
  let checked = 0;
  return {
    found,
    checked: () => checked,
    async reach(roots, where, { scroll = true } = {}) {
      const { count, out } = await reach(page, roots, where, scroll);
      checked += count;
      found.push(...out);
    },
    async sideways(roots, where) {
      found.push(...(await sideways(page, roots, where)));
    },
    add(line) {
      found.push(line);
    },
  };
}

// The menus of the top bar and the map's tool bar: their buttons and panels.
const PANELS = [
  ["#faults", "#fault-panel"],
  ["#user-btn", "#user-panel"],
  ["#settings-btn", "#settings-panel"],
  ["#map-switch", "#map-panel"],
];

const click = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

async function drawerShown(page) {
  await page.locator("#detail .actions").waitFor();
  await page.waitForFunction(() =>
    document.querySelector("#d-accounts button") && document.querySelector("#detail .events-block").childElementCount > 0);
}

// The overview keeps to a corner of the map stage, however small that is.
const overviewShare = (page) => page.evaluate(() => {
  const stage = document.querySelector(".map-stage").getBoundingClientRect();
  const overview = document.getElementById("minimap").getBoundingClientRect();
  return { width: overview.width / stage.width, height: overview.height / stage.height };
});

async function checkOverview(page, where, into) {
  const share = await overviewShare(page);
  if (share.width > 0.3 || share.height > 0.45) {
    into.add(`${where}: the overview takes ${Math.round(share.width * 100)} % of the map's width and ${Math.round(share.height * 100)} % of its height`);
  }
}

for (const size of SIZES) {
  const tag = `reach-${size.width}x${size.height}`;
  test(`at ${size.width} × ${size.height} every control of the list, the drawer, the map's bars, the device form and the account window is within reach`, async (t) => {
    const p = await ui.page(t, daemon, { viewport: size, storage: { "pelmo.token": token, "pelmo.view": "devices" } });
    const { page } = p;
    const seen = collector(page);
    await page.locator("#user-btn").waitFor({ state: "visible" });
    await page.waitForFunction(() => document.querySelectorAll("#rows tr").length > 10);

    // The list, drawer closed: at the wide sizes every column and the
    // buttons of the first rows and of the last.
    await seen.reach(".topbar", "top bar, list");
    const search = await page.evaluate(() => ({ width: document.getElementById("search-input").offsetWidth, window: innerWidth }));
    if (search.width < Math.min(380, search.window * 0.4) - 1) seen.add(`top bar: the search field is squeezed to ${search.width} px`);
    if (size.width >= WIDE) {
      await seen.sideways("#list", "list");
      // The browser under test draws no scroll bars; a classic one takes 17 px at most.
      const room = await page.evaluate(() =>
        document.getElementById("list").clientWidth - parseFloat(getComputedStyle(document.querySelector("#list .devices")).minWidth));
      if (room < 17) seen.add(`list: the table needs all but ${Math.round(room)} px of the list, too little for a scroll bar beside it`);
      await seen.reach("#rows tr:nth-child(-n+5)", "list's first rows");
      await page.evaluate(() => {
        const list = document.getElementById("list");
        list.scrollTop = list.scrollHeight;
      });
      await page.waitForFunction(() => document.querySelector("#rows tr:last-child")?.dataset.id === String(devices[devices.length - 1].id));
      await seen.reach("#rows tr:last-child", "list's last row");
      await page.evaluate(() => { document.getElementById("list").scrollTop = 0; });
    }
    await screenshot(page, `${tag}-list`);

    // The drawer opened from the list, and the device form.
    await page.locator(`#rows tr[data-id="${down.id}"] .c-name`).click();
    await drawerShown(page);
    if (withNetns) await page.locator("#detail .ack-block input").waitFor();
    await seen.reach("#detail", "drawer from the list");
    await seen.sideways("#detail", "drawer from the list");
    await screenshot(page, `${tag}-list-drawer`);
    await click(page, "#add");
    await page.locator("#dialog").waitFor({ state: "visible" });
    await seen.reach("#form .buttons", "device form, as it opens", { scroll: false });
    await seen.reach("#form", "device form");
    await seen.reach("#form .buttons", "device form, scrolled", { scroll: false });
    await seen.sideways("#dialog", "device form");
    await screenshot(page, `${tag}-form`);
    await click(page, "#form .form-cancel");
    await click(page, "#detail .detail-head button");
    await page.locator("#detail").waitFor({ state: "hidden" });

    // The map with its tool bar, drawer closed and then opened from the map.
    await click(page, "#view-maps");
    await page.waitForFunction(() => M.loaded && M.nodes.size > 0);
    await click(page, "#map-fit");
    await seen.reach(".topbar, .map-toolbar", "bars of the map");
    await checkOverview(page, "map", seen);
    await screenshot(page, `${tag}-map`);
    await page.evaluate((id) => {
      const item = M.directItems.get(id)[0];
      centreOn(item.x, item.y, 1);
    }, down.id);
    const node = await nodeCentre(page, down.item.id);
    await page.mouse.click(node.x, node.y);
    await drawerShown(page);
    await seen.reach(".topbar, .map-toolbar", "bars of the map, drawer open");
    await seen.reach("#detail", "drawer from the map");
    await seen.sideways("#detail", "drawer from the map");
    await checkOverview(page, "map, drawer open", seen);
    await screenshot(page, `${tag}-map-drawer`);
    // The bars' menus, beside the open drawer.
    for (const [button, panel] of PANELS) {
      await click(page, button);
      await page.locator(panel).waitFor({ state: "visible" });
      await seen.reach(panel, `menu ${panel}, drawer open`);
      await seen.sideways(panel, `menu ${panel}, drawer open`);
      await click(page, button);
      await page.locator(panel).waitFor({ state: "hidden" });
    }
    await click(page, "#detail .detail-head button");
    await page.locator("#detail").waitFor({ state: "hidden" });

    // Every tab of the account window.
    await page.evaluate(() => acct.open("users"));
    await page.locator("#account").waitFor({ state: "visible" });
    const tabs = await page.locator("#acct-tabs button").allTextContents();
    assert.ok(tabs.length >= 6, tabs.join(", "));
    for (const [i, name] of tabs.entries()) {
      await page.evaluate((n) => document.querySelectorAll("#acct-tabs button")[n].click(), i);
      await page.waitForFunction(() => !document.getElementById("acct-body").textContent.includes("Loading…"));
      await seen.reach("#account .account-card", `account window, ${name}`);
      await seen.sideways("#account", `account window, ${name}`);
      await screenshot(page, `${tag}-account-${name.toLowerCase().replaceAll(" ", "-")}`);
    }

    // The saved device accounts of the local engine, one of them shown.
    const lp = await ui.page(t, local, { viewport: size });
    await lp.page.waitForFunction(() => session.me !== null);
    await lp.page.evaluate(() => acct.open("creds"));
    await lp.page.waitForFunction(() => document.querySelectorAll("#acct-body tr[data-cred]").length === 3);
    await lp.page.locator("#acct-body tr[data-cred] button", { hasText: "Show password" }).first().click();
    await lp.page.locator("#acct-body .secret-row .secret").waitFor();
    const saved = collector(lp.page);
    await saved.reach("#account .account-card", "account window of the local engine, Device accounts");
    await saved.sideways("#account", "account window of the local engine, Device accounts");
    seen.found.push(...saved.found);
    await screenshot(lp.page, `${tag}-account-device-accounts-saved`);

    assert.deepEqual(seen.found, []);
    assert.ok(seen.checked() > 100, `only ${seen.checked()} controls checked`);
    assert.deepEqual([...p.problems(), ...lp.problems()], []);
  });
}
