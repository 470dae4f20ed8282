"use strict";
// A device list far longer than the screen, in the real browser against the
// daemon fixture: rows come and go with scrolling, yet every device's row
// shows where the user scrolls to, with its own texts.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, addPausedDevices } = require("./harness");

const COUNT = 400;
const nameOf = (i) => `n${String(i).padStart(3, "0")}`;
const addressOf = (i) => `127.0.${1 + Math.floor(i / 250)}.${1 + (i % 250)}`;

// The devices, paused so that nothing pings them, written in one
// transaction beside one added through the API and taken in by a reload.
const ui = fixture({ setUp: () => addPausedDevices(ui.daemon, COUNT, nameOf, addressOf) });

async function openList(t) {
  const p = await ui.page(t, ui.daemon, { storage: { "pelmo.view": "devices" } });
  // The first rows are shown while the rest of the answer still arrives: wait for all of it.
  await p.page.waitForFunction(
    ([n, count]) => document.querySelector("#rows .c-name")?.textContent === n && devices.length === count,
    [nameOf(0), COUNT],
  );
  return p;
}

// The name and address of the row the point at the middle of the list
// hits, or of the row at `y` (client).
const rowHit = (page, y) =>
  page.evaluate((at) => {
    const list = document.getElementById("list").getBoundingClientRect();
    const point = at ?? (list.top + list.bottom) / 2;
    const row = document.elementFromPoint(list.left + 60, point)?.closest("#rows tr");
    return row ? [row.querySelector(".c-name").textContent, row.querySelector(".c-addr").textContent] : null;
  }, y);

const scrollToRow = (page, i) =>
  page.evaluate((index) => {
    const list = document.getElementById("list");
    const [, a, b] = document.querySelectorAll("#rows tr");
    list.scrollTop = index * (b.getBoundingClientRect().top - a.getBoundingClientRect().top);
    return new Promise(requestAnimationFrame);
  }, i);

test("a long list keeps only the rows near the screen on the page, and scrolling shows every other row with its texts", async (t) => {
  const p = await openList(t);
  const inPage = await p.page.evaluate(() => document.querySelectorAll("#rows tr").length);
  assert.ok(inPage > 10 && inPage < COUNT / 2, `${inPage} rows on the page`);

  // Scrolled to where row i starts, the row just under the head is row i.
  for (const i of [137, 250]) {
    await scrollToRow(p.page, i);
    const y = await p.page.evaluate(() => document.querySelector("#list th").getBoundingClientRect().bottom + 5);
    assert.deepEqual(await rowHit(p.page, y), [nameOf(i), addressOf(i)]);
  }

  // The end of the list is the last device's row, drawn in full above the bottom.
  await p.page.evaluate(() => {
    const list = document.getElementById("list");
    list.scrollTop = list.scrollHeight;
    return new Promise(requestAnimationFrame);
  });
  const last = await p.page.evaluate(() => {
    const list = document.getElementById("list").getBoundingClientRect();
    const rows = [...document.querySelectorAll("#rows tr")];
    const r = rows[rows.length - 1].getBoundingClientRect();
    return { name: rows[rows.length - 1].querySelector(".c-name").textContent, bottom: r.bottom, listBottom: list.bottom };
  });
  assert.equal(last.name, nameOf(COUNT - 1));
  assert.ok(last.bottom <= last.listBottom + 1, JSON.stringify(last));
  assert.deepEqual(await rowHit(p.page, last.bottom - 5), [nameOf(COUNT - 1), addressOf(COUNT - 1)]);

  // Back at the top, the first row is there again, with its state drawn.
  await scrollToRow(p.page, 0);
  const y = await p.page.evaluate(() => document.querySelector("#list th").getBoundingClientRect().bottom + 5);
  assert.deepEqual(await rowHit(p.page, y), [nameOf(0), addressOf(0)]);
  const top = await p.page.evaluate(() => {
    const row = document.querySelector("#rows tr");
    return [row.className, row.querySelector(".sdot").className, row.querySelector(".c-state").textContent.split(" ")[0]];
  });
  assert.deepEqual(top, [top[0], `sdot ${top[0]}`, top[0]]);
  assert.ok(["paused", "unknown"].includes(top[0]), top[0]);
});

test("going to a device far down the list selects it and scrolls its row to the middle", async (t) => {
  const p = await openList(t);
  const id = await p.page.evaluate((n) => devices.find((d) => d.name === n).id, nameOf(321));
  await p.page.evaluate((d) => {
    goToDevice(d);
    return new Promise(requestAnimationFrame);
  }, id);
  assert.deepEqual(await rowHit(p.page), [nameOf(321), addressOf(321)]);
  const selected = await p.page.evaluate(() => document.querySelector("#rows tr.selected .c-name")?.textContent);
  assert.equal(selected, nameOf(321));
});
