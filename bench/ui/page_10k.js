"use strict";
// The page with 10,000 devices in Debian's Chromium against the daemon
// fixture, every device pinged once a second on 127.x.y.z:
//   1. milliseconds from navigation to the whole device list drawn;
//   2. main-thread milliseconds per second while the map of all of them is
//      open with the sweep playing, from the browser's own task accounting,
//      and the share of it spent in the page's stream dispatch and effects.
// Run with bench/ui/page_10k.sh [BUILD_DIR]; the figures are on the last line.
const { execFileSync } = require("node:child_process");
const path = require("node:path");
const { startDaemon, api, launchBrowser, openPage } = require("../../tests/ui/harness");

const COUNT = Number(process.env.PELMO_BENCH_DEVICES || 10000);
const WINDOW_MS = 10000;

const addressOf = (i) => `127.${1 + Math.floor(i / 62500)}.${Math.floor(i / 250) % 250}.${1 + (i % 250)}`;

// One device through the API shows how the store keeps it; the rest are
// written in one transaction beside it and taken in by POST /api/reload,
// since 10,000 single adds would each recompute the sweep.
async function addAll(daemon, mapId) {
  const body = {
    name: "d00000",
    address: addressOf(0),
    ping: { enabled: true, interval_ms: 1000, timeout_ms: 900, down_after: 3, up_after: 1 },
    place: { map_id: mapId, x: 0, y: 0 },
  };
  const first = await api(daemon, "POST", "/api/devices", { body });
  if (first.status !== 201) throw new Error(`first device: ${first.status} ${JSON.stringify(first.body)}`);
  const rows = [".timeout 10000", "BEGIN;"];
  for (let i = 1; i < COUNT; i++) {
    const name = `d${String(i).padStart(5, "0")}`;
    rows.push(
      "INSERT INTO devices (name, address, ping_json, snmp_json, tags_json, notes, created_at, paused) " +
        `SELECT '${name}', '${addressOf(i)}', ping_json, snmp_json, tags_json, notes, created_at, 0 FROM devices WHERE id = ${first.body.id};`,
      "INSERT INTO map_items (map_id, kind, device_id, x, y, font_px, lines, color) " +
        `VALUES (${mapId}, 'device', last_insert_rowid(), ${(i % 100) * 140}, ${Math.floor(i / 100) * 70}, 11, 2, '');`,
    );
  }
  rows.push("COMMIT;");
  execFileSync("sqlite3", [path.join(daemon.dataDir, "pelmo.sqlite")], { input: rows.join("\n") });
  const reload = await api(daemon, "POST", "/api/reload");
  if (reload.status >= 300) throw new Error(`reload: ${reload.status} ${JSON.stringify(reload.body)}`);
}

async function main() {
  const daemon = await startDaemon({ timeoutMs: 60000 });
  const browser = await launchBrowser();
  try {
    const map = (await api(daemon, "POST", "/api/maps", { body: { name: "all", sort_order: 0, locked: true } })).body;
    await addAll(daemon, map.id);

    const list = await openPage(browser, daemon, { storage: { "pelmo.view": "devices" } });
    await list.page.waitForFunction((n) => document.getElementById("rows").childElementCount === n, COUNT, { polling: "raf", timeout: 120000 });
    const listMs = await list.page.evaluate(() => performance.now());
    await list.close();

    const p = await openPage(browser, daemon, { storage: { "pelmo.view": "maps", "pelmo.anim": "sweep" } });
    await p.page.waitForFunction((n) => M.nodes.size === n && M.order.length > 0, COUNT, { timeout: 120000 });
    await p.page.evaluate(() => fitMap());
    const streaming = await p.page
      .waitForFunction(() => stream.ws && stream.ws.readyState === WebSocket.OPEN, null, { timeout: 10000 })
      .then(() => true, () => false);
    if (!streaming) {
      await p.close();
      console.log(`list drawn ${Math.round(listMs)} ms after navigation; map with sweep: not measured, the daemon has no live stream`);
      return;
    }
    // Count the page's own time in stream handling and effects frames.
    await p.page.evaluate(() => {
      window.benchMs = 0;
      const timed = (f) =>
        function (...args) {
          const t0 = performance.now();
          try {
            return f.apply(this, args);
          } finally {
            window.benchMs += performance.now() - t0;
          }
        };
      stream.ws.onmessage = timed(stream.ws.onmessage);
      fx.frame = timed(fx.frame);
    });
    await p.page.waitForTimeout(3000);
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send("Performance.enable");
    const metric = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
    };
    const before = await metric();
    const own0 = await p.page.evaluate(() => window.benchMs);
    const started = Date.now();
    await p.page.waitForTimeout(WINDOW_MS);
    const after = await metric();
    const own1 = await p.page.evaluate(() => window.benchMs);
    const seconds = (Date.now() - started) / 1000;
    const taskMs = ((after.TaskDuration - before.TaskDuration) * 1000) / seconds;
    const scriptMs = ((after.ScriptDuration - before.ScriptDuration) * 1000) / seconds;
    const ownMs = (own1 - own0) / seconds;
    const probes = p.messages.filter((m) => m.type === "probes").length;
    await p.close();
    console.log(`devices ${COUNT}; probes messages seen ${probes}`);
    console.log(
      `list drawn ${Math.round(listMs)} ms after navigation; map with sweep: main thread ${taskMs.toFixed(1)} ms/s ` +
        `(script ${scriptMs.toFixed(1)} ms/s, stream dispatch and effects ${ownMs.toFixed(1)} ms/s)`,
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
