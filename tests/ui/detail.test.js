"use strict";
// The device drawer and the device form in the real browser: status, graph,
// SNMP and faults, the actions, adding and editing with the server's
// refusals, placement on a map, and removing.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const path = require("node:path");
const { fixture, api, needIcmp, addDevice, addMap, addAccount, clearDaemon, screenshot, problemsBesidesMissingRoutes } = require("./harness");

const ui = fixture();
const { daemon } = ui;

async function openList(t, options = {}) {
  const p = await ui.page(t, daemon, { storage: { "pelmo.view": "devices" }, ...options });
  await p.page.waitForFunction(() => !document.querySelector("#list").classList.contains("hidden"));
  return p;
}

// Whether a canvas holds any drawn pixel.
const drawn = (page, selector) =>
  page.evaluate((sel) => {
    const c = document.querySelector(sel);
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    return false;
  }, selector);

test("selecting a row opens the drawer with its status and graph; Esc and a second click close it", async (t) => {
  if (!needIcmp(t, daemon)) return;
  await clearDaemon(daemon);
  const d = await addDevice(daemon, { name: "pinged", address: "127.0.0.1", tags: ["core", "lab"], ping: { enabled: true, interval_ms: 200, timeout_ms: 200, down_after: 3, up_after: 1 } });
  // The graph needs a written series: wait until the daemon has one.
  for (let i = 0; i < 100; i++) {
    const s = await api(daemon, "GET", `/api/devices/${d.id}/series?tier=0&limit=10`);
    if (s.status === 200 && s.body.points.some((pt) => pt.rtt_ms != null)) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  const p = await openList(t);
  await p.page.click("#rows tr");
  await p.page.waitForFunction(() => document.querySelector("#detail .status-block dd") !== null);
  const got = await p.page.evaluate(() => ({
    hidden: $("detail").classList.contains("hidden"),
    head: document.querySelector("#detail .detail-head").textContent,
    heads: [...document.querySelectorAll("#detail h3")].map((e) => e.textContent),
    tiers: [...document.querySelectorAll("#detail .tiers button")].map((b) => b.textContent),
    snmp: document.querySelector("#detail .snmp-block").textContent,
    buttons: [...document.querySelectorAll("#detail .actions button")].map((b) => b.textContent),
    selected: document.querySelector("#rows tr").classList.contains("selected"),
  }));
  assert.equal(got.hidden, false);
  assert.equal(got.head, "pinged127.0.0.1 · core, lab×");
  assert.deepEqual(got.heads, ["Device accounts", "Notes", "Latency", "SNMP", "Faults"]);
  assert.deepEqual(got.tiers, ["1 h", "1 d", "31 d", "1 y"]);
  assert.equal(got.snmp, "Not enabled for this device.");
  assert.deepEqual(got.buttons, ["Edit", "Pause polling", "Poll SNMP now", "Remove"]);
  assert.ok(got.selected);
  await p.page.waitForFunction(() => {
    const c = document.querySelector("#detail canvas.graph");
    const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    return data.some((v, i) => i % 4 === 3 && v !== 0);
  }, null, { timeout: 10000 });
  await p.page.waitForFunction(() => /^up for \d+ s$/.test(document.querySelector("#detail .status-block dd").textContent), null, { timeout: 10000 });
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll("#detail .status-block dt")].map((e) => e.textContent)), ["State", "Last RTT", "Loss (last 60)", "Probes"]);
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
    await screenshot(p.page, `list-detail-${theme}`);
  }
  await p.page.keyboard.press("Escape");
  assert.deepEqual(await p.page.evaluate(() => [$("detail").classList.contains("hidden"), selectedId]), [true, null]);
  await p.page.click("#rows tr");
  await p.page.waitForFunction(() => !$("detail").classList.contains("hidden"));
  await p.page.click("#rows tr");
  assert.deepEqual(await p.page.evaluate(() => [$("detail").classList.contains("hidden"), selectedId]), [true, null]);
  assert.deepEqual(await problemsBesidesMissingRoutes(daemon, p), []);
});

