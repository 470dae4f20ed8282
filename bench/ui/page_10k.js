"use strict";
// The page with 10,000 devices in Debian's Chromium against the daemon
// fixture, every device pinged once a second on 127.x.y.z, measured as a
// user meets it:
//   - ms from navigation until the first row of the device list shows on
//     screen (a row is shown when the point at its name cell hits it);
//   - ms from scrolling the list to its end until its last row shows;
//   - main-thread ms per second, from the browser's own task accounting,
//     in the device view, on the map fitted to all devices with the sweep
//     playing, and on the map zoomed to a part of it.
// The stream's frames are not recorded (that would copy every status
// message through the debugging protocol on the page's main thread).
// Each run opens fresh pages on the same daemon; the last line holds the
// medians and how far the runs spread from them.
//   PELMO_BENCH_DEVICES (10000), PELMO_BENCH_RUNS (3), PELMO_BENCH_WINDOW_MS (8000)
// Run with bench/ui/page_10k.sh [BUILD_DIR].
const { execFileSync } = require("node:child_process");
const os = require("node:os");
const path = require("node:path");
const { startDaemon, api, launchBrowser } = require("../../tests/ui/harness");

const COUNT = Number(process.env.PELMO_BENCH_DEVICES || 10000);
const RUNS = Number(process.env.PELMO_BENCH_RUNS || 3);
const WINDOW_MS = Number(process.env.PELMO_BENCH_WINDOW_MS || 8000);
const SETTLE_MS = 3000;
const COLUMNS = 100;

const addressOf = (i) => `127.${1 + Math.floor(i / 62500)}.${Math.floor(i / 250) % 250}.${1 + (i % 250)}`;
const nameOf = (i) => `d${String(i).padStart(5, "0")}`;

// One device through the API shows how the store keeps it; the rest are
// written in one transaction beside it and taken in by POST /api/reload,
// since 10,000 single adds would each recompute the sweep.
async function addAll(daemon, mapId) {
  const body = {
    name: nameOf(0),
    address: addressOf(0),
    ping: { enabled: true, interval_ms: 1000, timeout_ms: 900, down_after: 3, up_after: 1 },
    place: { map_id: mapId, x: 0, y: 0 },
  };
  const first = await api(daemon, "POST", "/api/devices", { body });
  if (first.status !== 201) throw new Error(`first device: ${first.status} ${JSON.stringify(first.body)}`);
  const rows = [".timeout 10000", "BEGIN;"];
  for (let i = 1; i < COUNT; i++) {
    rows.push(
      "INSERT INTO devices (name, address, ping_json, snmp_json, tags_json, notes, created_at, paused) " +
        `SELECT '${nameOf(i)}', '${addressOf(i)}', ping_json, snmp_json, tags_json, notes, created_at, 0 FROM devices WHERE id = ${first.body.id};`,
      "INSERT INTO map_items (map_id, kind, device_id, x, y, font_px, lines, color) " +
        `VALUES (${mapId}, 'device', last_insert_rowid(), ${(i % COLUMNS) * 140}, ${Math.floor(i / COLUMNS) * 70}, 11, 2, '');`,
    );
  }
  rows.push("COMMIT;");
  execFileSync("sqlite3", [path.join(daemon.dataDir, "pelmo.sqlite")], { input: rows.join("\n") });
  const reload = await api(daemon, "POST", "/api/reload");
  if (reload.status >= 300) throw new Error(`reload: ${reload.status} ${JSON.stringify(reload.body)}`);
}

// In every document before the page's scripts: `__shown(name)` resolves with
// performance.now() at the first animation frame in which the row naming
// `name` is what the point at its name cell hits, inside the list's box.
function shownProbe() {
  window.__shown = (name) =>
    new Promise((resolve) => {
      const look = () => {
        const list = document.getElementById("list");
        if (list && !list.classList.contains("hidden")) {
          const box = list.getBoundingClientRect();
          for (const cell of document.querySelectorAll("#rows td.c-name")) {
            if (cell.textContent !== name) continue;
            const r = cell.getBoundingClientRect();
            const x = r.left + Math.min(r.width / 2, 20);
            const y = r.top + r.height / 2;
            if (y < box.top || y > box.bottom || x < box.left || x > box.right) break;
            if (cell.contains(document.elementFromPoint(x, y))) return resolve(performance.now());
            break;
          }
        }
        requestAnimationFrame(look);
      };
      look();
    });
}

