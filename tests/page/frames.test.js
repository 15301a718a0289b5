// Frame drawing: the byte helpers, the H.264 decoder wrapper against a recording decoder,
// JPEG drawing, newest-only coalescing and bad input.
import { test } from "node:test";
import assert from "node:assert/strict";
import { shareBrowser, origin, browser } from "./setup.js";
import { openPage, emit, frame } from "./harness.js";

shareBrowser();

const READY = { sessionId: "s-7", hostname: "pc-remoto", varnoltId: "123456789" };

const SPS = [0x67, 0x42, 0xc0, 0x1f, 0xaa];
const STREAM_COLOUR_SPACE = { primaries: "smpte170m", transfer: "smpte170m", matrix: "smpte170m", fullRange: false };
const SPS2 = [0x67, 0x4d, 0x00, 0x28, 0xbb];
const PPS = [0x68, 0xce, 0x3c, 0x80];
const IDR = [0x65, 0x88, 0x84, 0x01];
const P = [0x41, 0x9a, 0x02];
const SEI = [0x06, 0x05, 0x01];
const AUD = [0x09, 0xf0];

const annexB = (...units) => units.flatMap((u, i) => [...(i % 2 ? [0, 0, 0, 1] : [0, 0, 1]), ...u]);
const lengthPrefixed = (...units) => units.flatMap((u) => [0, 0, 0, u.length, ...u]);
const b64 = (bytes) => Buffer.from(bytes).toString("base64");
const h264 = (keyframe, ...units) => ({ width: 640, height: 360, codec: "h264", keyframe, dataB64: b64(annexB(...units)) });

test("byte helpers", async (t) => {
  const page = await openPage(browser, origin);
  const call = (name, ...args) =>
    page.evaluate(async ([name, args]) => {
      const m = await import("/assets/index-C3lCAghs.js");
      const u8 = (a) => new Uint8Array(a);
      try {
        if (name === "splitAnnexB") {
          const bytes = u8(args[0]);
          const units = m.splitAnnexB(bytes);
          return { units: units.map((u) => Array.from(u)), views: units.every((u) => u.buffer === bytes.buffer) };
        }
        if (name === "buildAvcDecoderConfig") return Array.from(m.buildAvcDecoderConfig(u8(args[0]), u8(args[1])));
        if (name === "packLengthPrefixed") return Array.from(m.packLengthPrefixed(args[0].map(u8)));
        if (name === "base64ToBytes") return Array.from(m.base64ToBytes(args[0]));
        return m[name](...args);
      } catch (e) {
        return { threw: e.name };
      }
    }, [name, args]);

  await t.test("formatDeviceId", async () => {
    const table = [
      ["847291635", "847 291 635"],
      ["847 291 635", "847 291 635"],
      ["1234", "123 4"],
      ["123", "123"],
      ["1", "1"],
      ["123456", "123 456"],
      ["1234567890", "123 456 789 0"],
      ["a1b2c3d4", "123 4"],
      ["abc", ""],
      ["", ""],
      ["١٢٣٤", ""],
    ];
    for (const [input, want] of table) assert.equal(await call("formatDeviceId", input), want, input);
  });

  await t.test("splitAnnexB", async () => {
    const table = [
      { name: "both start-code lengths", in: [0, 0, 1, 7, 0, 0, 0, 1, 8, 8], want: [[7], [8, 8]] },
      { name: "leading bytes ignored", in: [9, 9, 0, 0, 1, 5, 5], want: [[5, 5]] },
      { name: "back-to-back start codes give no empty unit", in: [0, 0, 1, 0, 0, 1, 5, 1], want: [[5, 1]] },
      { name: "four-byte codes back to back", in: [0, 0, 0, 1, 0, 0, 0, 1, 6, 6], want: [[6, 6]] },
      { name: "no start code", in: [1, 2, 3, 4, 5], want: [] },
      { name: "trailing zeros stay in the last unit", in: [0, 0, 1, 5, 0, 0], want: [[5, 0, 0]] },
      { name: "empty", in: [], want: [] },
    ];
    for (const c of table) {
      const got = await call("splitAnnexB", c.in);
      assert.deepEqual(got.units, c.want, c.name);
      assert.ok(got.views, "units are views into the input");
    }
  });

  await t.test("buildAvcDecoderConfig", async () => {
    assert.deepEqual(await call("buildAvcDecoderConfig", SPS, PPS),
      [1, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0, 5, ...SPS, 1, 0, 4, ...PPS]);
    const longSps = [0x67, 1, 2, 3, ...Array(300).fill(7)];
    const record = await call("buildAvcDecoderConfig", longSps, PPS);
    assert.equal(record.length, 11 + 304 + 4);
    assert.deepEqual(record.slice(6, 8), [1, 48]);
  });

  await t.test("packLengthPrefixed", async () => {
    assert.deepEqual(await call("packLengthPrefixed", [[1, 2, 3], [4]]), [0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 1, 4]);
    assert.deepEqual(await call("packLengthPrefixed", [Array(258).fill(1)]).then((a) => a.slice(0, 4)), [0, 0, 1, 2]);
    assert.deepEqual(await call("packLengthPrefixed", []), []);
  });

  await t.test("base64ToBytes", async () => {
    assert.deepEqual(await call("base64ToBytes", "AAEC/w=="), [0, 1, 2, 255]);
    assert.deepEqual(await call("base64ToBytes", "!!not base64"), { threw: "InvalidCharacterError" });
  });
  await page.context().close();
});

