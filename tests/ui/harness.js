"use strict";
// What the browser tests share: the daemon fixture on a free loopback port
// with a temporary data folder, Debian's Chromium driven by playwright-core,
// the set-up of a test file around both (fixture), API helpers, live stream
// capture and screenshots.
//
// Environment: PELMO_BUILD_DIR (default build/) holds tests/pelmo-testd;
// screenshots go to PELMO_UI_SCREENSHOTS (default <build>/ui-screenshots);
// PELMO_CHROMIUM names the browser (default /usr/bin/chromium).
const { before, after } = require("node:test");
const { spawn, execFileSync } = require("node:child_process");
const crypto = require("node:crypto");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { createRequire } = require("node:module");

const root = path.resolve(__dirname, "..", "..");
const uiDir = path.join(root, "ui");
const buildDir = path.resolve(process.env.PELMO_BUILD_DIR || path.join(root, "build"));
const daemonProgram = path.join(buildDir, "tests", "pelmo-testd");
const chromiumPath = process.env.PELMO_CHROMIUM || "/usr/bin/chromium";
const screenshotDir = path.resolve(process.env.PELMO_UI_SCREENSHOTS || path.join(buildDir, "ui-screenshots"));
// The test tools are pinned beside the page's files, in ui/package.json.
const { chromium } = createRequire(path.join(uiDir, "package.json"))("playwright-core");

