"use strict";
// The operator tools in the browser: preferences and the appearance panel,
// the map switcher, right-click menus, notes, the hover card and the
// desktop bridge.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, needRoutes, needIcmp, addDevice, addMap, addAccount, nodeCentre: centreOf, screenshot } = require("./harness");

const ui = fixture({ daemons: { daemon: {}, guarded: { accounts: true } }, setUp: placeOffice });
const { daemon, guarded } = ui;
let office;
let core;
let edge;

// The head office map with two linked devices, one of them on IPv6.
async function placeOffice() {
  office = await addMap(daemon, { name: "Head office", sort_order: 1 });
  core = await addDevice(daemon, { name: "core", address: "127.0.0.1", notes: "Rack 4" }, { place: { map_id: office.id, x: 0, y: 0 } });
  edge = await addDevice(daemon, { name: "edge", address: "::1" }, { place: { map_id: office.id, x: 260, y: 0, link_to: core.item.id } });
}

async function post(d, route, body, token) {
  const answer = await api(d, "POST", route, { body, token });
  assert.ok(answer.status < 300, `${route}: ${answer.status} ${JSON.stringify(answer.body)}`);
  return answer.body;
}

// A door on map `on` leading into map `into`.
const door = (d, on, into, x = 0, y = 200) => post(d, `/api/maps/${on}/items`, { kind: "submap", submap_id: into, x, y });

async function openMapPage(t, d = daemon, options = {}) {
  const p = await ui.page(t, d, options);
  await p.page.locator("#layer-items .item").first().waitFor();
  return p;
}

const nodeCentre = (p, itemId) => centreOf(p.page, itemId);

// Runs `fill` on a daemon of its own, then `run` with the page open on it
// once the maps are loaded.
async function onOwnDaemon(t, fill, run) {
  const d = await ui.ownDaemon(t);
  const made = await fill(d);
  const p = await ui.page(t, d);
  await p.page.waitForFunction(() => M.loaded);
  await run(p, made, d);
}

async function menuAt(p, x, y) {
  await p.page.mouse.click(x, y, { button: "right" });
  await p.page.locator("#ctx").waitFor({ state: "visible" });
  return p.page.evaluate(() =>
    [...document.getElementById("ctx").children].map((e) => (e.classList.contains("ctx-sep") ? "—" : e.firstChild ? e.firstChild.textContent : e.textContent)));
}

const rootStyle = (p) => p.page.evaluate(() => ({
  theme: document.documentElement.getAttribute("data-theme"),
  accent: document.documentElement.style.getPropertyValue("--accent"),
  soft: document.documentElement.style.getPropertyValue("--accent-soft"),
  noGrid: document.querySelector(".map-stage").classList.contains("no-grid"),
}));

test("preferences: the defaults, then choices that apply at once and survive a reload", async (t) => {
  const p = await openMapPage(t);
  assert.deepEqual(await rootStyle(p), { theme: null, accent: "", soft: "", noGrid: false });
  await p.page.click("#settings-btn");
  const panel = p.page.locator("#settings-panel");
  const onChoices = await panel.locator(".seg button.on").allTextContents();
  assert.deepEqual(onChoices, ["Auto", "Name and RTT"]);
  assert.deepEqual(await panel.locator("input[type=checkbox]").evaluateAll((boxes) => boxes.map((b) => b.checked)), [true, false, false]);
  assert.equal(await panel.locator(".accent-swatch.on").getAttribute("title"), "blue");

  await panel.locator(".seg button", { hasText: "Dark" }).click();
  await panel.locator(".accent-swatch[title=violet]").click();
  await panel.locator(".seg button", { hasText: "Name only" }).click();
  await panel.locator("label", { hasText: "Background grid" }).locator("input").uncheck();
  const chosen = { theme: "dark", accent: "#7c5cff", soft: "#7c5cff24", noGrid: true };
  assert.deepEqual(await rootStyle(p), chosen);
  // Under the name an up device shows nothing more; one not up still says its state.
  const second = await p.page.evaluate(({ id, item }) => {
    const up = { id, state: "up", paused: false, since: 1, state_age_s: 1, last_rtt_ms: 2, loss_pct: 0 };
    const texts = [];
    for (const entry of [up, { ...up, state: "down", state_age_s: 5 }]) {
      dispatch({ type: "status", full: false, now: Math.floor(Date.now() / 1000), devices: [entry], removed: [] });
      texts.push(M.nodes.get(item).t2.textContent);
    }
    return texts;
  }, { id: core.id, item: core.item.id });
  assert.equal(second[0], "");
  assert.match(second[1], /^down · /);
  await screenshot(p.page, "tools-appearance-dark");

  await p.page.reload();
  await p.page.locator("#layer-items .item").first().waitFor();
  assert.deepEqual(await rootStyle(p), chosen);
  await p.page.click("#settings-btn");
  assert.deepEqual(await panel.locator(".seg button.on").allTextContents(), ["Dark", "Name only"]);
  await panel.locator(".accent-swatch[title=blue]").click();
  await panel.locator(".seg button", { hasText: "Auto" }).click();
  await panel.locator(".seg button", { hasText: "Name and RTT" }).click();
  await panel.locator("label", { hasText: "Background grid" }).locator("input").check();
  assert.deepEqual(await rootStyle(p), { theme: null, accent: "", soft: "", noGrid: false });
  assert.deepEqual(p.pageErrors, []);
});

