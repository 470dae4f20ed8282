"use strict";
// The one element builder that every script of the page uses, in the real
// browser: server texts stay text, handlers become listeners, and the form
// controls get their live state.
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { fixture } = require("./harness");

const ui = fixture();
const { daemon } = ui;

test("the element builder", async (t) => {
  const p = await ui.page(t, daemon);
  const seen = await p.page.evaluate(() => {
    const markup = '<img src=x onerror="window.ran = true"><b>bold</b>';
    const cases = {};
    const text = h("p", { text: markup }, markup, 7, ["a", ["b", null, false]], h("i", null, "c"));
    cases.texts = [text.children.length, text.textContent, text.childNodes.length];
    let clicks = 0;
    const button = h("button", { type: "button", onclick: () => clicks++, onfocus: "window.ran = true", hidden: false, title: null });
    button.click();
    cases.handlers = [clicks, button.getAttribute("onfocus"), button.hasAttribute("hidden"), button.hasAttribute("title")];
    const flags = h("div", { class: "a b", "data-id": 5, "aria-hidden": true });
    cases.attributes = [flags.className, flags.dataset.id, flags.getAttribute("aria-hidden")];
    // A form reset returns a control to its default: what the builder set is
    // live state, so the control keeps no default of it.
    const form = h("form", null,
      h("input", { name: "v", value: "typed" }),
      h("input", { name: "c", type: "checkbox", checked: true }),
      h("select", { name: "s" }, h("option", { value: "1" }, "one"), h("option", { value: "2", selected: true }, "two")),
      h("button", { name: "b", disabled: true }));
    const f = form.elements;
    cases.live = [f.v.value, f.c.checked, f.s.value, f.b.disabled, f.b.matches(":disabled")];
    form.reset();
    cases.reset = [f.v.value, f.c.checked, f.s.value, f.b.disabled];
    cases.ran = window.ran === true;
    return cases;
  });
  assert.deepEqual(seen, {
    texts: [1, '<img src=x onerror="window.ran = true"><b>bold</b>'.repeat(2) + "7abc", 6],
    handlers: [1, "window.ran = true", false, false],
    attributes: ["a b", "5", ""],
    live: ["typed", true, "2", true, true],
    reset: ["", false, "1", true],
    ran: false,
  });
});
