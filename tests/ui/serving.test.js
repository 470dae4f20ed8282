"use strict";
// The daemon serves the page's six files exactly as they are in ui/, with
// their content types and nothing else, to anyone, also when it requires
// accounts.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { uiDir, fixture } = require("./harness");

const files = [
  ["/", "index.html", "text/html; charset=utf-8"],
  ["/style.css", "style.css", "text/css; charset=utf-8"],
  ["/logic.js", "logic.js", "text/javascript; charset=utf-8"],
  ["/ux.js", "ux.js", "text/javascript; charset=utf-8"],
  ["/admin.js", "admin.js", "text/javascript; charset=utf-8"],
  ["/app.js", "app.js", "text/javascript; charset=utf-8"],
];

const { daemon } = fixture({ daemons: { daemon: { accounts: true } }, browser: false });

// Every header of an answer, names in lower case, values as sent.
const headersOf = (answer) => Object.fromEntries([...answer.headers].sort());

// HEAD on a connection of its own, as a plain HTTP/1.1 client that keeps the
// connection (fetch asks to close after HEAD): the status, the headers, and
// whatever followed the head within a moment (nothing, for HEAD).
function headRequest(route) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(daemon.port, "127.0.0.1");
    let text = "";
    socket.setEncoding("latin1");
    socket.on("error", reject);
    socket.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\r\n\r\n");
      if (end < 0) return;
      setTimeout(() => {
        socket.destroy();
        const [statusLine, ...lines] = text.slice(0, end).split("\r\n");
        const headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(":")).toLowerCase(),
          l.slice(l.indexOf(":") + 1).trim()]).sort());
        resolve({ status: Number(statusLine.split(" ")[1]), headers, rest: text.slice(end + 4) });
      }, 100);
    });
    socket.write(`HEAD ${route} HTTP/1.1\r\nHost: 127.0.0.1:${daemon.port}\r\n\r\n`);
  });
}

for (const [route, file, type] of files) {
  test(`GET ${route} answers ${file} as it is, typed ${type}, without a credential`, async () => {
    const want = fs.readFileSync(path.join(uiDir, file));
    const answer = await fetch(daemon.url + route);
    const body = Buffer.from(await answer.arrayBuffer());
    assert.equal(answer.status, 200);
    assert.deepEqual(headersOf(answer), { "content-length": String(want.length), "content-type": type });
    assert.ok(body.equals(want), `${route} differs from ui/${file}`);
  });

  test(`HEAD ${route} answers GET's status and headers with no body`, async () => {
    const get = await fetch(daemon.url + route);
    await get.arrayBuffer();
    const head = await headRequest(route);
    assert.equal(head.status, 200);
    assert.deepEqual(head.headers, headersOf(get));
    assert.equal(head.rest, "");
  });
}

test("a request with another page's Origin is answered normally: the guard never looks at these paths", async () => {
  const answer = await fetch(`${daemon.url}/style.css`, { headers: { origin: "http://elsewhere.example" } });
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get("content-type"), "text/css; charset=utf-8");
  assert.equal(answer.headers.get("access-control-allow-origin"), null);
});

test("the page keeps its query string out of the route: /?token=… is the page", async () => {
  const answer = await fetch(`${daemon.url}/?token=pt_0`);
  assert.equal(answer.status, 200);
  assert.equal(answer.headers.get("content-type"), "text/html; charset=utf-8");
});

test("other paths outside the API stay unknown, and the UI paths take only GET and HEAD", async () => {
  for (const route of ["/index.html", "/app.js/", "/App.js", "/favicon.ico"]) {
    const answer = await fetch(daemon.url + route);
    assert.equal(answer.status, 404, route);
    assert.equal((await answer.text()).length, 0, route);
  }
  const post = await fetch(`${daemon.url}/app.js`, { method: "POST" });
  assert.equal(post.status, 405);
  assert.equal(post.headers.get("allow"), "GET,HEAD");
});
