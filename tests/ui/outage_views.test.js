"use strict";
// What the page shows of devices that really stop answering (in the
// daemon's own network namespace): the drawer's acknowledgement, the tray's
// rows, a group door with new faults, its badge and its card, and map boxes
// that hold their texts.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, netnsUnavailable, api, addDevice, addMap, nodeCentre, until, screenshot } = require("./harness");

// Addresses in the namespace's unreachable block: they never answer.
const lost = (n) => `10.77.0.${n}`;
const ping = { enabled: true, interval_ms: 200, timeout_ms: 200, down_after: 2, up_after: 1 };
const GROUP_NAME = "Group of the north wing's access switches";

const skipWhy = netnsUnavailable();
const ui = fixture(skipWhy ? { daemons: {}, browser: false } : { daemons: { daemon: { netns: true } }, setUp: makeSite });
const { daemon } = ui;
let site;

const openOutages = async () => (await api(daemon, "GET", "/api/events?open=true&limit=5000")).body;

// A gateway that answers, a switch linked to it that does not, and a door
// into a group of two devices that do not answer either.
async function makeSite() {
  const map = await addMap(daemon, { name: "Site" });
  const group = await addMap(daemon, { name: GROUP_NAME });
  const gateway = await addDevice(daemon, { name: "gateway", address: "127.0.0.1", ping }, { place: { map_id: map.id, x: 0, y: 0 } });
  const down = await addDevice(daemon, { name: "switch", address: lost(2), ping }, { place: { map_id: map.id, x: 220, y: 0, link_to: gateway.item.id } });
  const door = (await api(daemon, "POST", `/api/maps/${map.id}/items`, { body: { kind: "submap", submap_id: group.id, x: 0, y: 160 } })).body;
  await api(daemon, "POST", `/api/maps/${map.id}/links`, { body: { from_item_id: gateway.item.id, to_item_id: door.id } });
  const inside = [];
  for (const n of [3, 4]) inside.push(await addDevice(daemon, { name: `access ${n}`, address: lost(n), ping }, { place: { map_id: group.id, x: n * 120, y: 0 } }));
  await api(daemon, "PUT", `/api/maps/${map.id}`, { body: { name: "Site", sort_order: 1000, start_item_id: gateway.item.id, locked: false } });
  site = { map, group, gateway, down, door, inside };
}

// Runs `run` with the site's map open once its three lost devices have an
// open outage; afterwards none is acknowledged.
async function onSite(t, run, options = {}) {
  if (skipWhy) {
    t.skip(skipWhy);
    return;
  }
  await until("three open outages", async () => (await openOutages()).length === 3);
  const p = await ui.page(t, daemon, { storage: { "pelmo.view": "maps", "pelmo.map": String(site.map.id) }, ...options });
  try {
    await p.page.waitForFunction((n) => M.nodes.size === n && devices.filter((d) => stateOf(d.id) === "down").length === 3, 3, { timeout: 15000 });
    await run(p);
  } finally {
    for (const ev of await openOutages()) {
      if (ev.acknowledged) await api(daemon, "POST", `/api/events/${ev.id}/unack`);
    }
  }
}

test("Enter in the drawer's note acknowledges and shows the acknowledgement at once, though the focus was in the field", async (t) => {
  await onSite(t, async (p) => {
    const at = await nodeCentre(p.page, site.down.item.id);
    await p.page.mouse.click(at.x, at.y);
    const block = p.page.locator("#detail .ack-block");
    const note = block.locator("input");
    await note.fill("power cut");
    await note.press("Enter");
    await p.page.waitForFunction(() => /^Acknowledged \d+ s ago: power cut/.test(document.querySelector("#detail .ack-block").textContent), null, { timeout: 10000 });
    assert.deepEqual(await block.locator("button").allTextContents(), ["Undo"]);
    assert.equal(await block.locator("input").count(), 0);
    const ev = (await openOutages()).find((e) => e.device_id === site.down.id);
    assert.deepEqual([ev.acknowledged, ev.ack_note], [true, "power cut"]);
  });
});

