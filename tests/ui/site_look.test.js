"use strict";
// The page as an operator sees a real site: fifty devices named as sites
// name them (26 to 43 characters), three maps with long titles, two of them
// behind doors on the first, eight devices down (some behind a root cause,
// down for minutes to a day) and four paused, with accounts on. Measured,
// not looked at: colours against what lies under them, boxes against their
// rows, the texts a canvas draws and the pixels around them.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const {
  fixture, netnsUnavailable, NETNS_DOWN_ADDRESS, api, addDevice, addMap, addAccount, nodeCentre, until, engineSwitch,
  barControlsUnder, screenshot, needIcmp,
} = require("./harness");
const path = require("node:path");
const { execFileSync } = require("node:child_process");

// A device goes down only in the daemon's own network namespace.
const noNetns = netnsUnavailable();
const ui = fixture({ daemons: { daemon: { accounts: true, netns: !noNetns } }, setUp: makeSite });
const { daemon } = ui;

const ROLES = ["firewall-cluster", "core-switch", "access-switch", "wifi-controller", "edge-router", "ups-monitor", "voip-gateway", "camera-nvr"];
const SITES = ["dbn-umhlanga-office", "jnb-sandton-city-centre", "cpt-century-city-dc", "pta-menlyn-maine", "pe-walmer-dc", "bfn-westdene-clinic", "els-vincent-park"];
const COUNT = 50;
const nameOf = (i) => `${ROLES[i % ROLES.length]}-${String(Math.floor(i / ROLES.length) + 1).padStart(2, "0")}.${SITES[i % SITES.length]}`;
const range = (from, to) => Array.from({ length: to - from }, (_, k) => [from + k]);
// Each map with the devices it shows, as [device, the device it links to].
const MAPS = [
  { name: "Headquarters - Johannesburg Sandton campus", devices: [[0], [1, 0], [2, 1], [3, 1], [4, 1], ...range(11, 20)] },
  { name: "Durban - Umhlanga Ridge office park", devices: [[5], [6, 5], [7, 6], ...range(20, 30)] },
  { name: "Cape Town - Century City data centre", devices: [[8], [9, 8], [10, 8], ...range(30, 40)] },
];
// The devices that never answer, with how long ago each went down (s):
// 1 with three behind it, 6 with one, and 9 and 10 each alone.
const DOWN = new Map([[1, 135], [2, 135], [3, 135], [4, 135], [6, 3000], [7, 3000], [9, 8000], [10, 100000]]);
const PAUSED = [40, 41, 42, 43];
const ping = { enabled: true, interval_ms: 1000, timeout_ms: 500, down_after: 2, up_after: 1 };
const SIZES = [
  { width: 1240, height: 820 },
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
  { width: 800, height: 500 },
];
const WIDE = SIZES[0];
const THEMES = ["light", "dark"];

let token;
const site = { maps: [], devices: [] };

