"use strict";
// A map as an operator's sites name their devices, with wide boxes: Fit and
// the first view of a map hold every drawn box whole inside the stage; a
// double-click opens the device form only on the empty space it was aimed
// at; a click that selects a device hides the hover card.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, addDevice, addMap, clearDaemon, nodeCentre, until, screenshot, problemsBesidesMissingRoutes } = require("./harness");

const ui = fixture();
const { daemon } = ui;

const SIZES = [[1240, 820], [800, 500], [1280, 800], [1920, 1080]];

// On an emptied daemon, the region map "Gauteng and KZN" (unlocked): six
// devices of 28 to 43 characters in two rows, the longest leftmost, each
// row linked in a chain and the rows joined at their left; a door at the
// right into "Headquarters - Johannesburg Sandton campus", which holds two
// devices; a title label and a two-line note. And an empty map.
async function sites() {
  await clearDaemon(daemon);
  const region = await addMap(daemon, { name: "Gauteng and KZN", sort_order: 0 });
  const hq = await addMap(daemon, { name: "Headquarters - Johannesburg Sandton campus", sort_order: 1000 });
  const empty = await addMap(daemon, { name: "Bloemfontein depot", sort_order: 1000 });
  // Name, position and the row of the device it links to.
  const rows = [
    ["distribution-switch-07.jnb-rosebank-tower-2", 0, 0, null],
    ["firewall-cluster-04.dbn-umhlanga-office", 330, 0, 0],
    ["edge-router-02.cpt-century-city-datacentre", 660, 0, 1],
    ["core-switch-01.jnb-sandton-campus-b2", 990, 0, 2],
    ["ap-lobby-03.pta-menlyn-maine", 0, 220, 0],
    ["ups-monitor-03.blm-westdene-clinic", 330, 220, 4],
  ];
  const devs = [];
  for (const [i, [name, x, y, to]] of rows.entries()) {
    const place = { map_id: region.id, x, y, link_to: to == null ? null : devs[to].item.id };
    devs.push(await addDevice(daemon, { name, address: `127.0.4.${i + 1}` }, { place }));
  }
  const item = async (body) => (await api(daemon, "POST", `/api/maps/${region.id}/items`, { body })).body;
  const door = await item({ kind: "submap", submap_id: hq.id, x: 1320, y: 110 });
  await api(daemon, "POST", `/api/maps/${region.id}/links`, { body: { from_item_id: devs[3].item.id, to_item_id: door.id } });
  await item({ kind: "label", label: "Durban and Johannesburg", x: 495, y: -110, font_px: 16 });
  await item({ kind: "label", label: "Fibre from the Seacom ring\nchanges are on Fridays", x: 700, y: 220, color: "amber" });
  for (const [i, name] of ["nvr-01.jnb-sandton-campus-a", "printer-floor3.jnb-sandton-hq"].entries()) {
    await addDevice(daemon, { name, address: `127.0.5.${i + 1}` }, { place: { map_id: hq.id, x: 0, y: i * 120 } });
  }
  return { region, hq, empty, devs, door };
}

async function openRegion(t, region, { viewport = { width: 1240, height: 820 }, storage = {} } = {}) {
  const p = await ui.page(t, daemon, { viewport, storage: { "pelmo.view": "maps", "pelmo.map": String(region.id), ...storage } });
  await p.page.waitForFunction((id) => M.loaded && M.current === id && M.nodes.size > 0, region.id);
  return p;
}

// Two frames: what a resize or a drawer changed is laid out and observed.
const settle = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Each drawn box of the open map against the stage, on screen: how far it
// passes each edge (0 when inside), and the gaps from the boxes' bounds to
// the stage's edges, with the margin the fit keeps (110 map units).
function fitted(page) {
  return page.evaluate(() => {
    const stage = $("map-svg").getBoundingClientRect();
    const out = { past: [], drawn: 0, scale: M.scale, margin: 110 * M.scale, stage: [stage.width, stage.height] };
    let x0 = Infinity;
    let y0 = Infinity;
    let x1 = -Infinity;
    let y1 = -Infinity;
    for (const node of M.nodes.values()) {
      if (!node.g.isConnected) continue;
      out.drawn++;
      const r = node.box.getBoundingClientRect();
      x0 = Math.min(x0, r.left);
      y0 = Math.min(y0, r.top);
      x1 = Math.max(x1, r.right);
      y1 = Math.max(y1, r.bottom);
      const past = Math.max(stage.left - r.left, r.right - stage.right, stage.top - r.top, r.bottom - stage.bottom);
      if (past > 0.5) out.past.push(`${node.t1.textContent} ${Math.round(past)} px`);
    }
    out.gaps = { left: x0 - stage.left, right: stage.right - x1, top: y0 - stage.top, bottom: stage.bottom - y1 };
    return out;
  });
}

