"use strict";
// The live side in the real browser: probe playback on the map, the effects
// canvas, the animation choice, and the live stream's reconnects.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, needRoutes, needIcmp, addDevice, addMap, until, engineSwitch, barControlsUnder, screenshot, problemsBesidesMissingRoutes } = require("./harness");

const ui = fixture({ setUp: makeWorld });
const { daemon } = ui;
let world;

// A locked map, its start item first in the sweep, a door into a group of two.
async function makeWorld() {
  const map = await addMap(daemon, { name: "Sweep", sort_order: 0 });
  const group = await addMap(daemon, { name: "Group", sort_order: 1000 });
  const start = await addDevice(daemon, { name: "start", address: "127.0.0.1", ping: { enabled: true, interval_ms: 1000, timeout_ms: 500, down_after: 3, up_after: 1 } }, { place: { map_id: map.id, x: 0, y: 0 } });
  const next = await addDevice(daemon, { name: "next", address: "127.0.0.2" }, { place: { map_id: map.id, x: 200, y: 0, link_to: start.item.id } });
  const door = (await api(daemon, "POST", `/api/maps/${map.id}/items`, { body: { kind: "submap", submap_id: group.id, x: 400, y: 0 } })).body;
  await api(daemon, "POST", `/api/maps/${map.id}/links`, { body: { from_item_id: next.item.id, to_item_id: door.id } });
  const inside = [];
  for (const i of [1, 2]) inside.push(await addDevice(daemon, { name: `inside ${i}`, address: `127.0.4.${i}` }, { place: { map_id: group.id, x: i * 100, y: 0 } }));
  await api(daemon, "PUT", `/api/maps/${map.id}`, { body: { name: "Sweep", sort_order: 0, start_item_id: start.item.id, locked: true } });
  world = { map, group, start, next, door, inside };
}

// The sweep map open. Without `live` the page's stream is ended the way a
// lost sign-in ends it, so only the messages a test dispatches play. A closing
// socket empties the playback queue when its close arrives, which on a loaded
// machine can be after a test's first message: the close is awaited here.
async function openSweep(t, storage = {}, { live = false, initScript } = {}) {
  const p = await ui.page(t, daemon, { storage: { "pelmo.view": "maps", "pelmo.map": String(world.map.id), ...storage }, initScript });
  await p.page.waitForFunction(() => M.order.length > 0 && M.parent.size > 0);
  if (!live) {
    await p.page.evaluate(async () => {
      session.lost = true;
      const ws = stream.ws;
      if (ws) {
        const closed = new Promise((resolve) => ws.addEventListener("close", resolve));
        ws.close();
        await closed;
      }
      playback.reset();
      fx.clear();
    });
  }
  return p;
}

// A probes message as the daemon sends it, with times relative to now.
const probes = (page, sent, results, { late = 0 } = {}) =>
  page.evaluate(
    ({ sent, results, late }) => {
      const now = Date.now() - late;
      dispatch({
        type: "probes",
        now,
        sent: sent.map(([id, ago]) => [id, now - ago]),
        results: results.map(([id, ok, rtt, ago]) => [id, ok, rtt, now - ago]),
      });
      return { queued: playback.queue.length, offset: playback.offset, at: performance.now() };
    },
    { sent, results, late },
  );

// Every effect added from here on, kept after it ends, as "kind:colour".
const watchEffects = (page) =>
  page.evaluate(() => {
    window.added = [];
    const add = fx.add.bind(fx);
    fx.add = (effect) => {
      window.added.push(effect);
      window.firstAt ??= performance.now();
      return add(effect);
    };
  });
const effectsPlayed = async (page) => {
  await page.waitForFunction(() => playback.queue.length === 0 && window.added.length > 0);
  return page.evaluate(() => window.added.splice(0).map((e) => `${e.kind}:${e.colour ?? ""}`).sort());
};

