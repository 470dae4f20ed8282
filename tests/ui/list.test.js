"use strict";
// The page start, the device list, its live states, search and the engine
// line, in the real browser against the daemon fixture.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const {
  fixture,
  api,
  needRoutes,
  addDevice,
  addMap,
  addAccount,
  screenshot,
  problemsBesidesMissingRoutes,
  netnsUnavailable,
  NETNS_DOWN_ADDRESS,
} = require("./harness");

const ui = fixture();
const { daemon } = ui;

const fast = { interval_ms: 500, timeout_ms: 400, down_after: 2, up_after: 1 };

// The page once its start sequence has read the devices.
async function openList(t, target = daemon, options = {}) {
  const p = await ui.page(t, target, { storage: { "pelmo.view": "devices" }, ...options });
  await p.page.waitForFunction(() => !document.querySelector("#list").classList.contains("hidden"));
  return p;
}

// The device view reads the maps when the search box is first focused, and
// they join the results once read: a test that expects maps among its
// results waits for them first.
async function mapsRead(page) {
  await page.focus("#search-input");
  await page.waitForFunction(() => M.loaded);
}

const rowState = (page, name) =>
  page.evaluate((n) => {
    const row = [...document.querySelectorAll("#rows tr")].find((r) => r.querySelector(".c-name").textContent === n);
    return row ? row.querySelector(".c-state").textContent : null;
  }, name);

test("the formatters give the page's texts at their edges", async (t) => {
  const p = await openList(t);
  const got = await p.page.evaluate(() => ({
    rtt: [null, 4.271, 9.99, 10, 42.7, 99.9, 100, 427.4].map(fmtRtt),
    short: [null, 0.42, 4.27, 42.7, 427].map(fmtRttShort),
    loss: [null, 0, 3, 33.33333206176758, 100].map(fmtLoss),
    age: [null, 0, 59, 60, 3599, 3600, 3661, 86399, 86400, 90061].map(fmtAge),
    bps: [null, 999, 1000, 1500000, 2.5e9].map(fmtBps),
    esc: esc(`<a href="x">'&'</a>`),
    time: fmtTime(0),
  }));
  assert.deepEqual(got, {
    rtt: ["–", "4.27 ms", "9.99 ms", "10.0 ms", "42.7 ms", "99.9 ms", "100 ms", "427 ms"],
    short: ["–", "0.42 ms", "4.3 ms", "43 ms", "430 ms"],
    loss: ["–", "0%", "3%", "33.3%", "100%"],
    age: ["", "0 s", "59 s", "1 min", "59 min", "1 h 0 min", "1 h 1 min", "23 h 59 min", "1 d 0 h", "1 d 1 h"],
    bps: ["–", "999 bit/s", "1.0 kbit/s", "1.5 Mbit/s", "2.5 Gbit/s"],
    esc: "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;",
    time: "",
  });
});

test("the list fills with every device and changes state on stream messages: up on loopback, down where nothing answers", async (t) => {
  const reason = netnsUnavailable();
  if (reason) {
    t.skip(reason);
    return;
  }
  const isolated = await ui.ownDaemon(t, { netns: true });
  if (!(await needRoutes(t, isolated, [["GET", "/api/stream"]]))) return;
  const p = await openList(t, isolated);
  await p.waitForMessage((m) => m.type === "status");
  // Added while the page is open: the "changed" message brings them into the list.
  await addDevice(isolated, { name: "loopback", address: "127.0.0.1", ping: { enabled: true, ...fast } });
  await addDevice(isolated, { name: "behind", address: NETNS_DOWN_ADDRESS, ping: { enabled: true, ...fast } });
  await p.page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 2);
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll("#rows .c-name")].map((c) => c.textContent)), ["loopback", "behind"]);
  const up = await p.waitForMessage((m) => m.type === "status_changed" && m.to === "up", 15000);
  const down = await p.waitForMessage((m) => m.type === "status_changed" && m.to === "down", 15000);
  assert.notEqual(up.id, down.id);
  await p.page.waitForFunction(() => document.querySelectorAll("#rows tr.up").length === 1 && document.querySelectorAll("#rows tr.down.fresh").length === 1, null, { timeout: 5000 });
  assert.match(await rowState(p.page, "loopback"), /^up · \d+ s$/);
  assert.match(await rowState(p.page, "behind"), /^down · \d+ s · new$/);
  const cells = await p.page.evaluate(() => [...document.querySelectorAll("#rows tr")].map((r) => [r.querySelector(".sdot").className, r.querySelector(".c-rtt").textContent]));
  assert.equal(cells[0][0], "sdot up");
  assert.match(cells[0][1], / ms$/);
  assert.deepEqual(cells[1], ["sdot down", "–"]);
  await screenshot(p.page, "list-live-light");
  assert.deepEqual(await problemsBesidesMissingRoutes(isolated, p), []);
});

