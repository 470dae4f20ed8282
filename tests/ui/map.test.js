"use strict";
// The map view in the real browser: nodes and links with the classes of
// their states, group doors, dragging, link mode, picking and deleting a
// link, lock, pause, and the saved view.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, addDevice, addMap, clearDaemon, nodeCentre, screenshot, problemsBesidesMissingRoutes } = require("./harness");

const ui = fixture();
const { daemon } = ui;

// On an emptied daemon, a map with devices a to d in a row, each linked to
// the one before it, and a door into a group map holding three more devices.
async function world({ locked = false } = {}) {
  await clearDaemon(daemon);
  const map = await addMap(daemon, { name: "Region", sort_order: 0, locked });
  const group = await addMap(daemon, { name: "Site", sort_order: 1000 });
  const devs = {};
  let previous = null;
  for (const [i, name] of ["a", "b", "c", "d"].entries()) {
    const place = { map_id: map.id, x: i * 160, y: 0, link_to: previous };
    devs[name] = await addDevice(daemon, { name, address: `127.0.1.${i + 1}` }, { place });
    previous = devs[name].item.id;
  }
  const door = (await api(daemon, "POST", `/api/maps/${map.id}/items`, { body: { kind: "submap", submap_id: group.id, x: 240, y: 160 } })).body;
  for (const [i, name] of ["g1", "g2", "g3"].entries()) {
    devs[name] = await addDevice(daemon, { name, address: `127.0.2.${i + 1}` }, { place: { map_id: group.id, x: i * 160, y: 0 } });
  }
  return { map, group, devs, door };
}

// Presses the primary button at `from` and moves it by (dx, dy) in `steps`;
// gives the release.
async function pressAt(page, from, dx = 0, dy = 0, steps = 0) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  if (steps) await page.mouse.move(from.x + dx, from.y + dy, { steps });
  return () => page.mouse.up();
}

const drag = async (page, from, dx, dy, steps) => (await pressAt(page, from, dx, dy, steps))();

async function openMapView(t, options = {}) {
  const p = await ui.page(t, daemon, { storage: { "pelmo.view": "maps" }, ...options });
  await p.page.waitForFunction(() => M.loaded && document.querySelectorAll("#layer-items .item").length > 0);
  return p;
}

const entry = (id, state, extra = {}) => ({
  consecutive_misses: 0,
  id,
  last_rtt_ms: 2,
  loss_pct: 0,
  paused: false,
  received: 1,
  sent: 1,
  since: Math.floor(Date.now() / 1000) - 30,
  snmp: null,
  state,
  state_age_s: 30,
  ...extra,
});

// Applies a full status message and gives each item's class by its first line.
function classesAfter(page, devices) {
  return page.evaluate((list) => {
    dispatch({ type: "status", full: true, now: Math.floor(Date.now() / 1000), devices: list, removed: [] });
    const out = {};
    for (const node of M.nodes.values()) out[node.t1.textContent] = node.g.getAttribute("class");
    const links = M.linkRecs.map((r) => `${M.nodes.get(r.a).t1.textContent}-${M.nodes.get(r.b).t1.textContent}:${r.line.getAttribute("class")}`);
    const door = [...M.nodes.values()].find((n) => n.item.kind === "submap")?.t2.textContent;
    return { out, links, summary: $("map-summary").textContent, door };
  }, devices);
}

