"use strict";
// The device list's columns at the sizes the desktop window takes: the name
// stays whole and clickable with the detail drawer open or closed, whatever
// else has to scroll sideways.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, addPausedDevices, screenshot } = require("./harness");

// Names of 24 characters, from narrow letters to capitals and digits, so a
// column sized for the average name still fails on the wide ones.
const NAMES = [
  "core-router-01.branch-07",
  "Distribution-Switch-West",
  "AP-WAREHOUSE-NORTH-DOCK2",
  "100200300400500600700800",
];

// The desktop window's page at its own size and at its minimum (the menu
// bar takes its height above the page).
const SIZES = [
  { width: 1240, height: 796 },
  { width: 800, height: 476 },
];

const ui = fixture({ setUp: () => addPausedDevices(ui.daemon, NAMES.length, (i) => NAMES[i], (i) => `127.0.0.${i + 1}`) });
const { daemon } = ui;

// For each row's name: whether its text fits its cell, and whether the cell
// lies inside the part of the list that shows.
const nameFits = (page) =>
  page.evaluate(() => {
    const list = document.querySelector("#list");
    const box = list.getBoundingClientRect();
    const right = box.left + list.clientLeft + list.clientWidth;
    return [...document.querySelectorAll("#rows tr")].map((row) => {
      const cell = row.querySelector(".c-name");
      const r = cell.getBoundingClientRect();
      return {
        name: cell.textContent,
        whole: cell.clientWidth > 0 && cell.scrollWidth <= cell.clientWidth,
        shown: r.left >= box.left && r.right <= right,
      };
    });
  });

const drawerOpen = (page) => page.evaluate(() => !document.querySelector("#detail").classList.contains("hidden"));

for (const size of SIZES) {
  test(`at ${size.width} × ${size.height} every name shows whole and selects and deselects its device, drawer open or closed`, async (t) => {
    const p = await ui.page(t, daemon, { viewport: size, storage: { "pelmo.view": "devices" } });
    await p.page.waitForFunction((n) => document.querySelectorAll("#rows tr").length === n, NAMES.length);
    const every = NAMES.map((name) => ({ name, whole: true, shown: true }));
    assert.deepEqual(await nameFits(p.page), every, "drawer closed");
    for (const name of NAMES) {
      const cell = p.page.locator("#rows .c-name", { hasText: name });
      await cell.click();
      assert.equal(await drawerOpen(p.page), true, `${name} opens the drawer`);
      const selected = await p.page.evaluate(() => document.querySelector("#rows tr.selected .c-name")?.textContent);
      assert.equal(selected, name);
      assert.deepEqual(await nameFits(p.page), every, `drawer open for ${name}`);
      if (name === NAMES[0]) await screenshot(p.page, `list-columns-${size.width}x${size.height}-drawer`);
      await cell.click();
      assert.equal(await drawerOpen(p.page), false, `${name} closes the drawer`);
      assert.equal(await p.page.locator("#rows tr.selected").count(), 0);
    }
    assert.deepEqual(p.problems(), []);
  });
}
