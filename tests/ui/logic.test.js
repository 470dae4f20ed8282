"use strict";
// The page's decision functions, loaded as the page loads them: a classic
// script in a fresh global scope, each function against tables of cases.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const source = fs.readFileSync(path.join(__dirname, "..", "..", "ui", "logic.js"), "utf8");

function load() {
  const context = vm.createContext({});
  vm.runInContext(source, context, { filename: "logic.js" });
  return vm.runInContext("PelmoLogic", context);
}

const L = load();
// Results live in the script's own realm; a clone brings them into this one
// so that deep comparisons see plain Maps, Sets and arrays.
const here = (value) => structuredClone(value);
const downIn = (...ids) => (id) => ids.includes(id);

test("the script declares PelmoLogic with exactly its ten functions and nothing else", () => {
  const context = vm.createContext({});
  vm.runInContext(source, context, { filename: "logic.js" });
  assert.deepEqual(Object.keys(context), []);
  assert.deepEqual(Object.keys(L).sort(), [
    "adjacency", "age", "entersGroup", "faultRoles", "lensBucket", "liveTree", "mapDepths", "mapTree",
    "packetMs", "why",
  ]);
  for (const name of Object.keys(L)) assert.equal(typeof L[name], "function", name);
});

test("adjacency", async (t) => {
  const cases = [
    {
      name: "a link to an item not on the map, or to itself, is ignored",
      nodes: [{ id: 1, x: 0, y: 0 }, { id: 2, x: 10, y: 0 }],
      links: [{ a: 1, b: 9, backup: false }, { a: 2, b: 2, backup: false }, { a: 1, b: 2, backup: false }],
      primary: [[1, [2]], [2, [1]]],
      backup: [[1, []], [2, []]],
      all: [[1, [2]], [2, [1]]],
    },
    {
      name: "neighbours run by x, then y, then id",
      nodes: [{ id: 1, x: 0, y: 0 }, { id: 5, x: 50, y: 9 }, { id: 3, x: 50, y: 2 }, { id: 4, x: 50, y: 2 },
        { id: 2, x: -5, y: 99 }],
      links: [5, 4, 3, 2].map((b) => ({ a: 1, b, backup: false })),
      primary: [[1, [2, 3, 4, 5]], [5, [1]], [3, [1]], [4, [1]], [2, [1]]],
    },
    {
      name: "backup links go to their own lists and to all; two links put a neighbour twice",
      nodes: [{ id: 1, x: 0, y: 0 }, { id: 2, x: 10, y: 0 }, { id: 3, x: 20, y: 0 }],
      links: [{ a: 1, b: 2, backup: true }, { a: 3, b: 1, backup: false }, { a: 1, b: 3, backup: false }],
      primary: [[1, [3, 3]], [2, []], [3, [1, 1]]],
      backup: [[1, [2]], [2, [1]], [3, []]],
      all: [[1, [2, 3, 3]], [2, [1]], [3, [1, 1]]],
    },
    {
      name: "a later entry with the same id replaces the earlier position",
      nodes: [{ id: 1, x: 0, y: 0 }, { id: 2, x: 100, y: 0 }, { id: 3, x: 50, y: 0 }, { id: 2, x: 10, y: 0 }],
      links: [{ a: 1, b: 3, backup: false }, { a: 1, b: 2, backup: false }],
      primary: [[1, [2, 3]], [2, [1]], [3, [1]]],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = here(L.adjacency(c.nodes, c.links));
      for (const table of ["primary", "backup", "all"]) {
        if (c[table]) assert.deepEqual(got[table], new Map(c[table]), table);
      }
    });
  }
});

