// Only the user's deliberate choice answers a request: beside the viewer and the wait the request
// is a line that no key or click meant for them reaches; on the main screen the dialog's keys do
// nothing during its calm; a share shows on every screen with its stop.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, frame, commandCalls } from "./harness.js";

shareBrowser();

const READY = { sessionId: "s-view", hostname: "pc-remoto", varnoltId: "123456789" };
const WAITING = { target: "123456789", viewOnly: false };
const REQUEST = { sessionId: "r-1", technician: "Rui", viewOnly: false };
const SHARE = { sessionId: "s-pw", technician: "Bia", viewOnly: false };
const VIEWPORT = { width: 1280, height: 800 };

async function callsOf(page, cmd) {
  return (await commandCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
}

// Where the dialog's Permitir and Recusar stand in this window once their calm is over.
async function dialogButtons() {
  const page = await openPage(browser, origin, { viewport: VIEWPORT, clock: true });
  await emit(page, "agent://request", REQUEST);
  await page.clock.runFor(600);
  const at = await page.evaluate(() => ["allow", "deny"].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }));
  await page.context().close();
  return at;
}

// A 1280 x 720 picture, drawn, so that it fills the stage.
async function drawPicture(page) {
  const jpegB64 = await page.evaluate(async () => {
    const c = new OffscreenCanvas(1280, 720);
    const g = c.getContext("2d");
    g.fillStyle = "#2060c0";
    g.fillRect(0, 0, 1280, 720);
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg" })).arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  });
  await emit(page, "console://frame", { width: 1280, height: 720, jpegB64 });
  await page.waitForFunction(() => document.getElementById("frame").width === 1280);
}

// The boxes of what the screen showed before: they stay where they were.
function boxes(page, selectors) {
  return page.evaluate((list) => list.map((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return [s, r.x, r.y, r.width, r.height];
  }), selectors);
}

// Nothing is inert, no dialog shows, and the focus is where it was.
function untouched(page) {
  return page.evaluate(() => ({
    inert: document.querySelectorAll("[inert]").length,
    dialog: document.querySelectorAll(".modal, [role=dialog]").length,
    focus: document.activeElement === document.body ? "body" : document.activeElement.id,
  }));
}

// True when the element is what a click at its centre hits.
function onTop(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    const r = el.getBoundingClientRect();
    return r.width > 0 && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest(s) === el;
  }, selector);
}

const TYPED = ["h", "e", "l", "l", "o", "Tab", " ", "Enter", "Escape"];

async function typeHelloTabSpaceEnterEscape(page) {
  await page.keyboard.type("hello");
  for (const key of ["Tab", "Space", "Enter", "Escape"]) await page.keyboard.press(key);
}

test("a request while the viewer shows: every key and click goes to the remote, the request waits beside it", async () => {
  const aimed = await dialogButtons();
  const page = await openPage(browser, origin, { viewport: VIEWPORT, clock: true });
  await emit(page, "console://ready", READY);
  await drawPicture(page);
  const before = await boxes(page, ["#end", "#canvasWrap", "#frame"]);

  await emit(page, "agent://request", REQUEST);
  await page.clock.runFor(600);  // the line's Permitir is armed: still no key or click of the viewer reaches it
  assert.deepEqual(await boxes(page, ["#end", "#canvasWrap", "#frame"]), before, "the toolbar and the picture stay");
  assert.equal(await page.locator("#requestLine .technician").textContent(), "Técnico: Rui");
  assert.equal(await page.locator("#requestLine b").textContent(), "Solicitação de acesso remoto");
  assert.equal(await page.locator("#allowLine").isDisabled(), false);
  assert.deepEqual(await untouched(page), { inert: 0, dialog: 0, focus: "body" });

  for (const { x, y } of aimed) await page.mouse.click(x, y);
  await typeHelloTabSpaceEnterEscape(page);
  await page.keyboard.press("Tab");
  assert.deepEqual(await untouched(page), { inert: 0, dialog: 0, focus: "body" }, "Tab never moves the focus");

  const sent = await callsOf(page, "send_input");
  assert.deepEqual(sent.filter((s) => s.kind === "key").map((s) => s.key), [...TYPED, "Tab"]);
  const clicks = sent.filter((s) => s.kind === "mouse" && s.action !== "move");
  assert.deepEqual(clicks.map((s) => s.action), ["down", "up", "down", "up"]);
  for (const c of clicks) assert.ok(c.x > 0 && c.x < 1280 && c.y > 0 && c.y < 720, `on the picture: ${c.x}, ${c.y}`);
  assert.deepEqual(await callsOf(page, "respond_request"), [], "nothing answered the request");
  assert.equal(await page.locator("#requestLine").count(), 1, "the request still waits");

  // The viewer's end button still ends the session; back on the main screen it is the dialog,
  // with a calm of its own.
  await page.click("#end");
  assert.deepEqual(await callsOf(page, "end_session"), [{ role: "console" }]);
  await emit(page, "session://ended", "Sessão encerrada.");
  assert.equal(await page.locator(".modal .technician").textContent(), "Técnico: Rui");
  assert.equal(await page.locator("#allow").isDisabled(), true, "the dialog's Permitir waits for its calm");
  await page.clock.runFor(600);
  await page.click("#allow");
  assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: true, sessionId: "r-1" }]);
  await page.context().close();
});

