"use strict";
// What the page shows after an operator acts, and after its sign-in ends:
// the fault panel once everything is acknowledged (by Enter or by the
// button), the drawer's state dot as the device's state changes, the device
// form's SNMP interval when a save leaves it alone, the whole text of what
// the list and the top bar cut for room, and a page that asks the server
// nothing more once its session is gone.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, netnsUnavailable, api, addDevice, addMap, addAccount, clearDaemon, until, screenshot } = require("./harness");

const skipDown = netnsUnavailable();
const ui = fixture({
  daemons: {
    daemon: {},
    guarded: { accounts: true },
    // Devices that never answer, where a network namespace can be made.
    ...(skipDown ? {} : { lossy: { netns: true } }),
  },
  setUp: async () => {
    root = addAccount(ui.guarded, "root", "admin");
    if (!skipDown) await makeOutages();
  },
});
const { daemon, guarded, lossy } = ui;
let root;

const PROGRAM_SIZE = { width: 1240, height: 820 };
const lost = (n) => `10.77.0.${n}`;
const fast = { enabled: true, interval_ms: 200, timeout_ms: 200, down_after: 2, up_after: 1 };
// Names as sites name their devices, too long for the program's own window.
const SITE_NAMES = [
  "Warehouse 4 core switch, north rack B12",
  "Harbour office uplink router (fibre, primary)",
  "Depot 7 access point over the loading bay",
];
let outageDevices = [];

async function makeOutages() {
  outageDevices = [];
  for (const [i, name] of SITE_NAMES.entries()) outageDevices.push(await addDevice(lossy, { name, address: lost(20 + i), ping: fast }));
}

const openOutages = async () => (await api(lossy, "GET", "/api/events?open=true&limit=5000")).body;

async function unackAll() {
  for (const ev of await openOutages()) if (ev.acknowledged) await api(lossy, "POST", `/api/events/${ev.id}/unack`);
}

// Runs `run` on a page of the lossy daemon once each of its devices has an
// open outage; afterwards no outage is acknowledged.
async function withOutages(t, options, run) {
  if (skipDown) {
    t.skip(skipDown);
    return;
  }
  await until("an open outage for each device", async () => (await openOutages()).length === SITE_NAMES.length);
  const p = await ui.page(t, lossy, options);
  try {
    await run(p);
  } finally {
    await unackAll();
  }
}

// The panel as an operator reads it.
const panelState = (page) => page.evaluate(() => {
  const panel = document.getElementById("fault-panel");
  return {
    head: panel.querySelector(".panel-head b")?.textContent,
    form: panel.querySelectorAll(".ack-all-bar").length,
    acknowledge: [...panel.querySelectorAll(".fault-row button")].filter((b) => b.textContent === "Acknowledge").length,
    acked: [...panel.querySelectorAll(".sr-head")].map((e) => e.textContent.trim()).find((text) => text.includes("Acknowledged")),
  };
});

test("acknowledging everything from the fault panel closes its form and shows every row acknowledged, by Enter and by the button", async (t) => {
  const ways = [
    { name: "Enter in the note", go: (bar) => bar.locator("input").press("Enter") },
    { name: "the button", go: (bar) => bar.locator("button").click() },
  ];
  for (const way of ways) {
    await t.test(way.name, async (t) => {
      await withOutages(t, { viewport: PROGRAM_SIZE }, async (p) => {
        const n = SITE_NAMES.length;
        await p.page.waitForFunction((want) => document.querySelector("#faults").textContent.trim() === want, `${n} new`);
        await p.page.click("#faults");
        const panel = p.page.locator("#fault-panel");
        await panel.locator("button", { hasText: "Acknowledge all" }).click();
        const bar = panel.locator(".ack-all-bar");
        await bar.locator("input").fill("storm over the harbour");
        await way.go(bar);
        await p.page.locator(".toast", { hasText: `Acknowledged ${n}.` }).waitFor();
        const want = { head: "Nothing new", form: 0, acknowledge: 0, acked: `Show Acknowledged · ${n}` };
        await until("the panel to show the acknowledgement", async () => JSON.stringify(await panelState(p.page)) === JSON.stringify(want))
          .catch(async (error) => assert.deepEqual(await panelState(p.page), want, error.message));
        assert.equal((await openOutages()).every((ev) => ev.acknowledged && ev.ack_note === "storm over the harbour"), true);
      });
    });
  }
});