async function makeSite() {
  const lengths = Array.from({ length: COUNT }, (_, i) => nameOf(i).length);
  assert.deepEqual([Math.min(...lengths), Math.max(...lengths)], [26, 43]);
  token = addAccount(daemon, "ops-admin", "admin");
  for (const [i, m] of MAPS.entries()) site.maps.push(await addMap(daemon, { name: m.name, sort_order: i === 0 ? 0 : 1000 }, { token }));
  const items = new Map();
  for (let i = 0; i < COUNT; i++) {
    const m = MAPS.findIndex((map) => map.devices.some(([d]) => d === i));
    let place;
    if (m >= 0) {
      const k = MAPS[m].devices.findIndex(([d]) => d === i);
      const to = MAPS[m].devices[k][1];
      place = { map_id: site.maps[m].id, x: (k % 4) * 320, y: Math.floor(k / 4) * 120, link_to: to === undefined ? null : items.get(to) };
    }
    const address = DOWN.has(i) && !noNetns ? NETNS_DOWN_ADDRESS.replace(/\d+$/, String(i + 2)) : `127.0.0.${i + 1}`;
    const d = await addDevice(daemon, { name: nameOf(i), address, ping }, { token, place });
    if (d.item) items.set(i, d.item.id);
    site.devices.push(d);
  }
  for (const [k, m] of site.maps.slice(1).entries()) {
    const door = { kind: "submap", submap_id: m.id, x: k * 320, y: 480 };
    const answer = await api(daemon, "POST", `/api/maps/${site.maps[0].id}/items`, { token, body: door });
    assert.equal(answer.status, 201, JSON.stringify(answer.body));
  }
  for (const i of PAUSED) {
    const answer = await api(daemon, "PUT", `/api/devices/${site.devices[i].id}/paused`, { token, body: { paused: true } });
    assert.ok(answer.status < 300, JSON.stringify(answer.body));
  }
  if (noNetns) return;
  // Every device that never answers has its outage; each began as long ago as the table says.
  const open = async () => (await api(daemon, "GET", "/api/events?open=true&limit=5000", { token })).body;
  await until("eight open outages", async () => (await open()).length === DOWN.size, 60000);
  const sql = [".timeout 10000"];
  for (const [i, ago] of DOWN) sql.push(`UPDATE events SET started_at = started_at - ${ago} WHERE ended_at IS NULL AND device_id = ${site.devices[i].id};`);
  execFileSync("sqlite3", [path.join(daemon.dataDir, "pelmo.sqlite")], { input: sql.join("\n") });
}

// The page for the administrator, in `theme` at `size`, showing `view`
// (the first map when it is "maps").
function openSite(t, { size = WIDE, theme = "light", view = "devices", initScript } = {}) {
  const storage = { "pelmo.token": token, "pelmo.view": view, "pelmo.map": String(site.maps[0].id) };
  return ui.page(t, daemon, { viewport: size, colorScheme: theme, storage, initScript });
}

const listShown = (page) => page.waitForFunction(() => document.querySelectorAll("#rows tr").length > 20 && statusById.size > 0);
const mapShown = (page) => page.waitForFunction(() => M.loaded && M.nodes.size > 0 && statusById.size > 0);

// What a state looks like, measured in the page: the colour an element
// shows (its background over those of the elements under it) and the
// colour of its ring (the first box shadow, over that).
function looks(page, selectors) {
  return page.evaluate((sels) => {
    const parse = (text) => {
      const m = /rgba?\(([^)]*)\)/.exec(text || "");
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, under) => top.slice(0, 3).map((c, k) => c * top[3] + under[k] * (1 - top[3]));
    const fill = (el) => {
      const layers = [];
      for (let e = el; e; e = e.parentElement) {
        const c = parse(getComputedStyle(e).backgroundColor);
        if (c && c[3] > 0) layers.push(c);
        if (c && c[3] >= 1) break;
      }
      return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255]);
    };
    return sels.map((sel) => {
      const el = document.querySelector(sel);
      if (!el) return { missing: sel };
      const ring = parse(getComputedStyle(el).boxShadow);
      return { fill: fill(el), ring: ring ? over(ring, fill(el.parentElement)) : null };
    });
  }, selectors);
}

// The largest difference of one colour channel, in units of 255.
const channelGap = (a, b) => Math.round(Math.max(...a.map((c, k) => Math.abs(c - b[k]))));
// Less than this and a state is lost on most screens: the light theme's
// `--hover` on `--bg` differs by 3.
const VISIBLE = 10;

// Opens the panel of `button` and rests the pointer on `target` in it; the
// button closes it again.
const hoverInPanel = (button, target) => ({
  bring: async (page) => {
    await page.click(button);
    await page.hover(target);
  },
  after: (page) => page.click(button),
});

