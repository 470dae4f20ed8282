"use strict";
// A reporter for Node's test runner that keeps the record of every test: one
// JSON line a test or suite, each file's in the order they finished (a test
// after its subtests), with the file
// (from the checkout), the names from the top test down, the result
// ("passed", "skipped", "todo", "failed" or "cancelled") and, for a skip or a
// to-do, its reason, for a failure the error. Node counts the same way:
// suites are not tests, a skipped test is no pass.
//   node --test --test-reporter=./tests/ui/record.js --test-reporter-destination=FILE ...
const path = require("node:path");

function result(event) {
  const { data } = event;
  if (data.skip !== undefined) return "skipped";
  if (data.todo !== undefined) return "todo";
  if (event.type === "test:pass") return "passed";
  return data.details.error?.failureType === "cancelledByParent" ? "cancelled" : "failed";
}

function errorText(error) {
  const cause = error?.cause ?? error;
  if (cause instanceof Error) return cause.stack ?? cause.message;
  return String(cause);
}

function entry(event, root) {
  const { data } = event;
  const file = data.file ? path.relative(root, data.file) || data.file : "";
  const record = { file, names: [file && data.name === data.file ? file : data.name], result: result(event) };
  if (data.details.type === "suite") record.suite = true;
  const reason = data.skip ?? data.todo;
  if (typeof reason === "string" && reason !== "") record.reason = reason;
  if (record.result === "failed" || record.result === "cancelled") record.error = errorText(data.details.error);
  return record;
}

// A test finishes after its subtests, so each file's tests are held until
// their top test finishes, and each finishing test names itself to the
// subtests held below it.
module.exports = async function* record(source) {
  const root = process.cwd();
  const held = new Map();
  for await (const event of source) {
    if (event.type !== "test:pass" && event.type !== "test:fail") continue;
    const { nesting } = event.data;
    const key = event.data.file ?? "";
    const below = held.get(key) ?? [];
    const done = entry(event, root);
    for (const test of below) {
      if (test.named > nesting) {
        test.record.names.unshift(event.data.name);
        test.named = nesting;
      }
    }
    below.push({ record: done, named: nesting });
    if (nesting > 0) {
      held.set(key, below);
      continue;
    }
    held.delete(key);
    for (const test of below) yield `${JSON.stringify(test.record)}\n`;
  }
  for (const below of held.values()) for (const test of below) yield `${JSON.stringify(test.record)}\n`;
};
