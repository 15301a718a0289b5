import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, calls, commandCalls, emit, frame, text } from "./harness.js";

shareBrowser();

const EVENTS = [
  "agent://welcome",
  "agent://status",
  "agent://request",
  "console://waiting",
  "console://ready",
  "console://error",
  "console://closed",
  "session://ended",
  "agent://sharing",
  "agent://ended",
  "console://keepalive",
  "console://frame",
];

test("start-up registers the twelve reactions, then asks access_status, renders, starts the agent", async () => {
  const page = await openPage(browser, origin);
  await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "start_agent"));
  const all = await calls(page);
  assert.deepEqual(all.map((c) => c.cmd), [
    ...EVENTS.map(() => "plugin:event|listen"),
    "access_status",
    "start_agent",
  ]);
  const listens = all.slice(0, EVENTS.length).map((c) => c.args);
  assert.deepEqual(listens.map((a) => a.event), EVENTS);
  for (const a of listens) assert.deepEqual(a.target, { kind: "Any" });
  assert.equal(new Set(listens.map((a) => a.handler)).size, EVENTS.length, "one handler id per event");
  assert.deepEqual(all[EVENTS.length].args, {});
  assert.deepEqual(all[EVENTS.length + 1].args, {});
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("nothing shows until access_status answers; its answer sets the password box", async () => {
  const page = await openPage(browser, origin, {
    answers: { access_status: { hold: true } },
    wait: false,
  });
  await page.waitForFunction(() => window.__shell.held.length === 1);
  assert.equal(await page.evaluate(() => document.getElementById("root").childNodes.length), 0);
  assert.ok(!(await commandCalls(page)).some((c) => c.cmd === "start_agent"));
  await page.evaluate(() => window.__release("access_status", { resolve: { hasPassword: true, autostart: false } }));
  await page.waitForSelector("#clearPass");
  assert.equal(await page.locator("#autostart").isChecked(), false);
  assert.equal(await page.locator("#newPass").count(), 0);
  await page.context().close();
});

test("a rejected access_status counts as no password and no autostart", async () => {
  const page = await openPage(browser, origin, { answers: { access_status: { reject: "falhou" } } });
  assert.equal(await page.locator("#newPass").count(), 1);
  assert.equal(await page.locator("#newPass2").count(), 1);
  assert.equal(await page.locator("#autostart").isChecked(), true);
  assert.equal(await page.locator(".err").count(), 0);
  await page.context().close();
});

test("a rejected start_agent shows its text in the pill, the host line and the error line", async () => {
  const page = await openPage(browser, origin, {
    answers: { ...{ access_status: { resolve: { hasPassword: false, autostart: false } } }, start_agent: { reject: "sem runtime" } },
  });
  await page.waitForSelector(".err");
  assert.equal(await text(page, ".pill"), "sem runtime");
  assert.equal(await text(page, ".card .muted"), "sem runtime");
  assert.equal(await text(page, ".err"), "sem runtime");
  await page.context().close();
});

test("a failed registration stops start-up: no further listen, no render, no start_agent", async () => {
  const page = await openPage(browser, origin, {
    answers: { "plugin:event|listen": { reject: "not allowed" } },
    wait: false,
  });
  await page.waitForFunction(() => window.__shell.calls.length >= 1);
  // Start-up logs that it stopped; after that the page starts nothing of its own.
  await (async () => {
    while (page.errors.length === 0) await page.waitForEvent("console");
  })().catch(() => {});  // the assertions below name what is missing
  await frame(page);
  await page.waitForTimeout(700);
  const all = await calls(page);
  assert.equal(all.length, 1);
  assert.equal(await page.evaluate(() => document.getElementById("root").childNodes.length), 0);
  // The one error the page logs is that start-up stopped.
  assert.deepEqual(page.errors.splice(0).map(String), ["Error: console.error: start-up stopped: not allowed"]);
  await page.context().close();
});

