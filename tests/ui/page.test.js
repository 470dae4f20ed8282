"use strict";
// The page in a real browser: its skeleton, its scripts, and the look the
// style sheet gives it in both themes.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture, screenshot } = require("./harness");

const ui = fixture();
const { daemon } = ui;

// Every element id the page's scripts address.
const ids = [
  "view-maps", "view-devices", "search-input", "search-results", "faults", "fault-panel", "engine", "user-btn",
  "user-name", "user-role", "user-panel", "settings-btn", "settings-panel", "add", "mapview", "map-up", "map-path",
  "map-switch", "map-title", "map-panel", "map-fav", "map-summary", "map-paused", "sweep-bar", "map-lens", "map-anim",
  "map-pause", "map-link", "map-lock", "map-order", "map-fit", "fx", "map-svg", "map-root", "layer-links",
  "layer-flow", "layer-items", "legend", "minimap", "map-hint", "link-pop", "link-pop-del", "map-empty", "list",
  "rows", "empty", "detail", "dialog", "form", "ctx", "hovercard", "keys", "signin", "signin-form", "signin-user",
  "signin-token", "signin-error", "signin-switch", "account", "acct-tabs", "acct-body", "acct-close", "acct-msg",
];

test("the page links its style sheet and ends with its four classic scripts in order, with no complaint", async (t) => {
  const p = await ui.page(t, daemon);
  const page = await p.page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    sheets: [...document.head.querySelectorAll("link[rel=stylesheet]")].map((l) => l.getAttribute("href")),
    scripts: [...document.scripts].map((s) => [s.getAttribute("src"), s.type, s.async, s.defer]),
    lastScripts: [...document.body.children].slice(-4).map((e) => e.getAttribute("src")),
    logic: Object.isFrozen(PelmoLogic) && typeof PelmoLogic.liveTree,
  }));
  assert.deepEqual(page, {
    lang: "en-ZA",
    title: "Pelmo",
    sheets: ["/style.css"],
    scripts: ["/logic.js", "/ux.js", "/admin.js", "/app.js"].map((src) => [src, "", false, false]),
    lastScripts: ["/logic.js", "/ux.js", "/admin.js", "/app.js"],
    logic: "function",
  });
  assert.deepEqual(p.problems(), []);
});

test("every element the scripts address is on the page once, with its first text", async (t) => {
  const p = await ui.page(t, daemon);
  const counts = await p.page.evaluate((list) => list.map((id) => document.querySelectorAll(`#${id}`).length), ids);
  assert.deepEqual(Object.fromEntries(ids.map((id, i) => [id, counts[i]])), Object.fromEntries(ids.map((id) => [id, 1])));
  // The page as served: once app.js runs, the start sequence rewrites some of these texts.
  const texts = await p.page.evaluate(async () => {
    const document = new DOMParser().parseFromString(await (await fetch("/")).text(), "text/html");
    const text = (id) => document.getElementById(id).textContent.trim();
    return {
      tabs: [text("view-maps"), text("view-devices")],
      engine: text("engine"),
      add: [text("add"), document.getElementById("add").classList.contains("admin-only")],
      search: document.getElementById("search-input").placeholder,
      buttons: ["map-order", "map-fit", "link-pop-del"].map(text),
      adminOnly: ["map-pause", "map-link", "map-lock"].every((id) => document.getElementById(id).classList.contains("admin-only")),
      lenses: [...document.querySelectorAll("#map-lens option")].map((o) => [o.value, o.textContent]),
      anims: [...document.querySelectorAll("#map-anim option")].map((o) => [o.value, o.textContent]),
      columns: [...document.querySelectorAll("#list thead th")].map((th) => th.textContent),
      empty: document.getElementById("empty").innerHTML,
      layers: [...document.getElementById("map-root").children].map((g) => g.id),
      stage: [...document.getElementById("fx").parentElement.children].slice(0, 2).map((e) => e.id),
      detail: document.getElementById("detail").getAttribute("aria-label"),
      hiddenAtStart: ["detail", "dialog", "ctx", "hovercard", "keys", "signin", "account", "user-btn", "list"]
        .filter((id) => !document.getElementById(id).classList.contains("hidden")),
    };
  });
  assert.deepEqual(texts, {
    tabs: ["Maps", "Devices"],
    engine: "connecting…",
    add: ["Add device", true],
    search: "Search devices, addresses and maps",
    buttons: ["Poll order", "Fit", "Delete link"],
    adminOnly: true,
    lenses: [["state", "State"], ["latency", "Latency"], ["loss", "Loss"], ["changes", "Changes"], ["uptime", "Uptime"]],
    anims: [["sweep", "Sweep"], ["changes", "Changes only"], ["off", "Still"]],
    columns: ["", "Name", "Address", "State", "RTT", "Loss", "Last 2 min", "SNMP", ""],
    empty: "No devices yet. Click <b>Add device</b> to start monitoring.",
    layers: ["layer-links", "layer-flow", "layer-items"],
    stage: ["fx", "map-svg"],
    detail: "Device details",
    hiddenAtStart: [],
  });
});

