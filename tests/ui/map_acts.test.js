"use strict";
// What the map does after an operator acts on it: a double-click on a note
// opens its editor and what is typed next goes there, not to the map's keys;
// a double-click on a door opens its map once; with no map open the tool bar
// offers no Link; the first screen of a page without maps says how to make
// one where the page comes from the desktop program's own engine.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, addDevice, addMap, clearDaemon, launchBrowser, openPage, nodeCentre, until, screenshot, problemsBesidesMissingRoutes } = require("./harness");

const ui = fixture();
const { daemon } = ui;

const VIEWPORT = { width: 1240, height: 820 };

async function openMapView(t, mapId) {
  const p = await ui.page(t, daemon, { viewport: VIEWPORT, storage: { "pelmo.view": "maps", "pelmo.map": String(mapId) } });
  await p.page.waitForFunction((id) => M.loaded && M.current === id && M.nodes.size > 0, mapId);
  await countReleases(p.page);
  return p;
}

// Counts the releases of the pointer that have reached the document, and so
// have passed the map's own handlers: the click and double-click events that
// a release makes go in the same task, before anything the test asks next.
// (A double-click whose first click redraws the map under the pointer makes
// no double-click event at all.)
const countReleases = (page) => page.evaluate(() => {
  window.releases = 0;
  document.addEventListener("pointerup", () => window.releases++);
});

// A real double-click at `at`, given once the page has handled all of it.
async function dblclickAt(page, at) {
  const seen = await page.evaluate(() => window.releases);
  await page.mouse.dblclick(at.x, at.y);
  await page.waitForFunction((n) => window.releases >= n + 2, seen);
}

const itemsOf = async (mapId) => (await api(daemon, "GET", "/api/map-items")).body.filter((it) => it.map_id === mapId);