test("before any welcome the main screen waits for the server", async () => {
  const page = await openPage(browser, origin);
  assert.equal(await text(page, ".pill"), "Ligando ao servidor...");
  assert.equal(await text(page, ".idbox"), "— — —");
  assert.equal(await text(page, ".card .muted"), "Aguardando registro no servidor");
  assert.equal(await page.locator(".err").count(), 0);
  await emit(page, "agent://welcome", { deviceId: "d1", varnoltId: "847291635", hostname: "pc-sala" });
  assert.equal(await text(page, ".pill"), "Pronto para conectar");
  await page.context().close();
});

test("every call goes through the transport object the page saw at load", async () => {
  // Later lookups of the handler give an object without the first one's setup, as the engine
  // may do once its wrapper has been collected.
  const page = await openPage(browser, origin, {
    init: () => {
      const first = window.webkit.messageHandlers.varnolt;
      const bare = { postMessage: () => Promise.reject("commands may be called only by the program's own page") };
      let lookups = 0;
      window.webkit = { messageHandlers: { get varnolt() { return lookups++ === 0 ? first : bare; } } };
    },
  });
  await page.fill("#target", "123");
  await page.click("#connect");
  await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "connect_to"));
  assert.equal(await page.locator(".wait-screen").count(), 1, "the connect was not rejected");
  await page.context().close();
});

test("a page that loads while the screen is shared shows the share from start_agent's answer", async (t) => {
  const LIVE = { sessionId: "s-7", technician: "", viewOnly: true };
  const cases = [
    { name: "a live share", answer: LIVE, before: [], bar: "Tela compartilhada com o técnico." },
    { name: "no share", answer: null, before: [], bar: null },
    { name: "the share ended before the answer came", answer: LIVE, before: [["agent://ended", { sessionId: "s-7", reason: "Sessão encerrada." }]], bar: null },
    { name: "the viewing session ended before the answer came", answer: LIVE, before: [["session://ended", "Sessão encerrada."]], bar: "Tela compartilhada com o técnico." },
    { name: "a newer share started before the answer came", answer: LIVE,
      before: [["agent://sharing", { sessionId: "s-8", technician: "Ana", viewOnly: false }]], bar: "Tela compartilhada com Ana." },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, {
        answers: { access_status: { resolve: { hasPassword: false, autostart: false } }, start_agent: { hold: true } },
      });
      await page.waitForFunction(() => window.__shell.held.some((h) => h.cmd === "start_agent"));
      for (const [event, payload] of c.before) await emit(page, event, payload);
      await page.evaluate((answer) => window.__release("start_agent", { resolve: answer }), c.answer);
      // The answer's reaction has run by the next task; the frame after it draws what it set.
      await frame(page);
      const bar = page.locator(".sharebar p");
      assert.equal((await bar.count()) ? await bar.textContent() : null, c.bar);
      assert.equal(await page.locator("#endShare").count(), c.bar === null ? 0 : 1);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

// The font stylesheet request is held: never answered, or answered once the page is up.
const UP_WITHIN_MS = 30_000;
for (const { name, answer } of [
  { name: "never answers", answer: null },
  { name: "answers after start-up", answer: ':root { --font-sheet: "in use"; }' },
]) {
  test(`a font stylesheet that ${name} holds up neither the page nor start_agent`, async () => {
    const held = [];
    const page = await openPage(browser, origin, {
      wait: false,
      waitUntil: "commit",
      offsite: (route) =>
        route.request().url().includes("/css2?") ? held.push(route) : route.fulfill({ status: 200, body: "" }),
    });
    // A blocking stylesheet would hold the script for as long as the request: here, for ever. The
    // page comes up within a second on an idle machine; only a page that waits for the sheet
    // takes as long as the bound.
    await page.waitForSelector("#root .app", { timeout: UP_WITHIN_MS });
    await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "start_agent"), null, {
      timeout: UP_WITHIN_MS,
    });
    assert.equal(held.length, 1, "the font stylesheet was asked for and is still pending");
    if (answer) {
      await held[0].fulfill({ status: 200, contentType: "text/css", body: answer });
      await page.waitForFunction(
        () => getComputedStyle(document.documentElement).getPropertyValue("--font-sheet").trim() === '"in use"',
      );
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
}