// A stand-in VideoDecoder that records what the page hands it.
function recordingDecoder() {
  const log = { configs: [], chunks: [], closed: 0, instances: [] };
  window.__dec = log;
  window.VideoDecoder = class {
    constructor(init) {
      this.init = init;
      log.instances.push(this);
    }
    configure(config) {
      log.configs.push({ keys: Object.keys(config), codec: config.codec, description: Array.from(config.description), optimizeForLatency: config.optimizeForLatency, colorSpace: config.colorSpace });
    }
    decode(chunk) {
      const data = new Uint8Array(chunk.byteLength);
      chunk.copyTo(data);
      log.chunks.push({ type: chunk.type, timestamp: chunk.timestamp, duration: chunk.duration, data: Array.from(data), decoder: log.instances.indexOf(this) });
      if (window.__decodeThrows) throw new DOMException("bad chunk", "DataError");
    }
    close() {
      log.closed++;
    }
  };
}

// The page hands a payload to the decoder while it handles the event; the frame after it gives
// anything later its turn too.
async function decoderLog(page) {
  await frame(page);
  await page.waitForTimeout(20);
  return page.evaluate(() => window.__dec);
}

const CHUNK_CASES = [
  {
    name: "SPS, PPS and IDR on a fresh canvas: one configure, one key chunk holding all three",
    frames: [h264(true, SPS, PPS, IDR)],
    configs: ["avc1.42c01f"],
    chunks: [{ type: "key", timestamp: 0, data: lengthPrefixed(SPS, PPS, IDR) }],
  },
  { name: "a P slice on a fresh canvas is dropped", frames: [h264(false, P)], configs: [], chunks: [] },
  { name: "SPS and PPS alone configure and decode nothing", frames: [h264(true, SPS, PPS)], configs: ["avc1.42c01f"], chunks: [] },
  {
    name: "an SPS without PPS does not reconfigure; its slices go without it",
    frames: [h264(true, SPS, PPS, IDR), h264(false, SPS2, P)],
    configs: ["avc1.42c01f"],
    chunks: [{ type: "key", timestamp: 0 }, { type: "delta", timestamp: 66000, data: lengthPrefixed(P) }],
  },
  {
    name: "chunk type from the keyframe flag or an IDR slice",
    frames: [h264(true, SPS, PPS), h264(false, IDR), h264(true, P), h264(false, P)],
    configs: ["avc1.42c01f"],
    chunks: [{ type: "key", data: lengthPrefixed(IDR) }, { type: "key" }, { type: "delta" }],
  },
  {
    name: "SEI and delimiters are dropped; the last SPS of a payload wins",
    frames: [h264(true, AUD, SPS, SEI, SPS2, PPS, IDR, SEI)],
    configs: ["avc1.4d0028"],
    chunks: [{ type: "key", data: lengthPrefixed(SPS2, PPS, IDR) }],
  },
  {
    name: "every payload with SPS and PPS re-creates the decoder; timestamps run on across decoders",
    frames: [h264(false, P), h264(true, SPS, PPS, IDR), h264(false, P), h264(true, SPS, PPS, IDR), h264(false, P)],
    configs: ["avc1.42c01f", "avc1.42c01f"],
    chunks: [
      { timestamp: 0, decoder: 0 },
      { timestamp: 66000, decoder: 0 },
      { timestamp: 132000, decoder: 1 },
      { timestamp: 198000, decoder: 1 },
    ],
    closed: 1,
  },
];

