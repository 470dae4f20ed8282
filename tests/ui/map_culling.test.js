"use strict";
// A map far larger than the screen, in the real browser against the daemon
// fixture: what lies outside the view is not drawn at all, and whatever a
// pan or a zoom brings into view shows its current state in the same frame.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, addDevice, addMap, screenshot, problemsBesidesMissingRoutes } = require("./harness");

const ui = fixture();
const { daemon } = ui;

// Devices (paused, so that only the test's own status messages move them):
// "near" in the middle, "east" just right of a view at scale 1 centred on
// (0, 0), "west" and "far" far off on either side, "corner" far off below.
// Links: west-far crosses the middle of the view with both ends off screen;
// far-corner lies wholly outside it.
const PLACES = { near: [0, 0], east: [1200, 0], west: [-3000, 200], far: [3000, 200], corner: [3000, 2400] };
const LINKS = { far: "west", corner: "far" };

let world = null;
async function makeWorld() {
  if (world) return world;
  const map = await addMap(ui.daemon, { name: "Wide", sort_order: 0, locked: true });
  const devs = {};
  for (const [i, [name, [x, y]]] of Object.entries(PLACES).entries()) {
    const linkTo = LINKS[name] ? devs[LINKS[name]].item.id : null;
    devs[name] = await addDevice(daemon, { name, address: `127.0.4.${i + 1}` }, { place: { map_id: map.id, x, y, link_to: linkTo } });
    const paused = await api(daemon, "PUT", `/api/devices/${devs[name].id}/paused`, { body: { paused: true } });
    assert.ok(paused.status < 300, `pause ${name}: ${paused.status}`);
  }
  world = { map, devs };
  return world;
}

// The map open at scale 1 on (0, 0), after the daemon's first status message
// (which would otherwise replace the entries a test sets).
async function openWide(t) {
  const { map, devs } = await makeWorld();
  const p = await ui.page(t, daemon, { storage: { "pelmo.view": "maps", "pelmo.map": String(map.id) } });
  await p.page.waitForFunction((n) => M.loaded && M.nodes.size === n, Object.keys(PLACES).length);
  await p.waitForMessage((m) => m.type === "status");
  await p.page.waitForFunction(() => statusById.size > 0);
  await p.page.evaluate(() => centreOn(0, 0, 1));
  return { p, devs };
}

// What the user can see of device `name`: whether its node is drawn, whether
// the point at the middle of its box hits it, and its class and texts.
function seen(page, itemId) {
  return page.evaluate((id) => {
    const node = M.nodes.get(id);
    const r = node.box.getBoundingClientRect();
    const stage = $("map-svg").getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inside = x >= stage.left && x <= stage.right && y >= stage.top && y <= stage.bottom;
    return {
      drawn: getComputedStyle(node.g).display !== "none" && r.width > 0,
      hit: inside && node.g.contains(document.elementFromPoint(x, y)),
      cls: node.g.getAttribute("class"),
      texts: [node.t1.textContent, node.t2.style.display === "none" ? "" : node.t2.textContent],
    };
  }, itemId);
}

// A status message, as the daemon sends it, of changes to the given devices.
function setStatus(page, entries) {
  return page.evaluate((list) => {
    const now = Math.floor(Date.now() / 1000);
    dispatch({
      type: "status",
      full: false,
      now,
      removed: [],
      devices: list.map((e) => ({
        consecutive_misses: 0, last_rtt_ms: 2, loss_pct: 0, paused: false, received: 1, sent: 1,
        snmp: null, since: now - e.age, state_age_s: e.age, ...e,
      })),
    });
  }, entries);
}