test("a request while the wait shows: keys and clicks do not answer it, Cancelar conexão still works", async () => {
  const aimed = await dialogButtons();
  const page = await openPage(browser, origin, { viewport: VIEWPORT, clock: true });
  await emit(page, "console://waiting", WAITING);
  const before = await boxes(page, ["#cancelWait", ".wait-card"]);
  await emit(page, "agent://request", REQUEST);
  await page.clock.runFor(600);
  assert.deepEqual(await boxes(page, ["#cancelWait", ".wait-card"]), before, "the card and its button stay");
  assert.equal(await page.locator("#requestLine .technician").textContent(), "Técnico: Rui");
  assert.deepEqual(await untouched(page), { inert: 0, dialog: 0, focus: "body" });
  // The line hangs under the card, not over it.
  const line = (await boxes(page, ["#requestLine"]))[0];
  assert.ok(line[2] >= before[1][2] + before[1][4], "the line is under the card");

  for (const { x, y } of aimed) await page.mouse.click(x, y);
  await page.keyboard.type("hello");
  for (const key of ["Enter", "Escape"]) await page.keyboard.press(key);
  assert.deepEqual(await callsOf(page, "respond_request"), []);
  assert.equal(await page.locator(".wait-card").count(), 1, "still waiting");

  // Tab goes to Cancelar conexão, as without the request, and Space presses it.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "cancelWait");
  await page.keyboard.press("Space");
  assert.deepEqual(await callsOf(page, "end_session"), [{ role: "console" }]);
  assert.deepEqual(await callsOf(page, "respond_request"), []);
  assert.equal(await page.locator(".modal .technician").textContent(), "Técnico: Rui", "the dialog on the main screen");
  await page.context().close();
});

test("the request line answers only a click on its own buttons, which keep the focus where it was", async (t) => {
  const cases = [
    { name: "Recusar beside the viewer, at once", screen: "viewer", button: "#denyLine", calm: 0, answer: { accepted: false, sessionId: "r-1" } },
    { name: "Recusar under the waiting card, at once", screen: "waiting", button: "#denyLine", calm: 0, answer: { accepted: false, sessionId: "r-1" } },
    { name: "Permitir beside the viewer, after its calm", screen: "viewer", button: "#allowLine", calm: 600, answer: { accepted: true, sessionId: "r-1" } },
    { name: "Permitir under the waiting card, after its calm", screen: "waiting", button: "#allowLine", calm: 600, answer: { accepted: true, sessionId: "r-1" } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { viewport: VIEWPORT, clock: true });
      if (c.screen === "viewer") await emit(page, "console://ready", READY);
      else await emit(page, "console://waiting", WAITING);
      await emit(page, "agent://request", REQUEST);
      if (c.calm) {
        await page.locator(c.button).click({ force: true });
        await page.clock.runFor(c.calm - 50);
        assert.deepEqual(await callsOf(page, "respond_request"), [], "Permitir waits for its calm");
        await page.clock.runFor(50);
      }
      assert.ok(await onTop(page, c.button));
      await page.click(c.button);
      await frame(page);
      assert.deepEqual(await callsOf(page, "respond_request"), [c.answer]);
      assert.equal(await page.locator("#requestLine").count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement === document.body), true, "the focus stayed");
      if (c.screen === "viewer") {
        await page.keyboard.press("Space");
        assert.deepEqual((await callsOf(page, "send_input")).map((s) => s.key), [" "]);
      }
      await page.context().close();
    });
  }
});

test("Permitir has a calm of its own each time the request moves to another place", async () => {
  const page = await openPage(browser, origin, { viewport: VIEWPORT, clock: true });
  await emit(page, "console://waiting", WAITING);
  await emit(page, "agent://request", REQUEST);
  const steps = [
    ["under the waiting card", "#allowLine", null],
    ["beside the viewer", "#allowLine", ["console://ready", READY]],
    ["in the dialog", "#allow", ["session://ended", null]],
  ];
  for (const [where, button, event] of steps) {
    if (event) await emit(page, ...event);
    assert.equal(await page.locator(button).isDisabled(), true, where);
    await page.clock.runFor(600);
    assert.equal(await page.locator(button).isDisabled(), false, where);
  }
  await page.context().close();
});

