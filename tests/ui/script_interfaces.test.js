"use strict";
// The page's four scripts share one global scope; each states at its top the
// names it takes from the others. No browser: the scripts are read as text.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { tokenize, readScript, checkScripts, ScanError } = require("./script_names");

const uiDir = path.join(__dirname, "..", "..", "ui");

// The scripts in the order the page loads them.
function pageScripts() {
  const page = fs.readFileSync(path.join(uiDir, "index.html"), "utf8");
  const files = [...page.matchAll(/<script src="\/([\w.-]+)"><\/script>/g)].map((m) => m[1]);
  return files.map((file) => ({ file, source: fs.readFileSync(path.join(uiDir, file), "utf8") }));
}

test("every script lists exactly the names it takes from the others", () => {
  const scripts = pageScripts();
  assert.deepEqual(scripts.map((s) => s.file), ["logic.js", "ux.js", "admin.js", "app.js"]);
  assert.deepEqual(checkScripts(scripts), []);
});

test("logic.js takes nothing and declares only PelmoLogic", () => {
  const logic = pageScripts().find((s) => s.file === "logic.js");
  const read = readScript(logic.source);
  assert.deepEqual([...read.declared.keys()], ["PelmoLogic"]);
  assert.deepEqual([...read.takes.keys()], []);
});

// Two scripts, "a.js" declaring what the cases use and "b.js" the case's text.
const A = `"use strict";
function shared() {}
const limit = 3;
let counter = 0;
async function later() {}
const obj = { key: 1 };
`;
const check = (b) => checkScripts([{ file: "a.js", source: A }, { file: "b.js", source: b }]);
const taking = (names) => `"use strict";\n// Takes from a.js: ${names}\n`;