test("the drawer's state dot follows the device's state, as its status block does", async (t) => {
  await clearDaemon(daemon);
  // Slow to come up, so that it is up only well after the resume is drawn.
  const d = await addDevice(daemon, { name: "comes up", address: "127.0.0.1", ping: { enabled: true, interval_ms: 1000, timeout_ms: 1000, down_after: 3, up_after: 3 } });
  await api(daemon, "PUT", `/api/devices/${d.id}/paused`, { body: { paused: true } });
  const p = await ui.page(t, daemon, { viewport: PROGRAM_SIZE, storage: { "pelmo.view": "devices" } });
  await p.page.locator("#rows tr").first().waitFor();
  await p.page.waitForFunction(() => document.querySelector("#rows tr").classList.contains("paused"));
  await p.page.click("#rows tr .c-name");
  const drawer = () => p.page.evaluate(() => ({
    dot: document.querySelector("#detail .detail-head .sdot").className,
    state: document.querySelector("#detail .status-block dd").textContent,
  }));
  assert.deepEqual(await drawer(), { dot: "sdot paused", state: "paused" });
  await api(daemon, "PUT", `/api/devices/${d.id}/paused`, { body: { paused: false } });
  await p.page.waitForFunction(() => /^up for /.test(document.querySelector("#detail .status-block dd").textContent));
  assert.equal((await drawer()).dot, "sdot up");
  await screenshot(p.page, "after-acts-drawer-up");
});

test("a save that leaves the SNMP minutes as the form showed them keeps the stored interval; typed minutes are sent", async (t) => {
  await clearDaemon(daemon);
  const snmp = { enabled: true, version: "v2c", community: "public", port: 161, interval_s: 90, timeout_ms: 2000, retries: 2 };
  const cases = [
    { name: "nothing changed", stored: 90, shown: "2", edit: {}, want: 90 },
    { name: "half a minute, nothing changed", stored: 30, shown: "1", edit: {}, want: 30 },
    { name: "another field changed", stored: 90, shown: "2", edit: { name: "renamed" }, want: 90 },
    { name: "minutes typed", stored: 90, shown: "2", edit: { snmp_minutes: "3" }, want: 180 },
    { name: "a whole number of minutes typed over", stored: 600, shown: "10", edit: { snmp_minutes: "7" }, want: 420 },
  ];
  const p = await ui.page(t, daemon, { viewport: PROGRAM_SIZE, storage: { "pelmo.view": "devices" } });
  // Each device is added while the page is open: its stream brings it.
  await p.waitForMessage((m) => m.type === "status");
  for (const c of cases) {
    await t.test(c.name, async () => {
      const d = await addDevice(daemon, { name: "polled", snmp: { ...snmp, interval_s: c.stored } });
      try {
        const row = p.page.locator(`#rows tr[data-id="${d.id}"]`);
        await row.waitFor();
        await row.locator(".c-act button", { hasText: "Edit" }).click();
        const minutes = p.page.locator("#form [name=snmp_minutes]");
        assert.equal(await minutes.inputValue(), c.shown);
        for (const [field, value] of Object.entries(c.edit)) await p.page.fill(`#form [name=${field}]`, value);
        await p.page.click("#form button[type=submit]");
        await p.page.waitForFunction(() => $("dialog").classList.contains("hidden"));
        const stored = (await api(daemon, "GET", `/api/devices/${d.id}`)).body;
        assert.equal(stored.snmp.interval_s, c.want);
      } finally {
        await api(daemon, "DELETE", `/api/devices/${d.id}`);
      }
    });
  }
});

