"use strict";
// Sums up a run of the test command from the record its tests keep in
// BUILD_DIR/test-record: how many cases ran, passed, were skipped and failed,
// for the C++ tests and for the browser tests, and each reason for a skip, as
// the tests gave it, with the cases it covers. Prints the summary and keeps it
// there as summary.txt.
//   node scripts/test_summary.js BUILD_DIR
// The record: ctest.xml, ctest's JUnit record of its tests; gtest/PROGRAM/NAME.xml,
// GoogleTest's record of the cases of ctest test NAME; browser.jsonl, the
// browser tests' record (tests/ui/record.js). A C++ case is a GoogleTest case,
// or a ctest test that is no GoogleTest program (a script test); a part that
// has no record did not run.
const fs = require("node:fs");
const path = require("node:path");

const WIDTH = 100;

function decoded(text) {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|quot|apos|amp|lt|gt);/g, (_, name) => {
    if (name[0] === "#") return String.fromCodePoint(Number(name[1] === "x" ? `0${name.slice(1)}` : name.slice(1)));
    return { quot: '"', apos: "'", amp: "&", lt: "<", gt: ">" }[name];
  });
}

function attributes(text) {
  const out = {};
  for (const [, name, value] of text.matchAll(/([\w:-]+)="([^"]*)"/g)) out[name] = decoded(value);
  return out;
}

// The <testcase> elements of a JUnit-like file: their attributes and the
// text between their tags.
function testcases(xml) {
  return [...xml.matchAll(/<testcase\b([^>]*?)(?:\/>|>([\s\S]*?)<\/testcase>)/g)].map(([, head, body]) => ({
    ...attributes(head),
    body: body ?? "",
  }));
}

// A reason on one line: control characters written escaped, as the logs do.
function oneLine(text) {
  return text
    .trim()
    .replace(/[\x00-\x1f\x7f]/g, (c) => ({ "\n": "\\n", "\t": "\\t", "\r": "\\r" })[c] ?? `\\x${c.charCodeAt(0).toString(16).padStart(2, "0")}`);
}

// GoogleTest's skip message starts with the place of the skip on a line of
// its own; the reason is the rest.
function skipReason(message) {
  const newline = message.indexOf("\n");
  return oneLine(newline < 0 ? "" : message.slice(newline + 1));
}

// A script test says why it skipped in its last line of output.
function scriptSkipReason(output) {
  const last = output.trim().split("\n").pop() ?? "";
  return oneLine(last.replace(/^skipped: /, ""));
}

function readIf(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch (error) {
    if (error.code === "ENOENT") return null;
    throw error;
  }
}

// The cases of one GoogleTest record; FAILED tells whether any failed.
function gtestCases(xml) {
  const cases = [];
  let failed = false;
  for (const c of testcases(xml)) {
    const name = `${c.classname}.${c.name}`;
    const skipped = c.body.match(/<skipped\b([^>]*?)\/?>/);
    if (/<failure\b/.test(c.body)) {
      cases.push({ name, result: "failed" });
      failed = true;
    } else if (c.status === "notrun") {
      cases.push({ name, result: "skipped", reason: "disabled" });
    } else if (skipped || c.result === "skipped") {
      cases.push({ name, result: "skipped", reason: skipped ? skipReason(attributes(skipped[1]).message ?? "") : "" });
    } else {
      cases.push({ name, result: "passed" });
    }
  }
  return { cases, failed };
}

// The GoogleTest records of ctest test NAME, one a program that has it.
function gtestRecords(record, name) {
  const folder = path.join(record, "gtest");
  const programs = fs.existsSync(folder) ? fs.readdirSync(folder).sort() : [];
  return programs.map((program) => readIf(path.join(folder, program, `${name.replaceAll("/", "_")}.xml`))).filter((xml) => xml !== null);
}

// The C++ cases, or null when ctest left no record. Two programs may each
// have a suite of one name, and so ctest two tests of that name.
function cppCases(record) {
  const ctest = readIf(path.join(record, "ctest.xml"));
  if (ctest === null) return null;
  const tests = testcases(ctest);
  const byName = new Map();
  for (const test of tests) byName.set(test.name, [...(byName.get(test.name) ?? []), test]);
  const cases = [];
  for (const [name, same] of byName) {
    const records = gtestRecords(record, name).map(gtestCases);
    if (records.length === 0) {
      for (const test of same) {
        if (test.status === "notrun" || test.status === "disabled") {
          const output = test.body.match(/<system-out>([\s\S]*?)<\/system-out>/)?.[1] ?? "";
          cases.push({ name, result: "skipped", reason: scriptSkipReason(decoded(output)) });
        } else if (test.status === "fail") {
          // A GoogleTest program that ended before it wrote its record says so.
          const note = test.body.includes("Running main() from") ? " (it ended before it wrote the record of its cases)" : "";
          cases.push({ name: name + note, result: "failed" });
        } else {
          cases.push({ name, result: "passed" });
        }
      }
      continue;
    }
    for (const r of records) cases.push(...r.cases);
    // A failure that no failed case tells of: a program without its record
    // (it ended first), or one that failed after its cases (a leak found at exit).
    let untold = same.filter((test) => test.status === "fail").length - records.filter((r) => r.failed).length;
    for (let missing = same.length - records.length; untold > 0 && missing > 0; untold--, missing--) {
      cases.push({ name: `${name} (it ended before it wrote the record of its cases)`, result: "failed" });
    }
    for (; untold > 0; untold--) cases.push({ name: `${name} (its program failed after its cases)`, result: "failed" });
  }
  return { cases, tests: tests.length };
}

