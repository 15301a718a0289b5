// The shell's bridge script (src/shell/bridge.js) in a document: it adds the token to the
// page's calls only in a document of the page's own origin, checked when the document starts.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { shareBrowser, origin, browser } from "./setup.js";

shareBrowser();

const source = fs.readFileSync(path.resolve(import.meta.dirname, "../../src/shell/bridge.js"), "utf8");

// The script as the shell fills it in: each placeholder becomes a JSON text.
function filledIn(pageUrl, token) {
  return source
    .replaceAll("__VARNOLT_PAGE_URL__", JSON.stringify(pageUrl))
    .replaceAll("__VARNOLT_HANDLER_NAME__", JSON.stringify("varnolt"))
    .replaceAll("__VARNOLT_TOKEN__", JSON.stringify(token));
}

// The engine's handler before the bridge script: records what is posted, answers a JSON text.
function plainHandler() {
  window.__posted = [];
  window.webkit = {
    messageHandlers: {
      varnolt: {
        postMessage(message) {
          window.__posted.push(JSON.parse(JSON.stringify(message)));
          return Promise.resolve(JSON.stringify({ ok: true }));
        },
      },
    },
  };
}

const ORIGINS = [
  { name: "the page's own origin", pageUrl: () => origin + "/index.html", armed: true },
  { name: "another port", pageUrl: () => "http://127.0.0.1:1/", armed: false },
  { name: "another scheme and host", pageUrl: () => "varnolt://localhost/", armed: false },
  { name: "another host on the same port", pageUrl: () => origin.replace("127.0.0.1", "localhost") + "/", armed: false },
];

test("the token is added only in a document of the page's origin", async (t) => {
  for (const c of ORIGINS) {
    await t.test(c.name, async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.fulfill({ status: 200, body: "" }));
      await page.addInitScript(plainHandler);
      await page.addInitScript(filledIn(c.pageUrl(), "tok-1"));
      await page.route(origin + "/blank", (route) => route.fulfill({ contentType: "text/html", body: "<p>blank</p>" }));
      await page.goto(origin + "/blank");
      const answer = await page.evaluate(() => window.webkit.messageHandlers.varnolt.postMessage({ cmd: "x", args: {} }));
      const posted = await page.evaluate(() => window.__posted);
      if (c.armed) {
        assert.deepEqual(posted, [{ token: "tok-1", message: { cmd: "x", args: {} } }]);
        assert.deepEqual(answer, { ok: true });
      } else {
        assert.deepEqual(posted, [{ cmd: "x", args: {} }], "no token outside the page's origin");
      }
      await context.close();
    });
  }
});