// Each state of the page's components: how to bring it about, the element
// that shows it and the one it must stand out from (the same component
// without the state, or what lies under it), and whether the state shows
// as a fill or as a ring; `shot` names a screenshot of it.
const STATES = [
  {
    name: "device list, the row under the pointer",
    bring: (page) => page.hover("#rows tr:nth-child(4) .c-addr"),
    el: "#rows tr:nth-child(4)", from: "#rows tr:nth-child(9)",
  },
  {
    name: "a row's button under the pointer",
    bring: (page) => page.hover("#rows tr:nth-child(6) .c-act button"),
    el: "#rows tr:nth-child(6) .c-act button", from: "#rows tr:nth-child(6) .c-act button.danger",
  },
  {
    name: "device list, the selected row",
    bring: async (page) => {
      await page.click("#rows tr:nth-child(2) .c-name");
      await page.locator("#detail .tiers button").first().waitFor();
      await page.mouse.move(5, 5);
    },
    el: "#rows tr.selected", from: "#rows tr:nth-child(9)", shot: "site-list-selected",
  },
  { name: "a pressed toggle (the drawer's tier)", el: "#detail .tiers button.on", from: "#detail .tiers button:not(.on)" },
  { name: "view tabs, the shown view", el: "#view-devices", from: ".tabs", ring: true },
  {
    name: "a button of the top bar under the pointer",
    bring: (page) => page.hover("#settings-btn"),
    el: "#settings-btn", from: "#user-btn",
  },
  {
    name: "search results, the keyboard's choice",
    bring: async (page) => {
      await page.fill("#search-input", "firewall");
      await page.press("#search-input", "ArrowDown");
    },
    el: "#search-results .sr-row.on", from: "#search-results",
    after: (page) => page.press("#search-input", "Escape"),
  },
  {
    name: "fault panel, the row under the pointer", ...hoverInPanel("#faults", "#fault-panel .fault-row"),
    el: "#fault-panel .fault-row:hover", from: "#fault-panel", down: true,
  },
  {
    name: "context menu, the entry under the pointer",
    bring: async (page) => {
      await page.click("#rows tr:nth-child(12) .c-addr", { button: "right" });
      await page.hover("#ctx button:nth-of-type(3)");
    },
    el: "#ctx button:nth-of-type(3)", from: "#ctx",
    after: (page) => page.keyboard.press("Escape"),
  },
  {
    name: "account menu, the entry under the pointer", ...hoverInPanel("#user-btn", "#user-panel .menu-item"),
    el: "#user-panel .menu-item", from: "#user-panel",
  },
  {
    name: "appearance panel, the chosen theme",
    bring: (page) => page.click("#settings-btn"),
    el: "#settings-panel .seg button.on", from: "#settings-panel .seg", ring: true,
    after: (page) => page.click("#settings-btn"),
  },
  {
    name: "account window, the open tab",
    bring: async (page) => {
      await page.evaluate(() => acct.open("users"));
      await page.locator("#acct-tabs button.on").waitFor();
    },
    el: "#acct-tabs button.on", from: ".account-card",
    after: (page) => page.click("#acct-close"),
  },
  {
    name: "maps panel, the row under the pointer",
    bring: async (page) => {
      await page.click("#view-maps");
      await mapShown(page);
      await page.click("#map-switch");
      await page.click("#map-panel .map-row.current .chev");
      await page.hover("#map-panel .map-row:not(.current)");
    },
    el: "#map-panel .map-row:not(.current):hover", from: "#map-panel",
  },
  { name: "maps panel, the open map", el: "#map-panel .map-row.current", from: "#map-panel" },
];