// The two themes' values of every custom property, as the sheet states them.
const light = {
  "--bg": "#f4f6f9", "--panel": "#ffffff", "--panel-2": "#f8fafc", "--fg": "#172030", "--muted": "#667085",
  "--faint": "#98a2b3", "--line": "#e4e7ec", "--line-strong": "#cfd4dc", "--hover": "#f1f4f8", "--accent": "#2f6bff",
  "--accent-soft": "rgba(47, 107, 255, 0.12)", "--accent-fg": "#ffffff", "--up": "#12b76a", "--suspect": "#f79009",
  "--down": "#f04438", "--unknown": "#98a2b3", "--up-soft": "rgba(18, 183, 106, 0.10)",
  "--suspect-soft": "rgba(247, 144, 9, 0.16)", "--down-soft": "rgba(240, 68, 56, 0.16)", "--link": "#8f9bb0",
  "--canvas": "#f8fafc", "--grid": "#e6eaf0", "--node": "#ffffff", "--door": "#f3f5ff", "--door-line": "#7a8ff5",
  "--shadow": "0 1px 2px rgba(16, 24, 40, 0.06), 0 4px 12px rgba(16, 24, 40, 0.06)", "--spark": "#2f6bff",
  "--spark-lost": "#f04438", "--lb1": "#d7f5e6", "--lb2": "#e3f0ff", "--lb3": "#fff0cc", "--lb4": "#ffd9d4",
  "--tag-slate": "#64748b", "--tag-blue": "#3b74ff", "--tag-violet": "#7c5cff", "--tag-teal": "#0fa5a0",
  "--tag-amber": "#f2a20c", "--tag-rose": "#e2468b", "--note-ink": "#2b2f36",
};
const dark = {
  "--bg": "#0b0f14", "--panel": "#11161d", "--panel-2": "#151b23", "--fg": "#e6edf3", "--muted": "#8b95a5",
  "--faint": "#5c6676", "--line": "#222a35", "--line-strong": "#2f3948", "--hover": "#18202a", "--accent": "#5b8cff",
  "--accent-soft": "rgba(91, 140, 255, 0.16)", "--accent-fg": "#ffffff", "--up": "#32d583", "--suspect": "#fdb022",
  "--down": "#f97066", "--unknown": "#5c6676", "--up-soft": "rgba(50, 213, 131, 0.10)",
  "--suspect-soft": "rgba(253, 176, 34, 0.16)", "--down-soft": "rgba(249, 112, 102, 0.18)", "--link": "#5f6b7d",
  "--canvas": "#0d1218", "--grid": "#18202b", "--node": "#151b23", "--door": "#161b2e", "--door-line": "#6d7fe0",
  "--shadow": "0 1px 2px rgba(0, 0, 0, 0.4), 0 6px 16px rgba(0, 0, 0, 0.35)", "--spark": "#5b8cff",
  "--spark-lost": "#f97066", "--lb1": "#123527", "--lb2": "#13284a", "--lb3": "#43320c", "--lb4": "#4a1b18",
  "--tag-slate": "#8492a6", "--tag-blue": "#5b8cff", "--tag-violet": "#9b85ff", "--tag-teal": "#2dc2bb",
  "--tag-amber": "#f5b53d", "--tag-rose": "#f06fa8", "--note-ink": "#e9edf2",
};
const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