// Whether a listener can take `port` on 127.0.0.1 just now.
function listenable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.on("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

// The first port of the range the kernel picks ports from by itself (a listen
// on port 0, an outgoing connection); Linux's default when unreadable.
function kernelRangeStart() {
  try {
    return Number.parseInt(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8"), 10) || 32768;
  } catch {
    return 32768;
  }
}

// A port that was free a moment ago on 127.0.0.1, below the kernel's own
// range: a port of that range, once released, can go at once to a browser's
// connection or another listener on port 0.
async function freePort() {
  const lowest = 10000;
  const below = kernelRangeStart();
  if (below - lowest < 1000) {
    return new Promise((resolve, reject) => {
      const server = net.createServer();
      server.on("error", reject);
      server.listen(0, "127.0.0.1", () => {
        const { port } = server.address();
        server.close(() => resolve(port));
      });
    });
  }
  for (let i = 0; i < 200; i++) {
    const port = lowest + crypto.randomInt(below - lowest);
    if (await listenable(port)) return port;
  }
  throw new Error("no free port on 127.0.0.1");
}

let netnsCount = 0;

// A network namespace with its loopback up and an unreachable route for
// NETNS_DOWN_ADDRESS, so a device there never answers and nothing leaves
// the namespace.
const NETNS_DOWN_ADDRESS = "10.77.0.2";

function makeNetns() {
  const name = `pelmo-ui-${process.pid}-${++netnsCount}`;
  const remove = () => execFileSync("ip", ["netns", "del", name], { stdio: "pipe" });
  try {
    execFileSync("ip", ["netns", "add", name], { stdio: "pipe" });
  } catch (error) {
    // A refused add can leave the namespace's file in /run/netns (a user
    // namespace refuses its last step).
    removeNetns({ remove });
    throw error;
  }
  try {
    execFileSync("ip", ["-n", name, "link", "set", "lo", "up"], { stdio: "pipe" });
    execFileSync("ip", ["-n", name, "route", "add", "unreachable", "10.77.0.0/24"], { stdio: "pipe" });
  } catch (error) {
    remove();
    throw error;
  }
  return { name, remove };
}

// Removes namespace `ns` of makeNetns(), if any, whether it is still there or not.
function removeNetns(ns) {
  try {
    ns?.remove();
  } catch {
    // Already gone.
  }
}

// Why this process cannot run the daemon in a network namespace of its own,
// or null when it can. Asked once a process: not root, no `ip`, or what the
// system answered when a namespace was made as the tests make one, a program
// run in it and the namespace removed.
let netnsAnswer;
function netnsUnavailable() {
  netnsAnswer ??= askForNetns();
  return netnsAnswer.why;
}

function askForNetns() {
  if (typeof process.getuid !== "function" || process.getuid() !== 0) return { why: "network namespaces need root" };
  try {
    execFileSync("ip", ["-V"], { stdio: "ignore" });
  } catch {
    return { why: "the ip tool is missing" };
  }
  let ns = null;
  try {
    ns = makeNetns();
    execFileSync("ip", ["netns", "exec", ns.name, "true"], { stdio: "pipe" });
    return { why: null };
  } catch (error) {
    // The namespace's name holds the process's id: the reason gives its form,
    // so that every test file that is refused gives the same reason.
    const answer = error.message.trim().replace(/\n+/g, ": ").replace(/pelmo-ui-\d+-\d+/g, "pelmo-ui-<pid>-<n>");
    return { why: `network namespaces cannot be used here: ${answer}` };
  } finally {
    removeNetns(ns);
  }
}

// Carries every TCP connection to 127.0.0.1:port here into the same port
// inside namespace `ns`, through a Unix socket (those are not bound to a
// namespace). Gives close().
async function bridgeInto(ns, port, socketPath) {
  const inner = spawn("ip", ["netns", "exec", ns.name, process.execPath, "-e", `
    const net = require("node:net");
    net.createServer((c) => {
      const t = net.connect(${port}, "127.0.0.1");
      c.pipe(t).pipe(c);
      c.on("error", () => t.destroy());
      t.on("error", () => c.destroy());
    }).listen(${JSON.stringify(socketPath)}, () => process.stdout.write("ready"));
  `], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    inner.stdout.once("data", resolve);
    inner.once("exit", (code) => reject(new Error(`the namespace relay ended (${code})`)));
  });
  const outer = net.createServer((c) => {
    const t = net.connect(socketPath);
    c.pipe(t).pipe(c);
    c.on("error", () => t.destroy());
    t.on("error", () => c.destroy());
  });
  await new Promise((resolve, reject) => {
    outer.once("error", reject);
    outer.listen(port, "127.0.0.1", resolve);
  });
  return {
    close() {
      outer.close();
      inner.kill("SIGKILL");
    },
  };
}

// Starts the daemon fixture and resolves once it serves; `accounts` makes it
// require signing in; `netns` runs it in a network namespace of its own,
// reached through the same loopback address, where devices at
// NETNS_DOWN_ADDRESS go down. stop() ends it and removes its data folder.
async function startDaemon({ accounts = false, netns = false, timeoutMs = 20000 } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "pelmo-ui-"));
  const dataDir = path.join(home, "Pelmo");
  const port = await freePort();
  const bind = `127.0.0.1:${port}`;
  const args = ["--data", dataDir, "--bind", bind];
  if (accounts) args.push("--accounts");
  const ns = netns ? makeNetns() : null;
  const dropNetns = () => removeNetns(ns);
  const [command, commandArgs] = ns ? ["ip", ["netns", "exec", ns.name, daemonProgram, ...args]] : [daemonProgram, args];
  const child = spawn(command, commandArgs, {
    env: { ...process.env, PELMO_LOG_STYLE: "never" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  const ready = `API on http://${bind}`;
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => fail(new Error(`the daemon did not serve within ${timeoutMs} ms:\n${log}`)), timeoutMs);
    function fail(error) {
      clearTimeout(timer);
      child.kill("SIGKILL");
      dropNetns();
      reject(error);
    }
    const take = (chunk) => {
      log += chunk;
      if (log.includes(ready)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.setEncoding("utf8").on("data", take);
    child.stderr.setEncoding("utf8").on("data", take);
    child.on("error", fail);
    child.on("exit", (code, signal) => fail(new Error(`the daemon ended (${code ?? signal}) before serving:\n${log}`)));
  });
  child.removeAllListeners("exit");
  const exited = new Promise((resolve) => child.on("exit", resolve));
  let bridge = null;
  if (ns) {
    try {
      bridge = await bridgeInto(ns, port, path.join(home, "bridge.sock"));
    } catch (error) {
      child.kill("SIGKILL");
      await exited;
      dropNetns();
      throw error;
    }
  }
  // A test process that ends without stopping it takes the daemon along.
  const orphan = () => {
    child.kill("SIGKILL");
    dropNetns();
  };
  process.once("exit", orphan);
  return {
    url: `http://${bind}`,
    port,
    dataDir,
    log: () => log,
    async stop() {
      process.removeListener("exit", orphan);
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        await exited;
      }
      bridge?.close();
      dropNetns();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

// One API request: the status, the headers and the body (parsed when JSON).
async function api(daemon, method, route, { body, token } = {}) {
  const headers = {};
  if (body !== undefined) headers["content-type"] = "application/json";
  if (token) headers.authorization = `Bearer ${token}`;
  const answer = await fetch(daemon.url + route, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  const json = (answer.headers.get("content-type") || "").startsWith("application/json");
  return { status: answer.status, headers: answer.headers, body: json && text ? JSON.parse(text) : text };
}

async function expectStatus(want, pending, what) {
  const answer = await pending;
  if (answer.status !== want) {
    throw new Error(`${what}: expected ${want}, got ${answer.status} ${JSON.stringify(answer.body)}`);
  }
  return answer.body;
}

// Whether the daemon has a route for `method` on `route` yet: a path without
// one answers 404, a method it lacks 405.
async function hasRoute(daemon, method, route, options) {
  const { status } = await api(daemon, method, route, options);
  return status !== 404 && status !== 405;
}

// Skips test context `t` unless every route is there; true when they are.
async function needRoutes(t, daemon, routes, options) {
  for (const [method, route] of routes) {
    if (!(await hasRoute(daemon, method, route, options))) {
      t.skip(`the daemon has no ${method} ${route} yet`);
      return false;
    }
  }
  return true;
}

// Skips test context `t` when the engine of `daemon` cannot ping, with what
// it logged when it could not open its ICMPv4 socket; true when it can. For
// the tests that wait for a loopback device to answer.
function needIcmp(t, daemon) {
  const mark = "pelmo_core::engine: ICMPv4 socket: ";
  const line = daemon.log().split("\n").find((l) => l.includes(mark));
  if (!line) return true;
  t.skip(`needs ICMP rights: ${line.slice(line.indexOf(mark) + mark.length)}`);
  return false;
}

// POST /api/devices: a device with the given fields over a loopback default,
// optionally placed on a map ({map_id, x, y, link_to}). Gives the answer:
// the device, with "item" and "link" when placed.
function addDevice(daemon, fields = {}, { place, token } = {}) {
  const body = { name: "device", address: "127.0.0.1", ...fields };
  if (place) body.place = place;
  return expectStatus(201, api(daemon, "POST", "/api/devices", { body, token }), "add a device");
}

// `count` devices named and addressed by nameOf(i) and addressOf(i), paused
// so that nothing pings them: the first added through the API, the rest
// copied from it in one transaction and taken in by a reload. `token` signs
// the requests to a daemon with accounts.
async function addPausedDevices(daemon, count, nameOf, addressOf, { token } = {}) {
  const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;
  const first = await addDevice(daemon, { name: nameOf(0), address: addressOf(0) }, { token });
  const sql = [".timeout 10000", "BEGIN;"];
  for (let i = 1; i < count; i++) {
    sql.push(
      "INSERT INTO devices (name, address, ping_json, snmp_json, tags_json, notes, created_at, paused) " +
        `SELECT ${quote(nameOf(i))}, ${quote(addressOf(i))}, ping_json, snmp_json, tags_json, notes, created_at, 1 FROM devices WHERE id = ${first.id};`,
    );
  }
  sql.push(`UPDATE devices SET paused = 1 WHERE id = ${first.id};`, "COMMIT;");
  execFileSync("sqlite3", [path.join(daemon.dataDir, "pelmo.sqlite")], { input: sql.join("\n") });
  const reload = await api(daemon, "POST", "/api/reload", { token });
  if (reload.status >= 300) throw new Error(`reload: ${reload.status}`);
}

// Deletes every device and map of the daemon, so a test starts from none.
async function clearDaemon(daemon) {
  for (const d of (await api(daemon, "GET", "/api/devices")).body) await api(daemon, "DELETE", `/api/devices/${d.id}`);
  for (const m of (await api(daemon, "GET", "/api/maps")).body) await api(daemon, "DELETE", `/api/maps/${m.id}`);
}

// POST /api/maps: a map with the given fields; gives the new map.
function addMap(daemon, fields = {}, { token } = {}) {
  const body = { name: "map", sort_order: 1000, locked: false, ...fields };
  return expectStatus(201, api(daemon, "POST", "/api/maps", { body, token }), "add a map");
}

// An account and an API token of it, written into the running daemon's
// database; gives the token. For a daemon started with accounts.
function addAccount(daemon, username, role = "admin") {
  const token = `pt_${crypto.randomBytes(32).toString("hex")}`;
  const digest = crypto.createHash("sha256").update(token).digest("hex");
  const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;
  const sql = [
    ".timeout 5000",
    `INSERT INTO users (username, role, disabled, created_at) VALUES (${quote(username)}, ${quote(role)}, 0, unixepoch());`,
    "INSERT INTO api_tokens (user_id, name, token_hash, prefix, created_at, created_by) VALUES " +
      `(last_insert_rowid(), 'browser test', ${quote(digest)}, ${quote(token.slice(0, 9) + "…")}, unixepoch(), 'test');`,
  ].join("\n");
  execFileSync("sqlite3", [path.join(daemon.dataDir, "pelmo.sqlite")], { input: sql });
  return token;
}

// Chromium as the tests drive it; `args` are further switches of its own.
function launchBrowser({ args = [] } = {}) {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: typeof process.getuid === "function" && process.getuid() !== 0,
    args: ["--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-dev-shm-usage", ...args],
  });
}

// Opens the daemon's page in a fresh context and records what the browser
// reports: console errors, uncaught page errors, failed requests and every
// message the page's live streams receive. `storage` entries are put into
// the page's local storage before its scripts first run; `initScript` (a
// function and its argument) runs in every document of the context before
// the page's own scripts. A page that fails to open closes its context.
async function openPage(browser, daemon, { route = "/", colorScheme = "light", viewport, storage, initScript } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: viewport || { width: 1280, height: 800 } });
  try {
    return await openInContext(context, daemon, { route, storage, initScript });
  } catch (error) {
    await context.close();
    throw error;
  }
}