test("liveTree", async (t) => {
  // A ring and a chain laid out left to right so that neighbour order is plain.
  const at = (id, x, y = 0) => ({ id, x, y });
  const p = (a, b) => ({ a, b, backup: false });
  const bk = (a, b) => ({ a, b, backup: true });
  const ring = [at(1, 0, 0), at(2, 100, -50), at(3, 200, 0), at(4, 100, 50)];
  const cases = [
    { name: "no start", start: null, nodes: ring, links: [p(1, 2)], hops: [], parent: [], used: [] },
    { name: "a start not among the items", start: 7, nodes: ring, links: [p(1, 2)], hops: [], parent: [], used: [] },
    {
      name: "a down start still passes the walk on",
      start: 1, nodes: [at(1, 0), at(2, 10)], links: [p(1, 2)], down: [1],
      hops: [[1, 0], [2, 1]], parent: [[2, 1]], used: ["1-2"],
    },
    {
      name: "a chain stops at a down item, which is reached but not passed",
      start: 1, nodes: [at(1, 0), at(2, 10), at(3, 20)], links: [p(1, 2), p(2, 3)], down: [2],
      hops: [[1, 0], [2, 1]], parent: [[2, 1]], used: ["1-2"],
    },
    {
      name: "a ring with one down device is reached the other way round",
      start: 1, nodes: ring, links: [p(1, 2), p(2, 3), p(3, 4), p(4, 1)], down: [2],
      hops: [[1, 0], [2, 1], [4, 1], [3, 2]], parent: [[2, 1], [4, 1], [3, 4]], used: ["1-2", "1-4", "3-4"],
    },
    {
      name: "a part hanging on a backup link follows everything primary links reach",
      start: 1,
      nodes: [at(1, 0), at(2, 10), at(5, 20), at(3, 30), at(4, 40)],
      links: [p(1, 2), bk(2, 3), p(3, 4), p(1, 5)],
      hops: [[1, 0], [2, 1], [5, 1], [3, 2], [4, 3]],
      parent: [[2, 1], [5, 1], [3, 2], [4, 3]],
      used: ["1-2", "1-5", "2-3", "3-4"],
    },
    {
      name: "items reached over a backup link are not passed in the same backup step",
      start: 1, nodes: [at(1, 0), at(2, 10), at(3, 20)], links: [bk(1, 2), bk(2, 3)],
      hops: [[1, 0], [2, 1], [3, 2]], parent: [[2, 1], [3, 2]], used: ["1-2", "2-3"],
    },
    {
      name: "no backup step passes a down item",
      start: 1, nodes: [at(1, 0), at(2, 10), at(3, 20)], links: [p(1, 2), bk(2, 3)], down: [2],
      hops: [[1, 0], [2, 1]], parent: [[2, 1]], used: ["1-2"],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const got = here(L.liveTree(c.start, c.nodes, c.links, downIn(...(c.down || []))));
      assert.deepEqual([...got.hops], c.hops);
      assert.deepEqual(got.parent, new Map(c.parent));
      assert.deepEqual(got.used, new Set(c.used));
    });
  }
});

test("faultRoles", async (t) => {
  const at = (id, x) => ({ id, x, y: 0 });
  const p = (a, b) => ({ a, b, backup: false });
  const cases = [
    {
      name: "a down item with no links is a root",
      nodes: [at(1, 0), at(2, 10)], links: [], down: [1],
      role: [[1, "root"]], behind: [],
    },
    {
      name: "down behind a down neighbour of an answering item",
      nodes: [at(1, 0), at(2, 10), at(3, 20), at(4, 30)], links: [p(1, 2), p(2, 3), p(3, 4)], down: [2, 3, 4],
      role: [[2, "root"], [3, "behind"], [4, "behind"]], behind: [[3, 2], [4, 2]],
    },
    {
      name: "an island all down with no edge gets the member with the fewest hops, then the lowest id",
      nodes: [at(3, 0), at(2, 10), at(1, 20)], links: [p(3, 2), p(2, 1)], down: [1, 2, 3],
      hops: { 1: 1, 2: 1, 3: 0 },
      role: [[3, "root"], [2, "behind"], [1, "behind"]], behind: [[2, 3], [1, 3]],
    },
    {
      name: "between members as near, the lowest id",
      nodes: [at(3, 0), at(2, 10), at(1, 20)], links: [p(3, 2), p(2, 1)], down: [1, 2, 3],
      hops: { 1: 2, 2: 1, 3: 1 },
      role: [[3, "behind"], [2, "root"], [1, "behind"]], behind: [[3, 2], [1, 2]],
    },
    {
      name: "members without hops come after those with hops",
      nodes: [at(1, 0), at(2, 10), at(3, 20)], links: [p(1, 2), p(2, 3)], down: [1, 2, 3],
      hops: { 3: 7 },
      role: [[1, "behind"], [2, "behind"], [3, "root"]], behind: [[1, 3], [2, 3]],
    },
    {
      name: "each item behind goes to the root whose search reaches it first",
      nodes: [at(1, 0), at(2, 10), at(3, 20), at(4, 30), at(5, 40), at(6, 50)],
      links: [p(1, 2), p(2, 3), p(3, 4), p(4, 5), p(5, 6)], down: [2, 3, 4, 5],
      role: [[2, "root"], [3, "behind"], [4, "behind"], [5, "root"]], behind: [[3, 2], [4, 5]],
    },
    {
      name: "nothing down gives no entries",
      nodes: [at(1, 0), at(2, 10)], links: [p(1, 2)], down: [],
      role: [], behind: [],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const hops = c.hops || {};
      const got = here(L.faultRoles(c.nodes, c.links, downIn(...c.down), (id) => hops[id]));
      assert.deepEqual(got.role, new Map(c.role));
      assert.deepEqual(got.behind, new Map(c.behind));
    });
  }
});