// A small map drawn with the sheet's class contract, so that a screenshot
// shows every state in the theme.
function drawSample(page) {
  return page.evaluate(() => {
    const ns = "http://www.w3.org/2000/svg";
    const make = (tag, attrs, parent) => {
      const e = document.createElementNS(ns, tag);
      for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
      parent.appendChild(e);
      return e;
    };
    const root = document.getElementById("map-root");
    root.setAttribute("transform", "translate(140,170)");
    const items = [
      ["core", "up", "device up", 0, 0],
      ["edge-1", "suspect · 12 s", "device suspect", 180, -70],
      ["edge-2", "down · 3 min", "device down fresh pop", 180, 70],
      ["ap-2", "✓ down · 3 min", "device down acked behind", 360, 70],
      ["nas", "paused", "device paused", 360, -70],
      ["Branch", "1 of 4 down", "submap down", 540, 0],
      ["Rack B: power on circuit 4", "", "label note", 0, 140],
    ];
    const links = [[0, 1, "w2"], [0, 2, "w2 down"], [2, 3, "w1 shadow"], [1, 4, "w1 warn"], [4, 5, "w3 backup carrying"],
      [3, 5, "w1"]];
    const layerLinks = document.getElementById("layer-links");
    for (const [a, b, cls] of links) {
      const [, , , ax, ay] = items[a];
      const [, , , bx, by] = items[b];
      make("path", { class: `link ${cls}`, d: `M${ax},${ay}L${bx},${by}` }, layerLinks);
    }
    const layerItems = document.getElementById("layer-items");
    for (const [name, sub, cls, x, y] of items) {
      const g = make("g", { class: `item ${cls}`, transform: `translate(${x},${y})` }, layerItems);
      if (cls.startsWith("label")) g.setAttribute("data-tag", "amber");
      if (cls.startsWith("device")) g.setAttribute("data-tag", "teal");
      const body = make("g", { class: "body" }, g);
      const w = cls.startsWith("label") ? 190 : 120;
      make("rect", { class: "box", x: -w / 2, y: -20, width: w, height: 40, rx: 4 }, body);
      make("rect", { class: "tag", x: -w / 2, y: -20, width: 3.5, height: 40, rx: 1.5 }, body);
      make("circle", { class: "note-dot", cx: -w / 2 + 6, cy: -14, r: 2.4 }, body);
      const t1 = make("text", { y: sub ? -3 : 4, "font-size": 11 }, body);
      t1.textContent = name;
      if (sub) {
        const t2 = make("text", { class: "sub", y: 11, "font-size": 10 }, body);
        t2.textContent = sub;
      }
      const mark = make("text", { class: "ack-mark", x: w / 2 - 8, y: -8 }, g);
      mark.textContent = "✓";
    }
    document.querySelector(".item.device.up").classList.add("has-note");
    const legend = document.getElementById("legend");
    for (const [cls, text] of [["up", "up"], ["suspect", "suspect"], ["new", "down, new"], ["acked", "down, acknowledged"],
      ["behind", "behind a failure"], ["paused", "paused"]]) {
      const entry = document.createElement("span");
      const swatch = document.createElement("i");
      swatch.className = `lgb ${cls}`;
      entry.append(swatch, text);
      legend.append(entry);
    }
    document.getElementById("map-summary").textContent = "6 devices · 2 down · 1 suspect · 1 paused";
    setSweep(0.625);
    document.querySelector("#faults .faults-text").textContent = "1 new";
    document.getElementById("faults").classList.add("new");
    document.getElementById("view-maps").classList.add("on");
    document.getElementById("map-title").textContent = "Head office";
  });
}

test("both themes apply their custom properties, chosen or from the system", async (t) => {
  const cases = [
    { name: "light system, no choice", colorScheme: "light", theme: null, want: light, scheme: "light dark", shot: "theme-light" },
    { name: "dark system, no choice", colorScheme: "dark", theme: null, want: dark, scheme: "light dark", shot: "theme-dark" },
    { name: "dark system, light chosen", colorScheme: "dark", theme: "light", want: light, scheme: "light" },
    { name: "light system, dark chosen", colorScheme: "light", theme: "dark", want: dark, scheme: "dark" },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const p = await ui.page(t, daemon, { colorScheme: c.colorScheme });
      const got = await p.page.evaluate(({ theme, names }) => {
        if (theme) document.documentElement.dataset.theme = theme;
        const style = getComputedStyle(document.documentElement);
        return {
          props: Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()])),
          lb0: getComputedStyle(document.body).getPropertyValue("--lb0").trim(),
          scheme: style.colorScheme,
          body: getComputedStyle(document.body).backgroundColor,
          stage: getComputedStyle(document.querySelector(".map-stage")).backgroundColor,
        };
      }, { theme: c.theme, names: Object.keys(c.want) });
      assert.deepEqual(got.props, c.want);
      assert.equal(got.lb0, c.want["--node"]);
      assert.equal(got.scheme, c.scheme);
      assert.equal(got.body, rgb(c.want["--bg"]));
      assert.equal(got.stage, rgb(c.want["--canvas"]));
      if (c.shot) {
        await drawSample(p.page);
        await screenshot(p.page, c.shot);
      }
      assert.deepEqual(p.problems(), []);
    });
  }
});