for (const theme of THEMES) {
  test(`${theme} theme: the hovered and the selected device row, and every state of the components, stand out from what lies under them`, async (t) => {
    const p = await openSite(t, { theme });
    const { page } = p;
    await listShown(page);
    const faint = [];
    for (const s of STATES) {
      if (s.down && noNetns) continue;
      await s.bring?.(page);
      const [state, from] = await looks(page, [s.el, s.from]);
      assert.ok(!state.missing && !from.missing, `${s.name}: ${JSON.stringify([state, from])}`);
      const gap = channelGap(s.ring ? state.ring : state.fill, from.fill);
      if (gap < VISIBLE) faint.push(`${s.name}: ${gap} units from what it stands on`);
      if (s.shot) await screenshot(page, `${s.shot}-${theme}`);
      await s.after?.(page);
    }
    assert.deepEqual(faint, []);
  });
}

// What a fault panel row shows and how it is laid out: for each part, its
// text, whether it is cut (its text wider than its box) and its box.
function faultRows(page) {
  return page.evaluate(() => [...document.querySelectorAll("#fault-panel .fault-row")].map((row) => {
    const part = (sel) => {
      const el = row.querySelector(sel);
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return {
        text: el.textContent, cut: el.scrollWidth > el.clientWidth + 1, ellipsis: getComputedStyle(el).textOverflow === "ellipsis",
        left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
      };
    };
    const box = row.getBoundingClientRect();
    return {
      id: Number(row.dataset.device), row: { left: box.left, right: box.right },
      name: part(".name"), map: part(".map-line"), age: part(".age"), behind: part(".behind-count"),
      button: part("button"),
    };
  }));
}

const overlaps = (a, b) => a && b && a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
const AGE = /^(\d+ s|\d+ min|\d+ h \d+ min|\d+ d \d+ h)$/;

for (const size of [WIDE, { width: 800, height: 500 }]) {
  for (const theme of size === WIDE ? THEMES : ["light"]) {
    test(`fault panel at ${size.width} × ${size.height}, ${theme}: every age and behind-count shows whole; the name and then the map line give way`, async (t) => {
      if (noNetns) {
        t.skip(noNetns);
        return;
      }
      const p = await openSite(t, { size, theme, view: "maps" });
      await mapShown(p.page);
      await p.page.click("#faults");
      await p.page.waitForFunction(() => document.querySelectorAll("#fault-panel .fault-row").length === 4);
      const rows = await faultRows(p.page);
      const problems = [];
      for (const r of rows) {
        const who = site.devices.find((d) => d.id === r.id).name;
        if (!AGE.test(r.age.text) || r.age.cut) problems.push(`${who}: the age reads "${r.age.text}"${r.age.cut ? ", cut" : ""}`);
        if (r.behind && r.behind.cut) problems.push(`${who}: "${r.behind.text}" is cut`);
        for (const [what, part] of [["age", r.age], ["behind-count", r.behind], ["button", r.button]]) {
          if (!part) continue;
          if (part.left < r.row.left || part.right > r.row.right + 0.5) problems.push(`${who}: the ${what} passes the row's edge`);
          for (const [other, box] of [["name", r.name], ["map line", r.map]]) if (overlaps(part, box)) problems.push(`${who}: the ${what} lies over the ${other}`);
        }
        if (r.name.cut && !r.name.ellipsis) problems.push(`${who}: the name is cut without an ellipsis`);
        if (r.map.cut && !r.map.ellipsis) problems.push(`${who}: the map line is cut without an ellipsis`);
        // The map line gives way only after the name: it has at least the name's room.
        if (r.map.cut && r.map.width < r.name.width) problems.push(`${who}: the map line "${r.map.text}" is cut in less room than the name`);
      }
      assert.deepEqual(problems, []);
      // The site's long names need the ellipsis; its map titles fit under them.
      assert.ok(rows.some((r) => r.name.cut), JSON.stringify(rows.map((r) => r.name)));
      assert.deepEqual(rows.filter((r) => r.map.cut).map((r) => r.map.text), []);
      assert.deepEqual(rows.map((r) => r.behind?.text ?? null).sort(), ["+1 behind", "+3 behind", null, null]);
      if (size === WIDE) await screenshot(p.page, `site-fault-panel-${theme}`);
    });
  }
}

