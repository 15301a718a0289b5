// The access-request dialog: it fits every window, cannot be jammed by a flood of requests, works
// from the keyboard, and never hides the share's stop; renders keep what the user typed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, commandCalls } from "./harness.js";

shareBrowser();

const SHARE = { sessionId: "s-live", technician: "Ana", viewOnly: false };
const READY = { sessionId: "s-view", hostname: "pc-remoto", varnoltId: "123456789" };
const request = (n, technician = "Rui") => ({ sessionId: "r-" + n, technician, viewOnly: false });

async function callsOf(page, cmd) {
  return (await commandCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
}

// True when the element is inside the window and is what a click at its centre hits.
function clickable(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    if (!el) return false;
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    return inside && r.width > 0 && document.elementFromPoint(x, y)?.closest(s) === el;
  }, selector);
}

test("a 3,200-character name leaves both buttons and the share's stop in the window", async (t) => {
  for (const viewport of [{ width: 960, height: 640 }, { width: 1280, height: 800 }]) {
    await t.test(`${viewport.width}x${viewport.height}`, async () => {
      const page = await openPage(browser, origin, { viewport });
      await emit(page, "agent://sharing", SHARE);
      await emit(page, "agent://request", request(1, "Técnico ".repeat(400)));
      await page.waitForFunction(() => !document.getElementById("allow").disabled);
      for (const selector of ["#allow", "#deny", "#endShareDialog"]) {
        assert.ok(await clickable(page, selector), selector + " is in the window and on top");
      }
      await page.click("#endShareDialog");
      assert.deepEqual(await callsOf(page, "end_session"), [{ role: "agent" }]);
      await page.click("#deny");
      assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: false, sessionId: "r-1" }]);
      await page.context().close();
    });
  }
});

test("a request every 400 ms while the screen is shared: Recusar and the share's stop keep working", async () => {
  const page = await openPage(browser, origin, { clock: true });
  await emit(page, "agent://sharing", SHARE);
  for (let n = 1; n <= 12; n++) {
    await emit(page, "agent://request", request(n));
    await page.clock.runFor(400);
    assert.equal(await page.locator("#allow").isDisabled(), true, "Permitir waits for the calm");
    assert.equal(await page.locator("#deny").isDisabled(), false, "Recusar always answers");
    assert.ok(await clickable(page, "#endShareDialog"));
  }
  assert.equal(await page.locator("#requestReplaced").textContent(), "Este pedido substituiu o anterior, que foi recusado.");
  await page.click("#deny");
  assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: false, sessionId: "r-12" }]);
  await emit(page, "agent://request", request(13));
  assert.equal(await page.locator("#requestReplaced").count(), 0, "it replaced nothing that was shown");
  await page.click("#endShareDialog");
  assert.deepEqual(await callsOf(page, "end_session"), [{ role: "agent" }]);
  await page.context().close();
});

test("the dialog from the keyboard after its calm: focus inside, Tab goes round, Escape and Enter refuse, nothing behind answers", async (t) => {
  const cases = [
    { name: "Escape refuses", keys: ["Escape"], seen: ["target"] },
    { name: "Enter on the focused Recusar refuses", keys: ["Enter"], seen: ["target"] },
    { name: "Tab goes round back to Recusar", keys: ["Tab", "Tab", "Tab", "Enter"], seen: ["endShareDialog", "allow", "deny"] },
    { name: "Shift+Tab goes round backwards", keys: ["Shift+Tab", "Shift+Tab", "Shift+Tab", "Enter"], seen: ["allow", "endShareDialog", "deny"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { clock: true });
      await emit(page, "agent://sharing", SHARE);
      await page.fill("#target", "111");
      await page.focus("#target");
      await emit(page, "agent://request", request(1));
      const dialog = page.locator("[role=dialog]");
      assert.equal(await dialog.getAttribute("aria-modal"), "true");
      assert.equal(await dialog.getAttribute("aria-labelledby"), "requestTitle");
      assert.equal(await page.evaluate(() => document.activeElement.id), "deny");
      assert.equal(await page.evaluate(() => document.getElementById("connect").closest("[inert]") !== null), true);
      await page.clock.runFor(600);
      const seen = [];
      for (const key of c.keys) {
        await page.keyboard.press(key);
        seen.push(await page.evaluate(() => document.activeElement?.id ?? ""));
      }
      assert.deepEqual(seen.slice(0, c.seen.length), c.seen);
      assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: false, sessionId: "r-1" }]);
      assert.deepEqual(await callsOf(page, "connect_to"), [], "Enter never reaches Conectar behind the dialog");
      assert.equal(await page.evaluate(() => document.activeElement.id), "target", "the focus returns where it was");
      await page.context().close();
    });
  }
});

