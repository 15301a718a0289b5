// Screenshots of the three screens and the modal at the default and the narrow window size,
// written to test-results/ for looking at, with checks of the layout rules they show.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, screenshotPath } from "./harness.js";

shareBrowser();

const WELCOME = { deviceId: "d-1", varnoltId: "847291635", hostname: "pc-recepcao" };

// A 640 x 360 picture with coloured quarters, drawn as JPEG.
async function drawTestPicture(page) {
  const jpegB64 = await page.evaluate(async () => {
    const c = new OffscreenCanvas(640, 360);
    const g = c.getContext("2d");
    g.fillStyle = "#2060c0"; g.fillRect(0, 0, 320, 180);
    g.fillStyle = "#c04020"; g.fillRect(320, 0, 320, 180);
    g.fillStyle = "#20a040"; g.fillRect(0, 180, 320, 180);
    g.fillStyle = "#e0e0e0"; g.fillRect(320, 180, 320, 180);
    const blob = await c.convertToBlob({ type: "image/jpeg", quality: 0.9 });
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  });
  await emit(page, "console://frame", { width: 640, height: 360, jpegB64 });
  await page.waitForFunction(() => document.getElementById("frame").width === 640);
}

const SCREENS = [
  {
    name: "main",
    footer: true,
    async setup(page) {
      await emit(page, "agent://welcome", WELCOME);
    },
  },
  {
    name: "main-sharing-error",
    footer: true,
    async setup(page) {
      await emit(page, "agent://welcome", WELCOME);
      await emit(page, "agent://sharing", { sessionId: "s-9", technician: "Ana Suporte", viewOnly: false });
      await emit(page, "console://error", "Dispositivo offline");
    },
  },
  {
    name: "modal",
    footer: true,
    async setup(page) {
      await emit(page, "agent://welcome", WELCOME);
      await emit(page, "agent://request", { sessionId: "s-1", technician: "Ana Suporte", viewOnly: false });
    },
  },
  {
    name: "waiting",
    footer: false,
    async setup(page) {
      await emit(page, "agent://welcome", WELCOME);
      await emit(page, "console://waiting", { target: "123456789", viewOnly: false });
    },
  },
  {
    name: "viewer",
    footer: false,
    async setup(page) {
      await emit(page, "console://ready", { sessionId: "s-42", hostname: "pc-remoto", varnoltId: "123456789" });
      await drawTestPicture(page);
      await page.mouse.move(500, 300);
    },
  },
  {
    name: "viewer-request-share",
    footer: false,
    async setup(page) {
      await emit(page, "console://ready", { sessionId: "s-42", hostname: "pc-remoto", varnoltId: "123456789" });
      await drawTestPicture(page);
      await emit(page, "agent://sharing", { sessionId: "s-9", technician: "Ana Suporte", viewOnly: false });
      await emit(page, "agent://request", { sessionId: "s-1", technician: "Rui Técnico", viewOnly: false });
    },
  },
  {
    name: "waiting-request-share",
    footer: false,
    async setup(page) {
      await emit(page, "console://waiting", { target: "123456789", viewOnly: false });
      await emit(page, "agent://sharing", { sessionId: "s-9", technician: "Ana Suporte", viewOnly: false });
      await emit(page, "agent://request", { sessionId: "s-1", technician: "Rui Técnico", viewOnly: false });
    },
  },
];

const LONG_NAME = "estacao-de-trabalho-da-recepcao-".repeat(600);

// Names long enough to push anything out of the window, each cut to its line.
SCREENS.push(
  {
    name: "viewer-long-host",
    footer: false,
    clipped: ".top .clip",
    async setup(page) {
      await emit(page, "console://ready", { sessionId: "s-42", hostname: LONG_NAME, varnoltId: "123456789" });
      await drawTestPicture(page);
    },
  },
  {
    name: "main-long-names",
    footer: true,
    clipped: ".sharebar .clip",
    async setup(page) {
      await emit(page, "agent://welcome", { ...WELCOME, hostname: LONG_NAME });
      await emit(page, "agent://sharing", { sessionId: "s-9", technician: LONG_NAME, viewOnly: false });
    },
  },
  {
    name: "viewer-request-share-long-names",
    footer: false,
    clipped: ".toolbar .technician",
    async setup(page) {
      await emit(page, "console://ready", { sessionId: "s-42", hostname: LONG_NAME, varnoltId: "123456789" });
      await emit(page, "agent://sharing", { sessionId: "s-9", technician: LONG_NAME, viewOnly: false });
      await emit(page, "agent://request", { sessionId: "s-1", technician: LONG_NAME, viewOnly: false });
    },
  },
  {
    name: "waiting-request-share-long-names",
    footer: false,
    clipped: ".top-share .clip",
    async setup(page) {
      await emit(page, "console://waiting", { target: "123456789", viewOnly: false });
      await emit(page, "agent://sharing", { sessionId: "s-9", technician: LONG_NAME, viewOnly: false });
      await emit(page, "agent://request", { sessionId: "s-1", technician: LONG_NAME, viewOnly: false });
    },
  },
  {
    name: "modal-long-technician",
    footer: true,
    clipped: ".modal .clip",
    async setup(page) {
      await emit(page, "agent://welcome", WELCOME);
      await emit(page, "agent://request", { sessionId: "s-1", technician: LONG_NAME, viewOnly: false });
    },
  },
);