// Records every text a canvas's context draws: where, on which canvas
// ("graph" for the drawer's, "card" for the hover card's) and the box of
// its ink, in canvas pixels.
function recordCanvasTexts() {
  window.canvasTexts = [];
  const fill = CanvasRenderingContext2D.prototype.fillText;
  CanvasRenderingContext2D.prototype.fillText = function fillText(text, x, y, ...rest) {
    const m = this.measureText(text);
    const where = this.canvas.closest("#hovercard") ? "card" : this.canvas.classList.contains("graph") ? "graph" : "other";
    window.canvasTexts.push({
      where, text: String(text), fill: String(this.fillStyle),
      box: { left: x - m.actualBoundingBoxLeft, right: x + m.actualBoundingBoxRight, top: y - m.actualBoundingBoxAscent, bottom: y + m.actualBoundingBoxDescent },
    });
    return fill.call(this, text, x, y, ...rest);
  };
}

const lastText = (page, where) => page.evaluate((w) => window.canvasTexts.filter((e) => e.where === w).at(-1) || null, where);

// Opens the drawer of device `i` and rests the pointer on its node until
// its hover card's sparkline is drawn; gives the two labels drawn last.
async function sparkLabels(page, i) {
  await page.evaluate((id) => select(id), site.devices[i].id);
  await until("the drawer's graph", () => lastText(page, "graph"));
  await page.evaluate((id) => {
    const item = M.directItems.get(id)[0];
    centreOn(item.x, item.y, 1);
  }, site.devices[i].id);
  const at = await nodeCentre(page, site.devices[i].item.id);
  await page.mouse.move(at.x - 20, at.y);
  await page.mouse.move(at.x, at.y);
  await page.locator("#hovercard canvas").waitFor();
  await until("the hover card's sparkline", () => lastText(page, "card"));
  return { graph: await lastText(page, "graph"), card: await lastText(page, "card") };
}

test("a device that never answered: the drawer graph and the hover card's sparkline say max –, not a figure no probe gave", async (t) => {
  if (noNetns) {
    t.skip(noNetns);
    return;
  }
  const p = await openSite(t, { view: "maps", initScript: [recordCanvasTexts] });
  await mapShown(p.page);
  const labels = await sparkLabels(p.page, 1);
  assert.deepEqual([labels.graph.text, labels.card.text], ["max – · 1 s steps", "last 2 min · max –"]);
  // The label gives the largest round trip the points hold; a device faster
  // than the series' resolution answered in 0 ms, and its drawing still
  // keeps 1 ms as its top.
  const drawn = await p.page.evaluate(() => {
    const canvas = document.createElement("canvas");
    const said = [];
    for (const points of [[{ rtt_ms: null, loss_pct: 100 }], [{ rtt_ms: 0, loss_pct: 0 }], [{ rtt_ms: 0.42, loss_pct: 0 }, { rtt_ms: null, loss_pct: 100 }]]) {
      drawSpark(canvas, points, { label: (max) => said.push(fmtRtt(max)) && "" });
    }
    return said;
  });
  assert.deepEqual(drawn, ["–", "0.00 ms", "0.42 ms"]);
});

// A series whose bars fill every slot: lost probes (full height), round
// trips up to the top, and losses hanging from it.
function crowdedSeries(route) {
  const url = new URL(route.request().url());
  const limit = Number(url.searchParams.get("limit"));
  const now = Math.floor(Date.now() / 1000);
  const points = Array.from({ length: limit }, (_, k) => {
    const kind = k % 3;
    return { t: now - limit + k, rtt_ms: kind === 0 ? null : kind === 1 ? 80 : 20, max_ms: null, loss_pct: kind === 0 ? 100 : kind === 1 ? 0 : 40 };
  });
  return route.fulfill({ contentType: "application/json", body: JSON.stringify({ device_id: 0, tier: 0, step_s: 1, points }) });
}

