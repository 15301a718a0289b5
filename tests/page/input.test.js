// Viewer input: pointer mapping, the mouse and key listeners, the arrow overlay.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, frame, commandCalls } from "./harness.js";

shareBrowser();

const READY = { sessionId: "s-7", hostname: "pc-remoto", varnoltId: "123456789" };

async function inputs(page) {
  return (await commandCalls(page)).filter((c) => c.cmd === "send_input").map((c) => c.args);
}

// Canvas with pixel size (pw, ph) in a CSS box (bw x bh) at (10, 20); remote size from a frame.
const MAPPING = [
  { name: "1280x720 shown at 640x360, 320.5 px in", pw: 1280, ph: 720, bw: 640, bh: 360, rw: 1280, rh: 720, at: [10 + 320.5, 20 + 180], want: { x: 641, y: 360 } },
  { name: "left and top edge", pw: 1280, ph: 720, bw: 640, bh: 360, rw: 1280, rh: 720, at: [10, 20], want: { x: 0, y: 0 } },
  { name: "right and bottom edge give the far edge", pw: 1280, ph: 720, bw: 640, bh: 360, rw: 1280, rh: 720, at: [650, 380], want: { x: 1280, y: 720 } },
  { name: "outside is clamped", pw: 1280, ph: 720, bw: 640, bh: 360, rw: 1280, rh: 720, at: [0, 1000], want: { x: 0, y: 720 } },
  { name: "a taller box: bands above and below clamp", pw: 1280, ph: 720, bw: 640, bh: 480, rw: 1280, rh: 720, at: [10 + 160, 20 + 30], want: { x: 320, y: 0 } },
  { name: "a taller box: inside the picture", pw: 1280, ph: 720, bw: 640, bh: 480, rw: 1280, rh: 720, at: [10 + 160, 20 + 60 + 90], want: { x: 320, y: 180 } },
  { name: "a wider box: bands left and right", pw: 1280, ph: 720, bw: 800, bh: 360, rw: 1280, rh: 720, at: [10 + 790, 20 + 10], want: { x: 1280, y: 20 } },
  { name: "default 300x150 canvas scaled to 1920x1080", pw: 300, ph: 150, bw: 300, bh: 150, rw: 1920, rh: 1080, at: [10 + 75, 20 + 75], want: { x: 480, y: 540 } },
  { name: "fractions are kept", pw: 100, ph: 100, bw: 300, bh: 300, rw: 100, rh: 100, at: [10 + 1, 20 + 2], want: { x: 1 / 3, y: 2 / 3 } },
  { name: "remote size differs from the picture", pw: 640, ph: 360, bw: 640, bh: 360, rw: 1280, rh: 720, at: [10 + 64, 20 + 36], want: { x: 128, y: 72 } },
  { name: "a zero-sized canvas falls back to the remote size", pw: 0, ph: 0, bw: 400, bh: 300, rw: 800, rh: 600, at: [10 + 100, 20 + 150], want: { x: 200, y: 300 } },
  { name: "no numeric remote size: the picture's own pixels", pw: 640, ph: 360, bw: 320, bh: 180, rw: null, rh: "x", at: [10 + 160, 20 + 90], want: { x: 320, y: 180 } },
];

test("mapPointerToRemote", async (t) => {
  const page = await openPage(browser, origin);
  for (const c of MAPPING) {
    await t.test(c.name, async () => {
      await emit(page, "console://frame", { width: c.rw, height: c.rh, dataB64: "" });
      const got = await page.evaluate(async (c) => {
        const { mapPointerToRemote } = await import("/assets/index-C3lCAghs.js");
        const canvas = document.createElement("canvas");
        canvas.width = c.pw;
        canvas.height = c.ph;
        canvas.style.cssText = `position: fixed; left: 10px; top: 20px; width: ${c.bw}px; height: ${c.bh}px`;
        document.body.append(canvas);
        const r = mapPointerToRemote(canvas, { clientX: c.at[0], clientY: c.at[1] });
        canvas.remove();
        return r;
      }, c);
      assert.ok(Math.abs(got.x - c.want.x) < 1e-9 && Math.abs(got.y - c.want.y) < 1e-9, JSON.stringify(got));
    });
  }
  await page.context().close();
});