// Maps as the map list gives them and the door items between them.
const map = (id, sort_order, name = `m${id}`) => ({ id, name, sort_order });
const door = (map_id, submap_id) => ({ kind: "submap", map_id, submap_id });

test("mapDepths", async (t) => {
  const cases = [
    {
      name: "a region with a site with a site",
      maps: [map(1, 500), map(2, 1000), map(3, 1000)], items: [door(1, 2), door(2, 3)],
      depth: [[1, 0], [2, 1], [3, 2]],
    },
    {
      name: "a map entered by a door but below 1000 is still a root",
      maps: [map(1, 1000), map(2, 500)], items: [door(1, 2)],
      depth: [[1, 0], [2, 0]],
    },
    {
      name: "two maps that only enter each other: the first in list order becomes a root",
      maps: [map(5, 1000), map(4, 1000)], items: [door(4, 5), door(5, 4)],
      depth: [[5, 0], [4, 1]],
    },
    {
      name: "doors to unknown maps, items of other kinds and doors without a target count for nothing",
      maps: [map(1, 1000), map(2, 1000)],
      items: [door(1, 9), { kind: "device", map_id: 1, submap_id: 2 }, { kind: "submap", map_id: 1, submap_id: null }],
      depth: [[1, 0], [2, 0]],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => assert.deepEqual(here(L.mapDepths(c.maps, c.items)), new Map(c.depth)));
  }
});

test("entersGroup", () => {
  const depth = new Map([[1, 0], [2, 1], [3, 1]]);
  const cases = [[1, 2, true], [2, 1, false], [2, 3, false], [1, 9, false], [9, 1, false]];
  for (const [from, to, want] of cases) assert.equal(L.entersGroup(depth, from, to), want, `${from} -> ${to}`);
});