for (const size of [{ width: 1280, height: 800 }, { width: 970, height: 700 }, { width: 800, height: 600 }]) {
  test(`screens at ${size.width} x ${size.height}`, async () => {
    for (const screen of SCREENS) {
      const page = await openPage(browser, origin, { viewport: size });
      await screen.setup(page);
      await page.screenshot({ path: screenshotPath(`${screen.name}-${size.width}x${size.height}.png`) });
      const look = await page.evaluate((clipped) => {
        const height = (selector) => {
          const element = document.querySelector(selector);
          return element ? element.getBoundingClientRect().height : null;
        };
        const scroller = document.scrollingElement;
        const outside = [...document.querySelectorAll(".top > *, .toolbar > *, button")]
          .filter((e) => e.getClientRects().length > 0)
          .filter((e) => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > window.innerWidth; });
        const clip = clipped && document.querySelector(clipped);
        return {
          top: height(".top"),
          footer: height(".footer"),
          pageScrolls: scroller.scrollHeight > window.innerHeight || scroller.scrollWidth > window.innerWidth,
          outside: outside.map((e) => e.className || e.id),
          ellipsis: clip ? getComputedStyle(clip).textOverflow === "ellipsis" && clip.scrollWidth > clip.clientWidth
            && clip.getBoundingClientRect().right <= window.innerWidth : null,
        };
      }, screen.clipped);
      const where = `${screen.name} at ${size.width} x ${size.height}`;
      assert.deepEqual(page.errors.map(String), [], `page errors on ${where}`);
      // Only the main screen has a footer; nothing sticks out of the window.
      assert.deepEqual(look, {
        top: 40, footer: screen.footer ? 36 : null, pageScrolls: false, outside: [], ellipsis: screen.clipped ? true : null,
      }, where);
      await page.context().close();
    }
  });
}

test("layout rules: side bar and two columns above 980 px, one column without side bar at 970 px", async () => {
  for (const [width, columns, side] of [[1280, 2, "block"], [981, 2, "block"], [980, 1, "none"], [970, 1, "none"]]) {
    const page = await openPage(browser, origin, { viewport: { width, height: 700 } });
    const got = await page.evaluate(() => ({
      columns: getComputedStyle(document.querySelector(".grid")).gridTemplateColumns.split(" ").length,
      side: getComputedStyle(document.querySelector(".side")).display,
    }));
    assert.deepEqual(got, { columns, side }, `at ${width} px`);
    await page.context().close();
  }
});

test("the modal covers the whole window and its card is 420 px wide", async () => {
  for (const width of [1280, 970]) {
    const page = await openPage(browser, origin, { viewport: { width, height: 700 } });
    await emit(page, "agent://request", { sessionId: "s-1", technician: "Ana", viewOnly: true });
    const box = await page.locator(".modal").boundingBox();
    const card = await page.locator(".modal .card").boundingBox();
    assert.deepEqual(box, { x: 0, y: 0, width, height: 700 });
    assert.equal(card.width, 420);
    await page.context().close();
  }
});

test("a tall main screen scrolls inside the main area; top bar and footer stay", async () => {
  const page = await openPage(browser, origin, { viewport: { width: 970, height: 640 } });
  await emit(page, "agent://sharing", { sessionId: "s", technician: "T", viewOnly: false });
  const m = await page.evaluate(() => {
    const main = document.querySelector(".main");
    main.scrollTop = 10000;
    return {
      scrolls: main.scrollHeight > main.clientHeight && main.scrollTop > 0,
      page: document.scrollingElement.scrollHeight <= window.innerHeight,
      top: document.querySelector(".top").getBoundingClientRect().top,
      footer: document.querySelector(".footer").getBoundingClientRect().bottom,
    };
  });
  assert.deepEqual(m, { scrolls: true, page: true, top: 0, footer: 640 });
  await page.context().close();
});