test("H.264 payloads reach the decoder as the chunks they should", async (t) => {
  for (const c of CHUNK_CASES) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { init: recordingDecoder });
      await emit(page, "console://ready", READY);
      for (const f of c.frames) await emit(page, "console://frame", f);
      const log = await decoderLog(page);
      assert.deepEqual(log.configs.map((x) => x.codec), c.configs);
      for (const config of log.configs) {
        assert.deepEqual(config.keys, ["codec", "description", "optimizeForLatency", "colorSpace"]);
        assert.equal(config.optimizeForLatency, true);
        assert.deepEqual(config.colorSpace, STREAM_COLOUR_SPACE);
      }
      assert.equal(log.chunks.length, c.chunks.length);
      c.chunks.forEach((want, i) => {
        for (const [key, value] of Object.entries(want)) assert.deepEqual(log.chunks[i][key], value, `chunk ${i} ${key}`);
        assert.equal(log.chunks[i].duration, 66000);
      });
      if (c.closed !== undefined) assert.equal(log.closed, c.closed);
      if (c.configs[0] === "avc1.42c01f") {
        assert.deepEqual(log.configs[0].description, [1, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0, 5, ...SPS, 1, 0, 4, ...PPS]);
      }
      await page.context().close();
    });
  }
});

// Engines that refuse a configuration naming the colour space, each set up over the recording
// decoder: the same decoder without it decodes, and nothing tells the user the stream cannot be
// decoded.
const COLOUR_SPACE_REFUSED = [
  {
    name: "configure throws a TypeError",
    init: () => {
      const configure = VideoDecoder.prototype.configure;
      VideoDecoder.prototype.configure = function (config) {
        if (config.colorSpace) throw new TypeError("colorSpace");
        configure.call(this, config);
      };
    },
  },
  {
    name: "isConfigSupported answers no",
    init: () => { VideoDecoder.isConfigSupported = async (config) => ({ supported: !config.colorSpace, config }); },
  },
  {
    name: "the decoder reports NotSupportedError",
    init: () => {
      const configure = VideoDecoder.prototype.configure;
      VideoDecoder.prototype.configure = function (config) {
        configure.call(this, config);
        if (config.colorSpace) setTimeout(() => this.init.error(new DOMException("colour", "NotSupportedError")), 0);
      };
    },
  },
];

test("an engine that refuses the colour space decodes without it", async (t) => {
  for (const c of COLOUR_SPACE_REFUSED) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { init: `(${recordingDecoder})(); (${c.init})();` });
      await emit(page, "console://ready", READY);
      await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
      await page.waitForFunction(() => window.__dec.configs.some((config) => !config.colorSpace));
      await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
      await emit(page, "console://frame", h264(false, P));
      const log = await decoderLog(page);
      assert.deepEqual(log.configs.at(-1).keys, ["codec", "description", "optimizeForLatency"]);
      const plain = log.configs.findIndex((config) => !config.colorSpace);
      assert.ok(log.configs.slice(plain).every((config) => !config.colorSpace), "once refused, not asked again");
      assert.deepEqual(log.chunks.slice(-2).map((x) => [x.type, x.decoder]), [["key", log.instances.length - 1], ["delta", log.instances.length - 1]]);
      assert.equal(await noDecoderNotice(page), null);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

// What replaces the viewer's canvas: a new viewing session, the end of the session.
const REPLACED_BY = [
  { name: "a second session_ready", event: ["console://ready", READY], viewer: true },
  { name: "the end of the session", event: ["session://ended", "Sessão encerrada."], viewer: false },
];

test("a canvas that a render replaces closes its decoder", async (t) => {
  for (const c of REPLACED_BY) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { init: recordingDecoder });
      await emit(page, "console://ready", READY);
      await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
      assert.equal((await decoderLog(page)).closed, 0);
      await emit(page, ...c.event);
      assert.equal((await decoderLog(page)).closed, 1, "the old canvas's decoder is closed");
      assert.equal(await page.evaluate(() => Boolean(document.getElementById("frame")?.__h264)), false);
      if (c.viewer) {
        await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
        const log = await decoderLog(page);
        assert.equal(log.instances.length, 2, "the new canvas decodes with a decoder of its own");
        assert.equal(log.chunks.at(-1).decoder, 1);
      }
      await page.context().close();
    });
  }
});