test("what lies outside the view is not drawn; a link across the view is, though both its ends are off screen", async (t) => {
  const { p, devs } = await openWide(t);
  const near = await seen(p.page, devs.near.item.id);
  assert.deepEqual([near.drawn, near.hit], [true, true]);
  for (const name of ["east", "west", "far", "corner"]) {
    const off = await seen(p.page, devs[name].item.id);
    assert.deepEqual([off.drawn, off.hit], [false, false], name);
  }
  const links = await p.page.evaluate(() => {
    const name = (id) => M.nodes.get(id).t1.textContent;
    const out = {};
    const pair = (rec) => [name(rec.a), name(rec.b)].sort().join("-");
    for (const rec of M.linkRecs) out[pair(rec)] = getComputedStyle(rec.line).display !== "none";
    // The link at the point where it crosses the view's middle column.
    const stage = $("map-svg").getBoundingClientRect();
    const hit = document.elementFromPoint(stage.left + M.tx, stage.top + M.ty + 200 * M.scale);
    const rec = M.linkRecs[M.linkIndexOfHit.get(hit)];
    return { out, underPointer: rec ? pair(rec) : null };
  });
  assert.deepEqual(links.out, { "far-west": true, "corner-far": false });
  assert.equal(links.underPointer, "far-west");
  // Only the view's part of the map is on the page to be drawn.
  const drawn = await p.page.evaluate(() => [...M.nodes.values()].filter((n) => n.g.isConnected && getComputedStyle(n.g).display !== "none").length);
  assert.equal(drawn, 1);
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

// Records device item `id` as the drawing holds it right after the first
// pointer move or wheel turn on the map (handled by the page before this
// recorder) after which it is drawn ("drawn") or also large enough to read
// ("readable"): what the user sees in the frame that follows, before any
// later work could mend it.
function watchNode(page, id, until) {
  return page.evaluate(([itemId, mode]) => {
    window.__watched = null;
    for (const type of ["pointermove", "wheel"]) $("map-svg").removeEventListener(type, window.__look);
    const look = (window.__look = () => {
      const node = M.nodes.get(itemId);
      if (window.__watched || !node.g.isConnected || getComputedStyle(node.g).display === "none") return;
      if (mode === "readable" && M.scale * 11 < 4) return;
      window.__watched = { cls: node.g.getAttribute("class"), texts: [node.t1.textContent, node.t2.textContent] };
    });
    for (const type of ["pointermove", "wheel"]) $("map-svg").addEventListener(type, look, { passive: true });
  }, [id, until]);
}

const watched = (page) => page.evaluate(() => window.__watched);

test("a node panned or zoomed into view shows its current state in the first frame it is drawn", async (t) => {
  const { p, devs } = await openWide(t);
  const stage = await p.page.evaluate(() => {
    const r = $("map-svg").getBoundingClientRect();
    return { x: r.left, y: r.top, w: r.width, h: r.height };
  });

  // East goes down while off screen; its node is not drawn and waits.
  await setStatus(p.page, [{ id: devs.east.id, state: "down", age: 120, consecutive_misses: 4, received: 0 }]);
  assert.equal((await seen(p.page, devs.east.item.id)).drawn, false);

  // A drag over empty space (above the overview), leftwards by 700 pixels,
  // brings it in.
  await watchNode(p.page, devs.east.item.id, "drawn");
  const from = { x: stage.x + stage.w - 60, y: stage.y + stage.h / 2 + 120 };
  await p.page.mouse.move(from.x, from.y);
  await p.page.mouse.down();
  await p.page.mouse.move(from.x - 700, from.y, { steps: 7 });
  await p.page.mouse.up();
  const current = { cls: "item device down fresh pop", texts: ["east", "down · 2 min"] };
  assert.deepEqual(await watched(p.page), current);
  assert.deepEqual(await seen(p.page, devs.east.item.id), { drawn: true, hit: true, ...current });
  await screenshot(p.page, "map-culling-panned");

  // Zoomed out until names cannot be read, near comes back up with a new
  // RTT: its colour follows, its texts wait; zooming in over it shows the
  // RTT at once.
  await p.page.evaluate(() => centreOn(0, 0, 0.2));
  await setStatus(p.page, [{ id: devs.near.id, state: "up", age: 5, last_rtt_ms: 42 }]);
  const small = await seen(p.page, devs.near.item.id);
  assert.equal(small.cls, "item device up");
  assert.notEqual(small.texts[1], "42 ms");
  await watchNode(p.page, devs.near.item.id, "readable");
  await p.page.mouse.move(stage.x + stage.w / 2, stage.y + stage.h / 2);
  await p.page.mouse.wheel(0, -1100);
  await p.page.waitForFunction(() => M.scale > 0.9);
  const readable = { cls: "item device up", texts: ["near", "42 ms"] };
  assert.deepEqual(await watched(p.page), readable);
  assert.deepEqual(await seen(p.page, devs.near.item.id), { drawn: true, hit: true, ...readable });
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

// The overview's pixel at the middle of device `name`'s rectangle, and the
// colour the style sheet gives `property`, both as "r,g,b".
function overviewPixel(page, itemId, property) {
  return page.evaluate(
    ([id, prop]) => {
      const canvas = $("minimap");
      const f = minimapFrame();
      const { x, y } = M.nodes.get(id).item;
      const [r, g, b] = canvas.getContext("2d").getImageData(Math.round(x * f.k + f.ox), Math.round(y * f.k + f.oy), 1, 1).data;
      const probe = document.createElement("i");
      probe.style.color = `var(${prop})`;
      document.body.append(probe);
      const want = getComputedStyle(probe).color.match(/\d+/g).slice(0, 3).join(",");
      probe.remove();
      return { got: `${r},${g},${b}`, want };
    },
    [itemId, property],
  );
}

const nextFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test("the overview shows every node in its state's colour, off screen too: a change recolours it, a pan keeps it, a theme redraws it", async (t) => {
  const { p, devs } = await openWide(t);
  const far = devs.far.item.id;
  await nextFrames(p.page);
  const paused = await overviewPixel(p.page, far, "--line");
  assert.equal(paused.got, paused.want);

  await setStatus(p.page, [{ id: devs.far.id, state: "down", age: 60, consecutive_misses: 4, received: 0 }]);
  await nextFrames(p.page);
  const down = await overviewPixel(p.page, far, "--down");
  assert.equal(down.got, down.want);

  // Panned (far stays outside the view's rectangle), the node keeps its colour.
  await p.page.evaluate(() => centreOn(-300, 0, 1));
  await nextFrames(p.page);
  assert.equal((await overviewPixel(p.page, far, "--down")).got, down.want);

  // The dark theme's down colour is another one, and the overview follows it.
  await p.page.evaluate(() => setPref("theme", "dark"));
  await nextFrames(p.page);
  const dark = await overviewPixel(p.page, far, "--down");
  assert.notEqual(dark.want, down.want);
  assert.equal(dark.got, dark.want);
});

test("probes of devices out of the drawing only step the sweep bar, so a flood of them cannot crowd out the probes of what is drawn", async (t) => {
  const { p, devs } = await openWide(t);
  await p.page.waitForFunction(() => M.order.length > 0);
  const got = await p.page.evaluate(
    ({ near, offIds }) => {
      const ranked = offIds.filter((id) => M.rankOf.has(id));
      window.added = [];
      const add = fx.add.bind(fx);
      fx.add = (effect) => {
        window.added.push(`${effect.kind}:${M.nodes.get(effect.item)?.t1.textContent}`);
        return add(effect);
      };
      // The drawn device's probe first, then 6000 probes of the others over
      // the next 300 ms: more than the queue's 4000.
      const now = Date.now();
      const sent = [[near, now - 5]];
      for (let i = 0; i < 6000; i++) sent.push([ranked[i % ranked.length], now - 5 + i / 20]);
      dispatch({ type: "probes", now, sent, results: [[near, true, 2, now - 4]] });
      const last = sent[sent.length - 1][0];
      return { queued: playback.queue.length, ranked: ranked.length, want: (M.rankOf.get(last) + 1) / M.sweepTotal };
    },
    { near: devs.near.id, offIds: ["east", "west", "far", "corner"].map((n) => devs[n].id) },
  );
  assert.ok(got.ranked > 0, "the devices off screen are in the sweep order");
  // The near device's two events and about one step per 40 ms of the rest.
  assert.ok(got.queued >= 3 && got.queued <= 2 + 300 / 40 + 2, `queued ${got.queued}`);
  await p.page.waitForFunction(() => playback.queue.length === 0);
  assert.deepEqual(await p.page.evaluate(() => window.added), ["ring:near"]);
  await p.page.waitForFunction(() => fx.sweepShown === fx.sweep);
  const bar = await p.page.evaluate(() => parseFloat($("sweep-bar").style.width));
  assert.equal(bar, Number((got.want * 100).toFixed(1)));
});

test("a node that leaves the view and comes back is drawn in its old place among the others, a new failure above them all", async (t) => {
  const { p, devs } = await openWide(t);
  const order = () => p.page.evaluate(() => [...$("layer-items").children].map((g) => M.nodes.get(Number(g.dataset.id)).t1.textContent));
  // Zoomed out, everything but the corner is in view, in the order the items were placed.
  await p.page.evaluate(() => centreOn(0, 0, 0.2));
  assert.deepEqual(await order(), ["near", "east", "west", "far"]);
  // West fails: its node is raised above the rest.
  await setStatus(p.page, [{ id: devs.west.id, state: "down", age: 30, consecutive_misses: 4, received: 0 }]);
  assert.deepEqual(await order(), ["near", "east", "far", "west"]);
  // Only the corner in view, then back: each node is put back where it was drawn.
  await p.page.evaluate(() => centreOn(3000, 2400, 1));
  assert.deepEqual(await order(), ["corner"]);
  await p.page.evaluate(() => centreOn(-3000, 200, 1));
  assert.deepEqual(await order(), ["west"]);
  await p.page.evaluate(() => centreOn(0, 0, 0.2));
  assert.deepEqual(await order(), ["near", "east", "far", "west"]);
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

test("a link that a drag shows out of view is taken out again by the next pan", async (t) => {
  const { p, devs } = await openWide(t);
  const shown = () => p.page.evaluate(() => M.linkRecs.map((rec) => [M.nodes.get(rec.a).t1.textContent, M.nodes.get(rec.b).t1.textContent].sort().join("-") + (getComputedStyle(rec.line).display !== "none" ? " shown" : " out")).sort());
  assert.deepEqual(await shown(), ["corner-far out", "far-west shown"]);
  // The drag moves the corner where it was: its link, off screen, is shown with it.
  await p.page.evaluate((id) => moveNode(M.nodes.get(id), 3000, 2400), devs.corner.item.id);
  assert.deepEqual(await shown(), ["corner-far shown", "far-west shown"]);
  await p.page.evaluate(() => centreOn(0, 10, 1));
  assert.deepEqual(await shown(), ["corner-far out", "far-west shown"]);
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

test("a node zoomed into view too small to read is drawn in the state it took while out of the drawing", async (t) => {
  const { p, devs } = await openWide(t);
  await setStatus(p.page, [{ id: devs.west.id, state: "down", age: 60, consecutive_misses: 4, received: 0 }]);
  assert.equal((await seen(p.page, devs.west.item.id)).drawn, false);
  await p.page.evaluate(() => centreOn(0, 0, 0.2));
  const small = await seen(p.page, devs.west.item.id);
  assert.deepEqual([small.drawn, small.cls], [true, "item device down fresh pop"]);
  assert.notEqual(small.texts[1], "down · 1 min");
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});