test("mapTree", async (t) => {
  await t.test("a door back up gives no parent, and every map shows once", () => {
    const got = here(L.mapTree([map(1, 500, "Region"), map(2, 1000, "Site")], [door(1, 2), door(2, 1)]));
    assert.deepEqual(got.roots, [1]);
    assert.deepEqual(got.parent, new Map([[2, 1]]));
    assert.deepEqual(got.children, new Map([[1, [2]], [2, []]]));
    assert.deepEqual(got.path, new Map([[1, [1]], [2, [1, 2]]]));
  });
  await t.test("of two maps whose doors enter one map, the first in list order is its parent", () => {
    const got = here(L.mapTree([map(1, 1000), map(2, 1000), map(3, 1000)], [door(2, 3), door(1, 3)]));
    assert.equal(got.parent.get(3), 1);
    assert.deepEqual(got.children.get(2), []);
  });
  await t.test("children and roots sort by sort_order, then name, then id", () => {
    const maps = [map(1, 500, "North"), map(2, 1000, "b"), map(3, 1000, "a"), map(4, 1001, "a"), map(6, 1000, "a"),
      map(5, 400, "South")];
    const got = here(L.mapTree(maps, [door(1, 2), door(1, 4), door(1, 6), door(1, 3)]));
    assert.deepEqual(got.children.get(1), [3, 6, 2, 4]);
    assert.deepEqual(got.roots, [5, 1]);
  });
  await t.test("a region has children or a sort_order below 1000; every other map is a site", () => {
    const got = here(L.mapTree([map(1, 1000), map(2, 1000), map(3, 500), map(4, 1000)], [door(1, 2)]));
    assert.deepEqual(got.isRegion, new Map([[1, true], [2, false], [3, true], [4, false]]));
  });
  await t.test("a region inside a region, and the path from the root down", () => {
    const got = here(L.mapTree([map(1, 500), map(2, 1000), map(3, 1000)], [door(1, 2), door(2, 3)]));
    assert.deepEqual(got.path.get(3), [1, 2, 3]);
    assert.deepEqual(got.isRegion, new Map([[1, true], [2, true], [3, false]]));
    assert.deepEqual(got.roots, [1]);
  });
  await t.test("a path holds at most 64 maps", () => {
    const maps = Array.from({ length: 70 }, (_, i) => map(i + 1, 1000));
    const items = Array.from({ length: 69 }, (_, i) => door(i + 1, i + 2));
    const got = here(L.mapTree(maps, items));
    assert.equal(got.path.get(70).length, 64);
    assert.equal(got.path.get(70).at(-1), 70);
  });
});

test("lensBucket", async (t) => {
  const now = 1_000_000;
  const up = (rtt) => ({ state: "up", last_rtt_ms: rtt });
  const cases = [
    ["no status", "latency", null, 0],
    ["paused", "loss", { paused: true, sent: 10, loss_pct: 50 }, 0],
    ["latency of a down device", "latency", { state: "down", last_rtt_ms: 5 }, 0],
    ["latency without an RTT", "latency", { state: "up", last_rtt_ms: null }, 0],
    ["latency 9.99 ms", "latency", up(9.99), 1],
    ["latency 10 ms", "latency", up(10), 2],
    ["latency 50 ms", "latency", up(50), 3],
    ["latency 149 ms", "latency", up(149), 3],
    ["latency 150 ms", "latency", up(150), 4],
    ["latency of a suspect device", "latency", { state: "suspect", last_rtt_ms: 1 }, 1],
    ["loss with nothing sent", "loss", { sent: 0, loss_pct: 80 }, 0],
    ["loss without sent", "loss", { loss_pct: 80 }, 0],
    ["no loss", "loss", { sent: 60, loss_pct: 0 }, 1],
    ["loss missing counts as 0", "loss", { sent: 60 }, 1],
    ["loss 1.9 %", "loss", { sent: 60, loss_pct: 1.9 }, 2],
    ["loss 2 %", "loss", { sent: 60, loss_pct: 2 }, 3],
    ["loss 10 %", "loss", { sent: 60, loss_pct: 10 }, 4],
    ["changes: 3 flaps and no since", "changes", {}, 4, 3],
    ["changes: no since", "changes", { since: 0 }, 0, 2],
    ["changes: 299 s", "changes", { since: now - 299 }, 4],
    ["changes: 300 s", "changes", { since: now - 300 }, 3],
    ["changes: 3600 s", "changes", { since: now - 3600 }, 2],
    ["changes: 86400 s", "changes", { since: now - 86400 }, 1],
    ["uptime: 3000 s polled 1000 s ago", "uptime", { snmp: { sys_uptime_s: 3000, polled_at: now - 1000 } }, 3],
    ["uptime: polled in the future counts no time", "uptime", { snmp: { sys_uptime_s: 3000, polled_at: now + 50 } }, 4],
    ["uptime: a day", "uptime", { snmp: { sys_uptime_s: 86400, polled_at: now } }, 1],
    ["uptime: no snmp", "uptime", { snmp: null }, 0],
    ["uptime: no uptime", "uptime", { snmp: { sys_uptime_s: null, polled_at: now } }, 0],
    ["uptime: never polled", "uptime", { snmp: { sys_uptime_s: 5, polled_at: 0 } }, 0],
    ["another lens", "state", up(1), 0],
  ];
  for (const [name, lens, s, want, flaps] of cases) {
    await t.test(name, () => assert.equal(L.lensBucket(lens, s, now, flaps), want));
  }
});