// WCAG's contrast ratio of two sRGB colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, b2] = c.map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

for (const theme of THEMES) {
  test(`${theme} theme: the sparklines' labels stay readable over the bars under them`, async (t) => {
    if (!needIcmp(t, daemon)) return;
    const p = await openSite(t, { theme, view: "maps", initScript: [recordCanvasTexts] });
    const up = site.devices[0];
    await p.page.route(new RegExp(`/api/devices/${up.id}/series\\?tier=0&`), crowdedSeries);
    await mapShown(p.page);
    await p.page.waitForFunction((id) => statusById.get(id)?.state === "up", up.id, { timeout: 20000 });
    const labels = await sparkLabels(p.page, 0);
    await screenshot(p.page, `site-spark-labels-${theme}`);
    // Around the label's ink lie only its ground (the colour most of its box
    // shows) and blends of ink and ground, the edges of the letters.
    const seen = await p.page.evaluate((found) => {
      const colour = (name) => {
        const probe = document.createElement("i");
        probe.style.color = `var(${name})`;
        document.body.append(probe);
        const c = getComputedStyle(probe).color.match(/[\d.]+/g).map(Number);
        probe.remove();
        return c.slice(0, 3);
      };
      const ink = colour("--muted");
      // How far colour `c` lies from the blends of colours a and b.
      const offBlend = (c, a, b) => {
        const ab = a.map((v, k) => b[k] - v);
        const len = ab.reduce((sum, v) => sum + v * v, 0) || 1;
        const f = Math.min(1, Math.max(0, ab.reduce((sum, v, k) => sum + v * (c[k] - a[k]), 0) / len));
        return Math.hypot(...c.map((v, k) => v - (a[k] + f * ab[k])));
      };
      return Object.fromEntries(Object.entries(found).map(([where, label]) => {
        const canvas = where === "graph" ? D.graph : document.querySelector("#hovercard canvas");
        const under = getComputedStyle(canvas).backgroundColor.match(/[\d.]+/g).map(Number);
        const behind = under.length === 4 && under[3] === 0 ? colour("--panel") : under.slice(0, 3);
        const x = Math.floor(label.box.left) - 1;
        const y = Math.floor(label.box.top) - 1;
        const w = Math.ceil(label.box.right) + 1 - x;
        const h = Math.ceil(label.box.bottom) + 1 - y;
        const data = canvas.getContext("2d").getImageData(x, y, w, h).data;
        const pixels = [];
        const counts = new Map();
        for (let k = 0; k < data.length; k += 4) {
          const a = data[k + 3] / 255;
          const px = [0, 1, 2].map((c) => Math.round(data[k + c] * a + behind[c] * (1 - a)));
          pixels.push(px);
          counts.set(px.join(","), (counts.get(px.join(",")) || 0) + 1);
        }
        const ground = [...counts].sort((a, b) => b[1] - a[1])[0][0].split(",").map(Number);
        const foreign = pixels.filter((px) => offBlend(px, ink, ground) > 24).length;
        return [where, { text: label.text, foreign, pixels: pixels.length, ground, ink }];
      }));
    }, labels);
    for (const [where, s] of Object.entries(seen)) {
      assert.equal(s.foreign, 0, `${where}: ${s.foreign} of the ${s.pixels} pixels around "${s.text}" are neither its ink nor its ground`);
      const ratio = contrast(s.ink, s.ground);
      assert.ok(ratio >= 4.5, `${where}: "${s.text}" stands on ${s.ground} at a contrast of ${ratio.toFixed(2)}`);
    }
    assert.deepEqual([seen.graph.text, seen.card.text], ["max 80.0 ms · 1 s steps", "last 2 min · max 80.0 ms"]);
  });
}

