"use strict";
// The desktop's two built-in pages in Chromium, with a stand-in for the
// shell's command bridge: what each page sends, shows and keeps. The real
// window and the real shell are the desktop tests' part.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { fixture, screenshot } = require("./harness");

const shellDir = path.resolve(__dirname, "..", "..", "ui-shell");
const FP = "AB:".repeat(31) + "AB";
const OTHER_FP = "CD:".repeat(31) + "CD";
const HEX = "0123456789abcdef".repeat(4);

const ui = fixture({ daemons: {} });
let server;
let base;
before(async () => {
  server = http.createServer((req, res) => {
    const name = req.url.split("?")[0];
    if (name === "/index.html" || name === "/tools.html") {
      res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      res.end(fs.readFileSync(path.join(shellDir, name)));
    } else {
      res.writeHead(200, { "content-type": "text/html" });
      res.end("<!doctype html><title>landed</title><p>landed</p>");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  await new Promise((resolve) => server?.close(resolve));
});

// Opens a built-in page. `replies` maps a command to its answers in turn
// ({ ok } or { err }; the last one repeats); without `replies` the page has
// no bridge at all. calls() gives every call made so far.
async function openShellPage(t, file, replies, { colorScheme = "light" } = {}) {
  const context = await ui.context(t, { colorScheme, viewport: { width: 800, height: 700 } });
  const calls = [];
  await context.exposeFunction("__record", (call) => { calls.push(call); });
  if (replies) {
    await context.addInitScript((table) => {
      const used = {};
      window.__PELMO__ = {
        core: {
          invoke(command, args) {
            window.__record({ command, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
            const answers = table[command];
            if (!answers) return Promise.reject(new Error(`Command ${command} not allowed by ACL`));
            const n = used[command] = (used[command] || 0) + 1;
            const a = answers[Math.min(n, answers.length) - 1];
            return "err" in a ? Promise.reject(new Error(a.err)) : Promise.resolve(a.ok);
          },
        },
      };
    }, replies);
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(`${base}/${file}`, { waitUntil: "load" });
  // Calls are recorded outside the page, so they outlive a navigation.
  return { page, context, errors, calls: async () => calls };
}

const current = (fields = {}) => ({ ok: { api: "", token: "", user: "", recent: [], pins: {}, local_running: false, ...fields } });
const report = (fields = {}) => ({ ok: { version: "0.3.0", devices: 1, uptime_s: 119, user: "", role: "", ...fields } });
const statusText = (page) => page.locator("#status").textContent();
const isError = (page) => page.locator("#status").evaluate((e) => e.classList.contains("error"));

async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.getElementById("status").textContent === t, text, { timeout: 5000 });
}

test("without the shell each page says so, in its own words", async (t) => {
  const connect = await openShellPage(t, "index.html");
  await waitStatus(connect.page, "This page only works inside the Pelmo desktop app.");
  assert.equal(await isError(connect.page), true);
  await connect.page.fill("#api", "http://10.1.1.1");
  await connect.page.fill("#user", "ann");
  await connect.page.click("#test");
  await connect.page.waitForFunction(() => !/^(This page|Testing)/.test(document.getElementById("status").textContent));
  assert.equal(await isError(connect.page), true, "a failed call is shown as an error");

  const tools = await openShellPage(t, "tools.html");
  await tools.page.waitForFunction(() => document.getElementById("msg").textContent !== "");
  assert.equal(await tools.page.locator("#msg").textContent(), "This page works only inside the Pelmo desktop app.");
  assert.equal(await tools.page.locator("#msg").getAttribute("class"), "status bad");
  assert.equal(await tools.page.locator("#wb-status").textContent(), "");
});

test("the connect page fills from current; a saved token opens token mode; recent addresses are text", async (t) => {
  const sneaky = "http://x/<b>bold</b>";
  const p = await openShellPage(t, "index.html", {
    current: [current({ api: "https://pelmo.lan:4178", user: "ann", token: "pt_" + HEX, recent: ["https://pelmo.lan:4178", sneaky] })],
  });
  await p.page.waitForSelector("#recent button");
  assert.equal(await p.page.inputValue("#api"), "https://pelmo.lan:4178");
  assert.equal(await p.page.inputValue("#user"), "ann");
  assert.equal(await p.page.inputValue("#token"), "pt_" + HEX);
  assert.equal(await p.page.isVisible("#by-token"), true);
  assert.equal(await p.page.isVisible("#by-user"), false);
  assert.equal(await p.page.locator("#mode").textContent(), "Sign in with a user name instead");
  assert.deepEqual(await p.page.locator("#recent button").allTextContents(), ["https://pelmo.lan:4178", sneaky]);
  assert.equal(await p.page.locator("#recent b").count(), 0);
  await p.page.locator("#recent button").nth(1).click();
  assert.equal(await p.page.inputValue("#api"), sneaky);

  const session = await openShellPage(t, "index.html", { current: [current({ user: "bob" })] });
  await session.page.waitForFunction(() => document.getElementById("user").value === "bob");
  assert.equal(await session.page.isVisible("#by-user"), true);
  assert.equal(await session.page.inputValue("#password"), "");
});

test("tokens are cleaned and checked before the probe", async (t) => {
  const cases = [
    { typed: `  "PT_${HEX.toUpperCase()}", `, sent: "pt_" + HEX },
    { typed: HEX, sent: HEX },
    { typed: "ps_" + HEX, sent: "ps_" + HEX },
    { typed: "", sent: "" },
    { typed: "pt_" + HEX.slice(1), problem: "A Pelmo API token is pt_ and 64 characters of 0-9 and a-f; this one is 66 characters. Copy it again." },
  ];
  for (const c of cases) {
    const p = await openShellPage(t, "index.html", { current: [current()], probe: [report()] });
    await p.page.click("#mode");
    await p.page.fill("#api", "http://10.1.1.1/");
    await p.page.fill("#token", c.typed);
    await p.page.click("#test");
    if (c.problem) {
      await waitStatus(p.page, c.problem);
      assert.equal(await p.page.inputValue("#token"), c.typed, "the field keeps what was typed");
      assert.equal((await p.calls()).some((x) => x.command === "probe"), false);
    } else {
      await p.page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Reachable: "));
      assert.equal(await p.page.inputValue("#token"), c.sent);
      const probe = (await p.calls()).find((x) => x.command === "probe");
      assert.deepEqual(probe.args, { api: "http://10.1.1.1", pin: null, token: c.sent, user: null, password: null });
    }
  }
});

test("the probe's report reads as the page words it", async (t) => {
  const cases = [
    { reply: report(), want: "Reachable: 1 devices, up 1 min, Pelmo 0.3.0." },
    { reply: report({ devices: 12, uptime_s: 3600, user: "ann", role: "admin" }), want: "Reachable: 12 devices, up 60 min, Pelmo 0.3.0. Signed in as ann (administrator)." },
    { reply: report({ user: "vic", role: "viewer" }), want: "Reachable: 1 devices, up 1 min, Pelmo 0.3.0. Signed in as vic (read-only)." },
    { reply: { err: "Nothing answered at 10.1.1.1: the port is closed or a firewall blocks it." }, want: "Nothing answered at 10.1.1.1: the port is closed or a firewall blocks it.", error: true },
  ];
  for (const c of cases) {
    const p = await openShellPage(t, "index.html", { current: [current()], probe: [c.reply] });
    await p.page.fill("#api", "http://10.1.1.1");
    await p.page.fill("#user", " ann ");
    await p.page.fill("#password", " secret ");
    await p.page.click("#test");
    await waitStatus(p.page, c.want);
    assert.equal(await isError(p.page), Boolean(c.error));
    const probe = (await p.calls()).find((x) => x.command === "probe");
    assert.deepEqual(probe.args, { api: "http://10.1.1.1", pin: null, token: "", user: "ann", password: " secret " });
  }
});

test("the form's own refusals come before any command", async (t) => {
  const cases = [
    { api: "   ", user: "ann", want: "Enter the server address first." },
    { api: "https://pelmo.lan", user: "", want: "Enter your user name and password, or use an API token." },
  ];
  for (const c of cases) {
    const p = await openShellPage(t, "index.html", { current: [current()] });
    await p.page.fill("#api", c.api);
    await p.page.fill("#user", c.user);
    await p.page.click("#test");
    await waitStatus(p.page, c.want);
    assert.deepEqual((await p.calls()).map((x) => x.command), ["current"]);
  }
  // An address without a scheme goes on to the shell, which names what is wrong.
  const p = await openShellPage(t, "index.html", { current: [current()], probe: [{ err: "The address must start with http:// or https://" }] });
  await p.page.fill("#api", "pelmo.lan");
  await p.page.click("#test");
  await waitStatus(p.page, "The address must start with http:// or https://");
  assert.deepEqual((await p.calls()).map((x) => x.command), ["current", "probe"]);
});

test("an https server's certificate is shown, trusted by a tick, and a changed one is flagged", async (t) => {
  const addr = "https://pelmo.lan:4178";
  const ask = "Compare the fingerprint, tick \"Trust this certificate\", then Test or Connect again.";

  // Unknown certificate: the first test stops; after a tick the probe gets the pin.
  let p = await openShellPage(t, "index.html", { current: [current()], fetch_cert: [{ ok: FP }], probe: [report()] });
  await p.page.fill("#api", addr + "//");
  await p.page.fill("#user", "ann");
  await p.page.click("#test");
  await waitStatus(p.page, ask);
  assert.equal(await p.page.locator("#cert-fp").textContent(), FP);
  assert.equal(await p.page.isVisible("#cert-warn"), false);
  assert.deepEqual((await p.calls())[1], { command: "fetch_cert", args: { api: addr } });
  assert.equal(await p.page.inputValue("#api"), addr + "//", "the field keeps the slashes");
  await p.page.check("#cert-trust");
  assert.equal(await statusText(p.page), "");
  await p.page.click("#test");
  await p.page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Reachable: "));
  assert.equal((await p.calls()).find((x) => x.command === "probe").args.pin, FP);
  await screenshot(p.page, "shell-connect-certificate-light");
  // Editing the address hides the box and forgets the fingerprint.
  await p.page.fill("#api", "https://other.lan");
  assert.equal(await p.page.isVisible("#cert"), false);

  // The trusted fingerprint: ticked already, straight on to the probe.
  p = await openShellPage(t, "index.html", { current: [current({ pins: { [addr]: FP } })], fetch_cert: [{ ok: FP }], probe: [report()] });
  await p.page.fill("#api", addr);
  await p.page.fill("#user", "ann");
  await p.page.click("#test");
  await p.page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Reachable: "));
  assert.equal(await p.page.isChecked("#cert-trust"), true);

  // Another fingerprint than the trusted one: warned, unticked, stopped.
  p = await openShellPage(t, "index.html", { current: [current({ pins: { [addr]: FP } })], fetch_cert: [{ ok: OTHER_FP }], probe: [report()] }, { colorScheme: "dark" });
  await p.page.fill("#api", addr);
  await p.page.fill("#user", "ann");
  await p.page.click("#test");
  await waitStatus(p.page, ask);
  assert.equal(await p.page.locator("#cert-warn").textContent(), "This is not the certificate you trusted for this server before. Trust it only if it was renewed on the server.");
  assert.equal(await p.page.isChecked("#cert-trust"), false);
  await screenshot(p.page, "shell-connect-changed-certificate-dark");

  // A failed fetch keeps what was on show.
  p = await openShellPage(t, "index.html", { current: [current()], fetch_cert: [{ ok: FP }, { err: "TLS with pelmo.lan:4178: handshake failed" }] });
  await p.page.fill("#api", addr);
  await p.page.fill("#user", "ann");
  await p.page.click("#test");
  await waitStatus(p.page, ask);
  await p.page.check("#cert-trust");
  await p.page.click("#test");
  await waitStatus(p.page, "TLS with pelmo.lan:4178: handshake failed");
  assert.equal(await p.page.isChecked("#cert-trust"), true);
  assert.equal(await p.page.locator("#cert-fp").textContent(), FP);
});

test("connect opens the replied page and empties the password; a refusal keeps the fields", async (t) => {
  let p = await openShellPage(t, "index.html", { current: [current()], probe: [report()], connect: [{ ok: `${base}/landed` }] });
  await p.page.fill("#api", "http://10.1.1.1");
  await p.page.fill("#user", "ann");
  await p.page.fill("#password", "pw");
  await Promise.all([p.page.waitForURL(`${base}/landed`), p.page.press("#password", "Enter")]);
  const calls = await p.calls();
  assert.deepEqual(calls.map((x) => x.command), ["current", "probe", "connect"]);
  assert.deepEqual(calls[2].args, { api: "http://10.1.1.1", pin: null, token: "", user: "ann", password: "pw" });

  p = await openShellPage(t, "index.html", { current: [current()], probe: [report()], connect: [{ err: "The server answered HTTP 500." }] });
  await p.page.fill("#api", "http://10.1.1.1");
  await p.page.fill("#user", "ann");
  await p.page.fill("#password", "pw");
  await p.page.click("#connect");
  await waitStatus(p.page, "The server answered HTTP 500.");
  assert.equal(await p.page.inputValue("#password"), "pw");

  p = await openShellPage(t, "index.html", { current: [current()], use_local: [{ ok: `${base}/landed` }] });
  await Promise.all([p.page.waitForURL(`${base}/landed`), p.page.click("#local")]);

  p = await openShellPage(t, "index.html", { current: [current()], use_local: [{ err: "could not save" }] });
  await p.page.click("#local");
  await waitStatus(p.page, "could not save");
  await screenshot(p.page, "shell-connect-error-light");
});

test("the WinBox page shows the found path as text and saves what was typed", async (t) => {
  const odd = `/opt/a&b/<i>"it's"</i>/winbox`;
  let p = await openShellPage(t, "tools.html", {
    tools_get: [{ ok: { winbox_path: "", winbox_found: odd } }, { ok: { winbox_path: "/opt/x", winbox_found: null } }],
    tools_save_path: [{ err: "There is no file at /nowhere." }, { ok: null }],
  });
  await p.page.waitForSelector("#wb-status code");
  assert.equal(await p.page.locator("#wb-status code").textContent(), odd);
  assert.equal(await p.page.locator("#wb-status i").count(), 0);
  assert.equal(await p.page.locator("#wb-status .ok").textContent(), "Found:");
  await screenshot(p.page, "shell-tools-found-light");

  await p.page.fill("#wb-path", ' "/nowhere" ');
  await p.page.press("#wb-path", "Enter");
  await p.page.click("#wb-save");
  await p.page.waitForFunction(() => document.getElementById("msg").textContent !== "");
  assert.equal(await p.page.locator("#msg").textContent(), "There is no file at /nowhere.");
  assert.equal(await p.page.locator("#msg").getAttribute("class"), "status bad");
  assert.equal(await p.page.inputValue("#wb-path"), ' "/nowhere" ');
  assert.equal(await p.page.locator("#wb-status code").textContent(), odd, "the status line stays");

  await p.page.click("#wb-save");
  await p.page.waitForFunction(() => document.getElementById("wb-path").value === "/opt/x");
  assert.equal(await p.page.locator("#msg").textContent(), "Saved.");
  assert.equal(await p.page.locator("#msg").getAttribute("class"), "status ok");
  assert.equal(await p.page.locator("#wb-status").textContent(), "WinBox was not found. Enter where it is.");
  const saves = (await p.calls()).filter((x) => x.command === "tools_save_path");
  assert.deepEqual(saves.map((x) => x.args), [{ path: ' "/nowhere" ' }, { path: ' "/nowhere" ' }], "Enter saves nothing; each click sends the field as typed");

  p = await openShellPage(t, "tools.html", { tools_get: [{ ok: { winbox_path: "", winbox_found: null } }] }, { colorScheme: "dark" });
  await p.page.waitForFunction(() => document.getElementById("wb-status").textContent !== "");
  await screenshot(p.page, "shell-tools-not-found-dark");
});
