// The agent's colours and picture sizes on the viewer's canvas, decoded by the engine's own
// VideoDecoder: flat quarters captured and encoded by the C++ build's fixture tool
// (VARNOLT_BUILD_DIR, default build/ at the top of the repository).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit } from "./harness.js";

const repo = path.resolve(import.meta.dirname, "../..");
const buildDir = process.env.VARNOLT_BUILD_DIR || path.join(repo, "build");
const tool = path.join(buildDir, "tests", "write_colour_fixture");

let fixture;
shareBrowser(() => {
  assert.ok(fs.existsSync(tool), `fixture tool not built: ${tool}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "varnolt-colour-"));
  const out = path.join(dir, "colour.json");
  execFileSync(tool, [out]);
  fixture = JSON.parse(fs.readFileSync(out, "utf8"));
  fs.rmSync(dir, { recursive: true });
});

const READY = { sessionId: "colour", hostname: "pc-remoto", varnoltId: "123456789" };
const TOLERANCE = 10;

// The canvas's size and, for each quarter, the largest per-channel difference from its colour
// over a grid of points inside it.
function shown(page, entry) {
  return page.evaluate(({ quarters }) => {
    const c = document.getElementById("frame");
    if (!c) return null;
    const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    const worst = quarters.map(({ rgb, x0, y0, x1, y1 }) => {
      if (x1 > c.width || y1 > c.height) return 255;
      let d = 0;
      for (let y = y0; y < y1; y += 7) {
        for (let x = x0; x < x1; x += 7) {
          for (let k = 0; k < 3; k++) d = Math.max(d, Math.abs(px[(y * c.width + x) * 4 + k] - rgb[k]));
        }
      }
      return d;
    });
    return { size: [c.width, c.height], worst };
  }, entry);
}

// Waits until the canvas has the entry's size and every quarter its colour; fails with what it
// showed last when that does not come within playwright's own wait.
async function waitForColours(page, entry, label) {
  const giveUp = Date.now() + 30_000;
  let last = null;
  while (Date.now() < giveUp) {
    last = await shown(page, entry);
    if (last && last.size[0] === entry.width && last.size[1] === entry.height && last.worst.every((d) => d <= TOLERANCE)) return;
    await page.waitForTimeout(20);
  }
  assert.fail(`${label}: want ${entry.width}x${entry.height} within ${TOLERANCE} of ` +
    `${JSON.stringify(entry.quarters.map((q) => q.rgb))}, canvas shows ${JSON.stringify(last)}`);
}

test("flat colours of the agent's screen come out as they went in, at every screen size", async (t) => {
  for (const entry of fixture.screens) {
    await t.test(`screen ${entry.screen.join("x")}, coded ${entry.width}x${entry.height}`, async () => {
      const page = await openPage(browser, origin);
      await emit(page, "console://ready", READY);
      await emit(page, "console://frame", entry.event);
      await waitForColours(page, entry, entry.screen.join("x"));
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test("a picture of the same width and another height resizes the canvas, both ways", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://ready", READY);
  for (const entry of fixture.steps) {
    await emit(page, "console://frame", entry.event);
    await waitForColours(page, entry, `${entry.width}x${entry.height}`);
  }
  assert.deepEqual(fixture.steps.map((s) => [s.width, s.height]), [[1920, 1080], [1920, 1200], [1920, 1080]]);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