test("the map switcher: regions and sites fold by their defaults and by choice, and the way to the open map unfolds", async (t) => {
  const fill = async (d) => {
    const north = await addMap(d, { name: "North", sort_order: 500 });
    const south = await addMap(d, { name: "South", sort_order: 510 });
    const east = await addMap(d, { name: "East", sort_order: 520 });
    for (let i = 1; i <= 8; i++) await door(d, north.id, (await addMap(d, { name: `N${i}` })).id, i * 150);
    for (let i = 1; i <= 9; i++) await door(d, south.id, (await addMap(d, { name: `S${i}` })).id, i * 150);
    const e1 = await addMap(d, { name: "E1" });
    const e2 = await addMap(d, { name: "E2" });
    await door(d, east.id, e1.id);
    await door(d, e1.id, e2.id);
    await addDevice(d, { name: "deep device" }, { place: { map_id: e2.id, x: 0, y: 0 } });
    return e2;
  };
  await onOwnDaemon(t, fill, async (p, e2) => {
    await p.page.evaluate((id) => openMap(id), e2.id);
    await p.page.click("#map-switch");
    const rows = () => p.page.locator("#map-panel .map-row .name").allTextContents();
    // East and E1 unfold on the way to E2; North and South stay folded.
    assert.deepEqual(await rows(), ["North", "South", "East", "E1", "E2"]);
    assert.equal(await p.page.locator("#map-panel .map-row.current .name").textContent(), "E2");
    assert.equal((await p.page.locator("#map-path a").allTextContents()).join(" "), "East E1");

    const chevron = (name) => p.page.locator("#map-panel .map-row", { hasText: new RegExp(`^›?.?${name}`) }).locator(".chev");
    await chevron("North").click();
    await chevron("South").click();
    const shown = await rows();
    assert.deepEqual(shown.filter((n) => /^N\d$/.test(n)), ["N1", "N2", "N3", "N4", "N5", "N6", "N7", "N8"]);
    assert.deepEqual(shown.filter((n) => /^S\d$/.test(n)), []);
    assert.deepEqual(await p.page.locator("#map-panel .nav-fold").allTextContents(), ["›Sites · 8", "›Sites · 9", "›Sites · 1"]);
    await p.page.locator("#map-panel .nav-fold", { hasText: "Sites · 9" }).click();
    assert.equal((await rows()).filter((n) => /^S\d$/.test(n)).length, 9);
    await screenshot(p.page, "tools-map-switcher");

    await p.page.reload();
    await p.page.waitForFunction(() => M.loaded);
    await p.page.click("#map-switch");
    assert.equal((await rows()).filter((n) => /^S\d$/.test(n)).length, 9);
  });
});

