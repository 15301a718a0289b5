// H.264 from the project's own encoder, decoded by the engine's VideoDecoder and drawn on the
// viewer's canvas. The fixture tool of the C++ build writes the frames (VARNOLT_BUILD_DIR,
// default build/ at the top of the repository).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, frame } from "./harness.js";

const repo = path.resolve(import.meta.dirname, "../..");
const buildDir = process.env.VARNOLT_BUILD_DIR || path.join(repo, "build");
const tool = path.join(buildDir, "tests", "write_h264_fixture");

let frames;
shareBrowser(() => {
  assert.ok(fs.existsSync(tool), `fixture tool not built: ${tool}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "varnolt-h264-"));
  const out = path.join(dir, "frames.json");
  execFileSync(tool, [out]);
  frames = JSON.parse(fs.readFileSync(out, "utf8"));
  fs.rmSync(dir, { recursive: true });
});

const READY = { sessionId: "s-7", hostname: "pc-remoto", varnoltId: "123456789" };

// Largest per-channel difference between the canvas and a source picture, over a grid of
// sample points, or null while the canvas does not have the picture's size.
function difference(page, frame) {
  return page.evaluate(({ width, height, rgbB64 }) => {
    const c = document.getElementById("frame");
    if (!c || c.width !== width || c.height !== height) return null;
    const src = Uint8Array.from(atob(rgbB64), (ch) => ch.charCodeAt(0));
    const px = c.getContext("2d").getImageData(0, 0, width, height).data;
    let worst = 0;
    for (let y = 4; y < height; y += 8) {
      for (let x = 4; x < width; x += 8) {
        for (let k = 0; k < 3; k++) {
          worst = Math.max(worst, Math.abs(px[(y * width + x) * 4 + k] - src[(y * width + x) * 3 + k]));
        }
      }
    }
    return worst;
  }, frame);
}

// Waits until the canvas shows `frame` (within the tolerance of lossy coding); gives up after as
// long as playwright's own waits, not after a number of tries that a busy machine could use up.
async function waitForPicture(page, frame, label) {
  const tolerance = 24;
  const giveUp = Date.now() + 30_000;
  let last = null;
  while (Date.now() < giveUp) {
    last = await difference(page, frame);
    if (last !== null && last <= tolerance) return;
    await page.waitForTimeout(20);
  }
  assert.fail(`${label}: canvas does not show the picture (difference ${last})`);
}

// Waits until the viewer's decoder has put out every picture it was handed (one that failed puts
// out none), and the frame after. The decoder then takes a key frame first.
async function decodedAll(page) {
  await page.evaluate(async () => {
    const decoder = document.getElementById("frame")?.__h264?.decoder;
    if (decoder?.state === "configured") await decoder.flush().catch(() => {});
  });
  await frame(page);
}

async function blank(page) {
  return page.evaluate(() => {
    const c = document.getElementById("frame");
    const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    return { width: c.width, height: c.height, empty: px.every((v) => v === 0) };
  });
}

test("fixture: an IDR payload with SPS and PPS, then P payloads", () => {
  const kinds = frames.map((f) => [f.event.codec, f.event.keyframe]);
  assert.deepEqual(kinds, [["h264", true], ["h264", false], ["h264", false], ["h264", false], ["h264", true], ["h264", false]]);
});

test("IDR then P frames decode and draw the source pictures", async () => {
  const page = await openPage(browser, origin);
  assert.equal(await page.evaluate(() => typeof VideoDecoder), "function");
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", frames[0].event);
  await waitForPicture(page, frames[0], "IDR");
  for (const i of [1, 2, 3]) await emit(page, "console://frame", frames[i].event);
  await waitForPicture(page, frames[3], "third P");
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a P slice on a fresh canvas draws nothing; renders in the viewer keep the picture and the P frames after them draw", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", frames[1].event);
  await decodedAll(page);
  await page.waitForTimeout(200);
  assert.deepEqual(await blank(page), { width: 300, height: 150, empty: true });

  await emit(page, "console://frame", frames[0].event);
  await emit(page, "console://frame", frames[1].event);
  await waitForPicture(page, frames[1], "before the renders");
  // A still screen sends no more pictures: what the viewer shows after a render is what it keeps.
  await emit(page, "agent://status", "Conexão encerrada. Reconectando...");
  await emit(page, "agent://request", { sessionId: "s-own", technician: "pc-tecnico", viewOnly: false });
  await page.waitForTimeout(200);
  await waitForPicture(page, frames[1], "after the renders");
  await emit(page, "console://frame", frames[2].event);
  await emit(page, "console://frame", frames[3].event);
  await waitForPicture(page, frames[3], "P frames after the renders");
  await page.context().close();
});

// Payloads that do not decode, built from the good IDR payload.
function damaged(kind) {
  const good = Buffer.from(frames[0].event.dataB64, "base64");
  let bytes;
  if (kind === "garbage slice") {
    bytes = Buffer.from(good);
    const idr = bytes.indexOf(Buffer.from([0, 0, 1, 0x65]));
    for (let i = idr + 5; i < bytes.length; i++) bytes[i] = (i * 73) & 0xff;
  } else if (kind === "garbage parameter sets") {
    bytes = Buffer.concat([Buffer.from([0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0x68, 0xff, 0, 0, 0, 1, 0x65, 1, 2, 3])]);
  } else {
    bytes = good.subarray(0, 40);
  }
  return { ...frames[0].event, dataB64: bytes.toString("base64") };
}

test("H.264 that does not decode keeps the last picture; the next good key frame draws", async (t) => {
  for (const kind of ["garbage parameter sets", "truncated", "garbage slice"]) {
    await t.test(kind, async () => {
      const page = await openPage(browser, origin);
      await emit(page, "console://ready", READY);
      await emit(page, "console://frame", frames[0].event);
      await waitForPicture(page, frames[0], "first IDR");
      await emit(page, "console://frame", damaged(kind));
      await emit(page, "console://frame", frames[1].event);
      await decodedAll(page);
      await page.waitForTimeout(300);
      await waitForPicture(page, frames[0], "kept picture");
      await emit(page, "console://frame", frames[4].event);
      await waitForPicture(page, frames[4], "next IDR");
      await emit(page, "console://frame", frames[5].event);
      await waitForPicture(page, frames[5], "P after it");
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});