test("nodes, doors and links carry the classes of each state, roots pop and what lies behind is shadowed", async (t) => {
  const { devs, map } = await world();
  await api(daemon, "PUT", `/api/maps/${map.id}`, { body: { name: "Region", sort_order: 0, start_item_id: devs.a.item.id, locked: false } });
  const p = await openMapView(t);
  await p.page.waitForFunction(() => M.startItem != null && M.order.length > 0);
  const { a, b, c, d, g1, g2, g3 } = devs;
  const cases = [
    {
      name: "all up",
      devices: [a, b, c, d, g1, g2, g3].map((x) => entry(x.id, "up")),
      want: { a: "item device up", d: "item device up", Site: "item submap up" },
      summary: "7 devices",
    },
    {
      name: "c down as a root, d down behind it, a group device suspect, one paused",
      devices: [entry(a.id, "up"), entry(b.id, "suspect"), entry(c.id, "down"), entry(d.id, "down"), entry(g1.id, "suspect"), entry(g2.id, "up"), entry(g3.id, "up", { paused: true })],
      want: { a: "item device up", b: "item device suspect", c: "item device down fresh pop", d: "item device down behind fresh", Site: "item submap warn" },
      links: { "a-b": "link w1 warn", "b-c": "link w1 down", "c-d": "link w1 shadow" },
      summary: "7 devices · 2 down · 2 suspect · 1 paused",
    },
    {
      name: "a group with one paused and two down is down",
      devices: [entry(a.id, "unknown"), entry(g1.id, "down"), entry(g2.id, "down"), entry(g3.id, "up", { paused: true })],
      want: { a: "item device unknown", b: "item device unknown", Site: "item submap down fresh pop" },
      summary: "7 devices · 2 down · 1 paused",
    },
  ];
  // The daemon's own first status would replace the entries set here.
  await p.waitForMessage((m) => m.type === "status");
  await p.page.waitForFunction(() => statusById.size > 0);
  let got;
  for (const cs of cases) {
    got = await classesAfter(p.page, cs.devices);
    for (const [name, cls] of Object.entries(cs.want)) assert.equal(got.out[name], cls, `${cs.name}: ${name}`);
    for (const [pair, cls] of Object.entries(cs.links || {})) assert.ok(got.links.includes(`${pair}:${cls}`), `${cs.name}: ${pair} in ${got.links}`);
    assert.equal(got.summary, cs.summary, cs.name);
  }
  assert.equal(got.door, "2 new · 2 of 3 down");
  const marker = await p.page.evaluate(() => document.querySelector("#layer-flow .start-marker text")?.textContent);
  assert.equal(marker, "start");
  await p.page.click("#map-order");
  const badges = await p.page.evaluate(() => [...document.querySelectorAll("#layer-ranks .rank")].map((t) => t.textContent));
  assert.ok(badges.includes("1"), `badges ${badges}`);
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await screenshot(p.page, `map-states-${theme}`);
  }
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

test("the lens colours device nodes and draws its key", async (t) => {
  const { devs } = await world();
  const p = await openMapView(t);
  const got = await p.page.evaluate((ids) => {
    dispatch({ type: "status", now: Math.floor(Date.now() / 1000), devices: [ids.a, ids.b].map((id, i) => ({ id, state: "up", paused: false, since: 1, state_age_s: 1, last_rtt_ms: i ? 70 : 3, loss_pct: 0, sent: 3 })) });
    const before = document.querySelector("#legend").textContent;
    setLens("latency");
    const classes = [...M.nodes.values()].filter((n) => n.item.kind === "device").map((n) => n.g.getAttribute("class"));
    return { before, after: document.querySelector("#legend").textContent, lensOn: $("map-svg").classList.contains("lens-on"), classes, stored: localStorage.getItem("pelmo.lens") };
  }, { a: devs.a.id, b: devs.b.id });
  assert.equal(got.before, "upsuspectdown, newdown, acknowledgedbehind a failurepaused");
  assert.equal(got.after, "under 10 ms10 to 5050 to 150over 150");
  assert.ok(got.lensOn);
  assert.equal(got.classes[0], "item device up lb1");
  assert.equal(got.classes[1], "item device up lb3");
  assert.equal(got.stored, "latency");
});

test("dragging an unlocked item saves its place; a move of 2 units or less is a click", async (t) => {
  const { devs, map } = await world();
  const p = await openMapView(t);
  await p.page.evaluate(() => centreOn(0, 0, 1));
  const from = await nodeCentre(p.page, devs.a.item.id);
  const saved = p.page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith(`/items/${devs.a.item.id}/position`));
  await drag(p.page, from, 30, 45, 5);
  assert.deepEqual(JSON.parse((await saved).postData()), { x: 30, y: 45 });
  await p.page.waitForFunction(async ([mapId, itemId]) => {
    const items = await api(`/api/maps/${mapId}`).then((m) => m.items);
    const it = items.find((x) => x.id === itemId);
    return it.x === 30 && it.y === 45;
  }, [map.id, devs.a.item.id]);
  const to = await nodeCentre(p.page, devs.b.item.id);
  let puts = 0;
  p.page.on("request", (r) => r.method() === "PUT" && (puts += 1));
  await drag(p.page, to, 2, 0, 2);
  await p.page.waitForFunction((id) => selectedId === id, devs.b.id);
  assert.equal(puts, 0);
  assert.equal(await p.page.evaluate(() => $("detail").classList.contains("hidden")), false);
  await screenshot(p.page, "map-detail-light");
});