// The boxes and 110 on every side, centred, at the largest scale up to 1.5
// that fits: on the axis that sets the scale both gaps are the margin.
function assertFitted(f, what) {
  assert.equal(f.past.length, 0, `${what}: boxes past the stage: ${f.past.join(", ")}`);
  const { left, right, top, bottom } = f.gaps;
  const near = (a, b) => Math.abs(a - b) <= 1.5;
  assert.ok(near(left, right) && near(top, bottom), `${what}: not centred: ${JSON.stringify(f.gaps)}`);
  for (const gap of [left, top]) assert.ok(gap >= f.margin - 1.5, `${what}: a gap under the margin ${f.margin}: ${JSON.stringify(f.gaps)}`);
  if (f.scale < 1.5) assert.ok(near(left, f.margin) || near(top, f.margin), `${what}: no axis fills the stage at scale ${f.scale}: ${JSON.stringify(f.gaps)}`);
}

test("Fit and a first view lay every drawn box whole inside the stage at every size, the drawer open or closed", async (t) => {
  const { region, empty, devs } = await sites();
  const p = await openRegion(t, region);
  const nodes = await p.page.evaluate(() => M.nodes.size);
  // No saved view: the map opened fitted.
  const first = await fitted(p.page);
  assert.equal(first.drawn, nodes);
  assertFitted(first, "opened at 1240x820");
  for (const [width, height] of SIZES) {
    await p.page.setViewportSize({ width, height });
    for (const drawer of [false, true]) {
      await p.page.evaluate((id) => select(id), drawer ? devs[1].id : null);
      await settle(p.page);
      await p.page.evaluate(() => centreOn(0, 0, 3));
      await p.page.click("#map-fit");
      const f = await fitted(p.page);
      const what = `${width}x${height}, drawer ${drawer ? "open" : "closed"}`;
      assert.equal(f.drawn, nodes, what);
      assertFitted(f, what);
    }
  }
  await p.page.setViewportSize({ width: 1240, height: 820 });
  await p.page.evaluate(() => closeDetail());
  await settle(p.page);
  await p.page.click("#map-fit");
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    await screenshot(p.page, `map-fit-wide-${theme}`);
  }
  // The fitted view is kept as a saved view always was.
  const saved = await until("the saved view", () => p.page.evaluate((id) => localStorage.getItem(`pelmo.view.${id}`), region.id));
  assert.deepEqual(Object.keys(JSON.parse(saved)), ["tx", "ty", "scale"]);
  await p.page.evaluate((id) => openMap(id), empty.id);
  assert.equal(await p.page.evaluate(() => $("map-root").getAttribute("transform")), "translate(0,0) scale(1)");
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

// Whether the pointer at `at` would land on the empty space of the open map.
const emptyAt = (page, at) => page.evaluate(({ x, y }) => {
  const el = document.elementFromPoint(x, y);
  return el === $("map-svg") || (el instanceof SVGElement && $("map-svg").contains(el) && !el.closest(".item, .link-hit"));
}, at);

test("a double-click opens the device form only when both clicks fell on the empty space of one open map", async (t) => {
  const { region, hq, devs, door } = await sites();
  const p = await openRegion(t, region);
  const page = p.page;
  const between = async (a, b) => {
    const [pa, pb] = [await nodeCentre(page, a), await nodeCentre(page, b)];
    return { x: (pa.x + pb.x) / 2, y: (pa.y + pb.y) / 2 };
  };
  const cases = [
    {
      name: "empty space",
      at: async () => {
        const a = await nodeCentre(page, devs[0].item.id);
        return { x: a.x, y: a.y - 70 };
      },
      form: true,
    },
    {
      name: "empty space, the drawer open (the first click closes it)",
      before: () => page.evaluate((id) => select(id), devs[2].id),
      at: async () => {
        const a = await nodeCentre(page, devs[4].item.id);
        return { x: a.x, y: a.y + 70 };
      },
      form: true,
    },
    { name: "a door (the first click opens its map)", at: () => nodeCentre(page, door.id), opens: hq.id },
    { name: "a link", at: () => between(devs[1].item.id, devs[2].item.id) },
    {
      name: "the door menu's Open the group",
      before: async () => {
        const d = await nodeCentre(page, door.id);
        await page.mouse.click(d.x, d.y, { button: "right" });
      },
      at: async () => {
        const r = await page.locator(".ctx-item", { hasText: "Open the group" }).boundingBox();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      },
      opens: hq.id,
    },
    {
      name: "a row of the map switcher, found by its search",
      before: async () => {
        await page.click("#map-switch");
        await page.keyboard.type("Headquarters");
      },
      at: async () => {
        const r = await page.locator(`#map-panel .map-row[data-map="${hq.id}"]`).boundingBox();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      },
      opens: hq.id,
    },
  ];
  // Each double-click that has reached the document has passed the map's
  // own handler, which opens the form there and then or never.
  await page.evaluate(() => {
    window.dblclicks = 0;
    document.addEventListener("dblclick", () => window.dblclicks++);
  });
  for (const cs of cases) {
    await page.evaluate((id) => {
      closeForm();
      closeDetail();
      if (M.current !== id) openMap(id);
      fitMap();
    }, region.id);
    await settle(page);
    await cs.before?.();
    await settle(page);
    const at = await cs.at();
    const seen = await page.evaluate(() => window.dblclicks);
    await page.mouse.dblclick(at.x, at.y);
    if (cs.opens) await page.waitForFunction((id) => M.current === id, cs.opens);
    await page.waitForFunction((n) => window.dblclicks > n, seen);
    const got = await page.evaluate(() => ({ form: !$("dialog").classList.contains("hidden"), place: form.place }));
    assert.equal(got.form, Boolean(cs.form), `${cs.name}: the device form ${got.form ? "opened" : "stayed closed"}`);
    if (cs.opens) {
      await page.evaluate(() => closeForm());
      assert.ok(await emptyAt(page, at), `${cs.name}: the second click must land on the new map's empty space`);
    }
    if (cs.form) {
      const spot = await page.evaluate(({ x, y }) => {
        const r = $("map-svg").getBoundingClientRect();
        return { x: (x - r.left - M.tx) / M.scale, y: (y - r.top - M.ty) / M.scale };
      }, at);
      assert.equal(got.place.mapId, region.id, cs.name);
      assert.ok(Math.abs(got.place.x - spot.x) < 2 && Math.abs(got.place.y - spot.y) < 2, `${cs.name}: placed at ${JSON.stringify(got.place)}, clicked ${JSON.stringify(spot)}`);
    }
  }
});

test("a click that selects a device hides the hover card at once, shown or about to show", async (t) => {
  const { region, devs } = await sites();
  const p = await openRegion(t, region);
  const page = p.page;
  const cases = [
    { name: "its card shown", dev: devs[2], wait: true },
    { name: "clicked before its card shows", dev: devs[3], wait: false },
  ];
  for (const cs of cases) {
    await page.evaluate(() => closeDetail());
    await page.mouse.move(5, 5);
    await settle(page);
    const at = await nodeCentre(page, cs.dev.item.id);
    await page.mouse.move(at.x - 4, at.y, { steps: 2 });
    await page.mouse.move(at.x, at.y);
    if (cs.wait) await page.waitForFunction(() => !$("hovercard").classList.contains("hidden"));
    await page.mouse.down();
    await page.mouse.up();
    await page.waitForFunction((id) => selectedId === id, cs.dev.id);
    // No card, and none to come: a card is shown only for the key it was
    // armed with.
    assert.deepEqual(await page.evaluate(() => ({ card: !$("hovercard").classList.contains("hidden"), armed: hover.key })),
      { card: false, armed: null }, `${cs.name}: the card shows or is still to show after the click`);
  }
});
