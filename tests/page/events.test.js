// Each back-end event's reaction and the screen it leads to.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, commandCalls } from "./harness.js";

shareBrowser();

const WELCOME = { deviceId: "d-1", varnoltId: "847291635", hostname: "pc-sala" };
const READY = { sessionId: "s-7", hostname: "pc-remoto", varnoltId: "123456789" };
const REQUEST = { sessionId: "s-1", technician: "Ana", viewOnly: false };

// What the page shows, in one object that a case can compare in part.
function readScreen(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const t = (s) => (q(s) ? q(s).textContent : null);
    const screen = q(".wait-screen") ? "waiting" : q("#frame") ? "viewer" : q(".workspace") ? "main" : "none";
    return {
      screen,
      brand: t(".brand"),
      pill: t(".pill"),
      idbox: t(".idbox"),
      host: t(".card > p.muted"),
      err: t(".err"),
      modal: t(".modal .card p"),
      line: t("#requestLine .technician"),
      share: t(".sharebar p"),
      waitTarget: t(".wait-card b"),
      sessionError: t("#sessionError"),
    };
  });
}

const CASES = [
  {
    name: "welcome shows the device number and host, and clears the status text",
    events: [["agent://status", "Falha ao registrar: x"], ["agent://welcome", WELCOME]],
    expect: { screen: "main", pill: " Pronto para conectar", idbox: "847 291 635", host: "pc-sala", err: null },
  },
  {
    name: "a welcome with empty members shows an empty number and host line",
    events: [["agent://welcome", { deviceId: "", varnoltId: "", hostname: "" }]],
    expect: { idbox: "", host: "", pill: " Pronto para conectar" },
  },
  {
    name: "status before any welcome: pill, host line and error line",
    events: [["agent://status", "Falha ao registrar: conectar agent WS: recusado"]],
    expect: {
      pill: " Falha ao registrar: conectar agent WS: recusado",
      host: "Falha ao registrar: conectar agent WS: recusado",
      err: "Falha ao registrar: conectar agent WS: recusado",
      idbox: "— — —",
    },
  },
  {
    name: "status after a welcome keeps the device and shows the error line",
    events: [["agent://welcome", WELCOME], ["agent://status", "Conexão encerrada. Reconectando..."]],
    expect: { pill: " Pronto para conectar", host: "pc-sala", idbox: "847 291 635", err: "Conexão encerrada. Reconectando..." },
  },
  {
    name: "a request opens the modal; a newer one replaces it",
    events: [["agent://request", REQUEST], ["agent://request", { ...REQUEST, technician: "Bruno" }]],
    expect: { screen: "main", modal: "Técnico: Bruno" },
  },
  {
    name: "waiting shows the echoed target, formatted",
    events: [["console://waiting", { target: "123456789", viewOnly: false }]],
    expect: { screen: "waiting", waitTarget: "123 456 789", pill: " Aguardando autorização" },
  },
  {
    name: "waiting with an empty target and nothing pending stays on the main screen",
    events: [["console://waiting", { target: "", viewOnly: false }]],
    expect: { screen: "main" },
  },
  {
    name: "ready opens the viewer; a request that waits stays on screen beside it",
    events: [["agent://request", REQUEST], ["console://waiting", { target: "1" }], ["console://ready", READY]],
    expect: { screen: "viewer", brand: "desktop_windows Varnolt · pc-remoto", pill: " Sessão s-7", modal: null, line: "Técnico: Ana" },
  },
  {
    name: "an error while waiting returns to the main screen with its text",
    events: [["console://waiting", { target: "1" }], ["console://error", "Dispositivo offline"]],
    expect: { screen: "main", err: "Dispositivo offline" },
  },
  {
    name: "an error during a session shows in the viewer, which stays",
    events: [["console://ready", READY], ["console://error", "Falha na sessão"]],
    expect: { screen: "viewer", sessionError: "Falha na sessão" },
  },
  {
    name: "a new session's viewer shows no error of the last one",
    events: [["console://ready", READY], ["console://error", "x"], ["session://ended", null], ["console://ready", READY]],
    expect: { screen: "viewer", sessionError: "" },
  },
  {
    name: "closed while waiting returns to the main screen and says why",
    events: [["console://waiting", { target: "1" }], ["console://closed", null]],
    expect: { screen: "main", err: "Conexão com o servidor encerrada." },
  },
  {
    name: "closed during a session leaves the viewer and says why",
    events: [["console://ready", READY], ["console://error", "Falha na sessão"], ["console://closed", null]],
    expect: { screen: "main", err: "Conexão com o servidor encerrada.", sessionError: null },
  },
  {
    name: "closed after the session ended keeps the end's reason",
    events: [["console://ready", READY], ["session://ended", "Sessão encerrada."], ["console://closed", null]],
    expect: { screen: "main", err: "Sessão encerrada." },
  },
  {
    name: "closed after a failed wait keeps the failure's text",
    events: [["console://waiting", { target: "1" }], ["console://error", "Dispositivo offline"], ["console://closed", null]],
    expect: { screen: "main", err: "Dispositivo offline" },
  },
  {
    name: "a request during the wait shows as the modal once the wait fails",
    events: [["console://waiting", { target: "1" }], ["agent://request", REQUEST], ["console://error", "x"]],
    expect: { screen: "main", modal: "Técnico: Ana" },
  },
  {
    name: "session ended with a reason leaves the viewer and shows the reason",
    events: [["console://ready", READY], ["session://ended", "Sessão encerrada."]],
    expect: { screen: "main", err: "Sessão encerrada." },
  },
  {
    name: "the viewing session's end keeps the status text, the share and the request",
    events: [
      ["console://error", "antes"],
      ["agent://sharing", REQUEST],
      ["agent://request", { ...REQUEST, sessionId: "s-2" }],
      ["session://ended", null],
    ],
    expect: { screen: "main", err: "antes", modal: "Técnico: Ana", share: "Tela compartilhada com Ana.", pill: " Compartilhando a tela" },
  },
  {
    name: "the share's end names the share: it ends that one and leaves the request",
    events: [
      ["agent://sharing", REQUEST],
      ["agent://request", { ...REQUEST, sessionId: "s-2" }],
      ["agent://ended", { sessionId: "s-1", reason: "Sessão encerrada pelo técnico." }],
    ],
    expect: { screen: "main", err: "Sessão encerrada pelo técnico.", modal: "Técnico: Ana", share: null },
  },
  {
    name: "an end that names the request withdraws it and leaves the share",
    events: [
      ["agent://sharing", REQUEST],
      ["agent://request", { ...REQUEST, sessionId: "s-2" }],
      ["agent://ended", { sessionId: "s-2", reason: "O técnico desconectou." }],
    ],
    expect: { screen: "main", modal: null, share: "Tela compartilhada com Ana." },
  },
  {
    name: "an end that names neither changes nothing",
    events: [["agent://sharing", REQUEST], ["agent://ended", { sessionId: "s-9", reason: "x" }]],
    expect: { screen: "main", err: null, share: "Tela compartilhada com Ana." },
  },
  {
    name: "session ended with an empty text keeps the status text",
    events: [["console://error", "antes"], ["session://ended", ""]],
    expect: { err: "antes" },
  },
  {
    name: "sharing drops the modal and shows the share bar, whether or not registered",
    events: [["agent://request", REQUEST], ["agent://sharing", { sessionId: "s-1", technician: "Técnico", viewOnly: false }]],
    expect: { modal: null, share: "Tela compartilhada com Técnico.", pill: " Compartilhando a tela" },
  },
  {
    name: "a share bar with an empty technician names o técnico",
    events: [["agent://sharing", { sessionId: "s-1", technician: "", viewOnly: false }]],
    expect: { share: "Tela compartilhada com o técnico." },
  },
];

