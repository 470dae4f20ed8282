"use strict";
// The page's decisions, apart from its drawing: app.js draws; this decides.
// Every function is pure: no page element, request, storage or clock; the
// caller passes everything in (the time too) and gets a fresh value back.
// Tables are Maps keyed by id; sets of link keys are Sets. The neighbour
// order and the group-door rule are the daemon's, so ties break the same way
// on the page as in the server's sweep order and groups.

// Takes nothing from the other scripts.

const PelmoLogic = (() => {
  // What a map item may hold, as the daemon's store and API keep it.
  const mapItemLimits = Object.freeze({ labelChars: 2000, fontPxMin: 6, fontPxMax: 40, fontPxDefault: 11 });

  // The key of the link between two items, whatever its direction.
  const linkKey = (a, b) => (a < b ? `${a}-${b}` : `${b}-${a}`);

  // Neighbour lists per item: left to right, top to bottom, then by id.
  function adjacency(nodes, links) {
    const pos = new Map();
    for (const n of nodes) pos.set(n.id, n);
    const primary = new Map();
    const backup = new Map();
    const all = new Map();
    for (const id of pos.keys()) {
      primary.set(id, []);
      backup.set(id, []);
      all.set(id, []);
    }
    for (const l of links) {
      if (!pos.has(l.a) || !pos.has(l.b) || l.a === l.b) continue;
      const side = l.backup === true ? backup : primary;
      side.get(l.a).push(l.b);
      side.get(l.b).push(l.a);
      all.get(l.a).push(l.b);
      all.get(l.b).push(l.a);
    }
    const order = (p, q) => {
      const a = pos.get(p);
      const b = pos.get(q);
      return a.x - b.x || a.y - b.y || p - q;
    };
    for (const table of [primary, backup, all]) {
      for (const list of table.values()) list.sort(order);
    }
    return { primary, backup, all };
  }

  // The path the sweep takes now: breadth-first from the start over primary
  // links, then over backup links for what is left; a down item is reached
  // but not passed (the start is passed even when down).
  function liveTree(start, nodes, links, isDown) {
    const parent = new Map();
    const hops = new Map();
    const used = new Set();
    if (start == null || !nodes.some((n) => n.id === start)) return { parent, hops, used };
    const { primary, backup } = adjacency(nodes, links);
    const passes = (id) => id === start || !isDown(id);
    const reach = (from, to) => {
      hops.set(to, hops.get(from) + 1);
      parent.set(to, from);
      used.add(linkKey(from, to));
    };
    hops.set(start, 0);
    let queue = [start];
    for (;;) {
      const pass = [];
      for (let i = 0; i < queue.length; i++) {
        const id = queue[i];
        pass.push(id);
        if (!passes(id)) continue;
        for (const n of primary.get(id)) {
          if (hops.has(n)) continue;
          reach(id, n);
          queue.push(n);
        }
      }
      // What backup links reach waits for the next primary pass to go on.
      const next = [];
      for (const id of pass) {
        if (!passes(id)) continue;
        for (const n of backup.get(id)) {
          if (hops.has(n)) continue;
          reach(id, n);
          next.push(n);
        }
      }
      if (next.length === 0) return { parent, hops, used };
      queue = next;
    }
  }

  // None counts as farther than every number of hops.
  const byHops = (a, b) => (a == null ? (b == null ? 0 : 1) : b == null ? -1 : a - b);

  // Which down items are root causes and which are down behind one.
  function faultRoles(nodes, links, isDown, hopsOf) {
    const { all } = adjacency(nodes, links);
    const role = new Map();
    const behind = new Map();
    const down = new Set();
    for (const n of nodes) if (!down.has(n.id) && isDown(n.id)) down.add(n.id);
    for (const id of down) {
      const near = all.get(id);
      role.set(id, near.length === 0 || near.some((n) => !down.has(n)) ? "root" : "behind");
    }
    const gathered = new Set();
    const roots = [];
    for (const id of down) {
      if (gathered.has(id)) continue;
      const island = [];
      const stack = [id];
      gathered.add(id);
      while (stack.length > 0) {
        const x = stack.pop();
        island.push(x);
        for (const n of all.get(x)) {
          if (!down.has(n) || gathered.has(n)) continue;
          gathered.add(n);
          stack.push(n);
        }
      }
      const own = island.filter((m) => role.get(m) === "root");
      if (own.length === 0) {
        // Entirely down with no edge: the member nearest the start stands for it.
        const first = [...island].sort((p, q) => byHops(hopsOf(p), hopsOf(q)) || p - q)[0];
        role.set(first, "root");
        own.push(first);
      }
      roots.push(...own);
    }
    const origin = new Map(roots.map((r) => [r, r]));
    const queue = [...roots];
    for (let i = 0; i < queue.length; i++) {
      const x = queue[i];
      for (const n of all.get(x)) {
        if (!down.has(n) || origin.has(n)) continue;
        origin.set(n, origin.get(x));
        queue.push(n);
      }
    }
    for (const [id, r] of role) if (r === "behind") behind.set(id, origin.get(id));
    return { role, behind };
  }

  // Depth of each map in the group-door tree (0 for roots); a circle of maps
  // that no root reaches is opened at its first map in list order.
  function mapDepths(maps, items) {
    const doors = new Map();
    const entered = new Set();
    for (const it of items) {
      if (it.kind !== "submap" || it.submap_id == null) continue;
      if (!doors.has(it.map_id)) doors.set(it.map_id, []);
      doors.get(it.map_id).push(it.submap_id);
      entered.add(it.submap_id);
    }
    const known = new Set(maps.map((m) => m.id));
    const depth = new Map();
    const walk = (queue) => {
      for (let i = 0; i < queue.length; i++) {
        const id = queue[i];
        for (const target of doors.get(id) || []) {
          if (!known.has(target) || depth.has(target)) continue;
          depth.set(target, depth.get(id) + 1);
          queue.push(target);
        }
      }
    };
    const queue = [];
    for (const m of maps) {
      if (depth.has(m.id) || (!(m.sort_order < 1000) && entered.has(m.id))) continue;
      depth.set(m.id, 0);
      queue.push(m.id);
    }
    walk(queue);
    for (const m of maps) {
      if (depth.has(m.id)) continue;
      depth.set(m.id, 0);
      walk([m.id]);
    }
    return depth;
  }

  // A door leads into a group only when it leads deeper.
  function entersGroup(depth, from, to) {
    return depth.has(from) && depth.has(to) && depth.get(to) > depth.get(from);
  }

  // The tree of regions and sites that the map switcher shows.
  function mapTree(maps, items) {
    const depth = mapDepths(maps, items);
    const byId = new Map();
    for (const m of maps) if (!byId.has(m.id)) byId.set(m.id, m);
    const doors = new Map();
    for (const it of items) {
      if (it.kind !== "submap" || it.submap_id == null) continue;
      if (!byId.has(it.map_id) || !byId.has(it.submap_id)) continue;
      if (!doors.has(it.map_id)) doors.set(it.map_id, []);
      doors.get(it.map_id).push(it.submap_id);
    }
    const parent = new Map();
    const children = new Map();
    for (const id of byId.keys()) children.set(id, []);
    for (const id of byId.keys()) {
      for (const s of doors.get(id) || []) {
        if (s === id || parent.has(s) || !entersGroup(depth, id, s)) continue;
        parent.set(s, id);
        children.get(id).push(s);
      }
    }
    const order = (p, q) => {
      const a = byId.get(p);
      const b = byId.get(q);
      return a.sort_order - b.sort_order || String(a.name ?? "").localeCompare(String(b.name ?? "")) || p - q;
    };
    for (const list of children.values()) list.sort(order);
    const roots = [...byId.keys()].filter((id) => !parent.has(id)).sort(order);
    const isRegion = new Map();
    const path = new Map();
    for (const [id, m] of byId) {
      isRegion.set(id, children.get(id).length > 0 || m.sort_order < 1000);
      const chain = [id];
      for (let up = parent.get(id); up !== undefined && chain.length < 64; up = parent.get(up)) chain.unshift(up);
      path.set(id, chain);
    }
    return { roots, parent, children, isRegion, path };
  }

  // The colour bucket of a device under a lens: 0 no data, 1 good or calm,
  // 2 fair, 3 poor, 4 bad or hot.
  function lensBucket(lens, s, now, flaps = 0) {
    if (s == null || s.paused) return 0;
    switch (lens) {
      case "latency": {
        if (s.state !== "up" && s.state !== "suspect") return 0;
        const rtt = s.last_rtt_ms;
        if (rtt == null) return 0;
        return rtt < 10 ? 1 : rtt < 50 ? 2 : rtt < 150 ? 3 : 4;
      }
      case "loss": {
        if (!s.sent) return 0;
        const p = s.loss_pct ?? 0;
        return p === 0 ? 1 : p < 2 ? 2 : p < 10 ? 3 : 4;
      }
      case "changes": {
        if ((flaps ?? 0) >= 3) return 4;
        if (!s.since) return 0;
        const held = now - s.since;
        return held < 300 ? 4 : held < 3600 ? 3 : held < 86400 ? 2 : 1;
      }
      case "uptime": {
        const snmp = s.snmp;
        if (snmp == null || snmp.sys_uptime_s == null || !snmp.polled_at) return 0;
        const up = snmp.sys_uptime_s + Math.max(0, now - snmp.polled_at);
        return up < 3600 ? 4 : up < 86400 ? 3 : 1;
      }
      default:
        return 0;
    }
  }

  // Seconds as a short text: "42 s", "59 min", "1 h 1 min", "1 d 1 h".
  function age(seconds) {
    if (seconds < 60) return `${Math.max(0, Math.round(seconds))} s`;
    if (seconds < 3600) return `${Math.floor(seconds / 60)} min`;
    if (seconds < 86400) return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
    return `${Math.floor(seconds / 86400)} d ${Math.floor((seconds % 86400) / 3600)} h`;
  }

  // One plain sentence for why a device looks the way it does.
  function why(f) {
    if (f.paused) {
      return f.pausedByMap
        ? "Not polled: every map that shows it is paused."
        : "Not polled: polling is paused for this device.";
    }
    const t = f.ageS != null ? ` for ${age(f.ageS)}` : "";
    let text;
    switch (f.state) {
      case "down":
        if (f.role === "behind" && f.behindName != null) {
          text = `Down${t}, behind ${f.behindName}, which is down too: probably unreachable rather than broken.`;
        } else if (f.uplinkName != null && f.uplinkState != null && f.uplinkState !== "down") {
          text = `Down${t}. Its uplink ${f.uplinkName} is ${f.uplinkState}, so the fault is here.`;
        } else {
          text = `Down${t}.`;
        }
        if (!f.acked) text += " Not acknowledged yet.";
        else text += f.ackNote ? ` Acknowledged: ${f.ackNote}.` : " Acknowledged.";
        break;
      case "suspect":
        text = `Missing replies${t}, not yet enough to call it down.`;
        break;
      case "up":
        text = `Up${t}.`;
        break;
      default:
        text = "No result yet.";
    }
    if (f.flaps >= 3) text += ` Went down ${f.flaps} times in the last 24 h.`;
    return text;
  }

  // How long a probe packet takes to cross a link on screen: 250 ms at 1 ms
  // of round trip and less, 900 ms at a second and more, on a log scale.
  function packetMs(rttMs) {
    if (typeof rttMs !== "number" || !(rttMs > 0)) return 360;
    const k = Math.min(1, Math.max(0, Math.log10(Math.max(1, rttMs)) / 3));
    return Math.round(250 + 650 * k);
  }

  // The functions are the namespace's members; the limits hang from it as a
  // property that is not enumerable, so that listing it gives the functions.
  const logic = {
    adjacency,
    liveTree,
    faultRoles,
    mapDepths,
    entersGroup,
    mapTree,
    lensBucket,
    why,
    packetMs,
    age,
  };
  Object.defineProperty(logic, "mapItemLimits", { value: mapItemLimits });
  return Object.freeze(logic);
})();