test("status messages replace entries: full by default, and a removed id turns the row unknown", async (t) => {
  const d = await addDevice(daemon, { name: "replaced" });
  const p = await openList(t);
  try {
    // The list is shown before its devices are read: a message sent earlier finds no row.
    await p.page.waitForFunction((id) => rowById.has(id), d.id);
    const entry = (id, state) => ({
      consecutive_misses: 0,
      id,
      last_rtt_ms: 1.5,
      loss_pct: 0,
      paused: false,
      received: 10,
      sent: 10,
      since: 1_700_000_000,
      snmp: null,
      state,
      state_age_s: 5,
    });
    const cases = [
      { name: "no full flag replaces every entry", message: { type: "status", devices: [entry(d.id, "suspect")] }, state: /^suspect · /, rtt: "1.50 ms" },
      {
        name: "an entry replaces the last one whole: a field it lacks is gone",
        message: { type: "status", full: false, devices: [(({ last_rtt_ms, ...rest }) => rest)(entry(d.id, "suspect"))] },
        state: /^suspect · /,
        rtt: "–",
      },
      { name: "full false with a removed id", message: { type: "status", full: false, devices: [], removed: [d.id] }, state: /^unknown$/, rtt: "–" },
      { name: "a paused entry shows no age", message: { type: "status", devices: [{ ...entry(d.id, "up"), paused: true }] }, state: /^paused$/, rtt: "–" },
    ];
    for (const c of cases) {
      const got = await p.page.evaluate(
        ({ message, id }) => {
          dispatch(message);
          const row = rowById.get(id);
          return { state: row.querySelector(".c-state").textContent, rtt: row.querySelector(".c-rtt").textContent, loss: row.querySelector(".c-loss").textContent };
        },
        { message: c.message, id: d.id },
      );
      assert.match(got.state, c.state, c.name);
      assert.equal(got.rtt, c.rtt, c.name);
    }
    const snmp = await p.page.evaluate((id) => {
      const base = { interfaces: 4, interfaces_up: 3, last_error: null, last_poll_ms: 12, polled_at: 1, sys_descr: "RouterOS", sys_name: null, sys_uptime_s: 9 };
      const texts = [];
      for (const s of [base, { ...base, sys_name: "core" }, { ...base, last_error: "timeout" }]) {
        dispatch({ type: "status", devices: [{ id, state: "up", paused: false, since: 0, state_age_s: 1, snmp: s }] });
        const cell = rowById.get(id).querySelector(".c-snmp");
        texts.push([cell.textContent, cell.title]);
      }
      return texts;
    }, d.id);
    assert.deepEqual(snmp, [
      ["? · 3/4 up", "RouterOS"],
      ["core · 3/4 up", "RouterOS"],
      ["fault: timeout", "RouterOS"],
    ]);
  } finally {
    await api(daemon, "DELETE", `/api/devices/${d.id}`);
  }
});