test("event reactions", async (t) => {
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin);
      for (const [event, payload] of c.events) await emit(page, event, payload);
      const got = await readScreen(page);
      for (const [key, value] of Object.entries(c.expect)) assert.equal(got[key], value, key);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test("markup in values from the back end shows literally and adds no element", async () => {
  const page = await openPage(browser, origin);
  const evil = `<img src=x onerror="window.__pwned=1"><b>Ana</b> & 'co'`;
  await emit(page, "agent://welcome", { deviceId: "d", varnoltId: "1", hostname: evil });
  await emit(page, "agent://request", { sessionId: "s", technician: evil, viewOnly: false });
  await emit(page, "agent://status", evil);
  assert.equal(await page.locator(".modal .card p").first().textContent(), "Técnico: " + evil);
  assert.equal(await page.locator(".err").textContent(), evil);
  assert.equal(await page.locator(".card > p.muted").textContent(), evil);
  await emit(page, "agent://sharing", { sessionId: "s", technician: evil, viewOnly: false });
  assert.equal(await page.locator(".sharebar p").textContent(), `Tela compartilhada com ${evil}.`);
  await emit(page, "console://ready", { sessionId: evil, hostname: evil, varnoltId: "1" });
  assert.equal(await page.locator(".pill").textContent(), " Sessão " + evil);
  assert.equal(await page.locator(".brand").textContent(), "desktop_windows Varnolt · " + evil);
  await page.waitForTimeout(100);
  assert.equal(await page.locator("#root img").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.context().close();
});

test("keepalive and frame never re-render the screen", async () => {
  const page = await openPage(browser, origin);
  await page.fill("#target", "meio digitado");
  await emit(page, "console://keepalive", null);
  await emit(page, "console://frame", { width: 800, height: 600, codec: "h264", keyframe: false, dataB64: "" });
  assert.equal(await page.inputValue("#target"), "meio digitado");
  await emit(page, "console://ready", READY);
  await page.evaluate(() => (document.getElementById("frame").dataset.mark = "same"));
  await emit(page, "console://keepalive", null);
  await emit(page, "console://frame", { width: 800, height: 600, dataB64: "" });
  assert.equal(await page.evaluate(() => document.getElementById("frame").dataset.mark), "same");
  await page.context().close();
});

test("signal lost shows after more than 12 s without frame or keepalive, only in a live session", async () => {
  const page = await openPage(browser, origin, { clock: true });
  const lostShown = () => page.evaluate(() => {
    const el = document.getElementById("signalLost");
    return el ? !el.classList.contains("hidden") : null;
  });
  await emit(page, "console://ready", READY);
  await page.clock.runFor(20_000);
  assert.equal(await lostShown(), false, "never before the first frame or keepalive");

  await emit(page, "console://keepalive", null);
  await page.clock.runFor(11_900);
  assert.equal(await lostShown(), false);
  await page.clock.runFor(700);
  assert.equal(await lostShown(), true);

  await emit(page, "console://frame", { width: 10, height: 10, dataB64: "" });
  assert.equal(await lostShown(), false, "a frame hides it");
  await page.clock.runFor(13_000);
  assert.equal(await lostShown(), true);
  await emit(page, "console://keepalive", null);
  assert.equal(await lostShown(), false, "a keepalive hides it");

  await page.clock.runFor(13_000);
  // The clock stands: the frame that draws the status comes before the next check.
  await emit(page, "agent://status", "x");
  assert.equal(await lostShown(), false, "a render recreates it hidden");
  await page.clock.runFor(500);
  assert.equal(await lostShown(), true, "the next check shows it again");

  await emit(page, "session://ended", null);
  await emit(page, "console://keepalive", null);
  await page.clock.runFor(20_000);
  assert.equal(await lostShown(), null, "no notice outside the viewer");
  await emit(page, "session://ended", null);
  await emit(page, "console://ready", READY);
  await page.clock.runFor(20_000);
  assert.equal(await lostShown(), false, "a new session starts without a live time");
  await page.context().close();
});

test("payloads of the wrong shape leave the page working", async () => {
  const page = await openPage(browser, origin);
  const junk = [null, 42, "texto", [1, 2], { unexpected: true }, true];
  const events = [
    "agent://welcome", "agent://status", "agent://request", "console://waiting", "console://ready",
    "console://error", "console://closed", "session://ended", "agent://sharing", "console://keepalive",
    "console://frame", "agent://ended",
  ];
  for (const event of events) {
    for (const payload of junk) {
      await emit(page, event, payload);
      await emit(page, "session://ended", null);
    }
  }
  await emit(page, "console://ready", { sessionId: null, hostname: null, varnoltId: null });
  assert.equal(await page.locator(".pill").textContent(), " Sessão ");
  for (const payload of junk) await emit(page, "console://frame", payload);
  await emit(page, "console://frame", { width: "a", height: null, codec: 5, keyframe: "yes", dataB64: 7, jpegB64: {} });
  await emit(page, "session://ended", null);
  await emit(page, "agent://welcome", WELCOME);
  const got = await readScreen(page);
  assert.equal(got.screen, "main");
  assert.equal(got.idbox, "847 291 635");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

// The viewer's top of the stage: where the toolbar's controls and the picture stand.
function viewerBoxes(page) {
  return page.evaluate(() => {
    const rect = (id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    return { end: rect("end"), error: rect("sessionError"), stage: rect("canvasWrap") };
  });
}

test("a relay error during a viewing session shows beside the toolbar, moves no button, and the session goes on", async () => {
  const page = await openPage(browser, origin, { clock: true });
  await emit(page, "console://ready", READY);
  const before = await viewerBoxes(page);
  await page.evaluate(() => (document.getElementById("frame").dataset.mark = "same"));
  const text = "A entrada foi recusada pelo servidor. ".repeat(8);
  await emit(page, "console://error", text);

  const after = await viewerBoxes(page);
  assert.equal(await page.locator("#sessionError").textContent(), text);
  assert.deepEqual(after.end, before.end, "Encerrar sessão stays where it was");
  assert.deepEqual(after.stage, before.stage, "the picture stays where it was");
  assert.ok(after.error.right - after.error.left > 100, "the text has room");
  assert.ok(after.error.right <= 1280 && after.error.bottom <= after.stage.top, "the text shows outside the picture");
  assert.ok(await page.locator("#sessionError").isVisible());
  assert.equal(await page.evaluate(() => document.getElementById("frame").dataset.mark), "same", "the picture is kept");

  // Keys still go to the remote, and the notice of a lost signal still works.
  await page.keyboard.press("a");
  const keys = (await commandCalls(page)).filter((c) => c.cmd === "send_input" && c.args.kind === "key");
  assert.deepEqual(keys.map((c) => c.args.key), ["a"]);
  await emit(page, "console://keepalive", null);
  await page.clock.runFor(13_000);
  assert.equal(await page.locator("#signalLost").isVisible(), true);

  // The end of the connection leaves the viewer at once.
  await emit(page, "console://closed", null);
  assert.equal((await readScreen(page)).screen, "main");
  assert.equal(await page.locator(".err").textContent(), "Conexão com o servidor encerrada.");
  await page.context().close();
});

// A connection that ends just after its session ended can be told of after the user has
// connected again: only the connection of the last connect, once it announced itself, ends a wait.
test("an older connection's end leaves the wait of a newer connect in place", async () => {
  const page = await openPage(browser, origin, { clock: true, answers: { access_status: { resolve: { hasPassword: false, autostart: false } }, connect_to: { hold: true } } });
  await emit(page, "console://waiting", { target: "111", viewOnly: false });
  await emit(page, "console://ready", READY);
  await emit(page, "session://ended", "Sessão encerrada.");
  await page.fill("#target", "222");
  await page.click("#connect");
  await emit(page, "console://closed", null);
  assert.equal((await readScreen(page)).screen, "waiting", "the older connection's end");
  await emit(page, "console://waiting", { target: "222", viewOnly: false });
  await emit(page, "console://closed", null);
  const got = await readScreen(page);
  assert.equal(got.screen, "main", "the newer connection's end");
  assert.equal(got.err, "Conexão com o servidor encerrada.");
  await page.context().close();
});
