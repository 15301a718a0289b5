// The handlers' command calls, their arguments, and what a rejection shows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, frame, commandCalls } from "./harness.js";

shareBrowser();

const WELCOME = { deviceId: "d-1", varnoltId: "847291635", hostname: "pc-sala" };
const NO_PASSWORD = { access_status: { resolve: { hasPassword: false, autostart: false } } };
const WITH_PASSWORD = { access_status: { resolve: { hasPassword: true, autostart: false } } };

async function lastCall(page, cmd) {
  const all = (await commandCalls(page)).filter((c) => c.cmd === cmd);
  return all.at(-1);
}

async function countCalls(page, cmd) {
  return (await commandCalls(page)).filter((c) => c.cmd === cmd).length;
}

test("connect sends connect_to with the ID as typed and shows the waiting screen", async (t) => {
  const cases = [
    {
      name: "grouped ID, view-only, no password, registered",
      welcome: WELCOME,
      typed: "847 291 635", password: "", viewOnly: true,
      args: { target: "847 291 635", technician: "pc-sala", viewOnly: true, password: null },
      shown: "847 291 635", sentence: /Na outra máquina deve aparecer Solicitação de acesso remoto\. A conexão só abre depois de Permitir\./,
    },
    {
      name: "with password, not registered: technician falls back",
      welcome: null,
      typed: "123456789", password: "segredo", viewOnly: false,
      args: { target: "123456789", technician: "Técnico", viewOnly: false, password: "segredo" },
      shown: "123 456 789", sentence: /Se a senha estiver cadastrada no computador remoto, a conexão inicia sem pedir Permitir\./,
    },
    {
      name: "empty host name falls back too; letters only are sent, shown empty",
      welcome: { deviceId: "", varnoltId: "1", hostname: "" },
      typed: "  abc ", password: "", viewOnly: false,
      args: { target: "  abc ", technician: "Técnico", viewOnly: false, password: null },
      shown: "", sentence: /Na outra máquina/,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, connect_to: { hold: true } } });
      if (c.welcome) await emit(page, "agent://welcome", c.welcome);
      await page.fill("#target", c.typed);
      await page.fill("#remotePass", c.password);
      if (c.viewOnly) await page.check("#viewOnly");
      await page.click("#connect");
      assert.deepEqual((await lastCall(page, "connect_to")).args, c.args);
      assert.equal(await page.locator(".wait-card b").first().textContent(), c.shown);
      assert.match(await page.locator(".wait-card").textContent(), c.sentence);
      await page.context().close();
    });
  }
});

test("an ID of spaces only asks for the ID and calls nothing", async () => {
  for (const typed of ["", "   "]) {
    const page = await openPage(browser, origin);
    await page.fill("#target", typed);
    await page.click("#connect");
    assert.equal(await page.locator(".err").textContent(), "Informe o Varnolt ID da outra máquina.");
    assert.equal(await countCalls(page, "connect_to"), 0);
    await page.context().close();
  }
});

test("a rejected connect_to returns to the main screen with its text; typed values come back", async () => {
  const page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, connect_to: { reject: "<b>sem rede</b>" } } });
  await page.fill("#target", "111 222 333");
  await page.fill("#remotePass", "abc");
  await page.check("#viewOnly");
  await page.click("#connect");
  await page.waitForSelector(".err");
  assert.equal(await page.locator(".err").textContent(), "<b>sem rede</b>");
  assert.equal(await page.inputValue("#target"), "111 222 333");
  assert.equal(await page.locator("#viewOnly").isChecked(), true);
  assert.equal(await page.inputValue("#remotePass"), "");
  await page.context().close();
});

test("events that arrive before connect_to answers move the screen on", async () => {
  const page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, connect_to: { hold: true } } });
  await page.fill("#target", "1");
  await page.click("#connect");
  await emit(page, "console://waiting", { target: "1", viewOnly: false });
  await emit(page, "console://ready", { sessionId: "s", hostname: "h", varnoltId: "1" });
  await page.evaluate(() => window.__release("connect_to", { resolve: null }));
  await frame(page);
  await page.waitForTimeout(50);
  assert.equal(await page.locator("#frame").count(), 1);
  await page.context().close();
});