// openPage's work in the context it made.
async function openInContext(context, daemon, { route, storage, initScript }) {
  if (storage) {
    await context.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
    }, storage);
  }
  if (initScript) await context.addInitScript(...initScript);
  const page = await context.newPage();
  const record = { consoleErrors: [], pageErrors: [], failedRequests: [], messages: [], waiters: [] };
  page.on("console", (m) => {
    if (m.type() === "error") record.consoleErrors.push(`${m.text()} (${m.location().url})`);
  });
  page.on("pageerror", (e) => record.pageErrors.push(String(e)));
  page.on("requestfailed", (r) => record.failedRequests.push(`${r.method()} ${r.url()}: ${r.failure()?.errorText}`));
  page.on("response", (r) => {
    if (r.status() >= 400) record.failedRequests.push(`${r.request().method()} ${r.url()}: ${r.status()}`);
  });
  page.on("websocket", (ws) => {
    ws.on("framereceived", ({ payload }) => {
      let message;
      try {
        message = JSON.parse(String(payload));
      } catch {
        return;
      }
      record.messages.push(message);
      for (const w of [...record.waiters]) w(message);
    });
  });
  await page.goto(daemon.url + route, { waitUntil: "load" });
  return {
    page,
    context,
    ...record,
    // Everything the browser complained about, as lines.
    problems: () => [...record.consoleErrors, ...record.pageErrors, ...record.failedRequests],
    // The first stream message, received before or after the call, for which
    // `match` is true.
    waitForMessage(match, timeoutMs = 10000) {
      const seen = record.messages.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          record.waiters.splice(record.waiters.indexOf(waiter), 1);
          reject(new Error(`no matching stream message within ${timeoutMs} ms`));
        }, timeoutMs);
        const waiter = (message) => {
          if (!match(message)) return;
          clearTimeout(timer);
          record.waiters.splice(record.waiters.indexOf(waiter), 1);
          resolve(message);
        };
        record.waiters.push(waiter);
      });
    },
    close: () => context.close(),
  };
}