test("pausing from the drawer sends the opposite flag and redraws", async (t) => {
  await clearDaemon(daemon);
  const d = await addDevice(daemon, { name: "pausable" });
  const p = await openList(t);
  await p.page.click("#rows tr");
  const put = p.page.waitForRequest((r) => r.method() === "PUT" && r.url().endsWith(`/api/devices/${d.id}/paused`));
  await p.page.click("#detail .actions button:text-is('Pause polling')");
  assert.deepEqual(JSON.parse((await put).postData()), { paused: true });
  await p.page.waitForSelector("#detail .actions button:text-is('Resume polling')");
  assert.equal((await api(daemon, "GET", `/api/devices/${d.id}`)).body.paused, true);
});

// Fills the open form's fields by name.
async function fill(page, fields) {
  for (const [name, value] of Object.entries(fields)) {
    const selector = `#form [name="${name}"]`;
    if (typeof value === "boolean") await page.setChecked(selector, value);
    else if ((await page.evaluate((s) => document.querySelector(s).tagName, selector)) === "SELECT") await page.selectOption(selector, String(value));
    else await page.fill(selector, String(value));
  }
}

test("the form adds a device with the defaults, and shows the server's refusal in its error line", async (t) => {
  await clearDaemon(daemon);
  const p = await openList(t);
  await p.page.click("#add");
  // The map choices fill in once the maps are read.
  await p.page.waitForFunction(() => $("form").elements.place_on.options.length > 0);
  const defaults = await p.page.evaluate(() => {
    const f = $("form").elements;
    return {
      title: document.querySelector("#form .form-title").textContent,
      values: ["interval_ms", "timeout_ms", "down_after", "up_after", "port", "snmp_minutes", "snmp_version"].map((n) => f[n].value),
      snmp: f.snmp_enabled.checked,
      place: document.querySelector("#form .place-group").classList.contains("hidden"),
      placeOn: [...f.place_on.options].map((o) => o.textContent),
    };
  });
  assert.deepEqual(defaults, { title: "Add device", values: ["1000", "2000", "3", "2", "161", "15", "v2c"], snmp: false, place: false, placeOn: ["Not on a map"] });
  // The fields' own limits hold the form back before anything is sent.
  let posts = 0;
  p.page.on("request", (r) => r.method() === "POST" && (posts += 1));
  await fill(p.page, { name: "refused", address: "127.0.0.1", interval_ms: 50 });
  await p.page.click("#form button[type=submit]");
  assert.equal(await p.page.evaluate(() => $("form").elements.interval_ms.validity.rangeUnderflow), true);
  // The server's refusal shows its own text in the error line, and the dialog stays.
  await fill(p.page, { interval_ms: 1000, address: "not an address" });
  const refused = p.page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/api/devices"));
  await p.page.click("#form button[type=submit]");
  const answer = await refused;
  assert.equal(posts, 1);
  const said = answer.headers()["content-type"]?.startsWith("application/json") ? (await answer.json()).error : `${answer.status()} ${answer.statusText()}`;
  assert.ok(answer.status() >= 400);
  await p.page.waitForFunction(() => document.querySelector("#form .form-error").textContent !== "");
  assert.deepEqual(await p.page.evaluate(() => [document.querySelector("#form .form-error").textContent, $("dialog").classList.contains("hidden")]), [said, false]);
  for (const theme of ["light", "dark"]) {
    await p.page.evaluate((name) => document.documentElement.setAttribute("data-theme", name), theme);
    await screenshot(p.page, `form-refused-${theme}`);
  }
  assert.equal((await api(daemon, "GET", "/api/devices")).body.length, 0);
  await fill(p.page, { name: "  added  ", address: " 127.0.0.9 ", interval_ms: 1000, snmp_minutes: "", notes: "rack 4" });
  const posted = p.page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/devices"));
  await p.page.click("#form button[type=submit]");
  const body = JSON.parse((await posted).postData());
  assert.deepEqual(body, {
    name: "added",
    address: "127.0.0.9",
    ping: { enabled: true, interval_ms: 1000, timeout_ms: 2000, down_after: 3, up_after: 2 },
    snmp: { enabled: false, version: "v2c", community: "public", port: 161, interval_s: 900, timeout_ms: 2000, retries: 2 },
    tags: [],
    notes: "rack 4",
    parent_id: null,
    map_x: null,
    map_y: null,
    source_id: null,
  });
  await p.page.waitForFunction(() => $("dialog").classList.contains("hidden") && document.querySelectorAll("#rows tr").length === 1);
});