test("allow, deny and their rejections", async (t) => {
  const LIVE = { sessionId: "s-0", technician: "Bia", viewOnly: false };
  const cases = [
    { name: "allow", button: "#allow", answer: { resolve: null }, accepted: true, share: "Tela compartilhada com Ana.", err: null },
    { name: "allow rejected", button: "#allow", answer: { reject: "nenhum pedido" }, accepted: true, share: null, err: "nenhum pedido" },
    { name: "allow rejected while sharing", live: LIVE, button: "#allow", answer: { reject: "nenhum pedido" }, accepted: true, share: "Tela compartilhada com Bia.", err: "nenhum pedido" },
    { name: "deny", button: "#deny", answer: { resolve: null }, accepted: false, share: null, err: null },
    { name: "deny while sharing", live: LIVE, button: "#deny", answer: { resolve: null }, accepted: false, share: "Tela compartilhada com Bia.", err: null },
    { name: "deny rejected", button: "#deny", answer: { reject: "nenhum pedido" }, accepted: false, share: null, err: "nenhum pedido" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, respond_request: c.answer } });
      if (c.live) await emit(page, "agent://sharing", c.live);
      await emit(page, "agent://request", { sessionId: "s-1", technician: "Ana", viewOnly: true });
      await page.click(c.button);
      // The answer's reaction has run by the next task; the frame after it draws what it set.
      await frame(page);
      assert.deepEqual((await lastCall(page, "respond_request")).args, { accepted: c.accepted, sessionId: "s-1" });
      assert.equal(await page.locator(".modal").count(), 0);
      const share = page.locator(".sharebar p");
      assert.equal((await share.count()) ? await share.textContent() : null, c.share);
      assert.equal(await page.locator("#endShare").count(), c.share === null ? 0 : 1);
      const err = page.locator(".err");
      assert.equal((await err.count()) ? await err.textContent() : null, c.err);
      await page.context().close();
    });
  }
});

test("the modal shows whether the request is view-only", async (t) => {
  const cases = [
    { viewOnly: true, mode: "Pede apenas visualização: sem mouse e teclado." },
    { viewOnly: false, mode: "Pede controle total: mouse e teclado." },
    { viewOnly: "yes", mode: "Pede controle total: mouse e teclado." },
  ];
  for (const c of cases) {
    await t.test(String(c.viewOnly), async () => {
      const page = await openPage(browser, origin);
      await emit(page, "agent://request", { sessionId: "s-1", technician: "Ana", viewOnly: c.viewOnly });
      assert.equal(await page.locator("#requestMode").textContent(), c.mode);
      await page.context().close();
    });
  }
});

// Clicks "Permitir" or "Recusar" in the same task as the event that changes the modal: on the
// button drawn for the new request, or on the one the user aimed at, drawn for the old one.
function emitThenClick(page, payload, button, which) {
  return page.evaluate(([p, id, w]) => {
    const aimed = document.getElementById(id);
    window.__emit("agent://request", p);
    (w === "aimed" ? aimed : document.getElementById(id)).click();
  }, [payload, button, which]);
}

test("clicks right after the modal changed are ignored; the answer names the request shown", async (t) => {
  const A = { sessionId: "s-a", technician: "Ana", viewOnly: false };
  const B = { sessionId: "s-b", technician: "Ana", viewOnly: false };
  const cases = [
    { name: "allow on the new button", button: "allow", which: "new", accepted: true },
    { name: "allow on the old button", button: "allow", which: "aimed", accepted: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      // The clock stands: the calm ends only when the test lets 600 ms pass.
      const page = await openPage(browser, origin, { clock: true });
      const disabled = () => page.evaluate((id) => document.getElementById(id).disabled, c.button);
      await emit(page, "agent://request", A);
      await page.locator("#" + c.button).click({ force: true });
      assert.equal(await countCalls(page, "respond_request"), 0, "a click while the modal is new is ignored");
      await page.clock.runFor(550);
      assert.equal(await disabled(), true, "the buttons answer only after about 600 ms");
      await page.clock.runFor(50);
      assert.equal(await disabled(), false);

      // A newer request under the same name arrives just before the click.
      await emitThenClick(page, B, c.button, c.which);
      await frame(page);
      await page.waitForTimeout(50);
      assert.equal(await countCalls(page, "respond_request"), 0, "the click was not aimed at the newer request");
      assert.equal(await page.locator(".modal").count(), 1);

      await page.clock.runFor(500);
      assert.equal(await disabled(), true, "the newer request has its own calm");
      await page.clock.runFor(100);
      await page.click("#" + c.button);
      await page.waitForFunction(() => window.__shell.calls.some((c) => c.cmd === "respond_request"));
      assert.deepEqual((await lastCall(page, "respond_request")).args, { accepted: c.accepted, sessionId: "s-b" });
      assert.equal(await countCalls(page, "respond_request"), 1);
      await page.context().close();
    });
  }
});