test("a request that waits beside the viewer leaves the keys to the remote", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://ready", READY);
  await emit(page, "agent://request", request(1));
  await page.keyboard.press("a");
  await page.keyboard.press("Escape");
  assert.deepEqual((await callsOf(page, "send_input")).map((s) => s.key), ["a", "Escape"]);
  assert.deepEqual(await callsOf(page, "respond_request"), []);
  assert.equal(await page.locator("#requestLine .technician").textContent(), "Técnico: Rui");
  await page.context().close();
});

test("the two roles apart, and a request that stays until answered or withdrawn", async (t) => {
  const cases = [
    { name: "the share's end leaves the viewer", events: [["agent://ended", { sessionId: "s-live", reason: "fim" }]], viewer: true, share: false, dialog: true },
    { name: "the viewing session's end leaves the share", events: [["session://ended", "Sessão encerrada."]], viewer: false, share: true, dialog: true },
    { name: "withdrawn while viewing", events: [["agent://ended", { sessionId: "r-1", reason: "O técnico desconectou." }]], viewer: true, share: true, dialog: false },
    { name: "a share by password leaves the request", events: [["agent://sharing", { sessionId: "s-pw", technician: "Bia", viewOnly: false }]], viewer: true, share: true, dialog: true },
    { name: "a status event re-renders", events: [["agent://status", "Alguém tentou conectar com senha inválida."]], viewer: true, share: true, dialog: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin);
      await emit(page, "agent://sharing", SHARE);
      await emit(page, "console://ready", READY);
      await emit(page, "agent://request", request(1));
      for (const [event, payload] of c.events) await emit(page, event, payload);
      assert.equal(await page.locator("#frame").count(), c.viewer ? 1 : 0, "viewer");
      // The request is the dialog on the main screen, a line beside the viewer.
      assert.equal(await page.locator(".modal").count(), c.dialog && !c.viewer ? 1 : 0, "dialog");
      assert.equal(await page.locator("#requestLine").count(), c.dialog && c.viewer ? 1 : 0, "request line");
      const shared = await page.evaluate(() => document.querySelector(".sharebar") !== null);
      assert.equal(shared, c.share, "share bar");
      if (c.dialog) assert.equal(await page.locator(".technician").textContent(), "Técnico: Rui");
      await page.context().close();
    });
  }
});

test("what the user typed, and the focus, survive a status event", async () => {
  const page = await openPage(browser, origin);
  await page.fill("#target", "847 29");
  await page.fill("#newPass", "abcd");
  await page.fill("#newPass2", "ab");
  await page.fill("#remotePass", "segredo");
  await page.focus("#remotePass");
  await page.evaluate(() => document.getElementById("remotePass").setSelectionRange(2, 2));
  await emit(page, "agent://status", "Alguém tentou conectar com senha inválida.");
  assert.equal(await page.locator(".err").textContent(), "Alguém tentou conectar com senha inválida.");
  const kept = await page.evaluate(() => ({
    values: ["target", "remotePass", "newPass", "newPass2"].map((id) => document.getElementById(id).value),
    focus: document.activeElement.id,
    caret: document.activeElement.selectionStart,
  }));
  assert.deepEqual(kept, { values: ["847 29", "segredo", "abcd", "ab"], focus: "remotePass", caret: 2 });
  await page.keyboard.type("X");
  assert.equal(await page.inputValue("#remotePass"), "seXgredo");
  await page.context().close();
});