test("a door with new faults keeps its poll-order badge on top of its enlarged box", async (t) => {
  await onSite(t, async (p) => {
    await p.page.waitForFunction((id) => / fresh pop/.test(M.nodes.get(id).g.getAttribute("class")), site.door.id);
    await p.page.click("#map-order");
    await p.page.waitForFunction(() => document.querySelectorAll(".rank").length > 0);
    // What lies on top at the middle of each badge, when badges take the pointer.
    const tops = await p.page.evaluate(() => [...document.querySelectorAll(".rank")].map((t) => {
      t.parentNode.style.pointerEvents = "auto";
      t.parentNode.removeAttribute("pointer-events");
      const r = t.getBoundingClientRect();
      const top = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
      t.parentNode.style.pointerEvents = "";
      return [t.textContent, top === t || top?.classList.contains("rank-bg")];
    }));
    assert.ok(tops.length >= 2, JSON.stringify(tops));
    for (const [text, onTop] of tops) assert.ok(onTop, `badge ${text} is hidden`);
    await screenshot(p.page, "outage-door-badges");
  });
});

test("clicking a group door hides its hover card as the group opens", async (t) => {
  await onSite(t, async (p) => {
    const at = await nodeCentre(p.page, site.door.id);
    await p.page.mouse.move(at.x, at.y);
    const card = p.page.locator("#hovercard");
    await card.waitFor({ state: "visible" });
    assert.match(await card.textContent(), /A group: 2 devices · 2 down/);
    await p.page.mouse.click(at.x, at.y);
    await p.page.waitForFunction((id) => M.current === id, site.group.id);
    assert.equal(await card.isVisible(), false);
  });
});

test("a long acknowledgement note in the tray gives way to the device's name and map", async (t) => {
  await onSite(t, async (p) => {
    const note = "replacement ordered, the vendor's engineer comes on Thursday between nine and noon; ".repeat(2).trim();
    await api(daemon, "POST", "/api/events/ack", { body: { devices: [site.down.id], note } });
    await p.page.waitForFunction(() => isAcked([...openEvents.keys()].find((id) => deviceById.get(id)?.name === "switch")), null, { timeout: 10000 });
    await p.page.click("#faults");
    await p.page.locator("#fault-panel button", { hasText: "Show" }).click();
    const row = p.page.locator(`#fault-panel .fault-row[data-device="${site.down.id}"]`);
    const got = await row.evaluate((r) => {
      const cut = (e) => e.scrollWidth > e.clientWidth + 1;
      const name = r.querySelector(".name");
      const age = r.querySelector(".age");
      return { name: cut(name), note: cut(age), ellipsis: getComputedStyle(age).textOverflow, title: age.title, panel: r.getBoundingClientRect().right <= r.parentNode.getBoundingClientRect().right + 1 };
    });
    assert.deepEqual(got, { name: false, note: true, ellipsis: "ellipsis", title: note, panel: true });
    await screenshot(p.page, "outage-tray-long-note");
  });
});

// Narrows every canvas measure, as a canvas that resolves the page's
// family to a narrower font than the drawing does.
function narrowCanvas() {
  const measure = CanvasRenderingContext2D.prototype.measureText;
  CanvasRenderingContext2D.prototype.measureText = function measureText(text) {
    const m = measure.call(this, text);
    return { width: m.width * 0.8 };
  };
}

for (const [name, options] of [["as the canvas measures", {}], ["when the canvas measures another font", { initScript: [narrowCanvas] }]]) {
  test(`every text of a map lies inside its box, ${name}`, async (t) => {
    await onSite(t, async (p) => {
      await p.page.waitForFunction((id) => M.nodes.get(id).t2.textContent === "2 new · 2 of 2 down", site.door.id);
      // Measured in the box's own units: the enlarged box of a new fault scales its texts alike.
      const over = await p.page.evaluate(() => {
        const out = [];
        for (const node of M.nodes.values()) {
          const box = node.box.getBBox();
          for (const text of node.body.querySelectorAll("text")) {
            if (!text.textContent || text.style.display === "none" || getComputedStyle(text).display === "none") continue;
            const b = text.getBBox();
            if (b.x < box.x || b.x + b.width > box.x + box.width) out.push(`${text.textContent}: ${b.width.toFixed(1)} in ${box.width}`);
          }
        }
        return out;
      });
      assert.deepEqual(over, []);
    }, options);
  });
}