// The rows of the top bar: its height, the place of each of its controls
// and the top of the main area under it. None of them follows what the
// engine line or the note says.
function barRows(page) {
  return page.evaluate(() => {
    const bar = document.querySelector(".topbar");
    const top = (el) => Math.round(el.getBoundingClientRect().top);
    const controls = [...bar.querySelectorAll("button, input")].filter((el) => el.getClientRects().length);
    return {
      height: Math.round(bar.getBoundingClientRect().height),
      main: top(document.querySelector(".main")),
      controls: Object.fromEntries(controls.map((el) => [el.id || el.textContent.trim(), [Math.round(el.getBoundingClientRect().left), top(el)]])),
    };
  });
}

for (const size of SIZES) {
  test(`at ${size.width} × ${size.height} the page keeps its place when the engine goes away: no control moves and the note takes no row of its own`, async (t) => {
    const context = await ui.context(t, { viewport: size });
    await context.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, { "pelmo.token": token, "pelmo.view": "maps", "pelmo.map": String(site.maps[0].id) });
    const engine = await engineSwitch(context);
    const page = await context.newPage();
    await page.goto(daemon.url + "/");
    await mapShown(page);
    await page.waitForFunction(() => stream.ws && stream.ws.readyState === WebSocket.OPEN && !$("engine").textContent.includes("connecting"));
    const before = await barRows(page);
    engine.away(true);
    await page.waitForFunction(() => document.body.classList.contains("stale"));
    await page.waitForFunction(() => $("engine").textContent === "engine not reachable", null, { timeout: 15000 });
    const after = await barRows(page);
    assert.deepEqual(after, before);
    assert.deepEqual(await barControlsUnder(page, ".stale-note"), []);
    const note = await page.evaluate(() => {
      const el = document.querySelector(".topbar .stale-note");
      const r = el.getBoundingClientRect();
      return { text: el.textContent, width: r.width, whole: el.scrollWidth <= el.clientWidth + 1 && el.scrollHeight <= el.clientHeight + 1 };
    });
    assert.match(note.text, /^Not current: last update /);
    assert.ok(note.whole && note.width > 0, JSON.stringify(note));
    if (size === WIDE) {
      for (const theme of THEMES) {
        await page.evaluate((name) => document.documentElement.setAttribute("data-theme", name), theme);
        await screenshot(page, `site-not-current-${theme}`);
      }
    }
    engine.away(false);
    await page.waitForFunction(() => !document.body.classList.contains("stale"), null, { timeout: 40000 });
    assert.deepEqual(await barRows(page), before);
  });
}

for (const size of [{ width: 800, height: 500 }, WIDE]) {
  test(`at ${size.width} × ${size.height} with the drawer open, a map title cut for room keeps its start, ends with an ellipsis, has its whole text as its tooltip and stays beside Back`, async (t) => {
    const p = await openSite(t, { size, view: "maps" });
    await mapShown(p.page);
    await p.page.evaluate((id) => select(id), site.devices[0].id);
    await p.page.locator("#detail .tiers button").first().waitFor();
    const got = await p.page.evaluate(() => {
      const title = document.getElementById("map-title");
      const bar = document.querySelector(".map-toolbar").getBoundingClientRect();
      const t = title.getBoundingClientRect();
      const back = document.getElementById("map-up").getBoundingClientRect();
      const cut = title.scrollWidth > title.clientWidth + 1;
      return {
        text: title.textContent,
        tooltip: title.title,
        inside: t.left >= bar.left && t.right <= bar.right,
        ellipsis: !cut || getComputedStyle(title).textOverflow === "ellipsis",
        besideBack: Math.abs((t.top + t.bottom) / 2 - (back.top + back.bottom) / 2) < back.height / 2,
      };
    });
    assert.deepEqual(got, { text: MAPS[0].name, tooltip: MAPS[0].name, inside: true, ellipsis: true, besideBack: true });
    await screenshot(p.page, `site-map-title-${size.width}x${size.height}`);
  });
}