test("age", () => {
  const cases = [
    [0, "0 s"], [-3, "0 s"], [59.4, "59 s"], [59.5, "60 s"], [60, "1 min"], [3599, "59 min"], [3600, "1 h 0 min"],
    [3660, "1 h 1 min"], [86399, "23 h 59 min"], [86400, "1 d 0 h"], [90000, "1 d 1 h"],
  ];
  for (const [seconds, want] of cases) assert.equal(L.age(seconds), want, String(seconds));
});

test("why", async (t) => {
  const cases = [
    ["paused and down: only the paused sentence", { paused: true, state: "down", flaps: 5, ageS: 9 },
      "Not polled: polling is paused for this device."],
    ["paused by every map", { paused: true, pausedByMap: true, state: "up" },
      "Not polled: every map that shows it is paused."],
    ["down behind another, 5 flaps, acknowledged with a note",
      { state: "down", ageS: 300, role: "behind", behindName: "core-1", acked: true, ackNote: "power cut", flaps: 5 },
      "Down for 5 min, behind core-1, which is down too: probably unreachable rather than broken. " +
        "Acknowledged: power cut. Went down 5 times in the last 24 h."],
    ["down with its uplink answering", { state: "down", ageS: 42, uplinkName: "edge", uplinkState: "up" },
      "Down for 42 s. Its uplink edge is up, so the fault is here. Not acknowledged yet."],
    ["down with its uplink down too", { state: "down", uplinkName: "edge", uplinkState: "down" },
      "Down. Not acknowledged yet."],
    ["behind without a name falls through", { state: "down", role: "behind", acked: true },
      "Down. Acknowledged."],
    ["suspect", { state: "suspect", ageS: 60 }, "Missing replies for 1 min, not yet enough to call it down."],
    ["up", { state: "up", ageS: 7200, flaps: 2 }, "Up for 2 h 0 min."],
    ["up, flapping", { state: "up", flaps: 3 }, "Up. Went down 3 times in the last 24 h."],
    ["unknown", { state: "unknown", ageS: 5 }, "No result yet."],
  ];
  for (const [name, f, want] of cases) await t.test(name, () => assert.equal(L.why(f), want));
});

test("packetMs", () => {
  const cases = [
    [null, 360], [undefined, 360], [0, 360], [-5, 360], [NaN, 360], ["10", 360],
    [0.5, 250], [1, 250], [10, 467], [100, 683], [1000, 900], [5000, 900], [Infinity, 900],
  ];
  for (const [rtt, want] of cases) assert.equal(L.packetMs(rtt), want, String(rtt));
});

test("results are fresh values", () => {
  const nodes = [{ id: 1, x: 0, y: 0 }, { id: 2, x: 1, y: 0 }];
  const links = [{ a: 1, b: 2, backup: false }];
  const a = L.adjacency(nodes, links);
  a.primary.get(1).push(99);
  assert.deepEqual(here(L.adjacency(nodes, links).primary.get(1)), [2]);
  assert.notEqual(L.liveTree(1, nodes, links, () => false).hops, L.liveTree(1, nodes, links, () => false).hops);
});

test("the map-item limits hang from PelmoLogic, frozen, beside its functions", () => {
  const limits = L.mapItemLimits;
  assert.deepEqual(here(limits), { labelChars: 2000, fontPxMin: 6, fontPxMax: 40, fontPxDefault: 11 });
  assert.ok(Object.isFrozen(limits));
  assert.ok(Object.isFrozen(L));
});
