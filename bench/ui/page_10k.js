"use strict";
// The page with 10,000 devices in Debian's Chromium against the daemon
// fixture, every device pinged once a second on 127.x.y.z, measured as a
// user meets it:
//   - ms from navigation until the first row of the device list shows on
//     screen (a row is shown when the point at its name cell hits it);
//   - ms from scrolling the list to its end until its last row shows;
//   - main-thread ms per second, from the browser's own task accounting
//     and from the CPU time of the renderer's main thread,
//     in the device view, on the map fitted to all devices with the sweep
//     playing, and on the map zoomed to a part of it.
// The browser is driven over its own debugging pipe with only the domains
// the figures need: a driver that watches the network (as playwright does)
// copies every stream frame through the debugging protocol on the page's
// main thread, which no user's browser does.
// Before the runs every device is answering and one page has been opened
// and thrown away, so no run meets a daemon or a browser that is still
// starting. Each run opens fresh pages on the same daemon and prints where
// the first row's time went (scripts, sign-in, the device answer's first
// byte and its end, as the page's own resource timing saw them); the last
// line holds the medians and how far the runs spread from them. Every wait
// has a time limit and fails the benchmark with what it waited for.
//   PELMO_BENCH_DEVICES (10000), PELMO_BENCH_RUNS (3), PELMO_BENCH_WINDOW_MS (8000)
// Run with bench/ui/page_10k.sh [BUILD_DIR].
const { execFileSync, spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startDaemon, api } = require("../../tests/ui/harness");

const COUNT = Number(process.env.PELMO_BENCH_DEVICES || 10000);
const RUNS = Number(process.env.PELMO_BENCH_RUNS || 3);
const WINDOW_MS = Number(process.env.PELMO_BENCH_WINDOW_MS || 8000);
const SETTLE_MS = 3000;
// The longest a browser command may take, and the longest wait for a page to
// show what a run waits for.
const COMMAND_MS = 60000;
const PAGE_MS = 120000;
const COLUMNS = 100;
const TICKS = Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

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

