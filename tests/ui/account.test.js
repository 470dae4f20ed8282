"use strict";
// Signing in, the own account and administration, in the browser against
// the daemon with accounts (and once without).
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, api, needRoutes, addDevice, addMap, addAccount, screenshot } = require("./harness");

let root;
const ui = fixture({
  daemons: { daemon: { accounts: true }, local: {} },
  setUp: () => {
    root = addAccount(daemon, "root", "admin");
  },
});
const { daemon, local } = ui;

const PASSWORD = "correct horse battery";

async function addUser(username, role, password = PASSWORD) {
  const answer = await api(daemon, "POST", "/api/admin/users", { token: root, body: { username, role, password } });
  assert.equal(answer.status, 201, JSON.stringify(answer.body));
  return answer.body;
}

// The page, signed in with `token` through the address it was opened at.
async function openSignedIn(t, token, options) {
  const p = await ui.page(t, daemon, { route: `/?token=${token}`, ...options });
  await p.page.locator("#user-btn").waitFor({ state: "visible" });
  return p;
}

const visible = (p, selector) => p.page.locator(selector).isVisible();
const storedToken = (p) => p.page.evaluate(() => localStorage.getItem("pelmo.token"));

async function openWindow(p, entry) {
  await p.page.click("#user-btn");
  await p.page.locator("#user-panel button", { hasText: entry }).click();
  await p.page.locator("#account").waitFor({ state: "visible" });
}

async function showTab(p, label) {
  await p.page.locator("#acct-tabs button").filter({ hasText: new RegExp(`^${label}$`) }).click();
  await p.page.waitForFunction(() => !document.getElementById("acct-body").textContent.includes("Loading…"));
}

const message = (p) => p.page.locator("#acct-msg");

// Runs `run` with the administration window open on `tab`, signed in as root.
async function asAdmin(t, tab, run) {
  const p = await openSignedIn(t, root);
  await openWindow(p, "Administration…");
  await showTab(p, tab);
  await run(p);
}

test("a name and password sign in, show the account, and signing out returns to the sign-in screen", async (t) => {
  await addUser("ann", "admin");
  const p = await ui.page(t, daemon);
  await p.page.locator("#signin").waitFor({ state: "visible" });
  assert.equal(await p.page.textContent("#signin-error"), "");
  await screenshot(p.page, "account-signin");
  await p.page.fill("#signin-form [name=username]", "ann");
  await p.page.fill("#signin-form [name=password]", PASSWORD);
  await Promise.all([p.page.waitForEvent("load"), p.page.click("#signin-form button[type=submit]")]);
  await p.page.locator("#user-btn").waitFor({ state: "visible" });
  assert.equal(await visible(p, "#signin"), false);
  assert.equal(await p.page.textContent("#user-name"), "ann");
  assert.equal(await p.page.textContent("#user-role"), "admin");
  const token = await storedToken(p);
  assert.equal((await api(daemon, "GET", "/api/auth/me", { token })).body.user.username, "ann");

  await p.page.click("#user-btn");
  const entries = await p.page.locator("#user-panel button").allTextContents();
  assert.deepEqual(entries, ["Administration…", "Your API tokens…", "Change your password…", "Sign out"]);
  assert.match(await p.page.textContent("#user-panel"), /You can change everything, including device accounts/);
  await screenshot(p.page, "account-user-panel");
  await Promise.all([p.page.waitForEvent("load"), p.page.locator("#user-panel button", { hasText: "Sign out" }).click()]);
  await p.page.locator("#signin").waitFor({ state: "visible" });
  assert.equal(await storedToken(p), null);
  assert.equal((await api(daemon, "GET", "/api/auth/me", { token })).status, 401);
});

test("a wrong password shows the server's text and selects the password for retyping", async (t) => {
  await addUser("bea", "viewer");
  const p = await ui.page(t, daemon);
  await p.page.fill("#signin-form [name=username]", "bea");
  await p.page.fill("#signin-form [name=password]", "not the password");
  await p.page.click("#signin-form button[type=submit]");
  await p.page.locator("#signin-error", { hasText: "Wrong user name or password." }).waitFor();
  const selection = await p.page.evaluate(() => {
    const field = document.querySelector("#signin-form [name=password]");
    return [document.activeElement === field, field.selectionStart, field.selectionEnd, field.value.length];
  });
  assert.deepEqual(selection, [true, 0, 16, 16]);
  assert.equal(await storedToken(p), null);
});