test("after a decoder failure payloads are dropped until the next SPS and PPS", async (t) => {
  const failures = {
    "decode throws": (page) => page.evaluate(() => (window.__decodeThrows = true)),
    "the error callback": (page) => page.evaluate(() => window.__dec.instances.at(-1).init.error(new DOMException("x", "EncodingError"))),
  };
  for (const [name, fail] of Object.entries(failures)) {
    await t.test(name, async () => {
      const page = await openPage(browser, origin, { init: recordingDecoder });
      await emit(page, "console://ready", READY);
      await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
      await fail(page);
      await emit(page, "console://frame", h264(false, P)); // throws, or is dropped after the error
      await page.evaluate(() => (window.__decodeThrows = false));
      await emit(page, "console://frame", h264(false, P));
      await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
      await emit(page, "console://frame", h264(false, P));
      const log = await decoderLog(page);
      const expected = name === "decode throws" ? ["key", "delta", "key", "delta"] : ["key", "key", "delta"];
      assert.deepEqual(log.chunks.map((c) => c.type), expected);
      assert.equal(log.configs.length, 2);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test("an error of a replaced decoder does not stop its successor", async () => {
  const page = await openPage(browser, origin, { init: recordingDecoder });
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
  await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
  await page.evaluate(() => window.__dec.instances[0].init.error(new DOMException("late", "EncodingError")));
  await emit(page, "console://frame", h264(false, P));
  assert.deepEqual((await decoderLog(page)).chunks.map((c) => c.decoder), [0, 1, 1]);
  await page.context().close();
});

// Renders while the viewer shows, within one viewing session.
const RENDERS_IN_THE_VIEWER = [
  ["agent://status", "Conexão encerrada. Reconectando..."],
  ["agent://request", { sessionId: "s-own", technician: "pc-tecnico", viewOnly: false }],
  ["console://error", "Dispositivo offline"],
  ["agent://welcome", { deviceId: "d", varnoltId: "1", hostname: "h" }],
];

test("renders of one viewing session keep its canvas and decoder: the P slices after them decode", async () => {
  const page = await openPage(browser, origin, { init: recordingDecoder });
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
  await page.evaluate(() => (window.__firstCanvas = document.getElementById("frame")));
  for (const event of RENDERS_IN_THE_VIEWER) {
    await emit(page, ...event);
    await emit(page, "console://frame", h264(false, P));
  }
  const log = await decoderLog(page);
  assert.equal(log.closed, 0);
  assert.deepEqual(log.chunks.map((c) => [c.type, c.timestamp, c.decoder]),
    [["key", 0, 0], ["delta", 66000, 0], ["delta", 132000, 0], ["delta", 198000, 0], ["delta", 264000, 0]]);
  assert.equal(await page.evaluate(() => document.getElementById("frame") === window.__firstCanvas), true);
  assert.equal(await page.locator("#frame").count(), 1);
  await page.context().close();
});

const NO_DECODER_TEXT = "Este computador não consegue decodificar o vídeo H.264 da tela remota.";

// Ways in which the engine cannot decode the stream, each set up before the page's script runs.
const UNDECODABLE = [
  { name: "no VideoDecoder", init: () => { delete window.VideoDecoder; } },
  {
    name: "isConfigSupported answers no",
    init: () => { VideoDecoder.isConfigSupported = async (config) => ({ supported: false, config }); },
  },
  {
    name: "configure throws",
    init: () => { VideoDecoder.prototype.configure = function () { throw new DOMException("no", "NotSupportedError"); }; },
  },
  {
    name: "the decoder reports NotSupportedError",
    init: () => {
      const Real = VideoDecoder;
      window.VideoDecoder = class extends Real {
        constructor(init) {
          super({ output: init.output, error: () => {} });
          this.reportError = init.error;
        }
        configure() {
          setTimeout(() => this.reportError(new DOMException("unsupported codec", "NotSupportedError")), 0);
        }
        decode() {}
      };
      window.VideoDecoder.isConfigSupported = Real.isConfigSupported.bind(Real);
    },
  },
];

function noDecoderNotice(page) {
  return page.evaluate(() => {
    const n = document.getElementById("noDecoder");
    return n && getComputedStyle(n).display !== "none" ? n.innerText : null;
  });
}

test("an engine that cannot decode H.264 says so in the viewer, across renders, until a picture draws", async (t) => {
  for (const c of UNDECODABLE) {
    await t.test(c.name, async () => {
      const page = await openPage(browser, origin, { init: c.init });
      await emit(page, "console://ready", READY);
      assert.equal(await noDecoderNotice(page), null, "nothing said before the stream");
      await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
      await page.waitForFunction(() => !document.getElementById("noDecoder").classList.contains("hidden"));
      assert.equal(await noDecoderNotice(page), NO_DECODER_TEXT);
      await emit(page, "agent://status", "re-render");
      assert.equal(await noDecoderNotice(page), NO_DECODER_TEXT, "still said after a render");
      await emit(page, "console://frame", { width: 32, height: 16, codec: "jpeg", keyframe: true, dataB64: await makeJpeg(page, 32, 16, "#ff0000") });
      await page.waitForFunction(() => document.getElementById("frame").width === 32);
      assert.equal(await noDecoderNotice(page), null, "a drawn picture takes it away");
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

test("a new viewing session after one that could not decode says nothing before its first picture", async (t) => {
  const between = { "after the end of the session": [["session://ended", "Sessão encerrada."]], "straight after it": [] };
  for (const [name, events] of Object.entries(between)) {
    await t.test(name, async () => {
      const page = await openPage(browser, origin, { init: () => { delete window.VideoDecoder; } });
      await emit(page, "console://ready", READY);
      await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
      await page.waitForFunction(() => !document.getElementById("noDecoder").classList.contains("hidden"));
      for (const event of events) await emit(page, ...event);
      await emit(page, "console://ready", { ...READY, sessionId: "s-8" });
      assert.equal(await page.locator("#frame").count(), 1, "the new session's viewer");
      assert.equal(await noDecoderNotice(page), null);
      await page.context().close();
    });
  }
});

test("a decoder that can decode says nothing: not for good frames, not for a decode error", async () => {
  const page = await openPage(browser, origin, { init: recordingDecoder });
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", h264(true, SPS, PPS, IDR));
  await page.evaluate(() => window.__dec.instances.at(-1).init.error(new DOMException("bad slice", "EncodingError")));
  await emit(page, "console://frame", h264(false, P));
  await frame(page);
  await page.waitForTimeout(50);
  assert.equal(await noDecoderNotice(page), null);
  await page.context().close();
});

// A solid-colour JPEG made by the page's engine, in base64.
function makeJpeg(page, width, height, colour) {
  return page.evaluate(async ([width, height, colour]) => {
    const c = new OffscreenCanvas(width, height);
    const g = c.getContext("2d");
    g.fillStyle = colour;
    g.fillRect(0, 0, width, height);
    const bytes = new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg", quality: 0.95 })).arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  }, [width, height, colour]);
}

function canvasState(page) {
  return page.evaluate(() => {
    const c = document.getElementById("frame");
    const [r, g, b] = c.getContext("2d").getImageData(Math.floor(c.width / 2), Math.floor(c.height / 2), 1, 1).data;
    return { width: c.width, height: c.height, rgb: [r, g, b] };
  });
}

function near(rgb, want, tolerance = 12) {
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);
}

test("JPEG drawing: sized to the picture, other codecs and relay frames take the same path", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://ready", READY);
  const cases = [
    { payload: async () => ({ width: 64, height: 48, codec: "jpeg", keyframe: true, dataB64: await makeJpeg(page, 64, 48, "#2060c0") }), size: [64, 48], rgb: [0x20, 0x60, 0xc0] },
    { payload: async () => ({ width: 64, height: 48, codec: "jpeg", keyframe: true, dataB64: await makeJpeg(page, 64, 48, "#c04020") }), size: [64, 48], rgb: [0xc0, 0x40, 0x20] },
    { payload: async () => ({ width: 40, height: 30, codec: "webp", dataB64: await makeJpeg(page, 40, 30, "#20a040") }), size: [40, 30], rgb: [0x20, 0xa0, 0x40] },
    { payload: async () => ({ width: 20, height: 10, jpegB64: await makeJpeg(page, 20, 10, "#e0e0e0") }), size: [20, 10], rgb: [0xe0, 0xe0, 0xe0] },
    { payload: async () => ({ width: 20, height: 10, dataB64: "", jpegB64: await makeJpeg(page, 24, 12, "#ffffff") }), size: [24, 12], rgb: [255, 255, 255] },
    // The same width, another height, and back.
    { payload: async () => ({ width: 1920, height: 1080, codec: "jpeg", dataB64: await makeJpeg(page, 1920, 1080, "#2060c0") }), size: [1920, 1080], rgb: [0x20, 0x60, 0xc0] },
    { payload: async () => ({ width: 1920, height: 1200, codec: "jpeg", dataB64: await makeJpeg(page, 1920, 1200, "#c04020") }), size: [1920, 1200], rgb: [0xc0, 0x40, 0x20] },
    { payload: async () => ({ width: 1920, height: 1080, codec: "jpeg", dataB64: await makeJpeg(page, 1920, 1080, "#20a040") }), size: [1920, 1080], rgb: [0x20, 0xa0, 0x40] },
  ];
  for (const c of cases) {
    await emit(page, "console://frame", await c.payload());
    // A picture of the size of the last one shows by its colour only.
    await page.waitForFunction(([[w, h], rgb]) => {
      const f = document.getElementById("frame");
      if (f.width !== w || f.height !== h) return false;
      const px = f.getContext("2d").getImageData(Math.floor(w / 2), Math.floor(h / 2), 1, 1).data;
      return rgb.every((v, i) => Math.abs(px[i] - v) <= 12);
    }, [c.size, c.rgb]).catch(async (e) => {
      assert.fail(`${e.message}: canvas ${JSON.stringify(await canvasState(page))}, want ${JSON.stringify(c.size)} ${c.rgb}`);
    });
    const got = await canvasState(page);
    assert.deepEqual([got.width, got.height], c.size);
    assert.ok(near(got.rgb, c.rgb), `${JSON.stringify(got)} vs ${c.rgb}`);
  }
  await page.context().close();
});

test("a first picture that comes with console://ready, before the viewer is drawn, lands on its canvas", async () => {
  const page = await openPage(browser, origin);
  const jpeg = await makeJpeg(page, 64, 48, "#2060c0");
  // Both in one task: no frame of the page's comes between them.
  await page.evaluate(([ready, frame]) => {
    window.__emit("console://ready", ready);
    window.__emit("console://frame", frame);
  }, [READY, { width: 64, height: 48, codec: "jpeg", keyframe: true, dataB64: jpeg }]);
  await page.waitForFunction(() => {
    const f = document.getElementById("frame");
    return f && f.width === 64 && f.height === 48;
  });
  assert.ok(near((await canvasState(page)).rgb, [0x20, 0x60, 0xc0]));
  await page.context().close();
});

// createImageBitmap that records the sizes it decoded and can be held at a gate; counts the
// calls made and those that have ended, decoded or failed.
function gatedBitmaps() {
  const real = window.createImageBitmap.bind(window);
  window.__bitmaps = [];
  window.__bitmapCalls = 0;
  window.__bitmapsEnded = 0;
  window.createImageBitmap = async (blob) => {
    window.__bitmapCalls++;
    try {
      if (window.__gate) await window.__gate;
      const bitmap = await real(blob);
      window.__bitmaps.push(bitmap.width);
      return bitmap;
    } finally {
      window.__bitmapsEnded++;
    }
  };
}

// Waits until every decode begun has ended, and the frame after: what the page does with the
// results has had its turn.
async function decodesEnded(page) {
  await page.waitForFunction(() => window.__bitmapsEnded === window.__bitmapCalls);
  await frame(page);
}

test("frames arriving during a JPEG decode: only the newest waits, the others are never drawn", async () => {
  const page = await openPage(browser, origin, { init: gatedBitmaps });
  await emit(page, "console://ready", READY);
  const frames = [];
  for (const w of [16, 24, 32, 40]) frames.push({ width: w, height: 8, codec: "jpeg", dataB64: await makeJpeg(page, w, 8, "#808080") });
  await page.evaluate(() => { window.__gate = new Promise((r) => (window.__openGate = r)); });
  for (const f of frames) await emit(page, "console://frame", f);
  await page.waitForFunction(() => window.__bitmapCalls === 1);
  await page.evaluate(() => window.__openGate());
  await page.waitForFunction(() => document.getElementById("frame").width === 40);
  await decodesEnded(page);
  await page.waitForTimeout(50);
  assert.deepEqual(await page.evaluate(() => window.__bitmaps), [16, 40]);
  await page.context().close();
});

test("bad pictures keep the last one; the frame loop goes on", async () => {
  const page = await openPage(browser, origin, { init: gatedBitmaps });
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", { width: 64, height: 48, codec: "jpeg", dataB64: await makeJpeg(page, 64, 48, "#2060c0") });
  await page.waitForFunction(() => document.getElementById("frame").width === 64);
  const bad = [
    { width: 64, height: 48, codec: "jpeg", dataB64: "***not base64***" },
    { width: 64, height: 48, codec: "jpeg", dataB64: b64([1, 2, 3, 4, 5]) },
    { width: 64, height: 48, codec: "h264", keyframe: true, dataB64: "%%%" },
    { width: 64, height: 48, codec: "jpeg", dataB64: "" },
    { width: 64, height: 48 },
  ];
  for (const f of bad) await emit(page, "console://frame", f);
  await decodesEnded(page);
  await page.waitForTimeout(100);
  const kept = await canvasState(page);
  assert.deepEqual([kept.width, kept.height], [64, 48]);
  assert.ok(near(kept.rgb, [0x20, 0x60, 0xc0]), JSON.stringify(kept));

  // A bad picture with a good one waiting behind it: the good one is still drawn.
  await page.evaluate(() => { window.__gate = new Promise((r) => (window.__openGate = r)); });
  const good = await makeJpeg(page, 48, 24, "#c04020");
  await emit(page, "console://frame", { width: 8, height: 8, codec: "jpeg", dataB64: b64([0xff, 0xd8, 0xff, 0, 0, 0]) });
  await emit(page, "console://frame", { width: 48, height: 24, codec: "jpeg", dataB64: good });
  assert.equal(await page.evaluate(() => window.__bitmapCalls), 3, "the good one waits behind the bad one");
  await page.evaluate(() => window.__openGate());
  await page.waitForFunction(() => document.getElementById("frame").width === 48);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a frame with no picture text still sets the remote size used by the pointer", async () => {
  const page = await openPage(browser, origin);
  await emit(page, "console://frame", { width: 1280, height: 720, dataB64: "" }); // no viewer: not drawn
  await emit(page, "console://ready", READY);
  await emit(page, "console://frame", { width: 2560, height: 1440, dataB64: "" });
  const x = await page.evaluate(async () => {
    const { mapPointerToRemote } = await import("/assets/index-C3lCAghs.js");
    const c = document.getElementById("frame");
    const r = c.getBoundingClientRect();
    return mapPointerToRemote(c, { clientX: r.right, clientY: r.bottom });
  });
  assert.deepEqual(x, { x: 2560, y: 1440 });
  await page.context().close();
});