test("a locked map moves nothing and shows no Link button; unlocking sends the flipped flag", async (t) => {
  const { devs, map } = await world({ locked: true });
  const p = await openMapView(t);
  await p.page.evaluate(() => centreOn(0, 0, 1));
  assert.equal(await p.page.evaluate(() => [$("map-lock").textContent, $("map-link").classList.contains("hidden")].join()), "Locked,true");
  const from = await nodeCentre(p.page, devs.a.item.id);
  await drag(p.page, from, 60, 0, 4);
  assert.equal(await p.page.evaluate((id) => M.nodes.get(id).item.x, devs.a.item.id), 0);
  const put = p.page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith(`/api/maps/${map.id}`));
  await p.page.click("#map-lock");
  assert.deepEqual(JSON.parse((await put).postData()), { name: "Region", sort_order: 0, start_item_id: null, locked: false });
  await p.page.waitForFunction(() => $("map-lock").textContent === "Unlocked" && !$("map-link").classList.contains("hidden"));
  assert.match(await p.page.evaluate(() => $("map-hint").textContent), /^Unlocked: drag items/);
  assert.equal((await api(daemon, "GET", `/api/maps/${map.id}`)).body.locked, false);
});

test("the lock button draws its own glyph, closed and open, with no character a font must have", async (t) => {
  await world({ locked: true });
  const p = await openMapView(t);
  // The glyph's picture, drawn on a canvas: its inked pixels, and whether the
  // button's text needs a character beyond the basic plane (an emoji font's).
  const glyph = () => p.page.evaluate(async () => {
    const button = $("map-lock");
    const icon = button.querySelector(".lock-icon");
    const style = getComputedStyle(icon);
    const url = (style.maskImage || style.webkitMaskImage).match(/^url\("?(data:image\/svg\+xml[^")]*)"?\)$/)?.[1];
    const image = new Image();
    image.src = url;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 32;
    const g = canvas.getContext("2d");
    g.drawImage(image, 0, 0, 32, 32);
    const data = g.getImageData(0, 0, 32, 32).data;
    let ink = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 0) ink++;
    const box = icon.getBoundingClientRect();
    return { text: button.textContent, wide: /[\u{10000}-\u{10FFFF}]/u.test(button.textContent), ink: ink > 100, size: [box.width, box.height], hidden: icon.getAttribute("aria-hidden"), url };
  });
  const closed = await glyph();
  assert.deepEqual({ ...closed, url: undefined }, { text: "Locked", wide: false, ink: true, size: [12, 12], hidden: "true", url: undefined });
  await p.page.click("#map-lock");
  await p.page.waitForFunction(() => $("map-lock").textContent === "Unlocked");
  const open = await glyph();
  assert.deepEqual({ ...open, url: undefined }, { text: "Unlocked", wide: false, ink: true, size: [12, 12], hidden: "true", url: undefined });
  assert.notEqual(open.url, closed.url);
});

test("link mode links two clicked items; a picked link is deleted from its pop-up", async (t) => {
  const { devs, map, door } = await world();
  const p = await openMapView(t);
  await p.page.evaluate(() => centreOn(200, 60, 1));
  await p.page.click("#map-link");
  assert.equal(await p.page.evaluate(() => $("map-hint").textContent), "Click the first item to link. Esc stops.");
  const a = await nodeCentre(p.page, devs.a.item.id);
  const d = await nodeCentre(p.page, door.id);
  await p.page.mouse.click(a.x, a.y);
  assert.equal(await p.page.evaluate(() => $("map-hint").textContent), "Now click the item to link it to.");
  assert.match(await p.page.evaluate((id) => M.nodes.get(id).g.getAttribute("class"), devs.a.item.id), / link-from$/);
  const posted = p.page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith(`/api/maps/${map.id}/links`));
  await p.page.mouse.click(d.x, d.y);
  assert.deepEqual(JSON.parse((await posted).postData()), { from_item_id: devs.a.item.id, to_item_id: door.id });
  await p.page.waitForFunction(() => $("map-hint").textContent.startsWith("Linked, and the poll sweep follows it."));
  await p.page.waitForFunction(() => M.linkRecs.length === 4);
  // The stream's "changed" for the new link redraws the map once more, which drops any picked link.
  if (await p.page.evaluate(() => stream.wasOpen)) {
    await p.waitForMessage((m) => m.type === "changed" && m.maps === true);
    await p.page.waitForTimeout(600);
  }
  await p.page.keyboard.press("Escape");
  assert.equal(await p.page.evaluate(() => M.linking), false);
  const made = (await api(daemon, "GET", "/api/links")).body.find((l) => l.from_item_id === devs.a.item.id && l.to_item_id === door.id);
  assert.ok(made);
  // Picking: a click on the link's hit line between b and c.
  const b = await nodeCentre(p.page, devs.b.item.id);
  const c = await nodeCentre(p.page, devs.c.item.id);
  await p.page.mouse.click((b.x + c.x) / 2, b.y);
  await p.page.waitForFunction(() => !$("link-pop").classList.contains("hidden"));
  assert.equal(await p.page.evaluate(() => document.querySelector("#link-pop .link-pop-name").textContent), "b – c");
  assert.match(await p.page.evaluate(() => M.pickedLink.line.getAttribute("class")), / picked$/);
  const removed = p.page.waitForRequest((r) => r.method() === "DELETE" && r.url().includes(`/api/maps/${map.id}/links/`));
  await p.page.click("#link-pop-del");
  await removed;
  await p.page.waitForFunction(() => $("map-hint").textContent === "Link deleted; the poll sweep is recomputed.");
  await p.page.waitForFunction(() => M.linkRecs.length === 3);
});