// The browser cases, or null when they left no record.
function browserCases(record) {
  const lines = readIf(path.join(record, "browser.jsonl"));
  if (lines === null) return null;
  const cases = [];
  for (const line of lines.split("\n")) {
    if (line.trim() === "") continue;
    const test = JSON.parse(line);
    if (test.suite) continue;
    const file = path.basename(test.file);
    const names = test.names[0] === test.file ? test.names.slice(1) : test.names;
    cases.push({ name: [file, ...names].join(" › "), result: test.result, reason: oneLine(test.reason ?? "") });
  }
  return { cases };
}

function count(cases, result) {
  return cases.filter((c) => c.result === result).length;
}

// NAMES after an indent, as many a line as fit, parted by commas; names
// that hold a comma themselves (a browser test's) stand one a line.
function wrapped(names, indent) {
  if (names.some((name) => name.includes(","))) return names.map((name) => indent + name);
  const lines = [];
  let line = "";
  for (const [i, name] of names.entries()) {
    const part = name + (i < names.length - 1 ? "," : "");
    if (line && indent.length + line.length + 1 + part.length > WIDTH) {
      lines.push(indent + line);
      line = part;
    } else {
      line = line ? `${line} ${part}` : part;
    }
  }
  if (line) lines.push(indent + line);
  return lines;
}

function groupLines(title, found, notRunWhy) {
  if (found === null) return [`${title}: not run${notRunWhy}`];
  const { cases } = found;
  const skipped = cases.filter((c) => c.result === "skipped");
  const failed = cases.filter((c) => c.result === "failed" || c.result === "cancelled");
  const counts = [`${count(cases, "passed")} passed`];
  if (count(cases, "todo")) counts.push(`${count(cases, "todo")} to do`);
  counts.push(`${count(cases, "failed")} failed`);
  if (count(cases, "cancelled")) counts.push(`${count(cases, "cancelled")} cancelled`);
  counts.push(skipped.length ? `${skipped.length} skipped` : "nothing skipped");
  const ran = found.tests === undefined ? `${cases.length} cases ran` : `${cases.length} cases ran (${found.tests} ctest tests)`;
  const lines = [`${title}: ${ran}: ${counts.join(", ")}`];
  if (failed.length) {
    lines.push(`  ${failed.length} failed:`);
    lines.push(...wrapped(failed.map((c) => c.name).sort(), "    "));
  }
  const reasons = new Map();
  for (const c of skipped) reasons.set(c.reason, [...(reasons.get(c.reason) ?? []), c.name]);
  const order = [...reasons].sort(([a, x], [b, y]) => y.length - x.length || (a < b ? -1 : a > b ? 1 : 0));
  for (const [reason, names] of order) {
    lines.push(`  ${names.length} skipped: ${reason === "" ? "(no reason given)" : `"${reason}"`}`);
    lines.push(...wrapped(names.sort(), "    "));
  }
  return lines;
}

function main(args) {
  if (args.length !== 1) {
    console.error("usage: node scripts/test_summary.js BUILD_DIR");
    return 2;
  }
  const record = path.join(args[0], "test-record");
  const cpp = cppCases(record);
  const browser = browserCases(record);
  const cppFailed = cpp !== null && cpp.cases.some((c) => c.result === "failed");
  const lines = [
    ...groupLines("C++ tests", cpp, ""),
    ...groupLines("Browser tests", browser, cppFailed ? " (the C++ tests failed first)" : ""),
  ];
  const kept = [cpp ? "ctest.xml, gtest/PROGRAM/NAME.xml for each ctest test" : "", browser ? "browser.jsonl" : ""].filter(Boolean);
  kept.push("summary.txt");
  lines.push(`The whole record: ${record}/ (${kept.join(", ")})`);
  const text = `${lines.join("\n")}\n`;
  process.stdout.write(text);
  fs.mkdirSync(record, { recursive: true });
  fs.writeFileSync(path.join(record, "summary.txt"), text);
  return 0;
}

process.exitCode = main(process.argv.slice(2));
