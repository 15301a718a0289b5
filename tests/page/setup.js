// The set-up every page test file shares: one server for ui/ and one Chromium, started
// before the file's tests and closed after them. `origin` and `browser` are live bindings.
import { before, after } from "node:test";
import { startServer, launchBrowser, closeLeftPages } from "./harness.js";

export let origin;
export let browser;
let server;

// Registers the hooks; call it once at the top level of a test file. `prepare`, when given,
// runs first in the same hook: when it throws, no server or browser is started.
export function shareBrowser(prepare) {
  before(async () => {
    if (prepare) await prepare();
    ({ server, origin } = await startServer());
    browser = await launchBrowser();
  });
  after(async () => {
    await closeLeftPages();
    await browser?.close();
    server?.close();
  });
}
