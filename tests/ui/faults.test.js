"use strict";
// Faults in the browser: devices that really stop answering (in the
// daemon's own network namespace), the fault button and tray with root
// causes, acknowledging with notes and taking it back, and the chime.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, netnsUnavailable, api, needRoutes, addDevice, addMap, nodeCentre, until, screenshot } = require("./harness");

// Addresses in the namespace's unreachable block: they never answer.
const lost = (n) => `10.77.0.${n}`;
const ping = { enabled: true, interval_ms: 200, timeout_ms: 200, down_after: 2, up_after: 1 };
// Probed by asking: only routes that change nothing.
const routes = [["GET", "/api/events"]];

const skipWhy = netnsUnavailable();
// The daemon runs in a network namespace of its own, so only where one can be made.
const ui = fixture(skipWhy ? { daemons: {}, browser: false } : { daemons: { daemon: { netns: true } }, setUp: makeSite });
const { daemon } = ui;
let map;
let start;
let root;
let behind;

const openOutages = async () => (await api(daemon, "GET", "/api/events?open=true&limit=5000")).body;

// A gateway that answers, a switch behind it that does not, and three
// devices behind the switch.
async function makeSite() {
  map = await addMap(daemon, { name: "Site" });
  start = await addDevice(daemon, { name: "gateway", address: "127.0.0.1", ping }, { place: { map_id: map.id, x: 0, y: 0 } });
  root = await addDevice(daemon, { name: "switch", address: lost(2), ping }, { place: { map_id: map.id, x: 200, y: 0, link_to: start.item.id } });
  behind = [];
  for (let i = 0; i < 3; i++) {
    behind.push(await addDevice(daemon, { name: `host ${i + 1}`, address: lost(3 + i), ping },
      { place: { map_id: map.id, x: 400, y: i * 80, link_to: root.item.id } }));
  }
}

// Runs `run` with the page open once every lost device has an open
// outage; afterwards every outage is not acknowledged again.
async function onFaultyPage(t, run, { options, more = [] } = {}) {
  if (skipWhy) {
    t.skip(skipWhy);
    return;
  }
  if (!(await needRoutes(t, daemon, [...routes, ...more]))) return;
  await until("four open outages", async () => (await openOutages()).length === 4);
  const p = await ui.page(t, daemon, options);
  try {
    await p.page.locator("#layer-items .item").first().waitFor();
    await run(p);
  } finally {
    await unackAll();
  }
}

const faultButton = (p) => p.page.evaluate(() => {
  const b = document.getElementById("faults");
  return { text: b.textContent.trim(), cls: b.className, title: b.title };
});

async function unackAll() {
  for (const ev of await openOutages()) {
    if (ev.acknowledged) await api(daemon, "POST", `/api/events/${ev.id}/unack`);
  }
}

test("a root cause and three devices behind it: one new row, acknowledged together from the tray", async (t) => {
  await onFaultyPage(t, async (p) => {
    await until("the fault button", async () => (await faultButton(p)).text === "4 new");
    assert.deepEqual(await faultButton(p), { text: "4 new", cls: "faults new", title: "4 down and not acknowledged, of 4 down" });
    // The map shows the root and those behind it apart.
    const classes = await p.page.evaluate((ids) => ids.map((id) => M.nodes.get(id).g.getAttribute("class")), [root.item.id, behind[0].item.id]);
    assert.match(classes[0], /\bdown\b.*\bfresh\b/);
    assert.match(classes[1], /\bbehind\b/);

    await p.page.click("#faults");
    const panel = p.page.locator("#fault-panel");
    assert.equal(await panel.locator(".panel-head b").textContent(), "4 new");
    assert.equal(await panel.locator(".sr-head").first().textContent(), "New, root causes first · 3 more behind them");
    const rows = panel.locator(".fault-row");
    assert.equal(await rows.count(), 1);
    assert.match(await rows.first().textContent(), /switch.*Site.*\+3 behind/s);
    await screenshot(p.page, "faults-tray-new");

    const [request] = await Promise.all([
      p.page.waitForRequest((r) => r.url().endsWith("/api/events/ack")),
      rows.first().locator("button", { hasText: "Acknowledge" }).click(),
    ]);
    const body = JSON.parse(request.postData());
    assert.deepEqual(body.devices.sort((a, b) => a - b), [root.id, ...behind.map((d) => d.id)].sort((a, b) => a - b));
    await p.page.locator(".toast", { hasText: "Acknowledged 4." }).waitFor();
    await until("the acknowledged button", async () => (await faultButton(p)).text === "4 down");
    assert.deepEqual(await faultButton(p), { text: "4 down", cls: "faults acked", title: "4 down, all acknowledged" });
    assert.equal((await openOutages()).every((ev) => ev.acknowledged), true);

    assert.equal(await panel.locator(".panel-head b").textContent(), "Nothing new");
    await panel.locator("button", { hasText: "Show" }).click();
    assert.equal(await panel.locator(".fault-row").count(), 4);
    await screenshot(p.page, "faults-tray-acknowledged");
    await panel.locator(".fault-row", { hasText: "host 2" }).locator("button", { hasText: "Undo" }).click();
    await until("one new fault again", async () => (await faultButton(p)).text === "1 new");
  });
});