// What test context `t` has to undo when it ends, latest first: each entry
// runs even when one before it fails, and the first failure is the test's.
const cleanups = new WeakMap();

function atEnd(t, undo) {
  let list = cleanups.get(t);
  if (!list) {
    list = [];
    cleanups.set(t, list);
    t.after(async () => {
      let failure = null;
      for (const step of list.reverse()) {
        try {
          await step();
        } catch (error) {
          failure ??= error;
        }
      }
      if (failure) throw failure;
    });
  }
  list.push(undo);
}

// The set-up of a browser test file; call it once, at the top of the file.
// Before the file's first test it starts one daemon fixture for each entry
// of `daemons` (its name and its startDaemon options; by default one,
// `daemon`, without accounts) and, with `browser`, Chromium, and then runs
// `setUp` (what the file's tests share beyond that; a file's own before
// hook would not wait for the start); after the file's last test it closes
// the browser and stops the daemons. Gives:
// - each daemon under its name, as startDaemon gives it; the object exists
//   at once and is filled in when the file's tests start, so a file can take
//   it out of the fixture at its top;
// - browser, once launched;
// - page(t, target, options): openPage on daemon `target`, closed when test
//   context `t` ends;
// - context(t, options): a fresh browser context, closed when `t` ends;
// - ownDaemon(t, options): a daemon fixture of the test's own, stopped when
//   `t` ends.
function fixture({ daemons = { daemon: {} }, browser: withBrowser = true, setUp } = {}) {
  const names = Object.keys(daemons);
  const shared = { browser: null };
  for (const name of names) shared[name] = {};
  const started = [];
  before(async () => {
    const starts = names.map((name) => startDaemon(daemons[name]).then((d) => {
      Object.assign(shared[name], d);
      started.push(d);
    }));
    if (withBrowser) starts.push(launchBrowser().then((b) => { shared.browser = b; }));
    const failed = (await Promise.allSettled(starts)).find((s) => s.status === "rejected");
    if (failed) throw failed.reason;
    await setUp?.();
  });
  after(async () => {
    await shared.browser?.close();
    await Promise.all(started.map((d) => d.stop()));
  });
  return Object.assign(shared, {
    async page(t, target, options) {
      const p = await openPage(shared.browser, target, options);
      atEnd(t, () => p.close());
      return p;
    },
    async context(t, options) {
      const context = await shared.browser.newContext(options);
      atEnd(t, () => context.close());
      return context;
    },
    async ownDaemon(t, options) {
      const d = await startDaemon(options);
      atEnd(t, () => d.stop());
      return d;
    },
  });
}