test("editing keeps the stored settings the form does not show", async (t) => {
  await clearDaemon(daemon);
  const d = await addDevice(daemon, {
    name: "tuned",
    ping: { enabled: false, interval_ms: 3000, timeout_ms: 1500, down_after: 5, up_after: 4 },
    snmp: { enabled: true, version: "v1", community: "c0mm", port: 1161, interval_s: 120, timeout_ms: 7000, retries: 5 },
    tags: ["keep"],
  });
  const p = await openList(t);
  await p.page.click("#rows tr .c-act button:text-is('Edit')");
  const shown = await p.page.evaluate(() => {
    const f = $("form").elements;
    return [document.querySelector("#form .form-title").textContent, f.name.value, f.interval_ms.value, f.community.value, f.snmp_minutes.value, f.snmp_version.value, document.querySelector("#form .place-group").classList.contains("hidden")];
  });
  assert.deepEqual(shown, ["Edit device", "tuned", "3000", "c0mm", "2", "v1", true]);
  // An empty minutes field, and a 0 that only script can give, both mean 15 minutes.
  assert.equal(await p.page.evaluate(() => {
    $("form").elements.snmp_minutes.value = "0";
    return formInput().snmp.interval_s;
  }), 900);
  await fill(p.page, { name: "retuned", snmp_minutes: "" });
  await p.page.click("#form button[type=submit]");
  await p.page.waitForFunction(() => $("dialog").classList.contains("hidden"));
  const stored = (await api(daemon, "GET", `/api/devices/${d.id}`)).body;
  assert.equal(stored.name, "retuned");
  assert.deepEqual(stored.ping, { enabled: false, interval_ms: 3000, timeout_ms: 1500, down_after: 5, up_after: 4 });
  assert.deepEqual(stored.snmp, { enabled: true, version: "v1", community: "c0mm", port: 1161, interval_s: 900, timeout_ms: 7000, retries: 5 });
  assert.deepEqual(stored.tags, ["keep"]);
});

test("a new device placed on the open map goes to the view's centre, linked to the chosen item, and is shown there", async (t) => {
  await clearDaemon(daemon);
  const map = await addMap(daemon, { name: "Floor", locked: false });
  const up = await addDevice(daemon, { name: "uplink" }, { place: { map_id: map.id, x: 0, y: 0 } });
  const p = await ui.page(t, daemon, { storage: { "pelmo.view": "maps" } });
  await p.page.waitForFunction(() => M.nodes.size === 1);
  await p.page.evaluate(() => centreOn(0, 0, 1));
  await p.page.click("#add");
  const options = await p.page.evaluate(() => [...$("form").elements.link_to.options].map((o) => o.textContent));
  assert.deepEqual(options, ["No link", "uplink (127.0.0.1)"]);
  await fill(p.page, { name: "new one", address: "127.0.0.10", link_to: up.item.id });
  const posted = p.page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/api/devices"));
  await p.page.click("#form button[type=submit]");
  const place = JSON.parse((await posted).postData()).place;
  assert.deepEqual(place, { map_id: map.id, x: 0, y: 70, link_to: up.item.id });
  await p.page.waitForFunction(() => M.nodes.size === 2 && M.linkRecs.length === 1 && selectedId !== null);
  // The free spot rules, around items at (0, 0) and (0, 70), and on an empty map.
  const spots = await p.page.evaluate((id) => [freeSpot(id, 0, 0, true), freeSpot(id, 0, 0, false), freeSpot(-1, 3.4, 4.6, true), freeSpot(-1, 3.4, 4.6, false)], map.id);
  assert.deepEqual(spots, [{ x: 140, y: 70 }, { x: 140, y: 70 }, { x: 3, y: 5 }, { x: 3, y: 75 }]);
});

test("removing asks first and deletes on yes", async (t) => {
  await clearDaemon(daemon);
  const d = await addDevice(daemon, { name: "doomed", address: "127.0.0.11" });
  const p = await openList(t);
  const asked = [];
  p.page.on("dialog", (dialog) => {
    asked.push(dialog.message());
    return asked.length === 1 ? dialog.dismiss() : dialog.accept();
  });
  await p.page.click("#rows tr .c-act button:text-is('Remove')");
  await p.page.waitForTimeout(300);
  assert.equal((await api(daemon, "GET", `/api/devices/${d.id}`)).status, 200);
  await p.page.click("#rows tr .c-act button:text-is('Remove')");
  await p.page.waitForFunction(() => document.querySelectorAll("#rows tr").length === 0);
  assert.deepEqual(asked, ["Remove doomed (127.0.0.11) and its history?", "Remove doomed (127.0.0.11) and its history?"]);
  assert.equal((await api(daemon, "GET", `/api/devices/${d.id}`)).status, 404);
});