test("the page's token candidates: the address, then storage; a refused stored token is dropped", async (t) => {
  const good = addAccount(daemon, "candidate", "viewer");
  const refused = `pt_${"0".repeat(64)}`;
  const cases = [
    { name: "an accepted token in the address", route: `/?token=${good}&x=1`, stored: null, signedIn: true, kept: good },
    { name: "a refused address token, an accepted stored one", route: `/?token=${refused}`, stored: good, signedIn: true, kept: good },
    { name: "a refused stored token and nothing else", route: "/", stored: refused, signedIn: false, kept: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const context = await ui.context(t);
      const page = await context.newPage();
      if (c.stored) {
        await page.goto(daemon.url + "/style.css");
        await page.evaluate((v) => localStorage.setItem("pelmo.token", v), c.stored);
      }
      await page.goto(daemon.url + c.route);
      await page.locator(c.signedIn ? "#user-btn" : "#signin").waitFor({ state: "visible" });
      const seen = await page.evaluate(() => ({
        search: location.search,
        href: location.href,
        stored: localStorage.getItem("pelmo.token"),
        error: document.getElementById("signin-error").textContent,
      }));
      assert.equal(seen.search, "");
      assert.ok(!seen.href.includes("token"), seen.href);
      assert.equal(seen.stored, c.kept);
      if (!c.signedIn) assert.equal(seen.error, "");
    });
  }
});

test("a pasted API token is cleaned of quotes, trailing punctuation and capitals before it is tried", async (t) => {
  const token = addAccount(daemon, "paster", "viewer");
  const p = await ui.page(t, daemon);
  await p.page.locator("#signin").waitFor({ state: "visible" });
  await p.page.click("#signin-switch");
  assert.equal(await p.page.textContent("#signin-switch"), "Sign in with a user name instead");
  assert.equal(await p.page.getAttribute("#signin-form [name=token]", "placeholder"), "pt_…");
  await p.page.fill("#signin-form [name=token]", `pt_${"f".repeat(64)}`);
  await p.page.click("#signin-form button[type=submit]");
  await p.page.locator("#signin-error", { hasText: "The server does not accept this token." }).waitFor();
  await p.page.fill("#signin-form [name=token]", ` "${token.toUpperCase()}", `);
  await Promise.all([p.page.waitForEvent("load"), p.page.click("#signin-form button[type=submit]")]);
  await p.page.locator("#user-btn").waitFor({ state: "visible" });
  assert.equal(await storedToken(p), token);
  assert.equal(await p.page.textContent("#user-name"), "paster");
});

test("a viewer sees no administration: no admin controls, no Administration entry, only its own tabs", async (t) => {
  const p = await openSignedIn(t, addAccount(daemon, "vic", "viewer"));
  assert.equal(await p.page.evaluate(() => document.body.classList.contains("viewer")), true);
  assert.equal(await p.page.textContent("#user-role"), "read-only");
  assert.equal(await visible(p, "#add"), false);
  const shownAdminOnly = await p.page.evaluate(() =>
    [...document.querySelectorAll(".admin-only")].filter((e) => getComputedStyle(e).display !== "none").length);
  assert.equal(shownAdminOnly, 0);
  await p.page.click("#user-btn");
  const entries = await p.page.locator("#user-panel button").allTextContents();
  assert.deepEqual(entries, ["Your API tokens…", "Set a password…", "Sign out"]);
  assert.match(await p.page.textContent("#user-panel"), /Changes are for administrators\. Signed in with an API token\.$/);
  await p.page.evaluate(() => acct.open("users"));
  await p.page.locator("#account").waitFor({ state: "visible" });
  assert.deepEqual(await p.page.locator("#acct-tabs button").allTextContents(), ["Your API tokens", "Your password"]);
  assert.equal(await p.page.textContent("#acct-tabs button.on"), "Your API tokens");
  await screenshot(p.page, "account-viewer-tokens");
});