test("the map switcher: a filter, Enter on the first match, and favourites kept across reloads", async (t) => {
  const fill = async (d) => {
    const alpha = await addMap(d, { name: "Alpha site" });
    await addMap(d, { name: "Beta site" });
    await addDevice(d, { name: "a" }, { place: { map_id: alpha.id, x: 0, y: 0 } });
  };
  await onOwnDaemon(t, fill, async (p) => {
    await p.page.keyboard.press("m");
    const search = p.page.locator("#map-panel input[type=search]");
    await search.fill("zzz");
    assert.equal(await p.page.textContent("#map-panel .nav-body"), "No map matches.");
    await search.fill("BETA");
    await search.press("Enter");
    await p.page.waitForFunction(() => document.getElementById("map-title").textContent === "Beta site");
    assert.equal(await p.page.locator("#map-panel").isVisible(), false);

    await p.page.click("#map-fav");
    assert.equal(await p.page.getAttribute("#map-fav", "title"), "Remove this map from your favourites");
    await p.page.reload();
    await p.page.waitForFunction(() => M.loaded);
    await p.page.click("#map-switch");
    const heads = await p.page.locator("#map-panel .sr-head").allTextContents();
    assert.equal(heads[0], "Favourites");
    assert.equal(await p.page.locator("#map-panel .map-row .star.on").count(), 1);
    assert.equal(await p.page.getAttribute("#map-fav", "title"), "Remove this map from your favourites");
  });
});

test("a new map: inside another it is a site with a door below that map's lowest item; at the top it is a region", async (t) => {
  const fill = async (d) => {
    const home = await addMap(d, { name: "Home", sort_order: 500 });
    await addDevice(d, { name: "low" }, { place: { map_id: home.id, x: 40, y: 120 } });
    return home;
  };
  await onOwnDaemon(t, fill, async (p, home, d) => {
    const make = async (name, place) => {
      await p.page.click("#map-switch");
      await p.page.locator("#map-panel button", { hasText: "New map" }).click();
      if (place) await p.page.locator("#map-panel .new-map select").selectOption({ label: place });
      await p.page.fill("#map-panel .new-map input", name);
      await p.page.press("#map-panel .new-map input", "Enter");
      await p.page.waitForFunction((n) => document.getElementById("map-title").textContent === n, name);
    };
    await p.page.click("#map-switch");
    await p.page.locator("#map-panel button", { hasText: "New map" }).click();
    await p.page.press("#map-panel .new-map input", "Enter");
    assert.equal(await p.page.textContent("#map-panel .new-map .error"), "Give the map a name.");
    await p.page.keyboard.press("Escape");
    await p.page.keyboard.press("Escape");
    await p.page.locator("#map-panel").waitFor({ state: "hidden" });
    await make("Branch", "Inside Home");
    await make("Top", "At the top, with the regions");
    const maps = (await api(d, "GET", "/api/maps")).body;
    const byName = Object.fromEntries(maps.map((m) => [m.name, m]));
    assert.equal(byName.Branch.sort_order, 1000);
    assert.equal(byName.Top.sort_order, 500);
    const doors = (await api(d, "GET", "/api/map-items")).body.filter((it) => it.kind === "submap");
    assert.deepEqual(doors.map((it) => [it.map_id, it.submap_id, it.x, it.y]), [[home.id, byName.Branch.id, 40, 210]]);
  });
});

test("right-click menus of an administrator offer what each target allows", async (t) => {
  if (!needIcmp(t, daemon)) return;
  const p = await openMapPage(t);
  const c = await nodeCentre(p, core.item.id);
  assert.deepEqual(await menuAt(p, c.x, c.y), [
    "core · 127.0.0.1", "—", "Open in WinBox", "Open the web page in a new tab", "Copy address", "—", "Pause polling",
    "Start the sweep here", "Draw a link from here", "—", "Size", "Colour", "—", "Details", "Edit device…",
    "Take off this map",
  ]);
  const winbox = p.page.locator("#ctx button", { hasText: "Open in WinBox" });
  assert.equal(await winbox.isDisabled(), true);
  assert.equal(await winbox.getAttribute("title"), "Needs the Pelmo desktop app");
  assert.equal(await p.page.locator("#ctx .swatch").count(), 7);
  assert.equal(await p.page.locator("#ctx .swatch.none").getAttribute("aria-label"), "no colour");
  await screenshot(p.page, "tools-device-menu");
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.locator("#ctx").isVisible(), false);

  const e = await nodeCentre(p, edge.item.id);
  assert.deepEqual((await menuAt(p, (c.x + e.x) / 2, c.y)).slice(0, 4), [
    "core – edge", "The sweep travels this link from core to edge.", "Make it the backup link (the sweep meets here)", "Delete link",
  ]);
  await p.page.keyboard.press("Escape");
  const empty = await menuAt(p, c.x, c.y + 200);
  assert.deepEqual(empty.slice(0, 4), ["Head office", "Add a device here", "Add a note here", "Place a map here as a group…"]);
  assert.deepEqual(empty.slice(-2), ["Fit to the window", "Show the poll order"]);
  await p.page.keyboard.press("Escape");

  // A menu opened at the window's corner stays inside it.
  const box = await p.page.evaluate(() => {
    ctx.open(innerWidth - 1, innerHeight - 1, [{ head: "corner" }, { label: "one" }, { label: "two" }]);
    const r = document.getElementById("ctx").getBoundingClientRect();
    return { right: r.right, bottom: r.bottom, w: innerWidth, h: innerHeight };
  });
  assert.ok(box.right <= box.w - 6 && box.bottom <= box.h - 6, JSON.stringify(box));
  assert.deepEqual(p.pageErrors, []);
});