test("the share bar shows exactly while the screen is shared", async (t) => {
  const SHARE = { sessionId: "s", technician: "Ana", viewOnly: false };
  const REQUEST = { sessionId: "r", technician: "Rui", viewOnly: false };
  const cases = [
    { name: "a refused request leaves the share", steps: [["agent://sharing", SHARE], ["agent://request", REQUEST], ["deny"]], bar: true },
    { name: "a replaced request leaves the share", steps: [["agent://sharing", SHARE], ["agent://request", REQUEST], ["agent://request", { ...REQUEST, sessionId: "r2" }]], bar: true },
    { name: "a status leaves the share", steps: [["agent://sharing", SHARE], ["agent://status", "Conexão encerrada. Reconectando..."]], bar: true },
    { name: "the share's end ends the share", steps: [["agent://sharing", SHARE], ["agent://ended", { sessionId: "s", reason: "Sessão encerrada." }]], bar: false },
    { name: "end_session's end of the share ends it", steps: [["agent://sharing", SHARE], ["agent://ended", { sessionId: "s", reason: null }]], bar: false },
    { name: "the viewing session's end leaves the share", steps: [["agent://sharing", SHARE], ["session://ended", "Sessão encerrada."]], bar: true },
    { name: "an end of another session leaves the share", steps: [["agent://sharing", SHARE], ["agent://ended", { sessionId: "r", reason: null }]], bar: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin);
      await emit(page, "agent://welcome", WELCOME);
      for (const [what, payload] of c.steps) {
        if (what === "deny") await page.click("#deny");
        else await emit(page, what, payload);
      }
      await frame(page);
      await page.waitForTimeout(50);
      assert.equal(await page.locator(".main .sharebar").count(), c.bar ? 1 : 0);
      assert.equal(await page.locator("#endShare").count(), c.bar ? 1 : 0);
      assert.equal(await page.locator(".pill").first().innerText(), c.bar ? "Compartilhando a tela" : "Pronto para conectar");
      await page.context().close();
    });
  }
});

test("end-share, cancel and the viewer's end button call end_session", async () => {
  let page = await openPage(browser, origin);
  await emit(page, "agent://sharing", { sessionId: "s", technician: "Ana", viewOnly: false });
  await page.click("#endShare");
  assert.equal(await page.locator(".sharebar").count(), 0);
  assert.deepEqual((await lastCall(page, "end_session")).args, { role: "agent" });
  await page.context().close();

  page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, connect_to: { hold: true } } });
  await page.fill("#target", "1");
  await page.fill("#remotePass", "x");
  await page.click("#connect");
  await page.click("#cancelWait");
  assert.equal(await page.locator(".workspace").count(), 1);
  assert.equal(await countCalls(page, "end_session"), 1);
  assert.deepEqual((await lastCall(page, "end_session")).args, { role: "console" });
  await page.context().close();

  page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, end_session: { hold: true } } });
  await emit(page, "console://ready", { sessionId: "s", hostname: "h", varnoltId: "1" });
  await page.click("#end");
  assert.equal(await countCalls(page, "end_session"), 1);
  assert.deepEqual((await lastCall(page, "end_session")).args, { role: "console" });
  assert.equal(await page.locator("#frame").count(), 1, "the viewer stays until session://ended");
  await emit(page, "session://ended", null);
  assert.equal(await page.locator(".workspace").count(), 1);
  await page.context().close();
});

test("saving the password", async (t) => {
  const cases = [
    { name: "fields differ", pass: ["abcd", "abce"], answer: { resolve: null }, call: null, err: "As senhas não coincidem.", saved: false },
    { name: "fields differ by a blank", pass: ["abcd", "abcd "], answer: { resolve: null }, call: null, err: "As senhas não coincidem.", saved: false },
    {
      name: "back end refuses a short password", pass: ["ab", "ab"],
      answer: { reject: "A senha deve ter pelo menos 4 caracteres." },
      call: { password: "ab", autostart: true }, err: "A senha deve ter pelo menos 4 caracteres.", saved: false,
    },
    {
      name: "saved", pass: ["  4 ch", "  4 ch"], answer: { resolve: { hasPassword: true, autostart: true } },
      call: { password: "  4 ch", autostart: true }, err: null, saved: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, set_access_password: c.answer } });
      await page.fill("#newPass", c.pass[0]);
      await page.fill("#newPass2", c.pass[1]);
      await page.click("#savePass");
      // The answer's reaction has run by the next task; the frame after it draws what it set.
      await frame(page);
      const call = await lastCall(page, "set_access_password");
      assert.deepEqual(call ? call.args : null, c.call);
      const err = page.locator(".err");
      assert.equal((await err.count()) ? await err.textContent() : null, c.err);
      assert.equal(await page.locator("#clearPass").count(), c.saved ? 1 : 0);
      if (!c.saved) assert.equal(await page.inputValue("#newPass"), c.pass[0], "what was typed stays for a correction");
      await page.context().close();
    });
  }
});

