"use strict";
// Signing in, the own account, and administration of accounts, API tokens,
// device accounts, the audit log and the server. The server enforces every
// rule; the page only hides what a role cannot do. Loading this file only
// declares.

// Takes from ux.js: closePanels, copyText, desk, errorText, h, prefs, toast, togglePanel
// Takes from app.js: API, api, deviceById, fmtTime, loadMaps, M, redrawForRole, send, TOKEN

const AUDIT_FILTERS = [
  ["", "Everything"],
  ["auth.", "Sign-ins"],
  ["token.", "API tokens"],
  ["user.", "Accounts"],
  ["credential.", "Device accounts"],
  ["launch.", "Launches"],
  ["access.", "Refused requests"],
];
const KIND_NAMES = { routeros: "RouterOS (WinBox, WebFig)", web: "Web page", ssh: "SSH" };
const KIND_SHORT = { routeros: "RouterOS", web: "Web page", ssh: "SSH" };
const ACCESS_NAMES = { full: "full", read: "read-only" };
const AUDIT_PAGE = 200;
// How long a revealed device password stays on the page.
const REVEAL_MS = 20000;

const kindName = (k) => KIND_NAMES[k] || k;
const accessName = (a) => ACCESS_NAMES[a] || a;
const roleLabel = (role) => (role === "admin" ? "admin" : "read-only");

// GET /api/auth/me straight at the server with one token candidate; null
// when the server cannot be reached.
async function askMe(token) {
  const headers = token ? { authorization: `Bearer ${token}` } : {};
  try {
    return await fetch(API + "/api/auth/me", { headers });
  } catch {
    return null;
  }
}

const SESSION_ENDED = "Your session ended. Sign in again.";

const session = {
  me: null,
  lost: false,

  // "ok", "signin" or "unreachable".
  async identify() {
    const candidates = [];
    const query = new URLSearchParams(location.search);
    if (query.has("token")) {
      candidates.push(query.get("token"));
      // The token must not stay in the address bar or the history.
      history.replaceState(null, "", location.pathname);
    }
    const stored = prefs.get("token", "");
    if (stored && !candidates.includes(stored)) candidates.push(stored);
    if (candidates.length === 0) candidates.push("");
    let reached = false;
    for (const token of candidates) {
      const answer = await askMe(token);
      if (!answer) continue;
      reached = true;
      if (!answer.ok) continue;
      let me;
      try {
        me = await answer.json();
      } catch {
        continue;
      }
      TOKEN = token;
      if (token) prefs.set("token", token);
      session.me = me;
      return "ok";
    }
    if (!reached) return "unreachable";
    prefs.drop("token");
    TOKEN = "";
    return "signin";
  },

  // Reads the caller again after a change of its own account and draws the
  // page for the role it has now, keeping the window's message `said`.
  async reread(said) {
    let me;
    try {
      me = await api("/api/auth/me");
    } catch {
      // An ended session shows the sign-in; else the page keeps what it had.
      return;
    }
    session.me = me;
    applyRole();
    redrawForRole();
    if (acct.isOpen()) {
      acct.show(acct.tab);
      acct.say(said, true);
    }
  },

  lose() {
    if (session.lost) return;
    session.lost = true;
    prefs.drop("token");
    showSignIn(SESSION_ENDED);
  },
};

function isAdmin() {
  return Boolean(session.me && session.me.user && session.me.user.role === "admin");
}

// A menu entry for administrators only.
function adm(entry) {
  return isAdmin() ? entry : null;
}

function applyRole() {
  document.body.classList.toggle("viewer", !isAdmin());
  const btn = document.getElementById("user-btn");
  const me = session.me;
  if (!me || !me.auth_required) {
    btn.classList.add("hidden");
    return;
  }
  document.getElementById("user-name").textContent = me.user.username;
  const role = document.getElementById("user-role");
  role.textContent = roleLabel(me.user.role);
  role.classList.toggle("admin", me.user.role === "admin");
  btn.classList.remove("hidden");
}

// ---- Sign-in overlay ----

let signInTokenMode = false;