test("menu actions: copy an address, open the web page in a tab with IPv6 in brackets, and a note left with Escape is gone", async (t) => {
  const p = await openMapPage(t);
  await p.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: daemon.url });
  const c = await nodeCentre(p, core.item.id);
  await menuAt(p, c.x, c.y);
  await p.page.locator("#ctx button", { hasText: "Copy address" }).click();
  await p.page.locator(".toast", { hasText: "127.0.0.1 copied" }).waitFor();
  assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), "127.0.0.1");

  // The device's own page is answered here, so the tab has something to show.
  await p.context.route("http://[::1]/", (r) => r.fulfill({ contentType: "text/html", body: "device page" }));
  const e = await nodeCentre(p, edge.item.id);
  await menuAt(p, e.x, e.y);
  const [tab] = await Promise.all([
    p.context.waitForEvent("page"),
    p.page.locator("#ctx button", { hasText: "Open the web page in a new tab" }).click(),
  ]);
  await tab.waitForURL("http://[::1]/");
  assert.equal(await tab.evaluate(() => window.opener), null);
  await tab.close();
  await p.page.locator(".toast", { hasText: "Opened without signing in" }).waitFor();

  const before = (await api(daemon, "GET", "/api/map-items")).body.length;
  await menuAt(p, c.x, c.y + 200);
  await p.page.locator("#ctx button", { hasText: "Add a note here" }).click();
  const editor = p.page.locator(".note-editor");
  await editor.waitFor();
  assert.equal(await editor.getAttribute("aria-label"), "Note text. Ctrl+Enter saves, Esc cancels.");
  assert.equal((await api(daemon, "GET", "/api/map-items")).body.length, before + 1);
  await editor.press("Escape");
  await p.page.waitForFunction((n) => M.items.length === n, before);
  assert.equal((await api(daemon, "GET", "/api/map-items")).body.length, before);
});

test("a viewer's menus offer no acknowledgement, pause, poll, edit or style entries, and notes open none", async (t) => {
  const admin = addAccount(guarded, "menu-admin", "admin");
  const viewer = addAccount(guarded, "menu-viewer", "viewer");
  const map = await addMap(guarded, { name: "Viewed" }, { token: admin });
  const dev = await addDevice(guarded, { name: "seen" }, { place: { map_id: map.id, x: 0, y: 0 }, token: admin });
  const note = await post(guarded, `/api/maps/${map.id}/items`, { kind: "label", label: "Note", x: 0, y: 150, font_px: 12, lines: 1, color: "amber" }, admin);
  const p = await openMapPage(t, guarded, { route: `/?token=${viewer}` });
  const c = await nodeCentre(p, dev.item.id);
  assert.deepEqual(await menuAt(p, c.x, c.y), [
    "seen · 127.0.0.1", "—", "Open in WinBox (read-only account)", "Open the web page in a new tab", "Copy address", "—", "Details",
  ]);
  await p.page.keyboard.press("Escape");
  const n = await nodeCentre(p, note.id);
  await p.page.mouse.click(n.x, n.y, { button: "right" });
  await p.page.waitForTimeout(200);
  assert.equal(await p.page.locator("#ctx").isVisible(), false);
  const empty = await menuAt(p, c.x, c.y + 300);
  assert.deepEqual(empty, ["Viewed", "Fit to the window", "Show the poll order"]);
});