// Until every device is up in the daemon's answer, so that no run meets an
// engine still making its first probes or a daemon still filling its caches.
async function waitUntilAllUp(daemon) {
  const until = Date.now() + PAGE_MS;
  for (;;) {
    const { status, body } = await api(daemon, "GET", "/api/devices");
    const up = status === 200 && Array.isArray(body) ? body.filter((d) => d.status && d.status.state === "up").length : 0;
    if (up === COUNT) return;
    if (Date.now() > until) throw new Error(`only ${up} of ${COUNT} devices up within ${PAGE_MS} ms (answer ${status})`);
    await sleep(1000);
  }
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

// Debian's Chromium, headless, over --remote-debugging-pipe (NUL-ended JSON
// messages: commands on fd 3, answers on fd 4). Gives send(method, params,
// sessionId) and close().
function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pelmo-bench-"));
  const args = [
    "--headless=new", "--remote-debugging-pipe", `--user-data-dir=${profile}`, "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-dev-shm-usage", "about:blank",
  ];
  if (typeof process.getuid === "function" && process.getuid() === 0) args.push("--no-sandbox");
  const child = spawn(process.env.PELMO_CHROMIUM || "/usr/bin/chromium", args, { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] });
  const pending = new Map();
  let next = 0;
  let buffered = "";
  child.stdio[4].setEncoding("utf8").on("data", (chunk) => {
    buffered += chunk;
    let end;
    while ((end = buffered.indexOf("\0")) >= 0) {
      const message = JSON.parse(buffered.slice(0, end));
      buffered = buffered.slice(end + 1);
      const waiter = message.id != null && pending.get(message.id);
      if (!waiter) continue;
      pending.delete(message.id);
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
    }
  });
  let gone = null;
  const ended = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      gone = new Error(`the browser ended (${code ?? signal})`);
      for (const waiter of pending.values()) waiter.reject(new Error(`${waiter.method}: ${gone.message}`));
      pending.clear();
      resolve();
    }),
  );
  return {
    // A command's answer; one that does not come within `timeoutMs` fails.
    send(method, params = {}, sessionId, timeoutMs = COMMAND_MS) {
      if (gone) return Promise.reject(new Error(`${method}: ${gone.message}`));
      const id = ++next;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          pending.delete(id);
          reject(new Error(`${method}: no answer from the browser within ${timeoutMs} ms`));
        }, timeoutMs);
        const settle = (f) => (value) => {
          clearTimeout(timer);
          f(value);
        };
        pending.set(id, { resolve: settle(resolve), reject: settle(reject), method });
        child.stdio[3].write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
      });
    },
    async close() {
      child.kill("SIGTERM");
      const late = setTimeout(() => child.kill("SIGKILL"), 10000);
      await ended;
      clearTimeout(late);
      // The browser's helper processes can still be writing its profile
      // for a moment after it has exited.
      fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// A page in a fresh browser context, `storage` put into its local storage
// before the page's scripts run, navigated to the daemon's page. Only a page
// that `watchFirst` starts the first row's probe: it asks for a frame every
// frame until that row shows, which a map page never draws.
async function openPage(browser, daemon, storage, watchFirst = false) {
  const { browserContextId } = await browser.send("Target.createBrowserContext");
  const { targetId } = await browser.send("Target.createTarget", { url: "about:blank", browserContextId });
  const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  await send("Page.enable");
  await send("Emulation.setDeviceMetricsOverride", { width: 1280, height: 800, deviceScaleFactor: 1, mobile: false });
  const fill = Object.entries(storage).map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join("");
  // The first row's probe starts with the document, before its scripts.
  const probe = `(${shownProbe})();` + (watchFirst ? ` window.__first = window.__shown(${JSON.stringify(nameOf(0))});` : "");
  await send("Page.addScriptToEvaluateOnNewDocument", { source: fill + probe });
  await send("Page.navigate", { url: daemon.url + "/" });
  // The value of `expression` in the page, awaited when it is a promise
  // (a page that never draws what is awaited fails the run after 2 min).
  const evaluate = async (expression) => {
    const answer = await browser
      .send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId, PAGE_MS)
      .catch((error) => {
        throw new Error(`${error.message}: ${expression}`);
      });
    if (answer.exceptionDetails) throw new Error(`${expression}: ${answer.exceptionDetails.exception?.description}`);
    return answer.result.value;
  };
  return {
    send,
    evaluate,
    async waitFor(expression, timeoutMs) {
      const until = Date.now() + timeoutMs;
      while (!(await evaluate(`(() => { try { return !!(${expression}); } catch { return false; } })()`))) {
        if (Date.now() > until) throw new Error(`not within ${timeoutMs} ms: ${expression}`);
        await sleep(100);
      }
    },
    close: () => browser.send("Target.disposeBrowserContext", { browserContextId }),
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// CPU seconds so far of the main thread of each renderer process of the
// browser, by process id (Linux: /proc/<pid>/task/<pid>/stat).
async function rendererCpu(browser) {
  const { processInfo } = await browser.send("SystemInfo.getProcessInfo");
  const cpu = new Map();
  for (const { type, id } of processInfo) {
    if (type !== "renderer") continue;
    try {
      const stat = fs.readFileSync(`/proc/${id}/task/${id}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      cpu.set(id, (Number(fields[11]) + Number(fields[12])) / TICKS);
    } catch {
      // Ended meanwhile.
    }
  }
  return cpu;
}

// Main-thread ms per second over the window: from the browser's task
// accounting (wall time of its tasks, which a loaded machine stretches) and
// the CPU time of the page's renderer main thread (which it does not).
async function mainThread(browser, p) {
  await p.send("Performance.enable");
  const metric = async () => {
    const { metrics } = await p.send("Performance.getMetrics");
    return Object.fromEntries(metrics.map((m) => [m.name, m.value]));
  };
  const cpu0 = await rendererCpu(browser);
  const before = await metric();
  const started = Date.now();
  await sleep(WINDOW_MS);
  const after = await metric();
  const cpu1 = await rendererCpu(browser);
  const seconds = (Date.now() - started) / 1000;
  let cpu = 0;
  for (const [id, s] of cpu1) cpu = Math.max(cpu, s - (cpu0.get(id) ?? s));
  return { task: ((after.TaskDuration - before.TaskDuration) * 1000) / seconds, cpu: (cpu * 1000) / seconds };
}

const streaming = "typeof stream !== 'undefined' && stream.ws && stream.ws.readyState === WebSocket.OPEN";

// Milliseconds after navigation at which the page had its scripts, asked who
// the caller is, asked for the devices, had the device answer's first byte
// and its last, from the page's resource timing.
const STAGES = `(() => {
  const entry = (path) => performance.getEntriesByType("resource").find((r) => new URL(r.name).pathname === path);
  const devices = entry("/api/devices");
  return {
    scripts: entry("/app.js").responseEnd,
    me: entry("/api/auth/me").startTime,
    asked: devices.startTime,
    firstByte: devices.responseStart,
    whole: devices.responseEnd,
  };
})()`;

async function listRun(browser, daemon) {
  const p = await openPage(browser, daemon, { "pelmo.view": "devices" }, true);
  try {
    await p.waitFor("location.protocol.startsWith('http') && window.__first", 20000);
    const first = await p.evaluate("window.__first");
    await p.waitFor(`performance.getEntriesByType("resource").some((r) => new URL(r.name).pathname === "/api/devices")`, PAGE_MS);
    const stages = await p.evaluate(STAGES);
    await p.waitFor(streaming, 20000);
    await sleep(SETTLE_MS);
    const list = await mainThread(browser, p);
    const last = await p.evaluate(`(async () => {
      const pane = document.getElementById("list");
      const t0 = performance.now();
      pane.scrollTop = pane.scrollHeight;
      return (await window.__shown(${JSON.stringify(nameOf(COUNT - 1))})) - t0;
    })()`);
    return { first, last, list, stages };
  } finally {
    await p.close();
  }
}

async function mapRun(browser, daemon) {
  const p = await openPage(browser, daemon, { "pelmo.view": "maps", "pelmo.anim": "sweep" });
  try {
    await p.waitFor(`M.nodes.size === ${COUNT} && M.order.length > 0`, PAGE_MS);
    await p.waitFor(streaming, 20000);
    await p.evaluate("fitMap()");
    await sleep(SETTLE_MS);
    const fitted = await mainThread(browser, p);
    // About 15 by 19 nodes of the middle of the map.
    await p.evaluate(`centreOn(${(COLUMNS / 2) * 140}, ${(COUNT / COLUMNS / 2) * 70}, 0.6)`);
    await sleep(SETTLE_MS);
    const zoomed = await mainThread(browser, p);
    return { fitted, zoomed };
  } finally {
    await p.close();
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => {
  const m = median(xs);
  return m > 0 ? Math.max(...xs.map((x) => Math.abs(x - m) / m)) * 100 : 0;
};

async function main() {
  const daemon = await startDaemon({ timeoutMs: 60000 });
  const browser = launchBrowser();
  try {
    const map = (await api(daemon, "POST", "/api/maps", { body: { name: "all", sort_order: 0, locked: true } })).body;
    await addAll(daemon, map.id);
    await waitUntilAllUp(daemon);
    const stages = (s) =>
      `scripts ${Math.round(s.scripts)}, caller asked ${Math.round(s.me)}, devices asked ${Math.round(s.asked)}, ` +
      `first byte ${Math.round(s.firstByte)}, whole answer ${Math.round(s.whole)} ms`;
    const warm = await listRun(browser, daemon);
    console.log(`warm-up (not counted): first row ${Math.round(warm.first)} ms (${stages(warm.stages)})`);
    const runs = [];
    const ms = (t) => `${t.task.toFixed(1)} ms/s (CPU ${t.cpu.toFixed(1)})`;
    for (let i = 0; i < RUNS; i++) {
      const load = os.loadavg()[0].toFixed(2);
      const l = await listRun(browser, daemon);
      const m = await mapRun(browser, daemon);
      const run = {
        first: l.first, last: l.last,
        list: l.list.task, listCpu: l.list.cpu,
        fitted: m.fitted.task, fittedCpu: m.fitted.cpu,
        zoomed: m.zoomed.task, zoomedCpu: m.zoomed.cpu,
      };
      runs.push(run);
      console.log(
        `run ${i + 1} (load ${load}): first row ${Math.round(run.first)} ms (${stages(l.stages)}), ` +
          `last row ${Math.round(run.last)} ms after scrolling, ` +
          `device view ${ms(l.list)}, fitted map with sweep ${ms(m.fitted)}, zoomed map ${ms(m.zoomed)}`,
      );
    }
    const col = (k) => runs.map((r) => r[k]);
    const fig = (k, unit, digits = 0) => `${median(col(k)).toFixed(digits)} ${unit} (±${spread(col(k)).toFixed(0)} %)`;
    const both = (k) => `${fig(k, "ms/s", 1)}, CPU ${fig(k + "Cpu", "ms/s", 1)}`;
    console.log(
      `devices ${COUNT}, ${RUNS} runs, medians: first row ${fig("first", "ms")}; last row ${fig("last", "ms")}; ` +
        `device view ${both("list")}; fitted map with sweep ${both("fitted")}; zoomed map ${both("zoomed")}`,
    );
  } finally {
    await within(20000, "closing the browser", browser.close());
    await within(20000, "stopping the daemon", daemon.stop());
  }
}

// `promise`, or a failure naming `what` when it takes longer than `ms`.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