function showSignIn(message = "", tokenMode = signInTokenMode) {
  desk.init();
  signInTokenMode = tokenMode;
  document.getElementById("signin").classList.remove("hidden");
  document.getElementById("signin-error").textContent = message;
  document.getElementById("signin-user").classList.toggle("hidden", tokenMode);
  document.getElementById("signin-token").classList.toggle("hidden", !tokenMode);
  document.getElementById("signin-switch").textContent = tokenMode
    ? "Sign in with a user name instead"
    : "Use an API token instead";
  const form = document.getElementById("signin-form");
  setTimeout(() => (tokenMode ? form.elements.token : form.elements.username).focus(), 30);
}

// A pasted token loses surrounding quotes and trailing punctuation.
function cleanToken(text) {
  return text.trim().replace(/^["'`]+/u, "").replace(/["'`,;.]+$/u, "").toLowerCase();
}

async function signInWithToken(form, say) {
  const token = cleanToken(form.elements.token.value);
  const answer = await askMe(token);
  if (!answer) return say("The server cannot be reached.");
  if (answer.status === 401) return say("The server does not accept this token.");
  if (!answer.ok) return say(`The server answered ${answer.status}.`);
  prefs.set("token", token);
  location.reload();
}

async function signInWithName(form, say) {
  await desk.init();
  const body = {
    username: form.elements.username.value,
    password: form.elements.password.value,
    client: desk.ok ? "desktop" : "web",
  };
  let answer;
  try {
    answer = await fetch(API + "/api/auth/login", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch {
    return say("The server cannot be reached.");
  }
  let data = {};
  try {
    data = await answer.json();
  } catch {
    data = {};
  }
  if (!answer.ok || !data.token) {
    say(data.error || `The server answered ${answer.status}.`);
    form.elements.password.select();
    return;
  }
  prefs.set("token", data.token);
  form.elements.password.value = "";
  location.reload();
}

function setupSignIn() {
  const form = document.getElementById("signin-form");
  const error = document.getElementById("signin-error");
  document.getElementById("signin-switch").addEventListener("click", () => showSignIn("", !signInTokenMode));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    error.textContent = "";
    const submit = form.querySelector('button[type="submit"]');
    submit.disabled = true;
    const say = (text) => {
      error.textContent = text;
    };
    try {
      await (signInTokenMode ? signInWithToken(form, say) : signInWithName(form, say));
    } finally {
      submit.disabled = false;
    }
  });
}

// ---- User panel ----

async function signOut() {
  try {
    await api("/api/auth/logout", { method: "POST" });
  } catch {
    // Signing out locally is what matters; the session ends on its own.
  }
  prefs.drop("token");
  location.reload();
}

function renderUserPanel() {
  const me = session.me;
  const panel = document.getElementById("user-panel");
  if (!me) return;
  const entry = (text, action) => h("button", { type: "button", class: "menu-item", text, onclick: () => { closePanels(); action(); } });
  panel.replaceChildren(
    h("div", { class: "panel-head" }, h("b", { text: me.user.username }), " ",
      h("span", { class: `role-badge${me.user.role === "admin" ? " admin" : ""}`, text: roleLabel(me.user.role) })),
    h("div", { class: "menu" },
      isAdmin() ? entry("Administration…", () => acct.open("users")) : null,
      entry("Your API tokens…", () => acct.open("tokens")),
      entry(me.has_password ? "Change your password…" : "Set a password…", () => acct.open("password")),
      entry("Sign out", signOut)),
    h("p", {
      class: "hint",
      text: (isAdmin()
        ? "You can change everything, including device accounts and who has access."
        : "You can see everything and open devices with their read-only account. Changes are for administrators.") +
        (me.via === "token" ? " Signed in with an API token." : ""),
    }),
  );
}

// ---- Account and administration window ----

const acct = {
  tab: null,
  users: [],
  auditFilter: "",
  auditRows: [],
  newToken: null,
  // Bumped whenever the tab is drawn again, so late answers are dropped.
  gen: 0,
  // Hides every revealed password still shown.
  hideSecrets: new Set(),

  tabs() {
    return isAdmin()
      ? [["users", "Accounts"], ["tokens", "API tokens"], ["creds", "Device accounts"], ["audit", "Audit log"], ["server", "Server"], ["password", "Your password"]]
      : [["tokens", "Your API tokens"], ["password", "Your password"]];
  },
  open(tab) {
    document.getElementById("account").classList.remove("hidden");
    acct.show(tab);
  },
  isOpen() {
    return !document.getElementById("account").classList.contains("hidden");
  },
  close() {
    document.getElementById("account").classList.add("hidden");
    acct.clear();
    acct.tab = null;
  },
  clear() {
    for (const hide of [...acct.hideSecrets]) hide();
    acct.newToken = null;
    acct.gen++;
    document.getElementById("acct-body").replaceChildren();
    acct.say("");
  },
  show(tab) {
    const tabs = acct.tabs();
    if (!tabs.some(([id]) => id === tab)) tab = tabs[0][0];
    acct.clear();
    acct.tab = tab;
    document.getElementById("acct-tabs").replaceChildren(...tabs.map(([id, label]) =>
      h("button", { type: "button", class: id === tab ? "on" : null, "data-tab": id, text: label, onclick: () => acct.show(id) })));
    acct.draw();
  },
  // Loads and draws the open tab, keeping the message line.
  async draw() {
    const gen = ++acct.gen;
    const body = document.getElementById("acct-body");
    if (body.childNodes.length === 0) body.replaceChildren(h("p", { class: "muted", text: "Loading…" }));
    let parts;
    try {
      parts = await acctTabs[acct.tab]();
    } catch (e) {
      parts = [h("p", { class: "error", text: errorText(e) })];
    }
    if (gen !== acct.gen) return;
    for (const hide of [...acct.hideSecrets]) hide();
    body.replaceChildren(...[parts].flat().filter(Boolean));
  },
  say(text, ok = false) {
    const line = document.getElementById("acct-msg");
    line.textContent = text;
    line.className = `msg ${ok ? "ok" : "error"}`;
  },
  // Runs a change; on success draws the tab and shows `done`, on failure
  // draws the tab when `redraw` and shows the server's text.
  async act(step, done, redraw = true) {
    try {
      await step();
    } catch (e) {
      if (redraw) await acct.draw();
      acct.say(errorText(e));
      return false;
    }
    if (redraw) await acct.draw();
    if (done) acct.say(done, true);
    return true;
  },
};

const code = (text) => h("code", { text });
const when = (t) => (t ? fmtTime(t) : "never");
const table = (heads, rows) =>
  h("table", { class: "acct-table" },
    h("thead", {}, h("tr", {}, heads.map((head) => h("th", { text: head })))),
    h("tbody", {}, rows));
const field = (label, input) => h("label", { class: "field" }, h("span", { text: label }), input);

function selectOf(options, value, props = {}) {
  return h("select", props, options.map(([v, label]) => h("option", { value: String(v), text: label, selected: String(v) === String(value) })));
}

// The "Show password" button of a saved account: reveals the secret below it
// for a short while, as text only, and erases it again.
function wireCredButtons(button, row, credId, say, label = "Show password") {
  let timer = 0;
  let hide = null;
  const reset = () => {
    clearTimeout(timer);
    row.classList.add("hidden");
    row.replaceChildren();
    button.textContent = label;
    acct.hideSecrets.delete(hide);
    hide = null;
  };
  button.addEventListener("click", async () => {
    if (hide) {
      hide();
      return;
    }
    let answer;
    try {
      answer = await api(`/api/admin/credentials/${credId}/reveal`, { method: "POST" });
    } catch (e) {
      say(errorText(e));
      return;
    }
    if (hide) hide();
    const secret = h("code", { class: "secret", text: answer.secret });
    answer = null;
    const cell = row.querySelector("td") || row;
    cell.replaceChildren(
      secret,
      h("button", {
        type: "button", class: "small", text: "Copy",
        onclick: async () => toast((await copyText(secret.textContent)) ? "Copied." : "Could not copy."),
      }),
      h("span", { class: "hint", text: " This was written to the audit log. It hides in 20 seconds." }),
    );
    row.classList.remove("hidden");
    button.textContent = "Hide";
    hide = () => {
      secret.textContent = "";
      cell.replaceChildren();
      reset();
    };
    acct.hideSecrets.add(hide);
    timer = setTimeout(hide, REVEAL_MS);
  });
}

const acctTabs = {
  async users() {
    const users = await api("/api/admin/users");
    acct.users = users;
    const myId = session.me.user.id;
    const form = h("form", { class: "new-box" },
      h("h3", { text: "New account" }),
      h("input", { name: "username", maxlength: 64, required: true, placeholder: "User name", "aria-label": "User name" }), " ",
      selectOf([["viewer", "read-only"], ["admin", "admin"]], "viewer", { name: "role", "aria-label": "Role" }), " ",
      h("input", { name: "password", type: "password", minlength: 10, placeholder: "Password, at least 10 characters", autocomplete: "new-password", "aria-label": "Password" }), " ",
      h("button", { type: "submit", class: "primary", text: "Create" }),
      h("p", { class: "hint", text: "A read-only account sees maps, devices, status and faults, and opens devices in WinBox or the browser with their read-only account. It changes nothing. Leave the password empty for an account that uses API tokens only." }));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const name = form.elements.username.value.trim();
      acct.act(() => send("POST", "/api/admin/users", {
        username: name, role: form.elements.role.value, password: form.elements.password.value || null,
      }), `${name} can sign in now.`);
    });
    const rows = [];
    for (const u of users) {
      // A change of one's own role or state changes what this page may do.
      const change = async (body, done) => {
        const changed = await acct.act(() => send("PUT", `/api/admin/users/${u.id}`, body), done);
        if (changed && u.id === myId && ("role" in body || "disabled" in body)) await session.reread(done);
      };
      const role = selectOf([["admin", "admin"], ["viewer", "read-only"]], u.role, { "aria-label": `Role of ${u.username}` });
      role.addEventListener("change", () =>
        change({ role: role.value }, `${u.username} is now ${role.value === "admin" ? "an administrator" : "read-only"}.`));
      const pwRow = h("tr", { class: "hidden pw-row" });
      const tr = h("tr", { class: u.disabled ? "off" : null, "data-user": u.id },
        h("td", { text: u.username + (u.id === myId ? " (you)" : "") }),
        h("td", {}, role),
        h("td", { text: u.has_password ? "set" : "none (tokens only)" }),
        h("td", { text: u.disabled ? "disabled" : "enabled" }),
        h("td", { text: when(u.last_login_at) }),
        h("td", { class: "c-act" },
          h("button", { type: "button", class: "small", text: "Password…", onclick: () => pwRow.classList.toggle("hidden") }),
          h("button", {
            type: "button", class: "small", text: "Sign out", title: "End every session of this account",
            onclick: () => acct.act(() => api(`/api/admin/users/${u.id}/sessions`, { method: "DELETE" }), `Every session of ${u.username} ended.`, false),
          }),
          h("button", {
            type: "button", class: "small", text: u.disabled ? "Enable" : "Disable",
            onclick: () => change({ disabled: !u.disabled }, u.disabled ? `${u.username} is enabled.` : `${u.username} is disabled; their sessions ended.`),
          }),
          h("button", {
            type: "button", class: "small danger", text: "Delete",
            onclick: () => {
              if (!confirm(`Delete the account ${u.username}? Its sessions end and its API tokens stop working.`)) return;
              acct.act(() => api(`/api/admin/users/${u.id}`, { method: "DELETE" }), "Deleted.");
            },
          })));
      const pw = h("input", { type: "password", minlength: 10, required: true, autocomplete: "new-password", placeholder: `New password for ${u.username}, at least 10 characters`, "aria-label": `New password for ${u.username}` });
      const pwForm = h("form", {}, pw, " ", h("button", { type: "submit", class: "small", text: "Set password" }), h("span", { class: "hint", text: " Their sessions end." }));
      pwForm.addEventListener("submit", (e) => {
        e.preventDefault();
        change({ password: pw.value }, `Password set for ${u.username}.`);
      });
      pwRow.append(h("td", { colspan: 6 }, pwForm));
      rows.push(tr, pwRow);
    }
    return [form, table(["Name", "Role", "Password", "State", "Last sign-in", ""], rows)];
  },

  async tokens() {
    const admin = isAdmin();
    let tokens;
    let users = [];
    if (admin) [tokens, users] = await Promise.all([api("/api/admin/tokens"), api("/api/admin/users")]);
    else tokens = await api("/api/me/tokens");
    const me = session.me.user;
    const parts = [];
    if (acct.newToken) {
      const text = acct.newToken;
      parts.push(h("div", { class: "token-box" },
        h("p", { text: "Your new token. Copy it now: it is shown only once." }),
        h("code", { class: "secret new-token", text }),
        h("button", { type: "button", class: "small", text: "Copy", onclick: async () => toast((await copyText(text)) ? "Token copied." : "Could not copy; select it instead.") }),
        h("p", { class: "hint" }, "Use it in the desktop app (Server > Change server > API token), with ", code("pelmo --token"),
          ", or as ", code("Authorization: Bearer"), `. It acts with ${admin ? "its account's role" : "your role"} and stops working when revoked.`)));
    }
    const form = h("form", { class: "new-box" },
      h("h3", { text: "New API token" }),
      h("input", { name: "name", maxlength: 64, placeholder: "What it is for: wall display, script", "aria-label": "Token name" }), " ",
      admin ? selectOf(users.filter((u) => !u.disabled).map((u) => [u.id, `for ${u.username} (${roleLabel(u.role)})`]), me.id, { name: "user", "aria-label": "Account" }) : null, " ",
      h("button", { type: "submit", class: "primary", text: "Create" }),
      h("p", { class: "hint", text: "A token signs in without a password, for scripts and wall displays. It has the role of its account. Only its start is kept for this list." }));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const name = form.elements.name.value;
      acct.act(async () => {
        const answer = admin
          ? await send("POST", "/api/admin/tokens", { name, user_id: Number(form.elements.user.value) })
          : await send("POST", "/api/me/tokens", { name });
        acct.newToken = answer.token;
      }, null);
    });
    parts.push(form);
    if (tokens.length === 0) {
      parts.push(h("p", { class: "empty", text: "No API tokens yet." }));
      return parts;
    }
    const revoke = (t) => {
      if (!confirm("Revoke this token? Anything using it stops working at once.")) return;
      acct.act(async () => {
        await api(admin ? `/api/admin/tokens/${t.id}` : `/api/me/tokens/${t.id}`, { method: "DELETE" });
        acct.newToken = null;
      }, "Revoked.");
    };
    const rows = tokens.map((t) => h("tr", { class: t.revoked_at ? "off" : null, "data-token": t.id },
      h("td", { text: t.name }),
      admin ? h("td", { text: t.username + (t.user_id === me.id ? " (you)" : "") }) : null,
      h("td", {}, code(t.prefix)),
      h("td", { text: fmtTime(t.created_at) + (t.created_by && t.created_by !== t.username ? ` by ${t.created_by}` : "") }),
      h("td", { text: when(t.last_used_at) }),
      h("td", {}, t.revoked_at
        ? `revoked ${fmtTime(t.revoked_at)}`
        : h("button", { type: "button", class: "small danger", text: "Revoke", onclick: () => revoke(t) }))));
    parts.push(table(["Name", ...(admin ? ["Account"] : []), "Starts", "Created", "Last used", ""], rows));
    return parts;
  },

  async creds() {
    const [creds, server] = await Promise.all([api("/api/admin/credentials"), api("/api/admin/server")]);
    if (!M.loaded) await loadMaps();
    const parts = [];
    if (!server.vault_open) parts.push(h("p", { class: "error", text: `The vault is closed: ${server.vault_problem || "no key"}` }));
    parts.push(h("p", { class: "hint" },
      "Passwords are encrypted on the server with a key kept outside the database. Read-only accounts (a RouterOS user in the ",
      code("read"),
      " group) are what read-only users open devices with; full accounts are for administrators. Set one for a single device in its details, or for every device on a map here."));
    const maps = [...(M.maps || [])].sort((a, b) => String(a.name).localeCompare(String(b.name)));
    const form = h("form", { class: "new-box" },
      h("h3", { text: "An account for every device on a map" }),
      selectOf(maps.map((m) => [m.id, m.name]), maps.length ? maps[0].id : "", { name: "map", "aria-label": "Map" }), " ",
      selectOf([["routeros", "RouterOS"], ["web", "Web page"]], "routeros", { name: "kind", "aria-label": "Kind" }), " ",
      selectOf([["read", "read-only"], ["full", "full"]], "read", { name: "access", "aria-label": "Access" }), " ",
      h("input", { name: "username", placeholder: "User name", "aria-label": "User name", autocomplete: "off" }), " ",
      h("input", { name: "secret", type: "password", placeholder: "Password", "aria-label": "Password", autocomplete: "new-password" }), " ",
      h("button", { type: "submit", class: "primary", text: "Save" }),
      h("p", { class: "hint", text: "A device's own account wins over its map's; the nearest map wins over a region above it." }));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const body = {
        scope_kind: "map",
        scope_id: Number(form.elements.map.value),
        kind: form.elements.kind.value,
        access: form.elements.access.value,
        username: form.elements.username.value,
        secret: form.elements.secret.value || null,
      };
      form.elements.secret.value = "";
      acct.act(() => send("PUT", "/api/admin/credentials", body), "Saved.");
    });
    parts.push(form);
    if (creds.length === 0) {
      parts.push(h("p", { class: "empty", text: "No device accounts yet." }));
      return parts;
    }
    const rows = [];
    for (const c of creds) {
      const target = c.scope_kind === "device"
        ? (deviceById.get(c.scope_id) || {}).name || `device ${c.scope_id}`
        : `map ${(M.mapById && M.mapById.get(c.scope_id) || {}).name || c.scope_id}, and its groups`;
      const show = h("button", { type: "button", class: "small", text: "Show password" });
      const secretRow = h("tr", { class: "hidden secret-row" }, h("td", { colspan: 6 }));
      wireCredButtons(show, secretRow, c.id, (t) => acct.say(t));
      rows.push(h("tr", { "data-cred": c.id },
        h("td", { text: target }),
        h("td", { text: kindName(c.kind) }),
        h("td", { text: accessName(c.access) }),
        h("td", { text: c.username }),
        h("td", { text: `${fmtTime(c.updated_at)} by ${c.updated_by}` }),
        h("td", { class: "c-act" }, show, h("button", {
          type: "button", class: "small danger", text: "Remove",
          onclick: () => {
            if (!confirm("Remove this saved account? Launches stop using it.")) return;
            acct.act(() => api(`/api/admin/credentials/${c.id}`, { method: "DELETE" }), "Removed.");
          },
        }))), secretRow);
    }
    parts.push(table(["For", "Kind", "Access", "User", "Changed", ""], rows));
    return parts;
  },

  async audit() {
    acct.auditRows = await auditPage(null);
    return auditView();
  },

  async server() {
    const s = await api("/api/admin/server");
    const listens = `${s.bind} (HTTP)` + (s.tls_bind ? `, ${s.tls_bind} (HTTPS)` : "");
    const pairs = [
      ["Version", s.version],
      ["Listens on", listens],
      s.tls_fingerprint ? ["Certificate", h("span", { class: "fingerprint", text: s.tls_fingerprint })] : null,
      ["Accounts", s.auth_required ? "required for every request" : "none: this engine answers only on this computer"],
      ["Vault", s.vault_open ? `open, key ${s.vault_key_id} from ${s.vault_source}` : `closed${s.vault_problem ? `: ${s.vault_problem}` : ""}`],
    ].filter(Boolean);
    return [
      h("dl", { class: "kv server-info" }, pairs.map(([k, v]) => [h("dt", { text: k }), h("dd", {}, v)])),
      h("p", { class: "hint", text: `The addresses and port are set in ${s.configured_in}. They are not changed from here: a wrong value would lock everyone out, and the firewall, the SSH tunnel and every client's saved address must change with them.` }),
    ];
  },

  async password() {
    const me = session.me;
    if (!me.auth_required) return [h("p", { text: "This engine runs on this computer and has no accounts." })];
    const has = me.has_password;
    const pw = (name, label, auto) => field(label, h("input", { name, type: "password", minlength: name === "current" ? null : 10, required: true, autocomplete: auto }));
    const form = h("form", { class: "new-box password-form" },
      has ? pw("current", "Current password", "current-password")
        : h("p", { class: "hint", text: "Your account has no password yet: you signed in with an API token. Set one to sign in with your user name." }),
      pw("new", "New password", "new-password"),
      pw("again", "Again", "new-password"),
      h("p", { class: "hint", text: "At least 10 characters. Your other sessions end; this one stays." }),
      h("button", { type: "submit", class: "primary", text: has ? "Change password" : "Set password" }));
    form.addEventListener("submit", async (e) => {
      e.preventDefault();
      const fresh = form.elements.new.value;
      if (fresh !== form.elements.again.value) {
        acct.say("The two new passwords differ.");
        return;
      }
      const current = has ? form.elements.current.value : "";
      const ok = await acct.act(() => send("PUT", "/api/me/password", { current, new: fresh }), null, false);
      if (!ok) return;
      me.has_password = true;
      await acct.draw();
      acct.say("Password changed.", true);
    });
    return [form];
  },
};