test("a device named as markup shows as that text in the list, the search, the drawer and the map", async (t) => {
  const name = `<img src=x onerror="window.hacked=1">`;
  const map = await addMap(daemon, { name: `<b>map</b>` });
  const d = await addDevice(daemon, { name, notes: "<script>window.hacked=2</script>" }, { place: { map_id: map.id, x: 0, y: 0 } });
  const p = await openList(t);
  try {
    await p.page.click("#rows tr");
    await mapsRead(p.page);
    await p.page.fill("#search-input", "img");
    await p.page.waitForSelector("#search-results .sr-row");
    const got = await p.page.evaluate(() => ({
      row: document.querySelector("#rows .c-name").textContent,
      result: document.querySelector("#search-results .sr-name").textContent,
      side: document.querySelector("#search-results .sr-side").textContent,
      drawer: document.querySelector("#detail .detail-head .name").textContent,
      notes: document.querySelector("#detail .notes-text").textContent,
      images: document.querySelectorAll("img").length,
      scripts: document.querySelectorAll("script").length,
      hacked: window.hacked ?? null,
    }));
    assert.deepEqual(got, {
      row: name,
      result: name,
      side: `127.0.0.1 · <b>map</b>`,
      drawer: name,
      notes: "<script>window.hacked=2</script>",
      images: 0,
      scripts: 4,
      hacked: null,
    });
    await p.page.click("#view-maps");
    await p.page.waitForSelector("#layer-items .item.device");
    assert.equal(await p.page.evaluate(() => document.querySelector("#layer-items .item.device text").textContent), name);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("img").length + (window.hacked ?? 0)), 0);
  } finally {
    await api(daemon, "DELETE", `/api/devices/${d.id}`);
    await api(daemon, "DELETE", `/api/maps/${map.id}`);
  }
});

test("search ranks devices by name, address and tag, lists maps after them, and filters the list", async (t) => {
  const map = await addMap(daemon, { name: "Core site" });
  const made = [];
  for (const [name, address, tags] of [
    ["core", "127.0.0.5", []],
    ["core-2", "127.0.0.6", []],
    ["edge", "127.0.0.7", ["core-ring"]],
    ["other", "127.0.0.8", []],
  ]) {
    made.push(await addDevice(daemon, { name, address, tags }, name === "core" ? { place: { map_id: map.id, x: 0, y: 0 } } : {}));
  }
  const p = await openList(t);
  try {
    await mapsRead(p.page);
    // The device answer may come after the maps on a busy machine: the search
    // reads the devices the page holds.
    await p.page.waitForFunction(
      (names) => names.every((n) => [...document.querySelectorAll("#rows tr .c-name")].some((c) => c.textContent === n)),
      made.map((d) => d.name),
    );
    await p.page.fill("#search-input", "core");
    await p.page.waitForSelector("#search-results .sr-row");
    const shown = () =>
      p.page.evaluate(() => ({
        heads: [...document.querySelectorAll("#search-results .sr-head")].map((e) => e.textContent),
        rows: [...document.querySelectorAll("#search-results .sr-row")].map((r) => [r.querySelector(".sr-name").textContent, r.classList.contains("on")]),
        list: [...document.querySelectorAll("#rows tr .c-name")].map((c) => c.textContent),
      }));
    assert.deepEqual(await shown(), {
      heads: ["Devices", "Maps"],
      rows: [["core", true], ["core-2", false], ["edge", false], ["Core site", false]],
      list: ["core", "core-2", "edge"],
    });
    await p.page.keyboard.press("ArrowDown");
    await p.page.keyboard.press("ArrowDown");
    assert.deepEqual((await shown()).rows.map((r) => r[1]), [false, false, true, false]);
    await p.page.fill("#search-input", "127.0.0.8");
    await p.page.waitForFunction(() => document.querySelectorAll("#search-results .sr-row").length === 1);
    await p.page.keyboard.press("Enter");
    await p.page.waitForFunction(() => document.querySelector("#rows tr.selected .c-name")?.textContent === "other");
    await p.page.fill("#search-input", "nothing like it");
    await p.page.waitForFunction(() => document.querySelector("#search-results").textContent === "Nothing matches.");
    await p.page.keyboard.press("Escape");
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#rows tr").length), 4);
    await p.page.keyboard.press("/");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "search-input");
    // From the map view a device result opens the map that places it and marks its node.
    await p.page.click("#view-maps");
    await p.page.fill("#search-input", "core");
    await p.page.waitForSelector("#search-results .sr-row");
    await p.page.keyboard.press("Enter");
    await p.page.waitForFunction(() => document.querySelector("#layer-items .item.device.selected.found") !== null);
    assert.equal(await p.page.evaluate(() => selectedId), made[0].id);
  } finally {
    for (const d of made) await api(daemon, "DELETE", `/api/devices/${d.id}`);
    await api(daemon, "DELETE", `/api/maps/${map.id}`);
  }
});