async function openPage(browser, daemon, storage) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  await context.addInitScript(shownProbe);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(daemon.url + "/", { waitUntil: "commit" });
  return { page, context, errors };
}

// Main-thread ms per second over the window, from the browser's task
// accounting (nothing is recorded while it runs).
async function mainThread(page, context) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metric = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const before = await metric();
  const started = Date.now();
  await page.waitForTimeout(WINDOW_MS);
  const after = await metric();
  const seconds = (Date.now() - started) / 1000;
  await cdp.detach();
  return ((after.TaskDuration - before.TaskDuration) * 1000) / seconds;
}

const streaming = (page) =>
  page.waitForFunction(() => stream.ws && stream.ws.readyState === WebSocket.OPEN, null, { timeout: 20000 });

async function listRun(browser, daemon) {
  const p = await openPage(browser, daemon, { "pelmo.view": "devices" });
  try {
    const first = await p.page.evaluate((name) => window.__shown(name), nameOf(0));
    await streaming(p.page);
    await p.page.waitForTimeout(SETTLE_MS);
    const list = await mainThread(p.page, p.context);
    const last = await p.page.evaluate(async (name) => {
      const pane = document.getElementById("list");
      const t0 = performance.now();
      pane.scrollTop = pane.scrollHeight;
      return (await window.__shown(name)) - t0;
    }, nameOf(COUNT - 1));
    if (p.errors.length) throw new Error(`page errors: ${p.errors.join("; ")}`);
    return { first, last, list };
  } finally {
    await p.context.close();
  }
}

async function mapRun(browser, daemon) {
  const p = await openPage(browser, daemon, { "pelmo.view": "maps", "pelmo.anim": "sweep" });
  try {
    await p.page.waitForFunction((n) => M.nodes.size === n && M.order.length > 0, COUNT, { timeout: 120000 });
    await streaming(p.page);
    await p.page.evaluate(() => fitMap());
    await p.page.waitForTimeout(SETTLE_MS);
    const fitted = await mainThread(p.page, p.context);
    // About 12 by 14 nodes of the middle of the map.
    await p.page.evaluate(({ x, y }) => centreOn(x, y, 0.6), { x: (COLUMNS / 2) * 140, y: (COUNT / COLUMNS / 2) * 70 });
    await p.page.waitForTimeout(SETTLE_MS);
    const zoomed = await mainThread(p.page, p.context);
    if (p.errors.length) throw new Error(`page errors: ${p.errors.join("; ")}`);
    return { fitted, zoomed };
  } finally {
    await p.context.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => {
  const m = median(xs);
  return m > 0 ? Math.max(...xs.map((x) => Math.abs(x - m) / m)) * 100 : 0;
};

async function main() {
  const daemon = await startDaemon({ timeoutMs: 60000 });
  const browser = await launchBrowser();
  try {
    const map = (await api(daemon, "POST", "/api/maps", { body: { name: "all", sort_order: 0, locked: true } })).body;
    await addAll(daemon, map.id);
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      const load = os.loadavg()[0].toFixed(2);
      const run = { ...(await listRun(browser, daemon)), ...(await mapRun(browser, daemon)) };
      runs.push(run);
      console.log(
        `run ${i + 1} (load ${load}): first row ${Math.round(run.first)} ms, last row ${Math.round(run.last)} ms after scrolling, ` +
          `device view ${run.list.toFixed(1)} ms/s, fitted map with sweep ${run.fitted.toFixed(1)} ms/s, zoomed map ${run.zoomed.toFixed(1)} ms/s`,
      );
    }
    const col = (k) => runs.map((r) => r[k]);
    const fig = (k, unit, digits = 0) => `${median(col(k)).toFixed(digits)} ${unit} (±${spread(col(k)).toFixed(0)} %)`;
    console.log(
      `devices ${COUNT}, ${RUNS} runs, medians: first row ${fig("first", "ms")}; last row ${fig("last", "ms")}; ` +
        `device view ${fig("list", "ms/s", 1)}; fitted map with sweep ${fig("fitted", "ms/s", 1)}; zoomed map ${fig("zoomed", "ms/s", 1)}`,
    );
  } finally {
    await browser.close();
    await daemon.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