async function auditPage(before) {
  let q = `limit=${AUDIT_PAGE}`;
  if (acct.auditFilter) q += `&action=${encodeURIComponent(acct.auditFilter)}`;
  if (before != null) q += `&before=${before}`;
  const rows = await api(`/api/admin/audit?${q}`);
  acct.lastAuditPage = rows.length;
  return rows;
}

function auditView() {
  const filter = selectOf(AUDIT_FILTERS, acct.auditFilter, { "aria-label": "Show" });
  filter.addEventListener("change", () => {
    acct.auditFilter = filter.value;
    acct.draw();
  });
  const warn = (action) => /failed|denied|refused|locked/u.test(action);
  const rows = acct.auditRows.map((r) => h("tr", { class: warn(r.action) ? "warn" : null, "data-audit": r.id },
    h("td", { text: fmtTime(r.at) }),
    h("td", { text: r.actor }),
    h("td", { class: "code", text: r.action }),
    h("td", { text: r.target }),
    h("td", { text: r.detail }),
    h("td", { text: r.ip })));
  const older = async () => {
    const gen = acct.gen;
    try {
      const more = await auditPage(acct.auditRows[acct.auditRows.length - 1].id);
      if (gen !== acct.gen) return;
      acct.auditRows = acct.auditRows.concat(more);
      document.getElementById("acct-body").replaceChildren(...auditView().filter(Boolean));
    } catch (e) {
      acct.say(errorText(e));
    }
  };
  return [
    h("div", { class: "new-box" }, filter, " ", h("button", { type: "button", text: "Refresh", onclick: () => acct.draw() }),
      h("p", { class: "hint", text: "Sign-ins, tokens, accounts, device accounts, launches and refused requests. Nothing here can be changed or deleted." })),
    rows.length === 0 ? h("p", { class: "empty", text: "Nothing yet." }) : table(["When", "Who", "What", "On", "Detail", "From"], rows),
    acct.lastAuditPage === AUDIT_PAGE ? h("button", { type: "button", text: "Older", onclick: older }) : null,
  ];
}

