// Serves ui/ on 127.0.0.1, drives Debian's Chromium through playwright-core, and stands in
// for the shell: records every postMessage call and answers from a table.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "../../ui");
export const resultsDir = path.join(here, "test-results");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export function startServer(extra = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (extra[url.pathname]) {
      const { type, body } = extra[url.pathname];
      res.writeHead(200, { "content-type": type });
      res.end(body);
      return;
    }
    const rel = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const file = path.resolve(uiDir, rel);
    if (!file.startsWith(uiDir) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its script: the stand-in for the shell's transport.
function standIn(answers) {
  const shell = { calls: [], answers, handlers: {}, held: [] };
  window.__shell = shell;
  window.webkit = {
    messageHandlers: {
      varnolt: {
        postMessage(message) {
          shell.calls.push(JSON.parse(JSON.stringify(message)));
          if (message.cmd === "plugin:event|listen") shell.handlers[message.args.event] = message.args.handler;
          const answer = shell.answers[message.cmd];
          if (answer && answer.hold) {
            return new Promise((resolve, reject) => shell.held.push({ cmd: message.cmd, resolve, reject }));
          }
          if (answer && "reject" in answer) return Promise.reject(answer.reject);
          return Promise.resolve(answer ? answer.resolve : null);
        },
      },
    },
  };
  // A frame callback asked for after the page's own runs after it.
  window.nextFrame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  window.__emit = (event, payload) =>
    window.__varnoltEvent(shell.handlers[event], { event, id: 1, payload });
  window.__release = (cmd, how) => {
    const i = shell.held.findIndex((h) => h.cmd === cmd);
    const [held] = shell.held.splice(i, 1);
    if ("reject" in how) held.reject(how.reject);
    else held.resolve(how.resolve);
  };
}

export const DEFAULT_ANSWERS = {
  access_status: { resolve: { hasPassword: false, autostart: false } },
};

// Opens the page with the given answer table; waits for the first render unless told not to.
// With `clock`, the page's clock stands at 1,000,000 ms from its load on: only `page.clock.runFor`
// (or another call on the clock) moves it, however long the steps of the test take; `emit` and
// `frame` then move it by one frame (17 ms) to draw.
// Requests off 127.0.0.1 get an empty answer unless `offsite` handles their routes; `waitUntil` is
// the navigation's end as playwright names it.
export async function openPage(browser, origin, options = {}) {
  const {
    answers = DEFAULT_ANSWERS,
    viewport = { width: 1280, height: 800 },
    wait = true,
    init,
    clock = false,
    // Nothing leaves the machine: other hosts answer with an empty body (an aborted request
    // would be logged as an error).
    offsite = (route) => route.fulfill({ status: 200, body: "" }),
    waitUntil = "load",
  } = options;
  const context = await browser.newContext({ viewport });
  // Installed on the context before the page exists, so the page's load replays both: a pause
  // on a page already loaded could only jump forward from a clock that has moved since.
  if (clock) {
    await context.clock.install({ time: 1_000_000 });
    await context.clock.pauseAt(1_000_000);
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  // The page catches what its event reactions throw and logs it: a logged error is a fault too.
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(new Error(`console.error: ${m.text()}`));
  });
  // Closing the page's context fails the test on any error the page had.
  const close = context.close.bind(context);
  context.close = async (...args) => {
    unclosed.delete(page);
    await close(...args);
    assert.deepEqual(errors.map(String), [], "the page had errors");
  };
  unclosed.add(page);
  await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, offsite);
  await page.addInitScript(standIn, answers);
  if (init) await page.addInitScript(init);
  await page.goto(origin + "/", { waitUntil });
  if (wait) await page.waitForSelector("#root .app");
  page.clockPaused = Boolean(clock);
  page.errors = errors;
  return page;
}

const unclosed = new Set();

// Closes the pages that tests left open, failing on their errors like a close by the test.
export async function closeLeftPages() {
  const left = [...unclosed];
  unclosed.clear();
  for (const page of left) await page.context().close();
}

// Sends one event as the shell would, and waits for the next frame, which draws what it changed.
export async function emit(page, event, payload = null) {
  if (page.clockPaused) {
    await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
    await page.clock.runFor(17);
    return;
  }
  await page.evaluate(([e, p]) => {
    window.__emit(e, p);
    return nextFrame();
  }, [event, payload]);
}

// Waits in the page until the frames asked for so far have been drawn.
export function frame(page) {
  if (page.clockPaused) return page.clock.runFor(17);
  return page.evaluate(() => nextFrame());
}

export function calls(page) {
  return page.evaluate(() => window.__shell.calls);
}

// The calls of the page's own commands, without the listener registrations.
export async function commandCalls(page) {
  return (await calls(page)).filter((c) => c.cmd !== "plugin:event|listen");
}

export function text(page, selector) {
  return page.locator(selector).first().innerText();
}

export function screenshotPath(name) {
  fs.mkdirSync(resultsDir, { recursive: true });
  return path.join(resultsDir, name);
}