test("an inline accent wins over both themes; without it each theme has its own", async (t) => {
  for (const [theme, own] of [["light", "#2f6bff"], ["dark", "#5b8cff"]]) {
    const p = await ui.page(t, daemon, { colorScheme: theme });
    const got = await p.page.evaluate(() => {
      const root = document.documentElement;
      const fill = () => getComputedStyle(document.getElementById("add")).backgroundColor;
      root.style.setProperty("--accent", "#7c5cff");
      root.style.setProperty("--accent-soft", "#7c5cff24");
      const violet = [fill(), getComputedStyle(root).getPropertyValue("--accent-soft").trim()];
      root.style.removeProperty("--accent");
      root.style.removeProperty("--accent-soft");
      return { violet, own: fill() };
    });
    assert.deepEqual(got, { violet: ["rgb(124, 92, 255)", "#7c5cff24"], own: rgb(own) }, theme);
  }
});

test("a viewer never sees an admin-only control, even one shown by removing hidden", async (t) => {
  const p = await ui.page(t, daemon);
  const shown = await p.page.evaluate(() => {
    const display = (id) => getComputedStyle(document.getElementById(id)).display;
    const add = document.getElementById("add");
    const before = display("add");
    add.classList.add("hidden");
    const hidden = display("add");
    add.classList.remove("hidden");
    document.body.classList.add("viewer");
    const viewer = ["add", "map-pause", "map-link", "map-lock"].map(display);
    return { before, hidden, viewer, order: display("map-order") };
  });
  assert.deepEqual(shown, { before: "block", hidden: "none", viewer: ["none", "none", "none", "none"], order: "block" });
});

test("map items and links follow the class contract, links at the same width at every zoom", async (t) => {
  const p = await ui.page(t, daemon);
  await drawSample(p.page);
  const got = await p.page.evaluate(() => {
    // The colour the browser computes for a CSS colour text.
    const colour = (css) => {
      const probe = document.createElement("i");
      probe.style.color = css;
      document.body.append(probe);
      const value = getComputedStyle(probe).color;
      probe.remove();
      return value;
    };
    const box = (sel) => getComputedStyle(document.querySelector(`${sel} .box`));
    const behind = box(".item.behind");
    const fresh = box(".item.fresh");
    const root = document.getElementById("map-root");
    root.setAttribute("transform", "scale(2)");
    root.style.setProperty("--px", "0.50000");
    const w2 = document.querySelector(".link.w2:not(.down)");
    return {
      behind: [behind.strokeDasharray, behind.strokeWidth,
        behind.fill === colour("color-mix(in srgb, var(--down) 5%, var(--node))")],
      ackMark: getComputedStyle(document.querySelector(".item.behind .ack-mark")).display,
      otherMark: getComputedStyle(document.querySelector(".item.up .ack-mark")).display,
      fresh: fresh.fill === colour("color-mix(in srgb, var(--down) 26%, var(--node))"),
      pop: getComputedStyle(document.querySelector(".item.pop .body")).transform,
      noteTag: getComputedStyle(document.querySelector(".item.note .tag")).display,
      deviceTag: getComputedStyle(document.querySelector(".item.up .tag")).fill,
      w2: [getComputedStyle(w2).strokeWidth, w2.getScreenCTM().a],
      backup: getComputedStyle(document.querySelector(".link.backup")).strokeWidth,
      unscaled: (() => {
        root.style.removeProperty("--px");
        return getComputedStyle(w2).strokeWidth;
      })(),
    };
  });
  assert.deepEqual(got, {
    behind: ["2px, 3px", "1.1px", true],
    ackMark: "block",
    otherMark: "none",
    fresh: true,
    pop: "matrix(1.14, 0, 0, 1.14, 0, 0)",
    noteTag: "none",
    deviceTag: "rgb(15, 165, 160)",
    w2: ["1.2px", 2],
    backup: "1.1px",
    unscaled: "2.4px",
  });
});

test("at 1050 px the map summary goes and the key moves to the top; at 1051 px they are back", async (t) => {
  for (const [width, summary, legendTop] of [[1050, "none", "12px"], [1051, "block", "auto"]]) {
    const p = await ui.page(t, daemon, { viewport: { width, height: 700 } });
    await drawSample(p.page);
    const got = await p.page.evaluate(() => ({
      summary: getComputedStyle(document.getElementById("map-summary")).display,
      legendTop: getComputedStyle(document.getElementById("legend")).top,
      sweep: getComputedStyle(document.querySelector(".sweep")).width,
    }));
    assert.equal(got.summary, summary, `${width}`);
    assert.equal(got.sweep, width === 1050 ? "60px" : "110px");
    if (legendTop === "12px") assert.equal(got.legendTop, "12px");
    else assert.notEqual(got.legendTop, "12px");
  }
});