// ---- Device accounts in a device's details ----

const CRED_NOTES = {
  "routeros/read": "A RouterOS user in the read group. Read-only users open WinBox and WebFig with it, and can see it on their own computer.",
  "routeros/full": "A RouterOS user with full rights. Only administrators open devices with it.",
  read: "A user that can only look.",
  full: "A user with full rights, for administrators.",
};

async function renderDeviceAccounts(device) {
  const block = document.getElementById("d-accounts");
  if (!block) return;
  const current = () => block.isConnected && document.getElementById("d-accounts") === block;
  if (!isAdmin()) {
    let options;
    try {
      options = await api(`/api/launch/options?device=${device.id}`);
    } catch {
      return;
    }
    if (!current()) return;
    const of = (purpose) => options.find((o) => o.purpose === purpose);
    const how = (o) => (o && o.access ? `with the ${accessName(o.access)} account` : "at the login screen");
    let text = `WinBox opens ${how(of("winbox"))}; the web page opens ${how(of("web"))}.`;
    if (!options.some((o) => o.access)) {
      text += options.some((o) => String(o.note || "").includes("no read-only"))
        ? " This device has no read-only account yet; an administrator can add one."
        : " No account is saved for this device.";
    }
    block.replaceChildren(h("p", { text }));
    return;
  }
  const msg = h("p", { class: "msg" });
  const say = (text, ok = false) => {
    msg.textContent = text;
    msg.className = `msg ${ok ? "ok" : "error"}`;
  };
  let rows;
  try {
    rows = await api(`/api/admin/credentials/effective?device=${device.id}`);
  } catch (e) {
    if (!current()) return;
    block.replaceChildren(msg);
    say(errorText(e));
    return;
  }
  if (!current()) return;
  const list = [];
  for (const r of rows) {
    const c = r.credential;
    if (r.kind === "ssh" && !c) continue;
    const own = Boolean(c) && c.scope_kind === "device" && c.scope_id === device.id;
    const from = !c ? "not set" : own ? `${c.username} · this device` : `${c.username} · map ${(M.mapById && M.mapById.get(c.scope_id) || {}).name || c.scope_id}`;
    const formRow = h("div", { class: "cred-form hidden" });
    const secretRow = h("div", { class: "secret-row hidden" });
    const buttons = [h("button", {
      type: "button", class: "small", text: own ? "Change" : c ? "Set for this device" : "Add",
      onclick: () => credForm(formRow, device, r.kind, r.access, own ? c : null, block, say),
    })];
    if (c) {
      const show = h("button", { type: "button", class: "small", text: "Show" });
      wireCredButtons(show, secretRow, c.id, say, "Show");
      buttons.push(show);
    }
    if (own) {
      buttons.push(h("button", {
        type: "button", class: "small danger", text: "Remove",
        onclick: async () => {
          if (!confirm("Remove this saved account? Launches stop using it.")) return;
          try {
            await api(`/api/admin/credentials/${c.id}`, { method: "DELETE" });
          } catch (e) {
            say(errorText(e));
            return;
          }
          renderDeviceAccounts(device);
        },
      }));
    }
    list.push(h("div", { class: "cred-line", "data-kind": `${r.kind}/${r.access}` },
      h("span", { class: "cred-what", text: `${KIND_SHORT[r.kind] || r.kind} ${accessName(r.access)}` }), " ",
      h("span", { class: "cred-who", text: from }), " ", buttons), formRow, secretRow);
  }
  block.replaceChildren(...list, msg);
}