test("what counts as a use of another script's name", async (t) => {
  const cases = [
    { name: "a call", b: "shared();", problems: ["b.js:1: uses a.js's shared, which its list does not take"] },
    { name: "a call, listed", b: taking("shared") + "shared();", problems: [] },
    { name: "a value in an object", b: "const o = { n: limit };", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "shorthand property", b: "const o = { limit };", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "in a template's ${} part", b: "const t = `n ${limit + 1}`;", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "in a template nested in a template", b: "const t = `a ${`b ${shared()}`}`;", problems: ["b.js:1: uses a.js's shared, which its list does not take"] },
    { name: "after a regular expression", b: "const r = /[/]limit/g.test(x) && shared();", problems: ["b.js:1: uses a.js's shared, which its list does not take"] },
    { name: "a division, not a regular expression", b: "const q = x / limit / 2;", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "a ternary branch, not a key", b: "const v = { a: y ? limit : 0 };", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "an assignment", b: "\n\ncounter += 1;", problems: ["b.js:3: uses a.js's counter, which its list does not take"] },
    { name: "a computed key", b: "const o = { [limit]: 1 };", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "a call first in a block", b: "try { shared(); } catch { later(); } finally { limit(); }", problems: ["b.js:1: uses a.js's shared, which its list does not take", "b.js:1: uses a.js's later, which its list does not take", "b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "a method calling the global of its own name", b: "const o = { shared() { return shared(); } };", problems: ["b.js:1: uses a.js's shared, which its list does not take"] },
    { name: "in an arrow passed to a catch method", b: "p.catch((e) => shared(e));", problems: ["b.js:1: uses a.js's shared, which its list does not take"] },
    { name: "in a class's methods and fields", b: "class C { x = limit; m() { return 1; } n() { return shared(); } }", problems: ["b.js:1: uses a.js's limit, which its list does not take", "b.js:1: uses a.js's shared, which its list does not take"] },
    { name: "a default parameter value", b: "function f(n = limit) { return n; }", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "a use beside a shadowing local of another function", b: "function f() { const limit = 1; return limit; }\nfunction g() { return limit; }", problems: ["b.js:2: uses a.js's limit, which its list does not take"] },
    { name: "a use after the arrow that bound the name ended", b: "const f = [(limit) => limit, limit];", problems: ["b.js:1: uses a.js's limit, which its list does not take"] },
    { name: "a name in a string", b: 'const t = "shared()" + \'limit\';', problems: [] },
    { name: "a name in comments", b: "// shared()\n/* limit\n counter */ const x = 1;", problems: [] },
    { name: "a name in template text", b: "const t = `shared ${1} limit`;", problems: [] },
    { name: "a name in a regular expression", b: "const r = /shared|limit/;", problems: [] },
    { name: "property names", b: "x.shared(); x?.limit; x.counter = 1;", problems: [] },
    { name: "class members", b: "class C { shared = 1; static limit() {} static async counter() {} get later() { return 0; } }", problems: [] },
    { name: "object keys and methods", b: "const o = { shared: 1, limit() {}, get counter() { return 0; }, async later() {} };", problems: [] },
    { name: "a local declaration", b: "function f() { const limit = 2; return limit; }", problems: [] },
    { name: "a parameter", b: "function f(limit) { return limit; }", problems: [] },
    { name: "an arrow parameter", b: "const f = (a, limit) => a + limit; const g = shared => shared;", problems: [] },
    { name: "destructured parameters", b: "const f = ({ key: limit, counter = 1 }, [shared]) => limit + counter + shared;", problems: [] },
    { name: "a named function expression", b: "const f = function shared(n) { return n ? shared(n - 1) : 0; };", problems: [] },
    { name: "a hoisted local function", b: "function f() { return shared(); function shared() {} }", problems: [] },
    { name: "a for head and a catch parameter", b: "for (const limit of []) limit;\ntry {} catch (shared) { shared; }", problems: [] },
  ];
  for (const c of cases) await t.test(c.name, () => assert.deepEqual(check(c.b), c.problems));
});

test("what the lists must hold", async (t) => {
  const cases = [
    { name: "a name the other script does not declare", b: taking("shared, missing") + "shared();", problems: ["b.js:2: takes missing from a.js, which does not declare it"] },
    { name: "a name not used", b: taking("shared, limit") + "shared();", problems: ["b.js:2: takes limit from a.js but does not use it"] },
    { name: "a name used only as a property", b: taking("limit") + "x.limit;", problems: ["b.js:2: takes limit from a.js but does not use it"] },
    { name: "a name used only by a shadowing local", b: taking("limit") + "const f = (limit) => limit;", problems: ["b.js:2: takes limit from a.js but does not use it"] },
    { name: "a script that is not loaded", b: '"use strict";\n// Takes from c.js: shared\nshared();', problems: ["b.js:3: uses a.js's shared, which its list does not take", "b.js:2: takes shared from c.js, which is not one of the scripts"] },
    { name: "a name listed twice", b: taking("shared, shared") + "shared();", problems: ["b.js:2: takes shared from a.js twice"] },
    { name: "a list over several comment lines", b: taking("shared,") + "//   limit, counter\nshared(limit, counter);", problems: [] },
    { name: "a comment that is no list ends it", b: taking("shared") + "// limit counter\nshared(limit);", problems: ["b.js:4: uses a.js's limit, which its list does not take"] },
    { name: "a list below the code is none", b: '"use strict";\nshared();\n// Takes from a.js: shared', problems: ["b.js:2: uses a.js's shared, which its list does not take"] },
    { name: "a name declared by two scripts", b: "const limit = 4;", problems: ["b.js:1: declares limit, which a.js declares too"] },
  ];
  for (const c of cases) await t.test(c.name, () => assert.deepEqual(check(c.b), c.problems));
});

test("top-level declarations are the script's own names, nested ones are not", () => {
  const read = readScript(`"use strict";
const a = 1, b = [1, 2].map((x) => x);
let { c, d: e } = {};
function f(g) { const h = g; return h; }
async function i() {}
class J {}
const k = function l() {}, m = () => { var n; };
if (a) { const o = 1; }
`);
  assert.deepEqual([...read.declared.keys()].sort(), ["J", "a", "b", "c", "e", "f", "i", "k", "m"]);
});

test("text the reader cannot take apart is refused, not misread", async (t) => {
  const cases = [
    ["an unclosed template", "const t = `abc ${x}"],
    ["an unclosed string", 'const t = "abc\n";'],
    ["an unclosed comment", "/* abc"],
    ["an unclosed brace", "function f() {"],
    ["an unclosed regular expression", "const r = /abc\n/;"],
  ];
  for (const [name, source] of cases) await t.test(name, () => assert.throws(() => tokenize(source), ScanError));
});
