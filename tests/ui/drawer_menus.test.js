"use strict";
// What the page must not lose or get wrong around its menus, drawer and
// stream: where "Add a device here" puts the device, keys while a menu is
// open, what the user types while the data changes, a refused drag, the
// Server tab, the stream's reconnect delay and the token in the Referer.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, addDevice, addMap, addAccount, clearDaemon, nodeCentre } = require("./harness");

const ui = fixture({ daemons: { daemon: {}, guarded: { accounts: true } } });
const { daemon, guarded } = ui;

async function menuAt(p, x, y) {
  await p.page.mouse.click(x, y, { button: "right" });
  await p.page.locator("#ctx").waitFor({ state: "visible" });
}

const itemsOf = async (d, mapId) => (await api(d, "GET", "/api/map-items")).body.filter((it) => it.map_id === mapId);

// A map with two linked devices, open in the page.
async function mapWorld(t) {
  await clearDaemon(daemon);
  const map = await addMap(daemon, { name: "Floor" });
  const a = await addDevice(daemon, { name: "left", address: "127.0.0.1" }, { place: { map_id: map.id, x: 0, y: 0 } });
  const b = await addDevice(daemon, { name: "right", address: "127.0.0.2" }, { place: { map_id: map.id, x: 300, y: 0, link_to: a.item.id } });
  const p = await ui.page(t, daemon);
  await p.page.locator("#layer-items .item").nth(1).waitFor();
  return { map, a, b, p };
}

test("Add a device here puts the new device where the menu was opened", async (t) => {
  const { map, a, p } = await mapWorld(t);
  const c = await nodeCentre(p.page, a.item.id);
  const spot = { x: c.x + 40, y: c.y + 220 };
  // A note added from the same spot shows where that spot lies on the map.
  await menuAt(p, spot.x, spot.y);
  await p.page.locator("#ctx button", { hasText: "Add a note here" }).click();
  await p.page.locator(".note-editor").waitFor();
  const note = (await itemsOf(daemon, map.id)).find((it) => it.kind === "label");
  await p.page.locator(".note-editor").press("Escape");
  await p.page.waitForFunction((n) => M.items.length === n, 2);

  await menuAt(p, spot.x, spot.y);
  await p.page.locator("#ctx button", { hasText: "Add a device here" }).click();
  const form = p.page.locator("#form");
  await form.waitFor();
  await form.locator("[name=name]").fill("placed");
  await form.locator("[name=address]").fill("127.0.0.3");
  await form.locator("button[type=submit]").click();
  await p.page.locator("#dialog").waitFor({ state: "hidden" });
  const placed = (await itemsOf(daemon, map.id)).find((it) => it.kind === "device" && it.id !== a.item.id && it.x !== 300);
  assert.ok(placed, "the device is on the map");
  assert.ok(Math.abs(placed.x - note.x) <= 1 && Math.abs(placed.y - note.y) <= 1,
    `device at ${placed.x},${placed.y}, menu opened at ${note.x},${note.y}`);
});

test("while a menu is open no other key acts: Escape only closes the menu, Delete deletes nothing", async (t) => {
  const { map, a, b, p } = await mapWorld(t);
  // The drawer is open and link mode is on; Escape in the menu leaves both.
  await p.page.evaluate((id) => select(id), a.id);
  await p.page.locator("#detail .detail-head").waitFor();
  await p.page.keyboard.press("l");
  await p.page.waitForFunction(() => M.linking === true);
  const c = await nodeCentre(p.page, a.item.id);
  await menuAt(p, c.x, c.y + 200);
  await p.page.keyboard.press("Escape");
  await p.page.locator("#ctx").waitFor({ state: "hidden" });
  assert.equal(await p.page.evaluate(() => M.linking), true, "link mode stays on");
  assert.equal(await p.page.locator("#detail .detail-head").count(), 1, "the drawer stays open");
  await p.page.keyboard.press("Escape");
  await p.page.waitForFunction(() => M.linking === false);

  // A picked link survives Delete and Backspace pressed in a menu.
  const link = (await api(daemon, "GET", "/api/links")).body.find((l) => l.map_id === map.id);
  const e = await nodeCentre(p.page, b.item.id);
  await p.page.mouse.click((c.x + e.x) / 2, c.y);
  await p.page.waitForFunction((id) => M.pickedLink?.id === id, link.id);
  await menuAt(p, c.x, c.y + 200);
  await p.page.keyboard.press("Delete");
  await p.page.keyboard.press("Backspace");
  await p.page.keyboard.press("Escape");
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.ok((await api(daemon, "GET", "/api/links")).body.some((l) => l.id === link.id), "the link is still there");
  assert.ok(await p.page.evaluate(() => M.pickedLink != null), "and still picked");
});

test("what the user types in the drawer outlives a change from elsewhere, and keeps the focus", async (t) => {
  const { map, a, p } = await mapWorld(t);
  await p.page.evaluate((id) => select(id), a.id);
  await p.page.locator("#detail button", { hasText: "Add notes" }).click();
  const area = p.page.locator("#detail .notes-block textarea");
  await area.type("Key is at the front desk");
  // Another operator changes the map: the page hears "changed".
  const renamed = await api(daemon, "PUT", `/api/maps/${map.id}`, { body: { name: "Floor 2", sort_order: 0, start_item_id: null, locked: false } });
  assert.ok(renamed.status < 300, JSON.stringify(renamed.body));
  await p.page.waitForFunction(() => M.mapById.get(M.current)?.name === "Floor 2");
  await new Promise((resolve) => setTimeout(resolve, 400));
  assert.equal(await area.inputValue(), "Key is at the front desk");
  assert.equal(await p.page.evaluate(() => document.activeElement?.tagName), "TEXTAREA");
  // Once the user is done, the drawer catches up.
  await p.page.locator("#detail .notes-block button", { hasText: "Cancel" }).click();
  await p.page.locator("#map-svg").click({ position: { x: 5, y: 5 } });
});