function credForm(box, device, kind, access, own, block, say) {
  const user = h("input", { name: "username", value: own ? own.username : "", placeholder: "User name", "aria-label": "User name", autocomplete: "off" });
  const pass = h("input", { name: "secret", type: "password", placeholder: own ? "Password (empty keeps it)" : "Password", "aria-label": "Password", autocomplete: "new-password" });
  const note = CRED_NOTES[`${kind}/${access}`] || CRED_NOTES[access];
  const form = h("form", {}, user, " ", pass, " ",
    h("button", { type: "submit", class: "small primary", text: "Save" }), " ",
    h("button", { type: "button", class: "small", text: "Cancel", onclick: () => { box.replaceChildren(); box.classList.add("hidden"); } }),
    h("p", { class: "hint", text: note }));
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const body = { scope_kind: "device", scope_id: device.id, kind, access, username: user.value, secret: pass.value || null };
    pass.value = "";
    try {
      await send("PUT", "/api/admin/credentials", body);
    } catch (err) {
      say(errorText(err));
      return;
    }
    await renderDeviceAccounts(device);
    const line = block.querySelector(".msg");
    if (line) {
      line.textContent = "Saved, encrypted on the server.";
      line.className = "msg ok";
    }
  });
  box.replaceChildren(form);
  box.classList.remove("hidden");
  user.focus();
}

function setupAccount() {
  setupSignIn();
  document.getElementById("user-btn").addEventListener("click", () => togglePanel("user-panel"));
  document.getElementById("acct-close").addEventListener("click", () => acct.close());
  const overlay = document.getElementById("account");
  overlay.addEventListener("click", (e) => {
    if (e.target === overlay) acct.close();
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && acct.isOpen()) acct.close();
  });
}