test("an administrator makes an API token, sees it once, and revokes it", async (t) => {
  await asAdmin(t, "API tokens", async (p) => {
    await p.page.fill("#acct-body [name=name]", "wall display");
    await p.page.click("#acct-body form button[type=submit]");
    const shown = await p.page.locator("#acct-body .new-token").textContent();
    assert.match(shown, /^pt_[0-9a-f]{64}$/);
    assert.match(await p.page.textContent(".token-box"), /Copy it now: it is shown only once\./);
    await screenshot(p.page, "account-new-token");
    assert.equal((await api(daemon, "GET", "/api/auth/me", { token: shown })).body.user.username, "root");
    const storage = await p.page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!storage.includes(shown));

    p.page.once("dialog", (d) => {
      assert.equal(d.message(), "Revoke this token? Anything using it stops working at once.");
      d.accept();
    });
    const row = p.page.locator("#acct-body tr", { hasText: "wall display" });
    await row.locator("button", { hasText: "Revoke" }).click();
    await message(p).filter({ hasText: "Revoked." }).waitFor();
    assert.equal(await p.page.locator("#acct-body .new-token").count(), 0);
    assert.match(await row.textContent(), /revoked /);
    assert.equal(await row.getAttribute("class"), "off");
    assert.equal((await api(daemon, "GET", "/api/auth/me", { token: shown })).status, 401);
  });
});

test("accounts: one is made, a refused role change shows the server's text and the stored role again", async (t) => {
  await asAdmin(t, "Accounts", async (p) => {
    await p.page.fill("#acct-body [name=username]", "cara");
    await p.page.fill("#acct-body [name=password]", PASSWORD);
    await p.page.click("#acct-body form button[type=submit]");
    await message(p).filter({ hasText: "cara can sign in now." }).waitFor();
    const cara = p.page.locator("#acct-body tr", { hasText: "cara" }).first();
    assert.match(await cara.textContent(), /read-only.*set.*enabled.*never/s);
    await cara.locator("select").selectOption("admin");
    await message(p).filter({ hasText: "cara is now an administrator." }).waitFor();
    await cara.locator("select").selectOption("viewer");
    await message(p).filter({ hasText: "cara is now read-only." }).waitFor();

    // With every other administrator disabled, root is the last enabled one:
    // the server refuses to demote it.
    for (const u of (await api(daemon, "GET", "/api/admin/users", { token: root })).body) {
      if (u.role === "admin" && u.username !== "root") await api(daemon, "PUT", `/api/admin/users/${u.id}`, { token: root, body: { disabled: true } });
    }
    await showTab(p, "Accounts");
    const me = p.page.locator("#acct-body tr", { hasText: "root (you)" });
    await me.locator("select").selectOption("viewer");
    await p.page.waitForFunction(() => document.getElementById("acct-msg").className.includes("error") &&
      document.getElementById("acct-msg").textContent !== "");
    assert.equal(await me.locator("select").inputValue(), "admin");
    assert.equal((await api(daemon, "GET", "/api/auth/me", { token: root })).body.user.role, "admin");
    await screenshot(p.page, "account-users");
  });
});

test("caller-written texts reach the token list and the audit log as text, never as markup", async (t) => {
  const name = '<img src=x onerror="window.pwned=1">';
  const made = await api(daemon, "POST", "/api/me/tokens", { token: root, body: { name } });
  assert.equal(made.status, 201);
  await asAdmin(t, "API tokens", async (p) => {
    assert.equal(await p.page.locator("#acct-body td", { hasText: name }).count(), 1);
    await showTab(p, "Audit log");
    // The audit detail quotes the name, with its own quotes escaped, so it cannot end the quotes.
    const quoted = `"${name.replaceAll("\\", "\\\\").replaceAll('"', '\\"')}"`;
    const row = p.page.locator("#acct-body tr", { hasText: "token.created" }).filter({ hasText: quoted });
    assert.equal(await row.count(), 1);
    await p.page.locator("#acct-body select").selectOption("token.");
    await p.page.waitForFunction(() => [...document.querySelectorAll("#acct-body tbody tr")].every((r) => r.textContent.includes("token.")));
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#account img").length), 0);
    assert.equal(await p.page.evaluate(() => window.pwned), undefined);
    await screenshot(p.page, "account-audit");
  });
});

