// A double or triple click acts once, on the control it was aimed at: the redraw that its first
// click makes puts another control under the pointer, and the later clicks never press it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, frame, commandCalls } from "./harness.js";

shareBrowser();

const WELCOME = { deviceId: "d-1", varnoltId: "847291635", hostname: "pc-sala" };
const REQUEST = { sessionId: "s-1", technician: "Ana", viewOnly: false };
const SHARE = { sessionId: "s-0", technician: "Ana", viewOnly: false };

async function callsOf(page, cmd) {
  return (await commandCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
}

function box(page, selector) {
  return page.evaluate((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }, selector);
}

// The middle of the part that two boxes share; the fixture fails when they share none.
function middleOfBoth(a, b, what) {
  const left = Math.max(a.left, b.left);
  const right = Math.min(a.right, b.right);
  const top = Math.max(a.top, b.top);
  const bottom = Math.min(a.bottom, b.bottom);
  assert.ok(left + 2 < right && top + 2 < bottom, `the layout no longer puts ${what}`);
  return { x: (left + right) / 2, y: (top + bottom) / 2 };
}

// Where the control that the redraw brings stands under the point.
function standsAt(page, point, selector) {
  return page.evaluate(({ x, y, selector }) => document.elementFromPoint(x, y)?.closest(selector) !== null,
    { ...point, selector });
}

// "Permitir" with a password saved: the share bar's stop takes its place once the share starts.
async function allowWithTheStopBehind(page) {
  await emit(page, "agent://welcome", WELCOME);
  // Where the stop stands once a share shows; that share ends before the request comes.
  await emit(page, "agent://sharing", REQUEST);
  const stop = await box(page, "#endShare");
  await emit(page, "agent://ended", { sessionId: REQUEST.sessionId, reason: "" });
  await emit(page, "agent://request", REQUEST);
  await page.clock.runFor(700);  // the dialog's calm
  const allow = await box(page, "#allow");
  return { point: middleOfBoth(allow, stop, "the stop under Permitir"), behind: "#endShare" };
}

// "Cancelar conexão" over the main screen's autostart box (or, while sharing, its stop).
async function cancelWithTheMainScreenBehind(page, behind) {
  await emit(page, "agent://welcome", WELCOME);
  const under = await box(page, behind);
  await page.fill("#target", "123 456 789");
  await page.click("#connect");
  const cancel = await box(page, "#cancelWait");
  return { point: middleOfBoth(cancel, under, `${behind} under Cancelar conexão`), behind, under };
}

const CASES = [
  {
    name: "Permitir: one answer, the share kept, its stop not pressed",
    viewport: { width: 1280, height: 800 },
    access: { hasPassword: true, autostart: true },
    setup: allowWithTheStopBehind,
    async check(page) {
      assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: true, sessionId: "s-1" }]);
      assert.deepEqual(await callsOf(page, "end_session"), []);
      assert.equal(await page.locator(".sharebar p").textContent(), "Tela compartilhada com Ana.");
    },
  },
  {
    name: "Cancelar conexão: one cancel, the autostart box and its entry untouched",
    viewport: { width: 1200, height: 760 },
    access: { hasPassword: false, autostart: true },
    setup: (page) => cancelWithTheMainScreenBehind(page, "label:has(#autostart)"),
    async check(page) {
      assert.deepEqual(await callsOf(page, "end_session"), [{ role: "console" }]);
      assert.deepEqual(await callsOf(page, "set_autostart"), []);
      assert.equal(await page.locator("#autostart").isChecked(), true);
    },
  },
  {
    name: "Cancelar conexão while sharing: one cancel, the share's stop not pressed",
    viewport: { width: 1280, height: 800 },
    access: { hasPassword: true, autostart: true },
    async setup(page) {
      await emit(page, "agent://sharing", SHARE);
      return cancelWithTheMainScreenBehind(page, "#endShare");
    },
    async check(page) {
      assert.deepEqual(await callsOf(page, "end_session"), [{ role: "console" }]);
      assert.equal(await page.locator(".sharebar p").textContent(), "Tela compartilhada com Ana.");
    },
  },
];

test("a double or a triple click acts once, on the control it was aimed at", async (t) => {
  for (const c of CASES) {
    for (const clickCount of [2, 3]) {
      await t.test(`${c.name} (${clickCount} clicks)`, async () => {
        const page = await openPage(browser, origin, {
          clock: true,
          viewport: c.viewport,
          answers: { access_status: { resolve: c.access }, connect_to: { hold: true } },
        });
        const { point, behind } = await c.setup(page);
        await page.mouse.click(point.x, point.y, { clickCount });
        await frame(page);
        assert.ok(await standsAt(page, point, behind), `${behind} stands under the pointer after the first click`);
        await c.check(page);
        await page.context().close();
      });
    }
  }
});

// A press that an event's redraw overtakes: released over the control drawn in its place, it
// presses nothing. Here the wait fails while the pointer is held over the waiting card.
test("a click whose press began before a redraw does not act on the control drawn under it", async () => {
  const page = await openPage(browser, origin, {
    clock: true,
    viewport: { width: 1200, height: 760 },
    answers: { access_status: { resolve: { hasPassword: false, autostart: true } }, connect_to: { hold: true } },
  });
  const { point, under: label } = await cancelWithTheMainScreenBehind(page, "label:has(#autostart)");
  // The same spot on the card, beside the button.
  const card = await box(page, ".wait-card");
  const spot = { x: card.left + 8, y: point.y };
  assert.ok(spot.x > label.left && spot.x < label.right, "the spot lies over the autostart box's label");
  await page.mouse.move(spot.x, spot.y);
  await page.mouse.down();
  await emit(page, "console://error", "Dispositivo offline");
  assert.ok(await standsAt(page, spot, "label:has(#autostart)"), "the main screen is drawn under the pointer");
  await page.mouse.up();
  await frame(page);
  assert.deepEqual(await callsOf(page, "set_autostart"), []);
  assert.equal(await page.locator("#autostart").isChecked(), true);

  // A click that begins on the main screen acts as ever.
  await page.mouse.click(spot.x, spot.y);
  assert.equal(await page.locator("#autostart").isChecked(), false);
  assert.deepEqual(await callsOf(page, "set_autostart"), [{ enabled: false }]);
  await page.context().close();
});

// Single clicks, and clicks from the keyboard, still act once each, however quickly they follow
// one another on different controls.
test("single clicks and keyboard clicks still act", async () => {
  const page = await openPage(browser, origin, {
    clock: true,
    answers: { access_status: { resolve: { hasPassword: true, autostart: true } }, connect_to: { hold: true } },
  });
  await emit(page, "agent://welcome", WELCOME);
  await page.fill("#target", "1");
  await page.click("#connect");
  await page.click("#cancelWait");
  await page.click("#connect");
  await page.focus("#cancelWait");
  await page.keyboard.press("Enter");
  assert.equal((await callsOf(page, "connect_to")).length, 2);
  assert.deepEqual(await callsOf(page, "end_session"), [{ role: "console" }, { role: "console" }]);
  await page.context().close();
});