test("the hover card explains a device, and a second hover within 15 s draws its sparkline without asking again", async (t) => {
  if (!needIcmp(t, daemon)) return;
  const p = await openMapPage(t);
  const reads = [];
  p.page.on("request", (r) => r.url().includes(`/api/devices/${core.id}/series`) && reads.push(r.url()));
  await p.page.waitForFunction((id) => statusById.has(id), core.id);
  const c = await nodeCentre(p, core.item.id);
  const card = p.page.locator("#hovercard");
  await p.page.mouse.move(c.x, c.y);
  await card.waitFor({ state: "visible" });
  assert.match(await card.locator(".title").textContent(), /core/);
  const text = await card.textContent();
  assert.match(text, /127\.0\.0\.1/);
  assert.match(text, /Up for|No result yet\./);
  assert.match(text, /Rack 4/);
  await p.page.waitForFunction(() => document.querySelector("#hovercard canvas"));
  await p.page.waitForTimeout(600);
  assert.equal(reads.length, 1);
  await screenshot(p.page, "tools-hover-card");

  await p.page.mouse.move(c.x, c.y + 250);
  await card.waitFor({ state: "hidden" });
  await p.page.mouse.move(c.x, c.y);
  await card.waitFor({ state: "visible" });
  await p.page.waitForTimeout(600);
  assert.equal(reads.length, 1);
});

// A stand-in for the desktop window's command bridge: it answers the
// commands the page may call and records them. What tools_info answers is
// window.winboxAnswer, which a test may change as the tools window would
// (null: the command fails).
function fakeBridge(winbox) {
  window.bridgeCalls = [];
  window.winboxAnswer = winbox;
  window.__PELMO__ = {
    core: {
      invoke(cmd, args) {
        window.bridgeCalls.push([cmd, args]);
        const found = window.winboxAnswer;
        if (cmd === "tools_info") return found === null ? Promise.reject(new Error("not granted")) : Promise.resolve({ winbox: found });
        return Promise.resolve(null);
      },
    },
  };
}

test("inside the desktop window the menus and the appearance panel use the bridge", async (t) => {
  if (!needIcmp(t, daemon)) return;
  const p = await openMapPage(t, daemon, { initScript: [fakeBridge, false] });
  await p.page.waitForFunction(() => desk.ok);
  const c = await nodeCentre(p, edge.item.id);
  const entries = await menuAt(p, c.x, c.y);
  assert.deepEqual(entries.slice(2, 6), ["Open in WinBox", "Open the web page, signed in", "Open in your browser, not signed in", "Copy address"]);
  const winbox = p.page.locator("#ctx button", { hasText: "Open in WinBox" });
  assert.equal(await winbox.isDisabled(), false);
  assert.equal(await winbox.getAttribute("title"), "Set where WinBox is in Appearance > WinBox");
  await p.page.locator("#ctx button", { hasText: "Open in your browser, not signed in" }).click();
  await p.page.click("#settings-btn");
  assert.match(await p.page.textContent("#settings-panel"), /WinBox not found yet\. Device accounts are kept on the server, encrypted\./);
  await p.page.locator("#settings-panel button", { hasText: "Where WinBox is…" }).click();
  const calls = await p.page.evaluate(() => window.bridgeCalls);
  assert.deepEqual(calls, [
    ["tools_info", {}],
    ["open_web", { address: "::1", https: false }],
    ["tools_info", {}],
    ["open_tools_window", {}],
  ]);
});