test("an account signed in by token sets its own password; mismatched passwords send nothing", async (t) => {
  const p = await openSignedIn(t, addAccount(daemon, "dora", "viewer"));
  await openWindow(p, "Set a password…");
  assert.match(await p.page.textContent("#acct-body"), /Your account has no password yet/);
  await p.page.fill("#acct-body [name=new]", "first password 1");
  await p.page.fill("#acct-body [name=again]", "other password 2");
  await p.page.click("#acct-body form button[type=submit]");
  await message(p).filter({ hasText: "The two new passwords differ." }).waitFor();
  await p.page.fill("#acct-body [name=again]", "first password 1");
  await p.page.click("#acct-body form button[type=submit]");
  await message(p).filter({ hasText: "Password changed." }).waitFor();
  assert.equal(await p.page.locator("#acct-body [name=current]").count(), 1);
  const login = await api(daemon, "POST", "/api/auth/login", { body: { username: "dora", password: "first password 1" } });
  assert.equal(login.status, 200);
});

test("the server tab shows where the daemon listens and that accounts are required", async (t) => {
  await asAdmin(t, "Server", async (p) => {
    const text = await p.page.textContent("#acct-body");
    assert.ok(text.includes(`${daemon.url.slice("http://".length)} (HTTP)`), text);
    assert.match(text, /required for every request/);
    assert.match(text, /They are not changed from here/);
    await p.page.keyboard.press("Escape");
    await p.page.locator("#account").waitFor({ state: "hidden" });
    assert.equal(await p.page.evaluate(() => document.getElementById("acct-body").childNodes.length), 0);
  });
});

test("an engine without accounts never shows the sign-in screen or the account button", async (t) => {
  const p = await ui.page(t, local);
  await p.page.waitForFunction(() => session.me !== null);
  assert.equal(await visible(p, "#signin"), false);
  assert.equal(await visible(p, "#user-btn"), false);
  assert.equal(await p.page.evaluate(() => document.body.classList.contains("viewer")), false);
  assert.deepEqual(p.pageErrors, []);
});

test("a saved device account: saved for a map, revealed as text only, and erased from the page after 20 seconds", async (t) => {
  const routes = [["GET", "/api/admin/credentials"]];
  if (!(await needRoutes(t, local, routes))) return;
  const site = await addMap(local, { name: "Vaulted" });
  await addDevice(local, { name: "router" }, { place: { map_id: site.id, x: 0, y: 0 } });
  const secret = "<b>s3cret</b> pass";
  const p = await ui.page(t, local);
  const said = [];
  p.page.on("console", (m) => said.push(m.text()));
  await p.page.waitForFunction(() => session.me !== null);
  await p.page.evaluate(() => acct.open("creds"));
  await p.page.waitForFunction(() => !document.getElementById("acct-body").textContent.includes("Loading…"));
  await p.page.locator("#acct-body [name=map]").selectOption({ label: "Vaulted" });
  await p.page.fill("#acct-body [name=username]", "reader");
  await p.page.fill("#acct-body [name=secret]", secret);
  await p.page.click("#acct-body form button[type=submit]");
  await message(p).filter({ hasText: "Saved." }).waitFor();
  const row = p.page.locator("#acct-body tr", { hasText: "map Vaulted, and its groups" });
  assert.match(await row.textContent(), /RouterOS \(WinBox, WebFig\).*read-only.*reader/s);
  assert.equal(await p.page.inputValue("#acct-body [name=secret]"), "");

  await row.locator("button", { hasText: "Show password" }).click();
  const shown = p.page.locator("#acct-body .secret-row .secret");
  await shown.waitFor();
  assert.equal(await shown.textContent(), secret);
  assert.equal(await p.page.evaluate(() => document.querySelectorAll("#acct-body .secret b").length), 0);
  assert.equal(await row.locator("button", { hasText: "Hide" }).count(), 1);
  assert.match(await p.page.textContent("#acct-body .secret-row"), /It hides in 20 seconds\./);
  await screenshot(p.page, "account-revealed");
  const kept = await p.page.evaluate(() => location.href + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!kept.includes("s3cret"));

  // Switching tabs draws the tab again: the secret is gone at once.
  await showTab(p, "Server");
  assert.ok(!(await p.page.evaluate(() => document.documentElement.outerHTML)).includes("s3cret"));
  await showTab(p, "Device accounts");
  await row.locator("button", { hasText: "Show password" }).click();
  await shown.waitFor();

  await p.page.waitForFunction(() => !document.getElementById("acct-body").innerHTML.includes("s3cret"), null, { timeout: 21500, polling: 250 });
  assert.equal(await p.page.locator("#acct-body .secret-row").isVisible(), false);
  assert.equal(await row.locator("button", { hasText: "Show password" }).count(), 1);
  assert.ok(!said.some((line) => line.includes("s3cret")));
  assert.ok(!(await p.page.evaluate(() => document.documentElement.outerHTML)).includes("s3cret"));
});