test("a probe plays on the map 350 ms after it happened: a ring, a packet along the sweep, the sweep bar", async (t) => {
  const p = await openSweep(t);
  const { start, next } = world;
  await watchEffects(p.page);
  const first = await probes(p.page, [[next.id, 0]], [[next.id, true, 2.5, 0]]);
  assert.equal(first.queued, 2);
  assert.deepEqual(await effectsPlayed(p.page), ["packet:", "ring:up"]);
  const waited = (await p.page.evaluate(() => window.firstAt)) - first.at;
  // The page plays 350 ms behind the daemon's clock as it has learned it; on a
  // loaded machine (the sanitizer build) that estimate can be some tens of ms off.
  assert.ok(waited >= 300, `played ${waited} ms after it happened`);
  await p.page.waitForFunction(() => fx.sweepShown > 0);
  const got = await p.page.evaluate((id) => ({ bar: $("sweep-bar").style.width, rank: M.rankOf.get(id), rows: M.sweepTotal }), next.id);
  assert.equal(parseFloat(got.bar), Number((((got.rank + 1) / got.rows) * 100).toFixed(1)));
  await screenshot(p.page, "map-sweep-light");
  // A failed probe at the start item turns its ring red and sends no lost packet.
  await probes(p.page, [[start.id, 0]], [[start.id, false, null, 0]]);
  assert.deepEqual(await effectsPlayed(p.page), ["ring:down"]);
  // A failed probe further on sends a lost packet from its parent.
  await probes(p.page, [[next.id, 0]], [[next.id, false, null, 0]]);
  assert.deepEqual(await effectsPlayed(p.page), ["lost:", "packet:", "ring:down"]);
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

// `read()` again until `wanted` holds of its reading, or 10 s passed: a
// worker's frame reaches the page later on a loaded machine.
async function readUntil(read, wanted) {
  const until = Date.now() + 10000;
  let reading = await read();
  while (!wanted(reading) && Date.now() < until) reading = await read();
  return reading;
}

// An init script that takes away the browser's handing of canvases to
// workers, so the page paints its canvases itself.
const noWorkerCanvas = () => {
  delete HTMLCanvasElement.prototype.transferControlToOffscreen;
};

// The effects canvas as it is shown, read back in the page until `wanted`
// holds of the reading (or 10 s passed: a worker's frame reaches the page
// later on a loaded machine): where its painted pixels lie around the centre
// of item `itemId` (the least and the greatest distance, in screen pixels),
// how many there are, and whether the page may paint it itself (else a
// worker owns it). `radius` is where a ring of r 80 that has not grown yet
// lies.
async function canvasAround(page, itemId, wanted) {
  const read = () =>
    page.evaluate(async (id) => {
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
      const box = fx.canvas.getBoundingClientRect();
      const copy = document.createElement("canvas");
      copy.width = Math.round(box.width);
      copy.height = Math.round(box.height);
      const g = copy.getContext("2d");
      g.drawImage(fx.canvas, 0, 0, copy.width, copy.height);
      const data = g.getImageData(0, 0, copy.width, copy.height).data;
      const item = M.nodes.get(id).item;
      const cx = item.x * M.scale + M.tx;
      const cy = item.y * M.scale + M.ty;
      let painted = 0;
      let near = Infinity;
      let far = 0;
      for (let y = 0; y < copy.height; y++) {
        for (let x = 0; x < copy.width; x++) {
          if (data[(y * copy.width + x) * 4 + 3] === 0) continue;
          painted += 1;
          const d = Math.hypot(x + 0.5 - cx, y + 0.5 - cy);
          near = Math.min(near, d);
          far = Math.max(far, d);
        }
      }
      let inPage;
      try {
        inPage = fx.canvas.getContext("2d") != null;
      } catch {
        inPage = false;
      }
      return { painted, near, far, inPage, radius: 0.35 * 80 * M.scale };
    }, itemId);
  return readUntil(read, wanted);
}

// A ring on the canvas: enough pixels, all within 6 px of the ring's line.
const aRing = (c) => c.painted > 2 * Math.PI * c.radius * 4 && c.near > c.radius - 6 && c.far < c.radius + 6;

test("the effects canvas is painted by a worker where the browser can hand it one, else by the page, to the same pixels", async (t) => {
  const { start } = world;
  for (const [name, initScript, inPage] of [["worker", undefined, false], ["page", [noWorkerCanvas], true]]) {
    await t.test(name, async (t) => {
      const p = await openSweep(t, {}, { initScript });
      // A ring that stays at its first radius: 0.35 of 80 map units, 6 px wide.
      const ringOn = () =>
        p.page.evaluate((id) => fx.add({ kind: "ring", item: id, r: 80, duration: 1e9, colour: "down", width: 6 }), start.item.id);
      await ringOn();
      const ring = await canvasAround(p.page, start.item.id, aRing);
      assert.equal(ring.inPage, inPage);
      assert.ok(aRing(ring), JSON.stringify(ring));
      await p.page.evaluate(() => fx.clear());
      assert.equal((await canvasAround(p.page, start.item.id, (c) => c.painted === 0)).painted, 0);
      // A smaller stage: the canvas takes its size, so the ring is drawn where
      // the node is now and round, not stretched.
      await p.page.setViewportSize({ width: 900, height: 640 });
      await p.page.waitForFunction(() => fx.width === Math.round(fx.canvas.getBoundingClientRect().width));
      await ringOn();
      const after = await canvasAround(p.page, start.item.id, aRing);
      assert.ok(aRing(after), JSON.stringify(after));
      assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
    });
  }
});

// The sweep bar's fill as it is shown, read back in the page until `wanted`
// holds of the reading (or 10 s passed): the canvas's size, how many of the
// middle row's pixels are painted from the left, and the colour of the first.
async function sweepFill(page, wanted) {
  const read = () =>
    page.evaluate(async () => {
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
      const bar = $("sweep-fill");
      const box = bar.getBoundingClientRect();
      const copy = document.createElement("canvas");
      copy.width = Math.round(box.width);
      copy.height = Math.round(box.height);
      const g = copy.getContext("2d");
      g.drawImage(bar, 0, 0, copy.width, copy.height);
      const row = g.getImageData(0, Math.floor(copy.height / 2), copy.width, 1).data;
      let filled = 0;
      while (filled < copy.width && row[filled * 4 + 3] > 0) filled++;
      const probe = document.createElement("canvas").getContext("2d");
      probe.fillStyle = getComputedStyle(document.documentElement).getPropertyValue("--accent").trim();
      probe.fillRect(0, 0, 1, 1);
      return { width: copy.width, filled, colour: [...row.slice(0, 3)], accent: [...probe.getImageData(0, 0, 1, 1).data.slice(0, 3)] };
    });
  return readUntil(read, wanted);
}

test("the sweep bar's fill is painted from its width, by the worker or the page, and follows the theme and a narrow window", async (t) => {
  for (const [name, initScript] of [["worker", undefined], ["page", [noWorkerCanvas]]]) {
    await t.test(name, async (t) => {
      const p = await openSweep(t, {}, { initScript });
      const fills = (share) => (c) => Math.abs(c.filled - share * c.width) <= 1 && c.colour.every((v, i) => Math.abs(v - c.accent[i]) <= 2);
      await p.page.evaluate(() => setSweep(0.625));
      const wide = await sweepFill(p.page, fills(0.625));
      assert.equal(wide.width, 110);
      assert.ok(fills(0.625)(wide), JSON.stringify(wide));
      assert.equal(await p.page.evaluate(() => $("sweep-bar").style.width), "62.5%");
      // Another accent: the painted fill takes it.
      await p.page.evaluate(() => {
        document.documentElement.style.setProperty("--accent", "#d62f7f");
        themeChanged();
      });
      const pink = await sweepFill(p.page, (c) => c.accent[0] === 214 && fills(0.625)(c));
      assert.ok(pink.accent[0] === 214 && fills(0.625)(pink), JSON.stringify(pink));
      // A narrow window shrinks the bar to 60 pixels; the fill keeps its share.
      await p.page.setViewportSize({ width: 1000, height: 700 });
      const narrow = await sweepFill(p.page, (c) => c.width === 60 && fills(0.625)(c));
      assert.equal(narrow.width, 60);
      assert.ok(fills(0.625)(narrow), JSON.stringify(narrow));
      await p.page.evaluate(() => setSweep(0));
      assert.equal((await sweepFill(p.page, (c) => c.filled === 0)).filled, 0);
      assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
    });
  }
});

test("where a worker paints, a playing sweep gives the page no rendering work of its own: no style, no layout, no animation frame", async (t) => {
  const p = await openSweep(t);
  const cdp = await p.page.context().newCDPSession(p.page);
  await cdp.send("Performance.enable");
  const counts = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
    return { styles: m.RecalcStyleCount, layouts: m.LayoutCount };
  };
  const before = await counts();
  // For a second the sweep steps every 40 ms and a ring grows on the start
  // node, as a busy map plays; every frame the loop draws is counted.
  const played = await p.page.evaluate(
    (item) =>
      new Promise((resolve) => {
        let frames = 0;
        let animationFrames = 0;
        const ask = window.requestAnimationFrame;
        window.requestAnimationFrame = (f) => {
          animationFrames++;
          return ask(f);
        };
        const draw = fx.draw.bind(fx);
        fx.draw = (t) => {
          frames++;
          return draw(t);
        };
        fx.add({ kind: "ring", item, r: 40, duration: 1500, colour: "accent", width: 3 });
        let step = 0;
        const timer = setInterval(() => {
          fx.sweep = (++step % 25) / 25;
          fx.kick();
        }, 40);
        setTimeout(() => {
          clearInterval(timer);
          window.requestAnimationFrame = ask;
          resolve({ frames, animationFrames, worker: fx.painter.inWorker === true, record: $("sweep-bar").style.width, sweep: fx.sweepShown });
        }, 1000);
      }),
    world.start.item.id,
  );
  const after = await counts();
  assert.equal(played.worker, true);
  assert.ok(played.frames >= 15, `frames ${played.frames}`);
  assert.equal(parseFloat(played.record), Number((played.sweep * 100).toFixed(1)));
  // A rare refresh of the page's own (its overview, its texts) may fall in
  // the second; the loop's own work would show in every one of its frames.
  assert.ok(played.animationFrames <= 2, `animation frames ${played.animationFrames}`);
  assert.ok(after.styles - before.styles <= 2, `style recalculations ${after.styles - before.styles}`);
  assert.ok(after.layouts - before.layouts <= 2, `layouts ${after.layouts - before.layouts}`);
  await cdp.detach();
});

test("the playback anchor holds against half a second of lateness and re-anchors at a second", async (t) => {
  const p = await openSweep(t);
  for (const [late, kept] of [[500, true], [1000, false]]) {
    const got = await p.page.evaluate(
      ({ id, late }) => {
        playback.reset();
        const now = Date.now();
        dispatch({ type: "probes", now, sent: [[id, now]], results: [] });
        const anchor = playback.offset;
        // The next message arrives `late` ms after the anchor expects it.
        const then = Date.now() - late;
        dispatch({ type: "probes", now: then, sent: [[id, then]], results: [] });
        return { moved: playback.offset - anchor, due: playback.queue[0].due - performance.now() };
      },
      { id: world.next.id, late },
    );
    assert.equal(Math.abs(got.moved) < 50, kept, `late ${late}: moved ${got.moved}`);
    if (kept) assert.ok(got.due < 0, "its events are already due");
  }
});

test("a message of 5000 events keeps its last 4000; untimed events play at once; other devices are dropped", async (t) => {
  const p = await openSweep(t);
  const { next, start } = world;
  const got = await p.page.evaluate(
    ({ a, b }) => {
      const now = Date.now();
      const sent = [];
      const results = [];
      for (let i = 0; i < 2500; i++) sent.push([i % 2 ? a : b, now - 2500 + i]);
      for (let i = 0; i < 2500; i++) results.push([i % 2 ? a : b, true, 1, now - 2500 + i]);
      dispatch({ type: "probes", now, sent, results });
      const queued = playback.queue.length;
      const firstIsSent = playback.queue.filter((e) => e.result === null).length;
      playback.reset();
      fx.clear();
      dispatch({ type: "probes", sent: [a, 99999], results: [] });
      const atOnce = fx.items.length;
      dispatch({ type: "probes", now, sent: [[99999, now]], results: [] });
      return { queued, firstIsSent, atOnce, unknown: playback.queue.length };
    },
    { a: next.id, b: start.id },
  );
  assert.deepEqual(got, { queued: 4000, firstIsSent: 1500, atOnce: 2, unknown: 0 });
});

test("a device inside a group door fills the door's bar and ripples it at most every 300 ms", async (t) => {
  const p = await openSweep(t);
  const [one, two] = world.inside;
  await p.page.waitForFunction((door) => M.doorSeq.get(door)?.size === 2, world.door.id);
  const got = await p.page.evaluate(
    ({ one, two, door }) => {
      const seq = M.doorSeq.get(door);
      fx.clear();
      // A live probe may have rippled the door just before the stream closed.
      M.nodes.get(door).rippleAt = null;
      onProbe(one, null);
      onProbe(two, null);
      const rings = fx.items.filter((e) => e.kind === "ring").length;
      const last = seq.get(two);
      return { size: seq.size, rings, fraction: fx.bars.get(door).fraction, want: (last.i + 1) / last.size };
    },
    { one: one.id, two: two.id, door: world.door.id },
  );
  assert.equal(got.size, 2);
  assert.equal(got.rings, 1);
  assert.equal(got.fraction, got.want);
});

test("the animation choice: changes queues no probe but still pulses on a change; still moves nothing", async (t) => {
  const cases = [
    { anim: "sweep", queued: 1, pulse: 1, calm: false, title: "Every probe moves across the map as the server sends it." },
    { anim: "changes", queued: 0, pulse: 1, calm: false, title: "Only state changes move." },
    { anim: "off", queued: 0, pulse: 0, calm: true, title: "Nothing moves." },
  ];
  for (const c of cases) {
    const p = await openSweep(t, { "pelmo.anim": c.anim });
    const queued = (await probes(p.page, [[world.next.id, 0]], [])).queued;
    const got = await p.page.evaluate((id) => {
      playback.reset();
      fx.clear();
      changePulse(id, "down");
      return { pulse: fx.items.length, calm: document.body.classList.contains("calm"), title: $("map-anim").title, value: $("map-anim").value };
    }, world.next.id);
    assert.deepEqual({ queued, ...got }, { queued: c.queued, pulse: c.pulse, calm: c.calm, title: c.title, value: c.anim }, c.anim);
  }
});

test("with reduced motion and no stored choice only changes move; the old motion key still counts", async (t) => {
  for (const [storage, want] of [[{}, "changes"], [{ "pelmo.motion": "on" }, "sweep"], [{ "pelmo.motion": "off" }, "off"]]) {
    const p = await ui.page(t, daemon, { storage: { "pelmo.view": "maps", ...storage } });
    await p.page.emulateMedia({ reducedMotion: "reduce" });
    await p.page.reload();
    await p.page.waitForFunction(() => M.loaded);
    assert.equal(await p.page.evaluate(() => anim), want, JSON.stringify(storage));
  }
});

test("real probes from the daemon play on the open map", async (t) => {
  if (!needIcmp(t, daemon) || !(await needRoutes(t, daemon, [["GET", "/api/stream"]]))) return;
  const p = await openSweep(t, {}, { live: true });
  await p.waitForMessage((m) => m.type === "probes" && (m.sent || []).some((s) => (Array.isArray(s) ? s[0] : s) === world.start.id), 10000);
  await p.page.waitForFunction(() => fx.items.some((e) => e.kind === "ring"), null, { timeout: 5000 });
});

test("a stream that closes is reconnected after 1 s, and its reopening refreshes devices and maps once", async (t) => {
  if (!(await needRoutes(t, daemon, [["GET", "/api/stream"]]))) return;
  const p = await openSweep(t, {}, { live: true });
  await p.page.waitForFunction(() => stream.ws && stream.ws.readyState === WebSocket.OPEN);
  const reads = [];
  p.page.on("request", (r) => /\/api\/(devices|maps)$/.test(r.url()) && reads.push([Date.now(), r.url()]));
  const closedAt = Date.now();
  await p.page.evaluate(() => stream.ws.close());
  await p.page.waitForFunction(() => stream.ws && stream.ws.readyState === WebSocket.OPEN, null, { timeout: 5000 });
  await p.page.waitForTimeout(500);
  assert.deepEqual(reads.map((r) => r[1].replace(/^.*\/api/, "")).sort(), ["/devices", "/maps"]);
  assert.ok(reads[0][0] - closedAt >= 1000);
});

test("while the engine does not answer, states, the fault count and the map are dimmed with their last update, until the first answer", async (t) => {
  // The page's streams and status reads pass through here, where the engine can go away.
  const context = await ui.context(t, { viewport: { width: 1280, height: 800 } });
  await context.addInitScript((map) => {
    localStorage.setItem("pelmo.view", "maps");
    localStorage.setItem("pelmo.map", map);
  }, String(world.map.id));
  const engine = await engineSwitch(context);
  const p = { page: await context.newPage() };
  await p.page.goto(daemon.url + "/");
  await p.page.waitForFunction(() => M.nodes.size > 0 && statusById.size > 0);
  await p.page.evaluate(() => select(devices.find((d) => d.name === "start").id));
  const stale = () => p.page.evaluate(() => document.body.classList.contains("stale"));
  const dimmed = () => p.page.evaluate(() => ["#map-svg", "#faults", "#detail .status-block"].map((sel) => Number(getComputedStyle(document.querySelector(sel)).opacity) < 1));
  await until("the stream through the test", () => engine.streams.length === 1);
  await p.page.waitForFunction(() => stream.ws && stream.ws.readyState === WebSocket.OPEN);
  assert.deepEqual(await dimmed(), [false, false, false]);

  const before = Date.now();
  engine.away(true);
  await p.page.waitForFunction(() => document.body.classList.contains("stale"));
  assert.deepEqual(await dimmed(), [true, true, true]);
  const note = await p.page.evaluate(() => document.querySelector(".topbar .stale-note").textContent);
  assert.match(note, /^Not current: last update /);
  const when = await p.page.evaluate(() => currency.at);
  assert.ok(when <= Date.now() && when >= before - 6000, `last update ${when}`);
  await p.page.waitForFunction(() => $("engine").textContent === "engine not reachable", null, { timeout: 15000 });
  // The note lies over no control of the bars.
  assert.deepEqual(await barControlsUnder(p.page, ".stale-note"), []);
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((name) => document.documentElement.setAttribute("data-theme", name), theme);
    await screenshot(p.page, `map-not-current-${theme}`);
  }

  // The engine answers again: the first answer brings the states back.
  engine.away(false);
  await p.page.waitForFunction(() => !document.body.classList.contains("stale"), null, { timeout: 40000 });
  assert.equal(await stale(), false);
  assert.deepEqual(await dimmed(), [false, false, false]);
  assert.equal(await p.page.evaluate(() => document.querySelector(".stale-note")?.isConnected ?? false), false);
});