// Each element's text and tooltip, and whether the text is cut.
const cutTexts = (page, selector) => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((e) => ({
  text: e.textContent,
  title: e.title,
  cut: e.scrollWidth > e.clientWidth,
})), selector);

// Waits until every element `selector` names has its whole text as its
// tooltip, then gives what they show.
async function wholeTextsShown(page, selector) {
  try {
    await page.waitForFunction((sel) => [...document.querySelectorAll(sel)].every((e) => e.title === e.textContent), selector, { timeout: 5000 });
  } catch {
    // The assertion below says what differs.
  }
  const shown = await cutTexts(page, selector);
  for (const e of shown) assert.equal(e.title, e.text, `${selector}: the tooltip of "${e.text}"`);
  return shown;
}

test("what the list and the top bar cut for room has its whole text as its tooltip, and follows it", async (t) => {
  await clearDaemon(daemon);
  const map = await addMap(daemon, { name: "Northern region, second floor distribution" });
  const d = await addDevice(daemon, { name: SITE_NAMES[0], address: "127.0.0.1", ping: fast }, { place: { map_id: map.id, x: 0, y: 0 } });
  const p = await ui.page(t, daemon, { viewport: PROGRAM_SIZE, storage: { "pelmo.view": "devices" } });
  await p.page.waitForFunction(() => /^up · /.test(document.querySelector("#rows .c-state")?.textContent));

  const [name] = await wholeTextsShown(p.page, "#rows .c-name");
  assert.deepEqual(name, { text: SITE_NAMES[0], title: SITE_NAMES[0], cut: true });
  await wholeTextsShown(p.page, "#rows td:is(.c-addr, .c-state, .c-rtt, .c-loss)");
  // A new name and a new age are their tooltips at once.
  await api(daemon, "PUT", `/api/devices/${d.id}`, { body: { name: SITE_NAMES[1], address: "127.0.0.1", ping: fast } });
  await p.page.waitForFunction((want) => document.querySelector("#rows .c-name").textContent === want, SITE_NAMES[1]);
  await wholeTextsShown(p.page, "#rows .c-name");
  const age = await p.page.evaluate(() => document.querySelector("#rows .c-state").textContent);
  await p.page.waitForFunction((was) => document.querySelector("#rows .c-state").textContent !== was, age);
  await wholeTextsShown(p.page, "#rows .c-state");

  // The engine line, cut at 40 % of the window, as it changes.
  await p.page.waitForFunction(() => / · up /.test(document.querySelector("#engine").textContent));
  const [engine] = await wholeTextsShown(p.page, "#engine");
  assert.equal(engine.cut, true, "the engine line is cut at this size");
  await p.page.waitForFunction((was) => document.querySelector("#engine").textContent !== was, engine.text);
  await wholeTextsShown(p.page, "#engine");

  // A search result's address and map.
  await p.page.fill("#search-input", "harbour");
  // The results are drawn again once the maps the field's focus asks for are here.
  await p.page.waitForFunction((want) => document.querySelector("#search-results .sr-row .sr-side")?.textContent === want, `127.0.0.1 · ${map.name}`);
  const [side] = await wholeTextsShown(p.page, "#search-results .sr-row .sr-side");
  assert.deepEqual(side, { text: `127.0.0.1 · ${map.name}`, title: `127.0.0.1 · ${map.name}`, cut: true });
  await screenshot(p.page, "after-acts-cut-texts");
});