test("a device's accounts in its details: an administrator adds one for the device, a viewer reads where devices open", async (t) => {
  const routes = [["GET", "/api/admin/credentials/effective?device=1"], ["GET", "/api/launch/options?device=1"]];
  if (!(await needRoutes(t, local, routes))) return;
  const dev = await addDevice(local, { name: "detailed" });
  const p = await ui.page(t, local);
  await p.page.waitForFunction(() => session.me !== null && devices.length > 0);
  await p.page.evaluate((id) => select(id), dev.id);
  const block = p.page.locator("#d-accounts");
  await block.locator(".cred-line").first().waitFor();
  assert.deepEqual(await block.locator(".cred-what").allTextContents(), ["RouterOS full", "RouterOS read-only", "Web page full", "Web page read-only"]);
  const line = block.locator(".cred-line[data-kind='routeros/read']");
  assert.equal(await line.locator(".cred-who").textContent(), "not set");
  await line.locator("button", { hasText: "Add" }).click();
  assert.match(await block.textContent(), /A RouterOS user in the read group\./);
  await block.locator("[name=username]").fill("reader");
  await block.locator("[name=secret]").fill("read only pass");
  await block.locator("button", { hasText: "Save" }).click();
  await block.locator(".msg", { hasText: "Saved, encrypted on the server." }).waitFor();
  const saved = block.locator(".cred-line[data-kind='routeros/read']");
  assert.equal(await saved.locator(".cred-who").textContent(), "reader · this device");
  assert.deepEqual(await saved.locator("button").allTextContents(), ["Change", "Show", "Remove"]);
  await screenshot(p.page, "account-device-details");

  const viewer = addAccount(daemon, "details-viewer", "viewer");
  const seen = await addDevice(daemon, { name: "viewed" }, { token: root });
  const v = await openSignedIn(t, viewer);
  await v.page.waitForFunction(() => devices.length > 0);
  await v.page.evaluate((id) => select(id), seen.id);
  const text = await v.page.locator("#d-accounts p").textContent();
  assert.match(text, /^WinBox opens at the login screen; the web page opens at the login screen\. (This device has no read-only account yet; an administrator can add one\.|No account is saved for this device\.)$/);
});

test("an administrator who makes their own account read-only is read again and sees the page of a viewer", async (t) => {
  const token = addAccount(daemon, "ops-admin", "admin");
  const map = await addMap(daemon, { name: "Demoted's map", locked: false }, { token: root });
  await addDevice(daemon, { name: "demoted's device", address: "127.0.0.41" }, { place: { map_id: map.id, x: 0, y: 0 }, token: root });
  const p = await openSignedIn(t, token, { storage: { "pelmo.view": "maps", "pelmo.map": String(map.id) } });
  await p.page.waitForFunction(() => M.nodes.size === 1);
  await p.page.evaluate(() => select(devices[0].id));
  await p.page.locator("#detail .actions").waitFor();
  await openWindow(p, "Administration…");
  await showTab(p, "Accounts");
  const me = await p.page.evaluate(() => session.me.user.id);
  const reread = p.page.waitForResponse((r) => r.url().endsWith("/api/auth/me") && r.request().method() === "GET");
  await p.page.selectOption(`#acct-body tr[data-user="${me}"] select`, "viewer");
  await reread;
  await message(p).filter({ hasText: "ops-admin is now read-only." }).waitFor();
  await p.page.waitForFunction(() => !document.getElementById("acct-body").textContent.includes("Loading…"));
  const got = await p.page.evaluate(() => ({
    role: document.getElementById("user-role").textContent,
    viewer: document.body.classList.contains("viewer"),
    tabs: [...document.querySelectorAll("#acct-tabs button")].map((b) => b.textContent),
    body: document.getElementById("acct-body").textContent,
    actions: document.querySelectorAll("#detail .actions").length,
    lock: getComputedStyle(document.getElementById("map-lock")).display,
    locked: isLocked(),
  }));
  assert.deepEqual({ ...got, body: got.body.includes("Your role cannot do this") }, {
    role: "read-only", viewer: true, tabs: ["Your API tokens", "Your password"], body: false, actions: 0, lock: "none", locked: true,
  });
  await screenshot(p.page, "account-own-role-changed");
});