test("mouse events on the canvas become send_input calls with all seven members", async () => {
  // The clock stands: the signal-lost notice, which would cover the picture 12 s after its
  // frame, never comes however slow the steps are.
  const page = await openPage(browser, origin, { clock: true });
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", { width: 300, height: 150, dataB64: "" });
  const box = await page.locator("#frame").boundingBox();
  const cx = Math.round(box.x + box.width / 2);
  const cy = Math.round(box.y + box.height / 2);
  await page.mouse.move(cx, cy);
  await page.mouse.dblclick(cx, cy);
  await page.mouse.click(cx, cy, { button: "right" });
  await page.mouse.click(cx, cy, { button: "middle" });
  await frame(page);
  await page.waitForTimeout(50);
  const sent = await inputs(page);
  for (const s of sent) assert.deepEqual(Object.keys(s), ["kind", "x", "y", "button", "action", "key", "text"]);
  const seq = sent.filter((s) => s.action !== "move").map((s) => `${s.action}:${s.button}`);
  // A double click is its two presses and releases, nothing more: a "dbl" on top would click twice again.
  assert.deepEqual(seq, ["down:left", "up:left", "down:left", "up:left", "down:right", "up:right", "down:middle", "up:middle"]);
  const move = sent.find((s) => s.action === "move");
  assert.deepEqual({ ...move, x: 0, y: 0 }, { kind: "mouse", x: 0, y: 0, button: "left", action: "move", key: null, text: null });
  assert.ok(Math.abs(move.x - ((cx - box.x) / box.width) * 300) < 1e-6, `x ${move.x}`);
  assert.ok(Math.abs(move.y - ((cy - box.y) / box.height) * 150) < 1e-6, `y ${move.y}`);
  const prevented = await page.evaluate(() => {
    const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2 });
    document.getElementById("frame").dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true, "no context menu over the picture");
  await page.context().close();
});

test("back and forward buttons are sent as left; moves with a button held say left", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://ready", READY);
  await page.evaluate(() => {
    const c = document.getElementById("frame");
    const r = c.getBoundingClientRect();
    for (const button of [3, 4]) {
      c.dispatchEvent(new MouseEvent("mousedown", { button, clientX: r.left + 1, clientY: r.top + 1 }));
    }
    c.dispatchEvent(new MouseEvent("mousemove", { button: 0, buttons: 2, clientX: r.left + 2, clientY: r.top + 2 }));
  });
  const sent = await inputs(page);
  assert.deepEqual(sent.map((s) => `${s.action}:${s.button}`), ["down:left", "down:left", "move:left"]);
  await page.context().close();
});

test("the arrow follows the pointer over the whole stage; the margins send nothing", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://ready", READY);
  const arrow = () => page.evaluate(() => {
    const a = document.getElementById("cursorArrow");
    return { opacity: a.style.opacity, transform: a.style.transform, computed: getComputedStyle(a).opacity };
  });
  assert.equal((await arrow()).computed, "0", "invisible before the mouse moves");
  const stage = await page.locator("#canvasWrap").boundingBox();
  await page.mouse.move(stage.x + 5, stage.y + 7);
  assert.deepEqual(await arrow(), { opacity: "1", transform: "translate(5px, 7px)", computed: "1" });
  assert.equal((await inputs(page)).length, 0, "margin outside the canvas");
  await page.mouse.move(stage.x + stage.width / 2, stage.y + stage.height / 2);
  assert.equal((await inputs(page)).length, 1);
  await page.mouse.move(stage.x + 5, stage.y - 20);
  assert.equal((await arrow()).opacity, "0", "hidden on leaving the stage");
  await page.context().close();
});

test("while the signal-lost notice shows, the mouse sends nothing and keys still go", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://ready", READY);
  await page.evaluate(() => document.getElementById("signalLost").classList.remove("hidden"));
  const stage = await page.locator("#canvasWrap").boundingBox();
  await page.mouse.click(stage.x + stage.width / 2, stage.y + stage.height / 2);
  await page.keyboard.press("a");
  assert.deepEqual((await inputs(page)).map((s) => s.kind), ["key"]);
  await page.context().close();
});

test("keys: one window listener while the viewer shows, none elsewhere", async () => {
  const page = await openPage(browser, origin);
  await page.focus("#target");
  await page.keyboard.type("12");
  assert.equal((await inputs(page)).length, 0, "nothing is sent from the main screen");

  await emit(page, "console://ready", READY);
  for (let i = 0; i < 10; i++) await emit(page, "agent://status", `render ${i}`);
  // The canvas is kept across these renders; its listeners are not attached again.
  const box = await page.locator("#frame").boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const clicks = (await inputs(page)).filter((s) => s.action !== "move").map((s) => s.action);
  assert.deepEqual(clicks, ["down", "up"], "one click after ten renders");
  await page.evaluate(() => (window.__shell.calls.length = 0));
  await page.keyboard.press("A");
  await page.keyboard.press("Shift");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("Enter");
  await page.keyboard.down("x");
  await page.keyboard.down("x");
  await page.keyboard.up("x");
  const keys = await inputs(page);
  assert.deepEqual(keys.map((k) => k.key), ["A", "Shift", "ArrowLeft", "Enter", "x", "x"]);
  assert.deepEqual(keys[0], { kind: "key", x: null, y: null, button: null, action: "down", key: "A", text: null });

  await emit(page, "session://ended", "Sessão encerrada.");
  await page.focus("#target");
  await page.keyboard.type("345");
  assert.equal((await inputs(page)).length, 6, "nothing after the session ended");
  assert.equal(await page.inputValue("#target"), "345");
  await page.context().close();
});