test("another device's drawer starts at its top", async (t) => {
  await clearDaemon(daemon);
  for (const n of [1, 2]) await addDevice(daemon, { name: `scrolled ${n}`, address: `127.0.0.${20 + n}`, notes: "line\n".repeat(40) });
  const p = await openList(t, { viewport: { width: 1280, height: 600 } });
  await p.page.click("#rows tr:nth-child(1)");
  await p.page.waitForSelector("#detail .notes-text");
  const scrolled = await p.page.evaluate(() => {
    $("detail").scrollTop = $("detail").scrollHeight;
    return $("detail").scrollTop;
  });
  assert.ok(scrolled > 0, "the drawer scrolls");
  await p.page.click("#rows tr:nth-child(2)");
  await p.page.waitForFunction(() => document.querySelector("#detail .name").textContent === "scrolled 2");
  assert.equal(await p.page.evaluate(() => $("detail").scrollTop), 0);
});

test("the form names the field it holds back, shows the server's own refusal, and clears it once edited", async (t) => {
  await clearDaemon(daemon);
  const p = await openList(t);
  await p.page.click("#add");
  await p.page.waitForFunction(() => $("form").elements.place_on.options.length > 0);
  const sent = [];
  p.page.on("request", (r) => r.method() === "POST" && r.url().endsWith("/api/devices") && sent.push(JSON.parse(r.postData())));
  const line = () => p.page.evaluate(() => document.querySelector("#form .form-error").textContent);
  await fill(p.page, { name: "checked", address: "127.0.0.30" });
  // Each held back before anything is sent, the field named: empty fields would save 0.
  const held = [
    [{ interval_ms: "" }, /^Interval \(ms\): ./],
    [{ timeout_ms: "" }, /^Timeout \(ms\): ./],
    [{ down_after: "" }, /^Down after misses: ./],
    [{ up_after: "" }, /^Up after replies: ./],
    [{ port: "" }, /^Port: ./],
    [{ interval_ms: 50 }, /^Interval \(ms\): ./],
    [{ down_after: 21 }, /^Down after misses: ./],
  ];
  for (const [fields, said] of held) {
    await fill(p.page, { interval_ms: 1000, timeout_ms: 2000, down_after: 3, up_after: 2, port: 161, ...fields });
    await p.page.click("#form button[type=submit]");
    assert.match(await line(), said, JSON.stringify(fields));
  }
  assert.deepEqual(sent, []);
  // A number past what the server reads: its own text, not the status line.
  await fill(p.page, { down_after: 3, interval_ms: 99999999900 });
  const refused = p.page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/api/devices"));
  await p.page.click("#form button[type=submit]");
  const answer = await refused;
  assert.equal(answer.status(), 422);
  await p.page.waitForFunction(() => document.querySelector("#form .form-error").textContent !== "");
  assert.match(await line(), /invalid value: integer `99999999900`, expected u32/);
  assert.equal(await line(), (await answer.text()).trim());
  // Editing clears it; a field held back afterwards is named instead.
  await p.page.type('#form [name="interval_ms"]', "0");
  assert.equal(await line(), "");
  await fill(p.page, { interval_ms: 99999999900 });
  await p.page.click("#form button[type=submit]");
  await p.page.waitForFunction(() => document.querySelector("#form .form-error").textContent !== "");
  await fill(p.page, { interval_ms: 1000, timeout_ms: "" });
  await p.page.click("#form button[type=submit]");
  assert.match(await line(), /^Timeout \(ms\): ./);
  assert.equal((await api(daemon, "GET", "/api/devices")).body.length, 0);
  await screenshot(p.page, "form-field-named");
});