// What the browser complained about, less the requests for routes that the
// daemon has no handler for yet (a 404 with an empty body, or a refused
// stream upgrade on such a path): those belong to work not merged here.
async function problemsBesidesMissingRoutes(daemon, p) {
  const kept = [];
  for (const line of p.problems()) {
    const url = line.match(/(?:https?|wss?):\/\/127\.0\.0\.1:\d+(\/api\/[^\s:)']*)/);
    const about404 = / 404\b|404 \(Not Found\)|response code: 404/.test(line);
    if (url && about404) {
      const route = url[1];
      const { status, body } = await api(daemon, "GET", route);
      if (status === 404 && body === "") continue;
    }
    kept.push(line);
  }
  return kept;
}

// The centre on screen of the map node that draws item `itemId`.
function nodeCentre(page, itemId) {
  return page.evaluate((id) => {
    const r = M.nodes.get(id).box.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, itemId);
}

// Polls `check` until it gives a true value, and gives that value; after
// `ms` (a far limit) fails, naming `what`.
async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// Lets a test take the engine away from the pages of browser context
// `context` and bring it back, as when the daemon stops and starts again:
// while it is away, every live stream is closed and refused and every
// status read fails. Gives the streams it let through and away(on).
async function engineSwitch(context) {
  let gone = false;
  const streams = [];
  await context.routeWebSocket(/\/api\/stream/, (ws) => {
    if (gone) {
      ws.close();
      return;
    }
    streams.push(ws);
    ws.connectToServer();
  });
  await context.route(/\/api\/status$/, (route) => (gone ? route.abort() : route.continue()));
  return {
    streams,
    away(on) {
      gone = on;
      if (on) for (const ws of streams) ws.close();
    },
  };
}

// The controls of the top bar and the map's tool bar whose boxes meet the
// box of the element `selector` names, by id or text. For an element that
// takes no clicks, where a hit test would pass through it.
function barControlsUnder(page, selector) {
  return page.evaluate((sel) => {
    const over = document.querySelector(sel).getBoundingClientRect();
    return [...document.querySelectorAll(".topbar :is(button, input, select), .map-toolbar :is(button, input, select)")]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.left < over.right && over.left < r.right && r.top < over.bottom && over.top < r.bottom;
      })
      .map((el) => el.id || el.textContent.trim());
  }, selector);
}

// Saves what the page shows as <screenshots>/<name>.png; gives the file.
async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, `${name}.png`);
  await page.screenshot({ path: file });
  return file;
}

module.exports = {
  uiDir,
  fixture,
  netnsUnavailable,
  NETNS_DOWN_ADDRESS,
  startDaemon,
  api,
  needRoutes,
  needIcmp,
  addDevice,
  addPausedDevices,
  addMap,
  clearDaemon,
  addAccount,
  launchBrowser,
  openPage,
  nodeCentre,
  until,
  engineSwitch,
  barControlsUnder,
  screenshot,
  problemsBesidesMissingRoutes,
};