// Keys pressed while Ctrl, Alt or Meta is held are never sent: the remote would type the plain
// key ("c" for Ctrl+C). Shift and AltGr make characters of their own and are sent.
const CHORDS = [
  { name: "Ctrl+C", press: ["Control+c"], sent: [] },
  { name: "Ctrl+Shift+ArrowLeft", press: ["Control+Shift+ArrowLeft"], sent: [] },
  { name: "Alt+Tab and Alt+F4", press: ["Alt+Tab", "Alt+F4"], sent: [] },
  { name: "Meta+a", press: ["Meta+a"], sent: [] },
  { name: "Ctrl+Enter and Ctrl+Backspace", press: ["Control+Enter", "Control+Backspace"], sent: [] },
  { name: "Shift+A types A", press: ["Shift+KeyA"], sent: ["Shift", "A"] },
  { name: "after the chord, plain keys go again", press: ["Control+v", "v"], sent: ["v"] },
  { name: "AltGr, reported with Ctrl and Alt, types its character", altGraph: "@", sent: ["@"] },
];

test("a key pressed with Ctrl, Alt or Meta held is not sent as its plain key", async (t) => {
  for (const c of CHORDS) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin);
      await emit(page, "console://ready", READY);
      for (const key of c.press ?? []) await page.keyboard.press(key);
      if (c.altGraph) {
        await page.evaluate((key) => window.dispatchEvent(new KeyboardEvent("keydown",
          { key, ctrlKey: true, altKey: true, modifierAltGraph: true, bubbles: true, cancelable: true })), c.altGraph);
      }
      await frame(page);
      await page.waitForTimeout(50);
      assert.deepEqual((await inputs(page)).map((k) => k.key), c.sent);
      await page.context().close();
    });
  }
});

// Keys that would work the page's controls: the focus moved by Tab, or put on the button.
const CONTROL_KEYS = [
  { name: "Tab to the end button, then Space", focus: false, keys: ["Tab", "Space"], sent: ["Tab", " "] },
  { name: "Tab to the end button, then Enter", focus: false, keys: ["Tab", "Enter"], sent: ["Tab", "Enter"] },
  { name: "Shift+Tab, then Enter", focus: false, keys: ["Shift+Tab", "Enter"], sent: ["Shift", "Tab", "Enter"] },
  { name: "the end button focused, Space", focus: true, keys: ["Space"], sent: [" "] },
  { name: "the end button focused, Enter", focus: true, keys: ["Enter"], sent: ["Enter"] },
];

test("keys typed in the viewer go to the remote and never work the page's controls", async (t) => {
  for (const c of CONTROL_KEYS) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin);
      await emit(page, "console://ready", READY);
      if (c.focus) await page.focus("#end");
      for (const key of c.keys) await page.keyboard.press(key);
      await frame(page);
      await page.waitForTimeout(50);
      const commands = (await commandCalls(page)).map((x) => x.cmd);
      assert.ok(!commands.includes("end_session"), commands.join(", "));
      assert.equal(await page.locator("#frame").count(), 1, "the viewer stays");
      assert.deepEqual((await inputs(page)).map((k) => k.key), c.sent, "every key went to the remote");
      if (!c.focus) assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
      await page.context().close();
    });
  }
});

// Where a button pressed on the middle of the picture is let go; `at` maps the canvas box to
// the point, `want` the release position on the 300 x 150 remote.
const RELEASES = [
  { name: "on the picture", at: (b) => [b.x + b.width / 4, b.y + b.height / 4], want: { x: 75, y: 37.5 } },
  { name: "over the top bar", at: (b) => [b.x + b.width / 4, 5], want: { x: 75, y: 0 } },
  { name: "in the margin right of the picture", at: (b) => [b.x + b.width + 20, b.y + b.height / 2], want: { x: 300, y: 75 } },
  { name: "outside the window", at: (b) => [-50, b.y + b.height + 5000], want: { x: 0, y: 150 } },
];

test("a button pressed on the picture is released on the remote wherever it is let go", async (t) => {
  for (const c of RELEASES) {
    await t.test(c.name, async () => {
      // The clock stands: no signal-lost notice comes to cover the picture.
      const page = await openPage(browser, origin, { clock: true });
      await emit(page, "console://ready", READY);
      await emit(page, "console://frame", { width: 300, height: 150, dataB64: "" });
      const box = await page.locator("#frame").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down({ button: "right" });
      const [x, y] = c.at(box);
      await page.mouse.move(x, y);
      await page.mouse.up({ button: "right" });
      await frame(page);
      await page.waitForTimeout(50);
      const presses = (await inputs(page)).filter((s) => s.action === "down" || s.action === "up");
      assert.deepEqual(presses.map((s) => `${s.action}:${s.button}`), ["down:right", "up:right"]);
      assert.ok(Math.abs(presses[1].x - c.want.x) <= 1 && Math.abs(presses[1].y - c.want.y) <= 1, JSON.stringify(presses[1]));
      await page.context().close();
    });
  }
});

test("send_input rejections are ignored", async () => {
  const page = await openPage(browser, origin, {
    answers: { access_status: { resolve: { hasPassword: false, autostart: false } }, send_input: { reject: "sem sessão" } },
  });
  await emit(page, "console://ready", READY);
  await page.keyboard.press("a");
  await page.keyboard.press("b");
  // A rejection that the page showed would be drawn by the next frame.
  await frame(page);
  await page.waitForTimeout(50);
  assert.equal((await inputs(page)).length, 2);
  assert.equal(await page.locator(".err").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
