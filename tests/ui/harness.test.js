"use strict";
// The harness's own helpers against the real daemon. Helpers whose routes
// the daemon does not have yet skip with the reason.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { fixture, netnsUnavailable, NETNS_DOWN_ADDRESS, api, needRoutes, addDevice, addMap, addAccount } = require("./harness");

const ui = fixture({ daemons: { open: {}, guarded: { accounts: true } } });
const { open, guarded } = ui;

test("addAccount gives a token that the daemon with accounts admits", async () => {
  assert.equal((await api(guarded, "GET", "/api/status")).status, 401);
  const admin = addAccount(guarded, "ann", "admin");
  const viewer = addAccount(guarded, "o'brien", "viewer");
  assert.equal((await api(guarded, "GET", "/api/status", { token: admin })).status, 200);
  assert.equal((await api(guarded, "GET", "/api/status", { token: viewer })).status, 200);
  assert.equal((await api(guarded, "GET", "/api/admin/audit", { token: viewer })).status, 403);
});

test("addMap and addDevice make a map and a device placed on it", async (t) => {
  const routes = [["GET", "/api/maps"], ["GET", "/api/devices"]];
  if (!(await needRoutes(t, open, routes))) return;
  const map = await addMap(open, { name: "Head office" });
  assert.equal(map.name, "Head office");
  const device = await addDevice(open, { name: "core" }, { place: { map_id: map.id, x: 10, y: -20 } });
  assert.equal(device.name, "core");
  assert.deepEqual([device.item.map_id, device.item.device_id, device.item.x, device.item.y], [map.id, device.id, 10, -20]);
  const listed = await api(open, "GET", "/api/devices");
  assert.deepEqual(listed.body.map((d) => d.id), [device.id]);
});

test("waitForMessage sees what the page's live stream receives", async (t) => {
  if (!(await needRoutes(t, open, [["GET", "/api/stream"]]))) return;
  const p = await ui.page(t, open);
  await p.page.evaluate(() => {
    window.testStream = new WebSocket(`${location.origin.replace(/^http/, "ws")}/api/stream`);
  });
  const status = await p.waitForMessage((m) => m.type === "status");
  assert.equal(typeof status.now, "number");
});

test("a daemon in a namespace of its own serves on the same loopback address, and its dropped address goes down", async (t) => {
  const why = netnsUnavailable();
  if (why) {
    t.skip(why);
    return;
  }
  const daemon = await ui.ownDaemon(t, { netns: true });
  const ping = { enabled: true, interval_ms: 200, timeout_ms: 200, down_after: 2, up_after: 1 };
  const gone = await addDevice(daemon, { name: "gone", address: NETNS_DOWN_ADDRESS, ping });
  const here = await addDevice(daemon, { name: "here", address: "127.0.0.1", ping });
  const states = async () => {
    const { body } = await api(daemon, "GET", "/api/devices");
    return Object.fromEntries(body.map((d) => [d.id, d.status && d.status.state]));
  };
  let seen = await states();
  for (let i = 0; i < 100 && (seen[gone.id] !== "down" || seen[here.id] !== "up"); i++) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    seen = await states();
  }
  assert.deepEqual([seen[gone.id], seen[here.id]], ["down", "up"]);
});

// Systems that refuse one step of making a namespace: the line of an `ip`
// first on the PATH of a fresh process that refuses it so (it hands every
// other use on), and the reason netnsUnavailable then gives.
const refusals = [
  {
    name: "a chroot whose root folder is not a mount point: every ip netns exec",
    ip: `[ "$1 $2" = "netns exec" ] && { echo '"mount --make-rslave /" failed: Invalid argument' >&2; exit 255; }`,
    why: 'Command failed: ip netns exec pelmo-ui-<pid>-<n> true: "mount --make-rslave /" failed: Invalid argument',
  },
  {
    name: "a user namespace: ip netns add fails at its last step and leaves the namespace's file",
    ip: `[ "$1 $2" = "netns add" ] && { : >"/run/netns/$3"; echo 'setns: Operation not permitted' >&2; exit 1; }`,
    why: "Command failed: ip netns add pelmo-ui-<pid>-<n>: setns: Operation not permitted",
  },
];

test("where the system refuses a step of making a namespace, netnsUnavailable gives its words and leaves no namespace", async (t) => {
  const why = netnsUnavailable();
  if (why) {
    t.skip(why);
    return;
  }
  const ip = execFileSync("sh", ["-c", "command -v ip"], { encoding: "utf8" }).trim();
  for (const refusal of refusals) {
    await t.test(refusal.name, (t) => {
      const bin = fs.mkdtempSync(path.join(os.tmpdir(), "pelmo-ui-ip-"));
      t.after(() => fs.rmSync(bin, { recursive: true, force: true }));
      fs.writeFileSync(path.join(bin, "ip"), `#!/bin/sh\n${refusal.ip}\nexec ${ip} "$@"\n`, { mode: 0o755 });
      const asked = spawnSync(process.execPath, ["-e", `
        const why = require(${JSON.stringify(require.resolve("./harness"))}).netnsUnavailable();
        process.stdout.write(JSON.stringify({ pid: process.pid, why }));
      `], { encoding: "utf8", env: { ...process.env, PATH: `${bin}:${process.env.PATH}` } });
      assert.equal(asked.status, 0, asked.stderr);
      const { pid, why: answer } = JSON.parse(asked.stdout);
      // The namespace's name is given by its form: every test file gives the same reason.
      assert.equal(answer, `network namespaces cannot be used here: ${refusal.why}`);
      assert.ok(!execFileSync("ip", ["netns", "list"], { encoding: "utf8" }).includes(`pelmo-ui-${pid}-`));
    });
  }
});

// What the first of the next two tests opened, for the second to look at.
let leftOpen;

test("a test's own daemon, page and context are there while it runs", async (t) => {
  const own = await ui.ownDaemon(t);
  const p = await ui.page(t, own);
  const context = await ui.context(t);
  assert.equal(p.page.isClosed(), false);
  assert.ok(ui.browser.contexts().includes(context));
  assert.equal((await api(own, "GET", "/api/status")).status, 200);
  leftOpen = { own, p, context };
});

test("once that test has ended they are closed, the daemon stopped and its data folder gone", async () => {
  assert.equal(leftOpen.p.page.isClosed(), true);
  assert.deepEqual(ui.browser.contexts().filter((c) => c === leftOpen.context || c === leftOpen.p.context), []);
  await assert.rejects(fetch(`${leftOpen.own.url}/api/status`));
  assert.equal(fs.existsSync(leftOpen.own.dataDir), false);
});