test("pausing a map takes a second click within 4 s; resuming takes one", async (t) => {
  const { map } = await world();
  const p = await openMapView(t);
  await p.page.click("#map-pause");
  assert.equal(await p.page.evaluate(() => $("map-pause").textContent), "Pause 7 devices?");
  assert.equal((await api(daemon, "GET", `/api/maps/${map.id}`)).body.paused, false);
  await p.page.waitForFunction(() => $("map-pause").textContent === "Pause polling", null, { timeout: 6000 });
  await p.page.click("#map-pause");
  await p.page.click("#map-pause");
  await p.page.waitForFunction(() => $("map-pause").textContent === "Resume polling" && $("map-paused").textContent === "polling paused");
  assert.equal((await api(daemon, "GET", `/api/maps/${map.id}`)).body.paused, true);
  await p.page.click("#map-pause");
  await p.page.waitForFunction(() => $("map-pause").textContent === "Pause polling" && $("map-paused").classList.contains("hidden"));
  assert.equal((await api(daemon, "GET", `/api/maps/${map.id}`)).body.paused, false);
});

test("a map's saved view is restored instead of fitting; a door opens its group and Back returns", async (t) => {
  const { map, group } = await world();
  const saved = JSON.stringify({ tx: 11, ty: 22, scale: 0.5 });
  const p = await openMapView(t, { storage: { "pelmo.view": "maps", "pelmo.map": String(map.id), [`pelmo.view.${map.id}`]: saved } });
  assert.deepEqual(await p.page.evaluate(() => [M.tx, M.ty, M.scale, $("map-root").getAttribute("transform")]), [11, 22, 0.5, "translate(11,22) scale(0.5)"]);
  await p.page.evaluate(() => centreOn(240, 160, 1));
  const door = await p.page.evaluate(() => [...M.nodes.values()].find((n) => n.item.kind === "submap").item.id);
  const at = await nodeCentre(p.page, door);
  await p.page.mouse.click(at.x, at.y);
  await p.page.waitForFunction((id) => M.current === id, group.id);
  assert.equal(await p.page.evaluate(() => localStorage.getItem("pelmo.map")), String(group.id));
  await p.page.click("#map-up");
  await p.page.waitForFunction((id) => M.current === id, map.id);
});

test("a changed message while an item is held is applied once it is released", async (t) => {
  const { devs, map } = await world();
  const p = await openMapView(t);
  await p.page.evaluate(() => centreOn(0, 0, 1));
  const from = await nodeCentre(p.page, devs.a.item.id);
  const release = await pressAt(p.page, from);
  await addDevice(daemon, { name: "late", address: "127.0.3.1" }, { place: { map_id: map.id, x: 0, y: 300 } });
  await p.page.evaluate(() => onChanged({ type: "changed", devices: true, maps: true }));
  await p.page.waitForTimeout(600);
  assert.equal(await p.page.evaluate(() => M.nodes.size), 5);
  await release();
  await p.page.waitForFunction(() => M.nodes.size === 6);
});