test("a long acknowledgement note in the State cell and the fault panel's names have their whole text as tooltip", async (t) => {
  await withOutages(t, { viewport: { width: 1920, height: 1080 }, storage: { "pelmo.view": "devices" } }, async (p) => {
    const note = "fibre cut between the harbour office and the depot, the carrier is on its way with a splicing crew";
    const [target] = outageDevices;
    const ack = (text) => api(lossy, "POST", "/api/events/ack", { body: { devices: [target.id], note: text } });
    await ack(note);
    const cell = `#rows tr[data-id="${target.id}"] .c-state`;
    await p.page.waitForFunction(([sel, want]) => document.querySelector(sel)?.textContent.endsWith(want), [cell, note]);
    const [state] = await wholeTextsShown(p.page, cell);
    assert.equal(state.cut, true, "the note is cut even at 1920 px");
    // Another note comes with the "acks" message, and its tooltip with it.
    await unackAll();
    await ack("power restored, waiting for the switch");
    await p.page.waitForFunction((sel) => document.querySelector(sel).textContent.endsWith("waiting for the switch"), cell);
    await wholeTextsShown(p.page, cell);

    await p.page.click("#faults");
    await p.page.locator("#fault-panel .fault-row").first().waitFor();
    const names = await wholeTextsShown(p.page, "#fault-panel .fault-row .name");
    assert.equal(names.length, SITE_NAMES.length - 1);
    assert.ok(names.some((n) => n.cut), "a name is cut in the panel");
  });
});

test("once its session has ended the page asks the server nothing more, and does not say the engine is unreachable", async (t) => {
  await addDevice(guarded, { name: SITE_NAMES[2], address: "127.0.0.1", ping: fast }, { token: root });
  const password = "correct horse battery";
  const cases = [
    {
      name: "an administrator ends the session",
      async signIn() {
        const user = (await api(guarded, "POST", "/api/admin/users", { token: root, body: { username: "wall", role: "viewer", password } })).body;
        const login = await api(guarded, "POST", "/api/auth/login", { body: { username: "wall", password, client: "web" } });
        assert.equal(login.status, 200, JSON.stringify(login.body));
        return { token: login.body.token, end: () => api(guarded, "DELETE", `/api/admin/users/${user.id}/sessions`, { token: root }) };
      },
      // Signing in again is still asked, and brings the page back.
      async again(page) {
        await page.fill("#signin-form [name=username]", "wall");
        await page.fill("#signin-form [name=password]", password);
        await Promise.all([page.waitForEvent("load"), page.click("#signin-form button[type=submit]")]);
        await page.locator("#rows tr").first().waitFor();
      },
    },
    {
      name: "its API token is revoked",
      async signIn() {
        const token = addAccount(guarded, "display", "viewer");
        const [own] = (await api(guarded, "GET", "/api/me/tokens", { token })).body;
        return { token, end: () => api(guarded, "DELETE", `/api/me/tokens/${own.id}`, { token }) };
      },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { token, end } = await c.signIn();
      const context = await ui.context(t, { viewport: PROGRAM_SIZE });
      await context.clock.install();
      await context.addInitScript(() => localStorage.setItem("pelmo.view", "devices"));
      const page = await context.newPage();
      const asked = [];
      page.on("request", (r) => asked.push(`${r.method()} ${new URL(r.url()).pathname}`));
      page.on("websocket", (ws) => asked.push(`stream ${new URL(ws.url()).pathname}`));
      await page.goto(`${guarded.url}/?token=${token}`);
      await page.locator("#rows tr").first().waitFor();
      await page.click("#rows tr .c-name");
      await page.locator("#detail .status-block").waitFor();

      assert.ok([200, 204].includes((await end()).status));
      // The page's next reads find the session gone.
      await page.clock.runFor(6000);
      await page.locator("#signin").waitFor({ state: "visible" });
      assert.equal(await page.textContent("#signin-error"), "Your session ended. Sign in again.");
      const before = asked.length;
      // Two minutes of the page's timers, then a request of the test's own
      // marks where the page's requests end.
      await page.clock.runFor(120000);
      await Promise.all([
        page.waitForRequest((r) => r.url().endsWith("/style.css?end")),
        page.evaluate(() => fetch("/style.css?end")),
      ]);
      assert.deepEqual(asked.slice(before, -1), []);
      assert.notEqual(await page.textContent("#engine"), "engine not reachable");
      await screenshot(page, `after-acts-session-lost-${c.name.split(" ").at(-1)}`);
      await c.again?.(page);
    });
  }
});