test("the save button passes an unchecked autostart box as false", async () => {
  const page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, set_autostart: { resolve: { hasPassword: false, autostart: false } } } });
  await page.uncheck("#autostart");
  await page.fill("#newPass", "abcd");
  await page.fill("#newPass2", "abcd");
  await page.click("#savePass");
  assert.deepEqual((await lastCall(page, "set_access_password")).args, { password: "abcd", autostart: false });
  await page.context().close();
});

test("removing the password", async () => {
  const page = await openPage(browser, origin, {
    answers: { ...WITH_PASSWORD, clear_access_password: { resolve: { hasPassword: false, autostart: false } } },
  });
  assert.match(await page.locator(".accessbox").textContent(), /Senha cadastrada\. Quem souber a senha conecta sem clicar em Permitir\./);
  await page.click("#clearPass");
  await page.waitForSelector("#newPass");
  assert.deepEqual((await lastCall(page, "clear_access_password")).args, {});
  assert.equal(await page.locator("#autostart").isChecked(), true, "no password: drawn checked");
  await page.context().close();
});

test("the autostart box: success does not render, a rejection redraws it from the status", async () => {
  let page = await openPage(browser, origin, {
    answers: { ...WITH_PASSWORD, set_autostart: { resolve: { hasPassword: true, autostart: true } } },
  });
  await page.fill("#target", "meio digitado");
  await page.check("#autostart");
  await frame(page);
  await page.waitForTimeout(50);
  assert.deepEqual((await lastCall(page, "set_autostart")).args, { enabled: true });
  assert.equal(await page.inputValue("#target"), "meio digitado", "no render after success");
  await emit(page, "agent://status", "x");
  assert.equal(await page.locator("#autostart").isChecked(), true, "the answer is kept");
  await page.context().close();

  page = await openPage(browser, origin, { answers: { ...WITH_PASSWORD, set_autostart: { reject: "falha ao gravar" } } });
  await page.click("#autostart");
  await page.waitForSelector(".err");
  assert.equal(await page.locator(".err").textContent(), "falha ao gravar");
  assert.equal(await page.locator("#autostart").isChecked(), false);
  await page.context().close();

  page = await openPage(browser, origin, { answers: { ...NO_PASSWORD, set_autostart: { resolve: { hasPassword: false, autostart: false } } } });
  await page.uncheck("#autostart");
  await frame(page);
  await page.waitForTimeout(50);
  assert.deepEqual((await lastCall(page, "set_autostart")).args, { enabled: false });
  assert.equal(await page.locator("#autostart").isChecked(), false, "stays as clicked");
  await emit(page, "agent://status", "x");
  assert.equal(await page.locator("#autostart").isChecked(), true, "the next render checks it again");
  await page.context().close();
});

// The request the button was drawn for was refused by the back end when it was replaced; the
// click refuses the one that replaced it, which the next frame would have shown.
test("Recusar answers at once the request that waits, also one that replaced the request drawn", async () => {
  const A = { sessionId: "s-a", technician: "Ana", viewOnly: false };
  const B = { sessionId: "s-b", technician: "Ana", viewOnly: false };
  const page = await openPage(browser, origin);
  await emit(page, "agent://request", A);
  await emitThenClick(page, B, "deny", "aimed");
  assert.deepEqual((await lastCall(page, "respond_request")).args, { accepted: false, sessionId: "s-b" });
  assert.equal(await page.locator(".modal").count(), 0);
  await emit(page, "agent://request", A);
  await page.click("#deny");
  assert.deepEqual((await lastCall(page, "respond_request")).args, { accepted: false, sessionId: "s-a" });
  assert.equal(await countCalls(page, "respond_request"), 2);
  await page.context().close();
});