test("a viewer's drawer ends with its Faults table, headers over their columns", async (t) => {
  const own = await ui.ownDaemon(t, { accounts: true });
  const token = addAccount(own, "watcher", "viewer");
  const admin = addAccount(own, "keeper", "admin");
  const d = await addDevice(own, { name: "watched", address: "127.0.0.31" }, { token: admin });
  const sql = `.timeout 5000\nINSERT INTO events (device_id, started_at, ended_at, acknowledged) VALUES (${d.id}, unixepoch() - 600, unixepoch() - 300, 1), (${d.id}, unixepoch() - 200, unixepoch() - 100, 0);`;
  execFileSync("sqlite3", [path.join(own.dataDir, "pelmo.sqlite")], { input: sql });
  const p = await ui.page(t, own, { route: `/?token=${token}`, storage: { "pelmo.view": "devices" } });
  await p.page.waitForSelector("#rows tr");
  await p.page.click("#rows tr");
  await p.page.waitForSelector("#detail table.events tbody tr");
  const got = await p.page.evaluate(() => {
    const box = document.querySelector("#detail .detail-body");
    const loose = [...box.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent);
    const table = document.querySelector("#detail table.events");
    const textLeft = (cell) => {
      const range = document.createRange();
      range.selectNodeContents(cell);
      return range.getClientRects()[0]?.left ?? null;
    };
    const heads = [...table.querySelectorAll("th")];
    const cells = [...table.querySelector("tbody tr").children];
    const apart = heads.map((th, i) => (th.textContent ? Math.abs(textLeft(th) - textLeft(cells[i])) : 0));
    return { loose, last: box.lastElementChild.textContent.slice(0, 6), apart };
  });
  assert.deepEqual(got.loose, []);
  assert.equal(got.last, "Faults");
  for (const [i, px] of got.apart.entries()) assert.ok(px <= 1, `column ${i}: header ${px} px off its cells`);
  await screenshot(p.page, "detail-viewer-faults");
});

test("sparklines and the drawer's graph draw every answered sample, and the graph's label reads as small text", async (t) => {
  await clearDaemon(daemon);
  await addDevice(daemon, { name: "fast", address: "127.0.0.32" });
  const p = await openList(t);
  await p.page.click("#rows tr");
  await p.page.waitForSelector("#detail canvas.graph");
  const got = await p.page.evaluate(() => {
    // A loopback reply kept as 0.0 ms among slower ones, and the label's ink.
    const points = [{ rtt_ms: 0.0, loss_pct: 0 }, { rtt_ms: 4, loss_pct: 0 }, { rtt_ms: 0.0, loss_pct: 0 }];
    const column = (canvas, slots, i) => {
      const g = canvas.getContext("2d");
      const x = Math.floor(((slots - points.length + i + 0.5) * canvas.width) / slots);
      const data = g.getImageData(x, 0, 1, canvas.height).data;
      let inked = 0;
      for (let k = 3; k < data.length; k += 4) if (data[k] > 0) inked++;
      return inked / (canvas.height / canvas.clientHeight);
    };
    const labelInk = (canvas) => {
      const g = canvas.getContext("2d");
      const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
      let top = -1;
      let bottom = -1;
      for (let y = 0; y < canvas.height; y++) {
        for (let x = canvas.width / 2; x < canvas.width; x++) {
          if (data[(y * canvas.width + x) * 4 + 3] > 0) {
            if (top < 0) top = y;
            bottom = y;
            break;
          }
        }
        if (top >= 0 && y > top + canvas.height / 3) break;
      }
      return (bottom - top + 1) / (canvas.height / canvas.clientHeight);
    };
    const graph = D.graph;
    drawSpark(graph, [{ rtt_ms: 0.0, loss_pct: 0 }], { slots: 600, label: () => "max 0.10 ms · 1 s steps" });
    const label = labelInk(graph);
    drawSpark(graph, points, { slots: 600 });
    const inGraph = [0, 2].map((i) => column(graph, 600, i));
    const spark = rowById.get(devices[0].id).cells_.spark;
    drawSpark(spark, points, { slots: 120 });
    const inList = [0, 2].map((i) => column(spark, 120, i));
    const small = parseFloat(getComputedStyle(document.querySelector("#detail .tiers button")).fontSize);
    return { label, small, bars: [...inGraph, ...inList] };
  });
  for (const px of got.bars) assert.ok(px >= 1, `a bar of ${px} px`);
  // The ink of "max 0.10 ms · 1 s steps" spans ascenders to descenders: most of the type's size.
  assert.ok(got.label >= got.small * 0.75, `label ink ${got.label} px for ${got.small} px type`);
});