test("acknowledging with a note: from a device's menu, and for everything from the tray", async (t) => {
  await onFaultyPage(t, async (p) => {
    await until("four new", async () => (await faultButton(p)).text === "4 new");
    const box = await nodeCentre(p.page, behind[2].item.id);
    await p.page.mouse.click(box.x, box.y, { button: "right" });
    const menu = p.page.locator("#ctx");
    await menu.waitFor({ state: "visible" });
    assert.equal(await menu.locator("button.ctx-item").first().textContent(), "AcknowledgeA");
    const note = menu.locator(".ctx-row input");
    assert.equal(await note.getAttribute("placeholder"), "Acknowledge with a note (Enter)");
    await note.fill("cable cut");
    await note.press("Enter");
    await p.page.locator(".toast", { hasText: "Acknowledged." }).waitFor();
    const noted = (await openOutages()).find((ev) => ev.device_id === behind[2].id);
    assert.deepEqual([noted.acknowledged, noted.ack_note], [true, "cable cut"]);
    await until("three new", async () => (await faultButton(p)).text === "3 new");

    await p.page.click("#faults");
    const panel = p.page.locator("#fault-panel");
    await panel.locator("button", { hasText: "Acknowledge all" }).click();
    const everyone = panel.locator(".ack-all-bar input");
    assert.equal(await everyone.evaluate((e) => e === document.activeElement), true);
    assert.equal(await panel.locator(".ack-all-bar button").textContent(), "Acknowledge 3");
    await everyone.fill("storm");
    await everyone.press("Enter");
    await p.page.locator(".toast", { hasText: "Acknowledged 3." }).waitFor();
    const notes = (await openOutages()).map((ev) => [ev.device_id, ev.ack_note]).sort((a, b) => a[0] - b[0]);
    assert.deepEqual(notes.map(([, n]) => n).sort(), ["cable cut", "storm", "storm", "storm"]);
    await panel.locator("button", { hasText: "Show" }).click();
    assert.match(await panel.locator(".fault-row", { hasText: "host 3" }).textContent(), /cable cut/);
  });
});

test("the hover card says a device behind a down one is probably unreachable rather than broken", async (t) => {
  await onFaultyPage(t, async (p) => {
    await until("the roles", () => p.page.evaluate((id) => M.faults.role.get(id) === "behind", behind[0].item.id));
    const box = await nodeCentre(p.page, behind[0].item.id);
    await p.page.mouse.move(box.x, box.y);
    const card = p.page.locator("#hovercard");
    await card.waitFor({ state: "visible" });
    assert.match(await card.textContent(), /behind switch, which is down too: probably unreachable rather than broken\. Not acknowledged yet\./);
    await screenshot(p.page, "faults-hover-behind");
  });
});

test("with the sound on, two devices going down within 10 seconds chime once", async (t) => {
  // Count the chime's tones: each chime plays two.
  const countTones = () => {
    localStorage.setItem("pelmo.sound", "on");
    window.tones = 0;
    const make = AudioContext.prototype.createOscillator;
    AudioContext.prototype.createOscillator = function createOscillator() {
      window.tones++;
      return make.call(this);
    };
  };
  const added = [];
  try {
    await onFaultyPage(t, async (p) => {
      await p.waitForMessage((m) => m.type === "status");
      for (const n of [8, 9]) added.push(await addDevice(daemon, { name: `late ${n}`, address: lost(n), ping }));
      for (const d of added) await p.waitForMessage((m) => m.type === "status_changed" && m.id === d.id && m.to === "down");
      await until("the chime", () => p.page.evaluate(() => window.tones > 0));
      await p.page.waitForTimeout(300);
      assert.equal(await p.page.evaluate(() => window.tones), 2);
    }, { options: { initScript: [countTones] }, more: [["GET", "/api/stream"]] });
  } finally {
    for (const d of added) await api(daemon, "DELETE", `/api/devices/${d.id}`);
  }
});

test("a note typed in the tray outlives a burst of new faults, and keeps the focus", async (t) => {
  const added = [];
  try {
    await onFaultyPage(t, async (p) => {
      await until("four new", async () => (await faultButton(p)).text === "4 new");
      await p.page.click("#faults");
      const panel = p.page.locator("#fault-panel");
      await panel.locator("button", { hasText: "Acknowledge all" }).click();
      const note = panel.locator(".ack-all-bar input");
      await note.type("power cut in ");
      added.push(await addDevice(daemon, { name: "late 10", address: lost(10), ping }));
      await p.waitForMessage((m) => m.type === "status_changed" && m.id === added[0].id && m.to === "down");
      await p.page.waitForTimeout(300);
      assert.equal(await note.inputValue(), "power cut in ");
      assert.equal(await note.evaluate((e) => e === document.activeElement), true);
      await note.type("block B");
      assert.equal(await note.inputValue(), "power cut in block B");
      // Done with the note, the tray shows the new fault.
      await note.press("Escape");
      await until("five new", async () => {
        if ((await panel.locator(".panel-head b").textContent()) === "5 new") return true;
        await p.page.click("#faults");
        await p.page.click("#faults");
        return false;
      });
    }, { more: [["GET", "/api/stream"]] });
  } finally {
    for (const d of added) await api(daemon, "DELETE", `/api/devices/${d.id}`);
  }
});