test("the view is remembered; a stored view other than devices opens the map view", async (t) => {
  for (const [stored, shown] of [["devices", "list"], ["maps", "mapview"], ["weird", "mapview"]]) {
    const p = await ui.page(t, daemon, { storage: { "pelmo.view": stored } });
    await p.page.waitForFunction(() => document.querySelector("#view-maps.on, #view-devices.on") !== null);
    assert.equal(await p.page.evaluate((id) => !document.getElementById(id).classList.contains("hidden"), shown), true, stored);
    const tabs = await p.page.evaluate(() => [$("view-maps").classList.contains("on"), $("view-devices").classList.contains("on")]);
    assert.deepEqual(tabs, shown === "list" ? [false, true] : [true, false], stored);
  }
});

test("the engine line names where it runs, the device count and the uptime", async (t) => {
  const p = await openList(t);
  await p.page.waitForFunction(() => / · up \d+/.test(document.querySelector("#engine").textContent));
  const text = await p.page.evaluate(() => $("engine").textContent);
  assert.match(text, /^server via 127\.0\.0\.1:\d+ · \d+ devices · 0 probes\/s( · \d+ MB)? · up \d+ (s|min)/);
});

test("with accounts, a token in the address signs the page in and leaves the address at once; a viewer sees no admin control", async (t) => {
  const guarded = await ui.ownDaemon(t, { accounts: true });
  const viewer = addAccount(guarded, "olga", "viewer");
  await addDevice(guarded, { name: "seen" }, { token: addAccount(guarded, "ann", "admin") });
  const p = await openList(t, guarded, { route: `/?token=${viewer}` });
  await p.page.waitForSelector("#rows tr");
  const got = await p.page.evaluate(() => ({
    address: location.href,
    viewer: document.body.classList.contains("viewer"),
    visible: [...document.querySelectorAll("#add, #rows .c-act button")].filter((b) => b.offsetParent !== null).length,
    held: TOKEN.length > 0,
  }));
  assert.deepEqual(got, { address: `${guarded.url}/`, viewer: true, visible: 0, held: true });
  await p.page.goBack().catch(() => {});
  assert.ok(!(await p.page.evaluate(() => location.href)).includes("token="));
});

test("with the daemon unreachable at start the engine line says so and the caller is looked up again every 5 s", async (t) => {
  const context = await ui.context(t);
  const page = await context.newPage();
  const asked = [];
  await page.route("**/api/**", (route) => {
    asked.push(route.request().url());
    return route.abort("connectionrefused");
  });
  await page.goto(daemon.url);
  await page.waitForFunction(() => document.querySelector("#engine").textContent === "engine not reachable");
  const first = asked.length;
  await page.waitForTimeout(5600);
  assert.ok(asked.length > first, "asked again");
  assert.ok(asked.every((u) => u.endsWith("/api/auth/me")), "nothing else is set up before an answer");
});