// The user types in a field of the main screen when the request arrives.
const FIELDS = [
  { id: "target", typed: "847 291" },
  { id: "newPass", typed: "abc" },
  { id: "newPass2", typed: "abc" },
];

test("keys typed as the dialog opens answer nothing and reach no field; Recusar answers a click at once", async (t) => {
  for (const field of FIELDS) {
    for (const key of ["Space", "Enter", "Escape"]) {
      await t.test(`${key} in ${field.id}`, async () => {
        const page = await openPage(browser, origin, { clock: true });
        await page.click("#" + field.id);
        await page.keyboard.type(field.typed);
        await emit(page, "agent://request", REQUEST);
        await page.keyboard.press(key);
        await page.keyboard.type(" 635");
        await page.clock.runFor(550);
        await page.keyboard.press(key);
        assert.deepEqual(await callsOf(page, "respond_request"), [], "no key answered the request");
        assert.deepEqual(await callsOf(page, "connect_to"), []);
        assert.equal(await page.locator(".modal").count(), 1);
        assert.equal(await page.inputValue("#" + field.id), field.typed, "no key reached the field");

        await page.click("#deny");
        assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: false, sessionId: "r-1" }]);
        assert.equal(await page.evaluate(() => document.activeElement.id), field.id, "the focus returns to the field");
        await page.keyboard.type("9");
        assert.equal(await page.inputValue("#" + field.id), field.typed + "9");
        await page.context().close();
      });
    }
  }
});

test("a key pressed in the dialog's calm and released after it clicks nothing; keys after the calm answer", async (t) => {
  const cases = [
    { name: "Space held across the calm", key: " " },
    { name: "Enter held across the calm", key: "Enter" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { clock: true });
      await emit(page, "agent://request", REQUEST);
      assert.equal(await page.evaluate(() => document.activeElement.id), "deny");
      await page.keyboard.down(c.key);
      await page.clock.runFor(700);
      // An auto-repeat after the calm, then the release.
      await page.evaluate((key) => {
        for (const [type, repeat] of [["keydown", true], ["keypress", true], ["keyup", false]]) {
          document.activeElement.dispatchEvent(new KeyboardEvent(type, { key, code: key === " " ? "Space" : key, repeat, bubbles: true, cancelable: true }));
        }
      }, c.key);
      await page.keyboard.up(c.key);
      await frame(page);
      assert.deepEqual(await callsOf(page, "respond_request"), []);
      assert.equal(await page.locator(".modal").count(), 1);

      await page.keyboard.press(c.key);
      assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: false, sessionId: "r-1" }], "after the calm a key on Recusar refuses");
      await page.context().close();
    });
  }
});

test("a share opened by password while the viewer or the wait shows: shown there with its stop", async (t) => {
  const cases = [
    { screen: "viewer", setup: (page) => emit(page, "console://ready", READY), kept: ["#end", "#canvasWrap"] },
    { screen: "waiting", setup: (page) => emit(page, "console://waiting", WAITING), kept: ["#cancelWait", ".wait-card"] },
  ];
  for (const c of cases) {
    await t.test(c.screen, async () => {
      const page = await openPage(browser, origin, { viewport: VIEWPORT, clock: true });
      await c.setup(page);
      const before = await boxes(page, c.kept);
      await emit(page, "agent://sharing", SHARE);
      assert.equal(await page.locator(".top .sharebar p").textContent(), "Tela compartilhada com Bia.");
      assert.equal(await page.locator("#endShareTop").textContent(), "Encerrar compartilhamento");
      assert.ok(await onTop(page, "#endShareTop"));
      assert.deepEqual(await boxes(page, c.kept), before, "nothing else moved");
      // With a request as well, both show, and still nothing moves.
      await emit(page, "agent://request", REQUEST);
      assert.ok(await onTop(page, "#denyLine"));
      assert.ok(await onTop(page, "#endShareTop"));
      assert.deepEqual(await boxes(page, c.kept), before, "nothing else moved");

      await page.click("#endShareTop");
      assert.deepEqual(await callsOf(page, "end_session"), [{ role: "agent" }]);
      assert.equal(await page.locator(".sharebar").count(), 0);
      assert.equal(await page.locator(c.kept[0]).count(), 1, "the screen stays");
      assert.deepEqual(await callsOf(page, "respond_request"), []);
      await page.context().close();
    });
  }
});