test("the remote picture is shown whole: a larger one shrinks to the stage, a smaller keeps its size", async () => {
  const page = await openPage(browser, origin, { viewport: { width: 1280, height: 800 } });
  await emit(page, "console://ready", { sessionId: "s", hostname: "h", varnoltId: "1" });
  await drawTestPicture(page);
  const small = await page.locator("#frame").boundingBox();
  assert.equal(small.width, 640);
  assert.equal(small.height, 360);
  await page.setViewportSize({ width: 960, height: 400 });
  const stage = await page.locator("#canvasWrap").boundingBox();
  const big = await page.locator("#frame").boundingBox();
  assert.ok(big.height <= stage.height + 0.5 && big.width <= stage.width + 0.5);
  assert.ok(Math.abs(big.width / big.height - 640 / 360) < 0.01);
  await page.context().close();
});

test("the pill's dot stays an 8 px circle when a long status text wraps in the pill", async () => {
  const page = await openPage(browser, origin, { viewport: { width: 970, height: 700 } });
  await emit(page, "agent://status", "Falha ao registrar: conectar agent WS: resolver relay.varnolt.app: Temporary failure in name resolution");
  const pill = await page.locator(".pill").boundingBox();
  const dot = await page.locator(".pill .dot").boundingBox();
  assert.ok(pill.height > 30, "the text wraps");
  assert.deepEqual([dot.width, dot.height], [8, 8]);
  await page.context().close();
});

test("a long unbroken word in the error line wraps inside its card", async () => {
  const address = "wss://" + "suporteremotodamatriz.".repeat(12) + "example.invalid:8443/ws/console";
  for (const size of [{ width: 1280, height: 800 }, { width: 800, height: 600 }]) {
    const page = await openPage(browser, origin, { viewport: size });
    await emit(page, "agent://welcome", WELCOME);
    await emit(page, "console://error", "Falha ao conectar: " + address);
    const err = await page.evaluate(() => {
      const line = document.querySelector(".card .err");
      const box = line.getBoundingClientRect();
      const card = line.closest(".card").getBoundingClientRect();
      return { text: line.textContent, fits: line.scrollWidth <= line.clientWidth && box.right <= card.right,
        wraps: box.height > 2 * parseFloat(getComputedStyle(line).fontSize) };
    });
    const where = `at ${size.width} x ${size.height}`;
    assert.equal(err.text, "Falha ao conectar: " + address, where);
    assert.equal(err.fits, true, `the error line stays within its card ${where}`);
    assert.ok(err.wraps, `the error line wraps ${where}`);
    await page.context().close();
  }
});

// The icon font's stylesheet, answered after a delay, with a font from the system standing in for
// the icon font; or no answer at all, as offline.
function iconFontService(delayMs) {
  const font = fs.readFileSync("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  return async (route) => {
    const url = route.request().url();
    if (url.includes("/css2")) {
      await new Promise((resolve) => setTimeout(resolve, delayMs));
      await route.fulfill({ status: 200, contentType: "text/css",
        body: "@font-face { font-family: 'Material Symbols Outlined'; src: url(https://fonts.example.test/icons.ttf); }" });
    } else if (url.endsWith("/icons.ttf")) {
      await route.fulfill({ status: 200, contentType: "font/ttf", body: font });
    } else {
      await route.fulfill({ status: 200, body: "" });
    }
  };
}

test("icons show only once their font has loaded, never as their names", async (t) => {
  const brand = (page) => page.evaluate(() => ({
    text: document.querySelector(".brand").innerText.trim(),
    icon: getComputedStyle(document.querySelector(".brand .material-symbols-outlined")).display !== "none",
  }));
  await t.test("without the font service", async () => {
    const page = await openPage(browser, origin);
    // The font's stylesheet has come (its onload turns it on for all media), and a load of the
    // icon font asked for after the page's own check has ended: that check has had its answer.
    await page.waitForFunction(() => document.querySelector('link[href*="/css2"]').media === "all");
    await page.evaluate(() => document.fonts.load('18px "Material Symbols Outlined"', "desktop_windows"));
    await page.waitForTimeout(300);
    assert.deepEqual(await brand(page), { text: "Varnolt Client", icon: false });
    await emit(page, "console://ready", { sessionId: "s", hostname: "pc", varnoltId: "1" });
    assert.deepEqual(await brand(page), { text: "Varnolt · pc", icon: false });
    await page.context().close();
  });
  await t.test("with the font service", async () => {
    const page = await openPage(browser, origin, { offsite: iconFontService(400) });
    await page.waitForFunction(() => document.documentElement.classList.contains("icon-font"));
    const shown = await brand(page);
    assert.equal(shown.icon, true);
    assert.match(shown.text, /^desktop_windows\s+Varnolt Client$/, "the glyph's text is the font's to draw");
    await page.context().close();
  });
});