// The tools window changes what the shell answers; the panel asks again each
// time it opens, and its line and the device menu's WinBox entry follow. The page's start keeps its meaning: a
// later failure does not make the page a plain browser's, nor the line wrong.
test("the appearance panel asks the shell about WinBox each time it opens, and its line and the device menu follow", async (t) => {
  const p = await openMapPage(t, daemon, { initScript: [fakeBridge, false] });
  await p.page.waitForFunction(() => desk.ok);
  const line = p.page.locator("#settings-panel .pref-group", { hasText: "Where WinBox is…" }).locator("p");
  const steps = [
    // [what tools_info answers now, the line once the panel is open]
    [false, "WinBox not found yet."],
    [true, "WinBox found."],
    [null, "WinBox found."],
    [false, "WinBox not found yet."],
  ];
  for (const [answer, shown] of steps) {
    await p.page.evaluate((a) => { window.winboxAnswer = a; }, answer);
    const asked = await p.page.evaluate(() => window.bridgeCalls.length);
    await p.page.click("#settings-btn");
    await p.page.waitForFunction((n) => window.bridgeCalls.length > n, asked);
    await p.page.waitForFunction((text) => {
      const group = [...document.querySelectorAll("#settings-panel .pref-group")].find((g) => g.textContent.includes("Where WinBox is…"));
      return group && group.querySelector("p").textContent.startsWith(text);
    }, shown);
    assert.equal(await line.textContent(), `${shown} Device accounts are kept on the server, encrypted.`, `answer ${answer}`);
    assert.equal(await p.page.evaluate(() => desk.ok), true, `answer ${answer}`);
    await p.page.click("#settings-btn");
    await p.page.locator("#settings-panel").waitFor({ state: "hidden" });
    // The device menu's WinBox entry follows the same answer.
    const c = await nodeCentre(p, edge.item.id);
    await menuAt(p, c.x, c.y);
    const entry = p.page.locator("#ctx button", { hasText: "Open in WinBox" });
    const hint = shown === "WinBox found." ? null : "Set where WinBox is in Appearance > WinBox";
    assert.equal(await entry.getAttribute("title"), hint, `answer ${answer}`);
    await p.page.keyboard.press("Escape");
    await p.page.locator("#ctx").waitFor({ state: "hidden" });
  }
  assert.deepEqual(await p.page.evaluate(() => window.bridgeCalls.map(([cmd]) => cmd)), Array(5).fill("tools_info"));
});

test("a bridge whose tools_info fails counts as a plain browser, and a name sign-in says which client it is", async (t) => {
  await t.test("failing bridge", async (t) => {
    if (!needIcmp(t, daemon)) return;
    const p = await openMapPage(t, daemon, { initScript: [fakeBridge, null] });
    await p.page.waitForFunction(() => desk.ready !== null);
    await p.page.evaluate(() => desk.ready);
    assert.equal(await p.page.evaluate(() => desk.ok), false);
    const c = await nodeCentre(p, core.item.id);
    assert.equal((await menuAt(p, c.x, c.y))[3], "Open the web page in a new tab");
  });
  const admin = addAccount(guarded, "client-admin", "admin");
  await post(guarded, "/api/admin/users", { username: "dee", role: "viewer", password: "a long enough password" }, admin);
  for (const [bridge, client] of [[true, "desktop"], [false, "web"]]) {
    await t.test(`sign-in ${client}`, async (t) => {
      const p = await ui.page(t, guarded, bridge ? { initScript: [fakeBridge, true] } : {});
      await p.page.locator("#signin").waitFor({ state: "visible" });
      await p.page.fill("#signin-form [name=username]", "dee");
      await p.page.fill("#signin-form [name=password]", "a long enough password");
      const [request] = await Promise.all([
        p.page.waitForRequest((r) => r.url().endsWith("/api/auth/login")),
        p.page.click("#signin-form button[type=submit]"),
      ]);
      assert.equal(JSON.parse(request.postData()).client, client);
    });
  }
});

test("with the bridge, opening a device asks the server for a ticket and hands it to the desktop", async (t) => {
  if (!(await needRoutes(t, daemon, [["GET", `/api/launch/options?device=${core.id}`]]))) return;
  const p = await openMapPage(t, daemon, { initScript: [fakeBridge, true] });
  await p.page.waitForFunction(() => desk.ok);
  const c = await nodeCentre(p, core.item.id);
  await menuAt(p, c.x, c.y);
  assert.equal(await p.page.locator("#ctx button", { hasText: "Open in WinBox" }).getAttribute("title"), null);
  const [answer] = await Promise.all([
    p.page.waitForResponse((r) => r.url().endsWith("/api/launch")),
    p.page.locator("#ctx button", { hasText: "Open in WinBox" }).click(),
  ]);
  const launch = await answer.json();
  assert.equal(answer.status(), 200, JSON.stringify(launch));
  await p.page.waitForFunction(() => window.bridgeCalls.some(([cmd]) => cmd === "launch_device"));
  const calls = await p.page.evaluate(() => window.bridgeCalls.filter(([cmd]) => cmd === "launch_device"));
  assert.deepEqual(calls, [["launch_device", { ticket: launch.ticket, bearer: null }]]);
  if (launch.note) await p.page.locator(".toast", { hasText: launch.note }).waitFor();
});