test("a double-click on a plain label or a coloured note opens its editor, and what is typed goes into the note, not to the map's keys", async (t) => {
  await clearDaemon(daemon);
  const map = await addMap(daemon, { name: "Johannesburg - Rosebank tower 2", sort_order: 0 });
  await addDevice(daemon, { name: "core-switch-01.jnb-rosebank", address: "127.0.6.1" }, { place: { map_id: map.id, x: 0, y: 0 } });
  const post = async (body) => (await api(daemon, "POST", `/api/maps/${map.id}/items`, { body })).body;
  const plain = await post({ kind: "label", label: "Second floor", x: 0, y: -160, font_px: 16 });
  const note = await post({ kind: "label", label: "Fibre changes on Fridays", x: 0, y: 160, color: "amber", font_px: 12, lines: 1 });
  const p = await openMapView(t, map.id);
  const page = p.page;
  // Each text holds the map's shortcuts: digits pick a lens, "l" starts
  // link mode, "n" adds a note, "f" fits, "m" opens the switcher.
  const cases = [
    { name: "a plain label", item: plain, typed: "Rack 12 and 3: ask Lindiwe", open: (at) => dblclickAt(page, at) },
    { name: "a coloured note", item: note, typed: "Fibre cut 4 km north, 5 m deep", open: (at) => dblclickAt(page, at) },
    {
      name: "a coloured note, from its menu's Edit note",
      item: note,
      typed: "Leased line 1, Telkom",
      open: async (at) => {
        await page.mouse.click(at.x, at.y, { button: "right" });
        await page.locator("#ctx button", { hasText: "Edit note" }).click();
      },
    },
  ];
  for (const cs of cases) {
    const before = await itemsOf(map.id);
    const at = await nodeCentre(page, cs.item.id);
    await cs.open(at);
    const editor = page.locator(".note-editor");
    assert.equal(await editor.count(), 1, `${cs.name}: no editor opened`);
    assert.ok(await editor.evaluate((el) => document.activeElement === el), `${cs.name}: the editor has not the focus`);
    await page.keyboard.press("Control+A");
    await page.keyboard.type(cs.typed);
    assert.equal(await editor.inputValue(), cs.typed, cs.name);
    assert.deepEqual(await page.evaluate(() => ({ lens: M.lens, linking: M.linking, switcher: nav.isOpen() })),
      { lens: "state", linking: false, switcher: false }, `${cs.name}: the map took the keys`);
    await page.keyboard.press("Control+Enter");
    await until(`${cs.name}: the note saved`, async () => (await itemsOf(map.id)).find((it) => it.id === cs.item.id).label === cs.typed);
    await page.waitForFunction((text) => M.items.some((it) => it.label === text), cs.typed);
    assert.equal(await editor.count(), 0, cs.name);
    assert.equal((await itemsOf(map.id)).length, before.length, `${cs.name}: an item was added or lost`);
  }
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

// Saves for map `mapId` a view that puts its point (0, 0) at screen point
// `at`, measured with that map open (its tool bar can take another height);
// the map open before is open again after, in the same view, with no history.
async function viewPutting(page, mapId, at) {
  await page.evaluate(([id, p]) => {
    const was = { id: M.current, tx: M.tx, ty: M.ty, scale: M.scale };
    openMap(id, false);
    const r = $("map-svg").getBoundingClientRect();
    localStorage.setItem(`pelmo.view.${id}`, JSON.stringify({ tx: Math.round(p.x - r.left), ty: Math.round(p.y - r.top), scale: 1 }));
    openMap(was.id, false);
    Object.assign(M, { tx: was.tx, ty: was.ty, scale: was.scale });
    applyTransform();
  }, [mapId, at]);
}

test("a double-click that opens a map acts on nothing of the map it opened", async (t) => {
  await clearDaemon(daemon);
  const region = await addMap(daemon, { name: "Gauteng and KZN", sort_order: 0 });
  const a = await addDevice(daemon, { name: "edge-router-02.cpt-century-city", address: "127.0.7.1" }, { place: { map_id: region.id, x: 0, y: 0 } });
  // A site for each thing the second click can fall on, at the site's point
  // (0, 0), each entered by a door of the region.
  const item = async (mapId, body) => (await api(daemon, "POST", `/api/maps/${mapId}/items`, { body })).body;
  const sites = [];
  for (const [i, name] of ["Door back", "Device", "Link", "Nothing"].entries()) {
    const site = await addMap(daemon, { name: `Headquarters - Johannesburg Sandton campus ${name}`, sort_order: 1000 });
    const door = await item(region.id, { kind: "submap", submap_id: site.id, x: -400, y: (i - 1.5) * 120 });
    sites.push({ site, door });
  }
  const [withBack, withDevice, withLink, withNothing] = sites;
  await item(withBack.site.id, { kind: "submap", submap_id: region.id, x: 0, y: 0 });
  const b = await addDevice(daemon, { name: "nvr-01.jnb-sandton-campus-a", address: "127.0.7.2" }, { place: { map_id: withDevice.site.id, x: 0, y: 0 } });
  let end = null;
  for (const [i, x] of [-250, 250].entries()) {
    const place = { map_id: withLink.site.id, x, y: 0, link_to: end };
    end = (await addDevice(daemon, { name: `printer-floor${i + 2}.jnb-sandton-hq`, address: `127.0.7.${i + 3}` }, { place })).item.id;
  }
  await addDevice(daemon, { name: "ups-monitor-03.jnb-sandton", address: "127.0.7.5" }, { place: { map_id: withNothing.site.id, x: 0, y: 400 } });
  const p = await openMapView(t, region.id);
  const page = p.page;
  // `next`: what a click of its own there does afterwards.
  const cases = [
    { name: "the door back under the second click", to: withBack, next: (id) => M.current === id, arg: region.id },
    { name: "a device under the second click", to: withDevice, next: (id) => selectedId === id, arg: b.id },
    { name: "a link under the second click", to: withLink, next: () => M.pickedLink != null },
    { name: "empty space under the second click, the drawer open", to: withNothing, drawer: a.id, next: () => selectedId === null },
    {
      name: "a device under the second click, the map opened by a row of the switcher",
      to: withDevice,
      switcher: true,
      next: (id) => selectedId === id,
      arg: b.id,
    },
  ];
  for (const cs of cases) {
    await page.evaluate(([id, drawer]) => {
      openMap(id, false);
      M.history.length = 0;
      select(drawer);
    }, [region.id, cs.drawer ?? null]);
    const site = cs.to.site.id;
    const row = async () => {
      await page.click("#map-switch");
      await page.keyboard.type(cs.to.site.name);
      const r = await page.locator(`#map-panel .map-row[data-map="${site}"]`).boundingBox();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
    };
    const at = cs.switcher ? await row() : await nodeCentre(page, cs.to.door.id);
    if (cs.switcher) await page.keyboard.press("Escape");
    await viewPutting(page, site, at);
    if (cs.switcher) assert.deepEqual(await row(), at, `${cs.name}: the row moved`);
    const selected = await page.evaluate(() => selectedId);
    await dblclickAt(page, at);
    const got = await page.evaluate(() => ({ map: M.current, selected: selectedId, history: M.history.length, link: M.pickedLink != null }));
    assert.deepEqual(got, { map: site, selected, history: 1, link: false }, cs.name);
    // A click of its own afterwards acts as ever.
    await page.mouse.click(at.x, at.y);
    await until(`${cs.name}: what a click of its own does`, () => page.evaluate(cs.next, cs.arg));
  }
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

test("a link picked on one map is dropped when another opens, by Back or by the switcher", async (t) => {
  await clearDaemon(daemon);
  const region = await addMap(daemon, { name: "Gauteng and KZN", sort_order: 0 });
  const site = await addMap(daemon, { name: "Headquarters - Johannesburg Sandton campus", sort_order: 1000 });
  await addDevice(daemon, { name: "edge-router-02.cpt-century-city", address: "127.0.8.1" }, { place: { map_id: region.id, x: 0, y: 0 } });
  await api(daemon, "POST", `/api/maps/${region.id}/items`, { body: { kind: "submap", submap_id: site.id, x: 300, y: 0 } });
  let end = null;
  const ends = [];
  for (const [i, x] of [-250, 250].entries()) {
    const place = { map_id: site.id, x, y: 0, link_to: end };
    end = (await addDevice(daemon, { name: `printer-floor${i + 2}.jnb-sandton-hq`, address: `127.0.8.${i + 2}` }, { place })).item.id;
    ends.push(end);
  }
  const p = await openMapView(t, region.id);
  const page = p.page;
  const cases = [
    { name: "Back", leave: () => page.click("#map-up") },
    {
      name: "a row of the switcher",
      leave: async () => {
        await page.click("#map-switch");
        await page.keyboard.type("Gauteng");
        await page.locator(`#map-panel .map-row[data-map="${region.id}"]`).click();
      },
    },
  ];
  for (const cs of cases) {
    await page.evaluate(([from, to]) => {
      openMap(from, false);
      openMap(to);
      fitMap();
    }, [region.id, site.id]);
    // The middle of the link, with its sweep parent at one end.
    await page.waitForFunction((id) => M.parent.has(id), ends[1]);
    const [l, r] = [await nodeCentre(page, ends[0]), await nodeCentre(page, ends[1])];
    await page.mouse.click((l.x + r.x) / 2, (l.y + r.y) / 2);
    await page.locator("#link-pop").waitFor();
    await cs.leave();
    await page.waitForFunction((id) => M.current === id, region.id);
    assert.deepEqual(p.pageErrors, [], cs.name);
    assert.deepEqual(await page.evaluate(() => ({ drawn: M.nodes.size, picked: M.pickedLink, pop: $("link-pop").checkVisibility() })),
      { drawn: 2, picked: null, pop: false }, cs.name);
  }
});

test("with no map open the tool bar offers no Link beside Locked", async (t) => {
  await clearDaemon(daemon);
  const cases = [
    { name: "a page opened without maps" },
    { name: "the open map deleted", map: true },
  ];
  for (const cs of cases) {
    const map = cs.map ? await addMap(daemon, { name: "Bloemfontein depot", locked: false }) : null;
    const p = await ui.page(t, daemon, { viewport: VIEWPORT, storage: { "pelmo.view": "maps" } });
    await p.page.waitForFunction(() => M.loaded);
    if (map) {
      await p.page.waitForFunction((id) => M.current === id && !$("map-link").classList.contains("hidden"), map.id);
      await api(daemon, "DELETE", `/api/maps/${map.id}`);
      await p.page.waitForFunction(() => M.current === null);
    }
    await p.page.locator("#map-lock").waitFor();
    assert.deepEqual(await p.page.evaluate(() => ({ lock: $("map-lock").textContent, link: $("map-link").checkVisibility() })),
      { lock: "Locked", link: false }, cs.name);
    await p.close();
  }
});

test("with no maps the first screen names the way to make one: New map on the local engine, the import command on a server", async (t) => {
  await clearDaemon(daemon);
  // The desktop program's page address, carried by the browser to this
  // fixture: no traffic goes to that port.
  const local = { url: "http://127.0.0.1:4178" };
  const browser = await launchBrowser({ args: [`--host-resolver-rules=MAP 127.0.0.1:4178 127.0.0.1:${daemon.port}`] });
  t.after(() => browser.close());
  const cases = [
    {
      name: "the local engine",
      open: async () => {
        const p = await openPage(browser, local, { viewport: VIEWPORT });
        t.after(() => p.close());
        return p;
      },
      where: /^local engine · /,
      text: "No maps yet. Make one with New map.",
    },
    {
      name: "a server",
      open: () => ui.page(t, daemon, { viewport: VIEWPORT }),
      where: /^server via 127\.0\.0\.1:\d+ · /,
      text: "No maps yet. Import a backup with pelmo import FILE.",
      code: "pelmo import FILE",
    },
  ];
  for (const cs of cases) {
    const p = await cs.open();
    await p.page.waitForFunction(() => M.loaded && /devices/.test($("engine").textContent));
    const shown = await p.page.evaluate(() => ({
      where: $("engine").textContent,
      text: $("map-empty").textContent,
      code: $("map-empty").querySelector("code")?.textContent ?? null,
      visible: $("map-empty").checkVisibility(),
    }));
    assert.match(shown.where, cs.where, cs.name);
    assert.deepEqual({ text: shown.text, code: shown.code, visible: shown.visible }, { text: cs.text, code: cs.code ?? null, visible: true }, cs.name);
    await screenshot(p.page, `map-empty-${cs.name.replaceAll(" ", "-")}`);
    assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), [], cs.name);
  }
});
