"use strict";
// Browser test cases for the summary's test (tests/setup/test_summary_test.sh)
// to run under Node's test runner with the browser tests' reporter:
// PELMO_SUMMARY_CASES is "skips" (some skip, with two reasons), "failure"
// (a subtest fails) or anything else (every case passes).
const { test, describe } = require("node:test");

const kind = process.env.PELMO_SUMMARY_CASES;
const noNetns =
  "network namespaces cannot be used here: Command failed: ip netns add pelmo-ui-<pid>-<n>: mount --make-shared /run/netns failed: Operation not permitted";

test("the page opens", () => {});

test("a device goes down", (t) => {
  if (kind === "skips") t.skip(noNetns);
});

test("each size", async (t) => {
  await t.test("at 800x500, the drawer open", (t) => {
    if (kind === "skips") t.skip(noNetns);
  });
  await t.test("at 1920x1080", () => {
    if (kind === "failure") throw new Error("the faults button is cut off");
  });
});

describe("the tray", () => {
  test("acknowledges", { skip: kind === "skips" ? "the daemon has no POST /api/ack yet" : false }, () => {});
});