test("administrators see the Device accounts heading in the drawer; viewers do not", async (t) => {
  const admin = addAccount(guarded, "drawer-admin", "admin");
  const viewer = addAccount(guarded, "drawer-viewer", "viewer");
  const d = await addDevice(guarded, { name: "with accounts", address: "127.0.0.1" }, { token: admin });
  for (const [token, want] of [[admin, true], [viewer, false]]) {
    const p = await ui.page(t, guarded, { route: `/?token=${token}`, storage: { "pelmo.view": "devices" } });
    await p.page.waitForFunction(() => typeof deviceById !== "undefined" && deviceById.size > 0);
    await p.page.evaluate((id) => select(id), d.id);
    await p.page.locator("#detail .detail-head").waitFor();
    const heads = await p.page.evaluate(() => [...document.querySelectorAll("#detail h3")].map((e) => e.textContent));
    assert.equal(heads.includes("Device accounts"), want, JSON.stringify(heads));
  }
});

test("a drag whose save the server refuses goes back to the stored position", async (t) => {
  const { a, p } = await mapWorld(t);
  await p.page.route(/\/items\/\d+\/position$/, (r) => r.fulfill({ status: 500, contentType: "application/json", body: '{"error":"disk full"}' }));
  const c = await nodeCentre(p.page, a.item.id);
  await p.page.mouse.move(c.x, c.y);
  await p.page.mouse.down();
  await p.page.mouse.move(c.x + 60, c.y + 60, { steps: 6 });
  await p.page.mouse.up();
  await p.page.locator(".toast", { hasText: "disk full" }).waitFor();
  await p.page.waitForFunction((id) => {
    const it = M.items.find((x) => x.id === id);
    return it && it.x === 0 && it.y === 0;
  }, a.item.id);
  const back = await nodeCentre(p.page, a.item.id);
  assert.ok(Math.abs(back.x - c.x) <= 1 && Math.abs(back.y - c.y) <= 1, `drawn at ${back.x},${back.y}, stored at ${c.x},${c.y}`);
});

test("the Server tab says the vault is closed without a null when there is no reason", async (t) => {
  const admin = addAccount(guarded, "vault-admin", "admin");
  const p = await ui.page(t, guarded, { route: `/?token=${admin}` });
  await p.page.route("**/api/admin/server", async (r) => {
    const real = await r.fetch();
    const body = { ...(await real.json()), vault_open: false, vault_problem: null };
    await r.fulfill({ response: real, body: JSON.stringify(body) });
  });
  // The Server tab is an administrator's: until the page knows who signed in,
  // the panel offers only the tabs every account has.
  await p.page.waitForFunction(() => session.me !== null);
  await p.page.evaluate(() => acct.open("server"));
  await p.page.locator("#account dd", { hasText: /^closed/ }).waitFor();
  const text = await p.page.locator("#account dd", { hasText: /^closed/ }).textContent();
  assert.equal(text, "closed");
});

test("a stream that is dropped as soon as it opens is retried later and later, not every second", async (t) => {
  await clearDaemon(daemon);
  const context = await ui.context(t);
  const page = await context.newPage();
  let opens = 0;
  let deviceReads = 0;
  // Accepted, then dropped a moment later, as a proxy that cannot reach the daemon does.
  await page.routeWebSocket(/\/api\/stream/, (ws) => {
    opens += 1;
    setTimeout(() => ws.close(), 50);
  });
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/devices") deviceReads += 1;
  });
  await page.goto(daemon.url + "/", { waitUntil: "load" });
  await new Promise((resolve) => setTimeout(resolve, 6500));
  // 1 + 2 + 4 s of delays fit in 6.5 s: at most four tries, where a delay
  // reset at every open makes six or seven.
  assert.ok(opens >= 2 && opens <= 4, `${opens} stream openings`);
  assert.ok(deviceReads <= 4, `${deviceReads} device list reads`);
});

test("the token in the first address never travels in a Referer", async (t) => {
  const admin = addAccount(guarded, "referrer-admin", "admin");
  const context = await ui.context(t);
  const page = await context.newPage();
  const leaks = [];
  // Header reads still pending when the context closes at the test's end
  // (the page keeps polling) fail; those requests came after the check.
  const reads = [];
  page.on("request", (r) => {
    reads.push(r.allHeaders().then((headers) => {
      const referer = headers.referer || "";
      if (referer.includes(admin) || referer.includes("token=")) leaks.push(`${r.url()} <- ${referer}`);
    }, () => {}));
  });
  await page.goto(`${guarded.url}/?token=${admin}`, { waitUntil: "load" });
  await page.waitForFunction(() => !location.search.includes("token="));
  await new Promise((resolve) => setTimeout(resolve, 500));
  await Promise.all(reads);
  assert.deepEqual(leaks, []);
});
