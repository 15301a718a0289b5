// A flood of events from outside: the page draws at most once per frame, the request dialog
// shows the newest request, and the user's Recusar and the share's stop answer at once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, frame, commandCalls } from "./harness.js";

shareBrowser();

const SHARE = { sessionId: "s-live", technician: "Ana", viewOnly: false };

async function callsOf(page, cmd) {
  return (await commandCalls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
}

// Counts the renders (each replaces the content of #root) and the frames from now on.
function countRenders(page) {
  return page.evaluate(() => {
    window.__renders = 0;
    window.__frames = 0;
    new MutationObserver((records) => {
      window.__renders += records.filter((r) => r.target.id === "root").length;
    }).observe(document.getElementById("root"), { childList: true });
    const tick = () => {
      window.__frames++;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

async function counted(page) {
  await frame(page);
  return page.evaluate(() => ({ renders: window.__renders, frames: window.__frames }));
}

// What a requester and a relay can send, in one burst: requests, wrong passwords (each sets the
// status line), requests withdrawn, ends of other sessions; the last one is a request.
function burst(page, from, count) {
  return page.evaluate(([from, count]) => {
    for (let n = from; n < from + count; n++) {
      window.__emit("agent://status", "Alguém tentou conectar com senha inválida. " + n);
      window.__emit("agent://request", { sessionId: "w-" + n, technician: "W" + n, viewOnly: false });
      window.__emit("agent://ended", { sessionId: "w-" + n, reason: "O técnico desconectou." });
      window.__emit("session://ended", "Sessão encerrada.");
      window.__emit("agent://ended", { sessionId: "outra-" + n, reason: "outra" });
      window.__emit("agent://request", { sessionId: "r-" + n, technician: "T" + n, viewOnly: false });
    }
  }, [from, count]);
}

test("3,000 rounds of requests, statuses and ends: a few renders, the newest request, Recusar and the stop answer", async () => {
  // The clock stands: the dialog's calm lasts however slow the steps are.
  const page = await openPage(browser, origin, { clock: true });
  await emit(page, "agent://sharing", SHARE);
  await countRenders(page);
  await burst(page, 0, 3000);
  const { renders, frames } = await counted(page);
  assert.ok(renders <= frames, `${renders} renders in ${frames} frames`);
  assert.ok(renders <= 2, `${renders} renders for one burst`);
  assert.equal(await page.locator(".modal .technician").textContent(), "Técnico: T2999");
  assert.equal(await page.locator("#allow").isDisabled(), true, "Permitir waits for the calm");

  await page.click("#deny");
  assert.deepEqual(await callsOf(page, "respond_request"), [{ accepted: false, sessionId: "r-2999" }]);
  await burst(page, 3000, 1);
  await frame(page);
  await page.click("#endShareDialog");
  assert.deepEqual(await callsOf(page, "end_session"), [{ role: "agent" }]);
  await frame(page);
  assert.equal(await page.locator(".sharebar").count(), 0, "the share bar is gone");
  await page.context().close();
});

// A page that shares the screen and shows a request, with forty rounds every few milliseconds,
// from the page's own timers, until `window.__flood` is cleared.
async function floodedPage() {
  const page = await openPage(browser, origin);
  await emit(page, "agent://sharing", SHARE);
  await emit(page, "agent://request", { sessionId: "r-first", technician: "T", viewOnly: false });
  await countRenders(page);
  await page.evaluate(() => {
    let n = 0;
    window.__flood = setInterval(() => {
      for (let i = 0; i < 40; i++, n++) {
        window.__emit("agent://status", "Alguém tentou conectar com senha inválida. " + n);
        window.__emit("agent://request", { sessionId: "r-" + n, technician: "T", viewOnly: false });
      }
    }, 2);
  });
  return page;
}

// The buttons are redrawn every frame of a flood: the centre of one where it stands, once the
// note that a request replaced another shows (which it does for as long as the flood goes on)
// and the page has drawn at least `renders` times.
async function whereItStands(page, id, renders = 0) {
  const handle = await page.waitForFunction(([id, renders]) => {
    const button = document.getElementById(id);
    if (window.__renders < renders || document.getElementById("requestReplaced") === null || button === null) return null;
    const r = button.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, [id, renders]);
  return handle.jsonValue();
}

test("while a flood goes on, Recusar and the stop answer and renders never outnumber frames", async () => {
  const page = await floodedPage();
  const pressWhereItStands = async (id) => {
    const { x, y } = await whereItStands(page, id);
    await page.mouse.click(x, y);
  };
  await page.waitForFunction(() => window.__frames >= 10);
  await pressWhereItStands("deny");
  const refused = await callsOf(page, "respond_request");
  assert.equal(refused.length, 1, "Recusar answered");
  assert.equal(refused[0].accepted, false);
  assert.match(refused[0].sessionId, /^r-\d+$/);
  await pressWhereItStands("endShareDialog");
  assert.deepEqual(await callsOf(page, "end_session"), [{ role: "agent" }], "the stop answered");
  const { renders, frames } = await page.evaluate(() => {
    clearInterval(window.__flood);
    return { renders: window.__renders, frames: window.__frames };
  });
  // Besides one per frame, the two clicks draw at once.
  assert.ok(renders <= frames + 2, `${renders} renders in ${frames} frames`);
  await page.context().close();
});

// A person holds a button down for a while: a press that lasts several frames of a flood still
// clicks the button it pressed, and the page draws again once it is released.
const HELD_PRESSES = [
  { name: "Recusar by the pointer", id: "deny", cmd: "respond_request", by: "pointer" },
  { name: "the stop by the pointer", id: "endShareDialog", cmd: "end_session", by: "pointer" },
  // A flood keeps the dialog in its calm, when keys answer nothing: only the pointer refuses.
  { name: "Space on Recusar, which the calm holds", id: "deny", cmd: "respond_request", by: "keyboard", answers: 0 },
];

test("a press held across the frames of a flood clicks what it pressed", async (t) => {
  for (const press of HELD_PRESSES) {
    await t.test(press.name, async () => {
      const page = await floodedPage();
      const { x, y } = await whereItStands(page, press.id, 5);
      if (press.by === "pointer") {
        await page.mouse.move(x, y);
        await page.mouse.down();
      } else {
        // Each render puts the focus back on the new button of the same id.
        await page.evaluate((id) => document.getElementById(id).focus(), press.id);
        await page.keyboard.down(" ");
      }
      const held = await page.evaluate(() => ({ renders: window.__renders, frames: window.__frames }));
      await page.waitForFunction((f) => window.__frames >= f + 5, held.frames);
      const whileHeld = await page.evaluate(() => window.__renders);
      assert.equal(whileHeld - held.renders, 0, "renders while the button was held");
      if (press.by === "pointer") await page.mouse.up();
      else await page.keyboard.up(" ");
      assert.equal((await callsOf(page, press.cmd)).length, press.answers ?? 1, `${press.cmd} answered the press`);
      await page.waitForFunction((r) => window.__renders > r, whileHeld);
      await page.evaluate(() => clearInterval(window.__flood));
      await page.context().close();
    });
  }
});

test("Permitir never accepts a request that arrived after the dialog was drawn", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "agent://request", { sessionId: "r-1", technician: "T", viewOnly: false });
  await page.waitForFunction(() => !document.getElementById("allow").disabled);
  const clickedBeforeTheFrame = await page.evaluate(() => {
    window.__emit("agent://request", { sessionId: "r-2", technician: "Outro", viewOnly: false });
    document.getElementById("allow").click();  // the dialog still shows r-1
    return document.querySelector(".modal .technician").textContent;
  });
  assert.equal(clickedBeforeTheFrame, "Técnico: T");
  await frame(page);
  assert.deepEqual(await callsOf(page, "respond_request"), []);
  assert.equal(await page.locator(".modal .technician").textContent(), "Técnico: Outro");
  await page.context().close();
});
