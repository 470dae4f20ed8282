"use strict";
// The device list of a page that starts in the device view, in the real
// browser against the daemon fixture, seen through a relay that can hold
// back the end of the device answer: the first screen of rows shows from
// the part of the answer that has arrived, with its texts exact even where
// a name is full of JSON's own characters, and the whole list follows.
// A page that opens on the map or a list shorter than a screen reads the
// answer whole, as every other test of the page does.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const net = require("node:net");
const { fixture, addPausedDevices } = require("./harness");

const COUNT = 600;
// Names of the first devices that a scan for the answer's elements must not
// take for the end of a record.
const TRICKY = ['q"}]},{"x":[{', "back\\slash\\", "\\\"", "{[", "]}"];
const nameOf = (i) => (i < TRICKY.length ? TRICKY[i] : `n${String(i).padStart(3, "0")}`);
const addressOf = (i) => `127.0.${1 + Math.floor(i / 250)}.${1 + (i % 250)}`;

const ui = fixture({ setUp: () => addPausedDevices(ui.daemon, COUNT, nameOf, addressOf) });

// A relay on its own loopback port in front of `daemon`: every request and
// the live stream pass through unchanged, except that the answers to GET
// /api/devices stop after their first `heldAfter` bytes until release().
// Gives url, asked() (how many device answers began), release() and close().
async function startRelay(t, daemon, heldAfter) {
  let release;
  const released = new Promise((resolve) => (release = resolve));
  let asked = 0;
  const server = http.createServer((req, res) => {
    const upstream = http.request(`${daemon.url}${req.url}`, { method: req.method, headers: req.headers }, (answer) => {
      if (req.method !== "GET" || new URL(req.url, daemon.url).pathname !== "/api/devices" || answer.statusCode !== 200) {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
        return;
      }
      asked++;
      const parts = [];
      answer.on("data", (chunk) => parts.push(chunk));
      answer.on("end", async () => {
        const body = Buffer.concat(parts);
        res.writeHead(200, { ...answer.headers, "content-length": String(body.length) });
        res.write(body.subarray(0, heldAfter));
        await released;
        res.end(body.subarray(heldAfter));
      });
    });
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  // The live stream: the upgrade request as it came, then both ways as bytes.
  const streams = new Set();
  server.on("upgrade", (req, socket, head) => {
    streams.add(socket);
    socket.on("close", () => streams.delete(socket));
    const target = net.connect(daemon.port, "127.0.0.1", () => {
      const lines = [`${req.method} ${req.url} HTTP/1.1`];
      for (let i = 0; i < req.rawHeaders.length; i += 2) lines.push(`${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}`);
      target.write(lines.join("\r\n") + "\r\n\r\n");
      target.write(head);
      socket.pipe(target).pipe(socket);
    });
    target.on("error", () => socket.destroy());
    socket.on("error", () => target.destroy());
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const relay = {
    url: `http://127.0.0.1:${server.address().port}`,
    port: server.address().port,
    asked: () => asked,
    release,
    close() {
      release();
      server.closeAllConnections();
      for (const socket of streams) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  t.after(() => relay.close());
  return relay;
}

// The names of the rows drawn inside the list's box, top to bottom.
const shownNames = (page) =>
  page.evaluate(() => {
    const box = document.getElementById("list").getBoundingClientRect();
    return [...document.querySelectorAll("#rows td.c-name")]
      .filter((cell) => {
        const r = cell.getBoundingClientRect();
        return r.bottom > box.top && r.top < box.bottom;
      })
      .map((cell) => cell.textContent);
  });

test("the first screen of a long list shows before the device answer has all arrived, and the whole list follows it", async (t) => {
  const full = await (await fetch(`${ui.daemon.url}/api/devices`)).text();
  assert.equal(JSON.parse(full).length, COUNT);
  // Held inside the record after the first 150: enough for any first screen,
  // and the record cut in two must not count.
  const heldAfter = Buffer.byteLength(full.slice(0, full.indexOf(`"name":${JSON.stringify(nameOf(150))}`)));
  assert.ok(heldAfter > 0);
  const relay = await startRelay(t, ui.daemon, heldAfter);

  const p = await ui.page(t, relay, { storage: { "pelmo.view": "devices" } });
  await p.page.waitForFunction((n) => document.querySelector("#rows td.c-name")?.textContent === n, nameOf(0));
  const early = await shownNames(p.page);
  assert.equal(relay.asked(), 1);
  assert.ok(early.length > 10, `${early.length} rows on the first screen`);
  assert.deepEqual(early, early.map((_, i) => nameOf(i)), "the first rows, in order, with their exact names");
  assert.equal(await p.page.evaluate(() => document.querySelector("#rows tr .c-addr").textContent), addressOf(0));
  // Still held: the page cannot have more than the part that came.
  assert.ok((await p.page.evaluate(() => devices.length)) <= 160);

  relay.release();
  await p.page.waitForFunction((n) => devices.length === n, COUNT);
  await p.page.evaluate(() => {
    const list = document.getElementById("list");
    list.scrollTop = list.scrollHeight;
    return new Promise(requestAnimationFrame);
  });
  await p.page.waitForFunction((n) => [...document.querySelectorAll("#rows td.c-name")].some((c) => c.textContent === n), nameOf(COUNT - 1));
  const last = await shownNames(p.page);
  assert.equal(last[last.length - 1], nameOf(COUNT - 1));
  assert.deepEqual(p.problems(), []);
});
