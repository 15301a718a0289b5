// Drives real Varnolt instances the way a person would: each on its own Xvfb display with its
// own per-user folders, through xdotool clicks and typing, reading the screen from screenshots
// (tesseract finds the words, plain pixel arithmetic finds the remote picture).
import { spawn, execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import readline from 'node:readline';
import { promisify } from 'node:util';

const execFileP = promisify(execFile);

export const sourceDir = path.resolve(import.meta.dirname, '../..');
export const buildDir = path.resolve(sourceDir, process.env.VARNOLT_BUILD_DIR ?? 'build');
export const binaries = {
  varnolt: path.join(buildDir, 'varnolt'),
  relay: path.join(buildDir, 'tests', 'e2e_relay'),
  scene: path.join(buildDir, 'tests', 'screen_scene'),
  watch: path.join(buildDir, 'tests', 'screen_watch'),
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const monotonicMs = () => Number(process.hrtime.bigint()) / 1e6;  // CLOCK_MONOTONIC, as the tools print

// Polls `probe` until it gives a value other than undefined/false/null; throws on timeout.
export async function until(what, probe, { timeout = 15000, interval = 250 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await probe();
    if (last !== undefined && last !== false && last !== null) return last;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}

// Every process started here, so that each can be ended by its own PID.
const started = new Set();

export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.listeners = new Set();
    this.exited = null;
    this.proc = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe', ...(options.extraStdio ?? [])], ...options });
    started.add(this);
    const logFile = options.logFile ? fs.createWriteStream(options.logFile) : null;
    this.exitedPromise = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      this.exited = { code, signal };
      started.delete(this);
      resolve(this.exited);
    }));
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      if (logFile && options.logStdout !== false) logFile.write(line + '\n');
      this.lines.push(line);
      for (const listener of this.listeners) listener(line);
    });
    this.proc.stderr.on('data', (chunk) => logFile?.write(chunk));
    this.proc.stdin.on('error', () => {});
  }

  get pid() { return this.proc.pid; }

  send(line) { if (!this.exited) this.proc.stdin.write(line + '\n'); }

  // The first line (already seen or still to come) that `match` turns into a value.
  waitLine(what, match, timeout = 15000, from = 0) {
    for (let i = from; i < this.lines.length; ++i) {
      const value = match(this.lines[i]);
      if (value) return Promise.resolve(value);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.listeners.delete(listener); reject(new Error(`${this.name}: timed out waiting for ${what}`)); }, timeout);
      const listener = (line) => {
        const value = match(line);
        if (value) { clearTimeout(timer); this.listeners.delete(listener); resolve(value); }
      };
      this.listeners.add(listener);
    });
  }

  async stop(signal = 'SIGTERM') {
    if (this.exited) return this.exited;
    try { process.kill(this.proc.pid, signal); } catch { /* gone already */ }
    const timer = setTimeout(() => { try { process.kill(this.proc.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
    const result = await this.exitedPromise;
    clearTimeout(timer);
    return result;
  }
}

// Whatever way this process ends, what it started goes with it.
process.on('exit', () => {
  for (const child of started) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ }
  }
});
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP', 'SIGPIPE']) {
  process.on(signal, () => process.exit(1));
}

export async function stopAll() {
  for (const child of [...started].reverse()) await child.stop();
}

// --- Displays ---------------------------------------------------------------------------------

export class Display {
  static async start(name, outDir, width = 1920, height = 1080) {
    const xvfb = new Child(`Xvfb ${name}`, 'Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
      { extraStdio: ['pipe'], logFile: path.join(outDir, `xvfb-${name}.log`) });
    const number = await new Promise((resolve, reject) => {
      let text = '';
      xvfb.proc.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text.trim());
      });
      xvfb.exitedPromise.then(() => reject(new Error('Xvfb ended before it named its display')));
    });
    const display = new Display(name, `:${number}`, xvfb, outDir, width, height);
    await until(`display ${display.id}`, async () => (await display.tryRun('xdpyinfo', [])) !== null);
    return display;
  }

  constructor(name, id, xvfb, outDir, width, height) {
    Object.assign(this, { name, id, xvfb, outDir, width, height });
    this.shots = 0;
  }

  env(extra = {}) { return { ...process.env, DISPLAY: this.id, ...extra }; }

  async run(command, args) {
    const { stdout } = await execFileP(command, args, { env: this.env(), maxBuffer: 64 << 20, encoding: 'buffer' });
    return stdout;
  }

  async tryRun(command, args) {
    try { return await this.run(command, args); } catch { return null; }
  }

  xdotool(...args) { return this.run('xdotool', args.map(String)); }

  async moveMouse(x, y) { await this.xdotool('mousemove', '--sync', Math.round(x), Math.round(y)); }
  async click(x, y, button = 1) { await this.moveMouse(x, y); await this.xdotool('click', button); }
  async type(text) { await this.xdotool('type', '--delay', 40, text); }
  async key(...names) { await this.xdotool('key', ...names); }

  async pointer() {
    const text = (await this.xdotool('getmouselocation', '--shell')).toString();
    const value = (key) => Number(text.match(new RegExp(`^${key}=(-?\\d+)`, 'm'))[1]);
    return { x: value('X'), y: value('Y') };
  }

  // The program's main window: the largest one titled "Varnolt".
  async programWindow() {
    const ids = (await this.tryRun('xdotool', ['search', '--name', '^Varnolt$']))?.toString().split(/\s+/).filter(Boolean) ?? [];
    let best = null;
    for (const id of ids) {
      const text = (await this.tryRun('xdotool', ['getwindowgeometry', '--shell', id]))?.toString();
      if (!text) continue;
      const get = (key) => Number(text.match(new RegExp(`^${key}=(-?\\d+)`, 'm'))[1]);
      const box = { id, x: get('X'), y: get('Y'), width: get('WIDTH'), height: get('HEIGHT') };
      if (box.width >= 400 && (!best || box.width * box.height > best.width * best.height)) best = box;
    }
    return best;
  }

  // Screenshots again and again until `probe` gives a value for one of them (pixels only).
  async waitShot(what, probe, timeout = 20000) {
    let file = null;
    try {
      return await until(what, async () => probe(file = await this.screenshot(what.replace(/[^A-Za-z0-9]+/g, '_').slice(0, 40))),
        { timeout, interval: 300 });
    } catch (e) {
      throw new Error(`${this.name}: ${e.message}; last screenshot ${file}`);
    }
  }

  // A screenshot of the whole display, saved under the output folder; returns its path.
  async screenshot(label) {
    const file = path.join(this.outDir, `${this.name}-${String(++this.shots).padStart(2, '0')}-${label}.png`);
    await this.run('import', ['-display', this.id, '-window', 'root', file]);
    return file;
  }
}

// --- Reading the screen -----------------------------------------------------------------------

// Raw RGB of a PNG (or of a region of it), with its size.
export async function readPixels(file, region = null) {
  const args = [file];
  if (region) args.push('-crop', `${region.width}x${region.height}+${region.x}+${region.y}`, '+repage');
  const { stdout } = await execFileP('convert', [...args, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20, encoding: 'buffer' });
  const size = region ?? await imageSize(file);
  return { data: stdout, width: size.width, height: size.height };
}

export async function imageSize(file) {
  const { stdout } = await execFileP('identify', ['-format', '%w %h', file]);
  const [width, height] = stdout.trim().split(' ').map(Number);
  return { width, height };
}

// Words that tesseract reads in a region of a screenshot, with their boxes in screen pixels.
// The page has light text on dark and dark text on light buttons: the grey crop is read once
// inverted, then once through a local threshold (which brings out the buttons' labels), and the
// second reading adds the words that the first missed. Where the two readings overlap, the
// surer one stays (the first may read a button's border as noise where the second reads its label).
export async function readWords(file, region) {
  const words = [];
  for (const filter of [['-negate'], ['-lat', '60x60-15%']]) {
    for (const word of await readWordsOnce(file, region, filter)) {
      const at = words.findIndex((w) => Math.abs(w.cx - word.cx) < w.width / 2 && Math.abs(w.cy - word.cy) < w.height / 2);
      if (at < 0) words.push(word);
      else if (word.conf > words[at].conf) words[at] = word;
    }
  }
  return words;
}

async function readWordsOnce(file, region, filter) {
  const crop = `${file}.ocr.png`;
  await execFileP('convert', [file, '-crop', `${region.width}x${region.height}+${region.x}+${region.y}`, '+repage',
    '-colorspace', 'gray', '-resize', '200%', ...filter, crop]);
  const { stdout } = await execFileP('tesseract', [crop, '-', '-l', 'por', '--psm', '11', 'tsv'],
    { env: { ...process.env, OMP_THREAD_LIMIT: '1' }, maxBuffer: 16 << 20 });
  fs.rmSync(crop, { force: true });
  const words = [];
  for (const row of stdout.split('\n').slice(1)) {
    const cells = row.split('\t');
    if (cells.length < 12 || cells[11].trim() === '' || Number(cells[10]) < 0) continue;
    const [left, top, width, height] = cells.slice(6, 10).map((v) => Number(v) / 2);
    words.push({
      text: cells[11].trim(), conf: Number(cells[10]),
      x: region.x + left, y: region.y + top, width, height,
      cx: region.x + left + width / 2, cy: region.y + top + height / 2,
    });
  }
  return words;
}

// Groups of three digits read on one line, as device numbers ("847 291 635" -> "847291635").
// The reading can stick a bracket or a stop to a group ("115) 531) 199"): marks at a group's ends
// are not part of it.
const groupDigits = (w) => w.text.replace(/^[()\[\]{}|.,:;'"`]+|[()\[\]{}|.,:;'"`]+$/g, '');
export function deviceNumbers(words) {
  const numbers = [];
  for (let i = 0; i + 2 < words.length; ++i) {
    const group = words.slice(i, i + 3);
    const close = (l, r) => Math.abs(l.cy - r.cy) < 6 && r.x > l.x && r.x - (l.x + l.width) < l.width;
    if (group.every((w) => /^\d{3}$/.test(groupDigits(w))) && close(group[0], group[1]) && close(group[1], group[2])) {
      numbers.push({ number: group.map(groupDigits).join(''), word: group[0] });
    }
  }
  return numbers;
}

// A person's glance at a window: a screenshot and the words in the program's window.
export class Screen {
  constructor(display) { this.display = display; }

  async look(label) {
    const window = await this.display.programWindow();
    if (!window) throw new Error(`${this.display.name}: no program window`);
    const file = await this.display.screenshot(label);
    const region = clampRegion(window, this.display);
    const words = await readWords(file, region);
    return { file, window, words, text: words.map((w) => w.text).join(' ') };
  }

  // Clicks the field at (x, y) until it shows that it has the focus. The web view can take keys
  // ahead of a click that came before them, so keys typed at once could reach the field that had
  // the focus before; and a click that comes before the page is ready for it is lost.
  async clickField(what, x, y, timeout = 20000) {
    const deadline = Date.now() + timeout;
    for (;;) {
      await this.display.click(x, y);
      try {
        return await this.display.waitShot(`the focus in ${what}`, (file) => focusRingLeftOf(file, x, y), 4000);
      } catch (e) {
        if (Date.now() > deadline) throw e;
      }
    }
  }

  // Looks again and again until `find` gives a value for what is on the screen.
  async waitFor(what, find, timeout = 20000) {
    let last = null;
    try {
      return await until(what, async () => {
        last = await this.look(what.replace(/[^A-Za-z0-9]+/g, '_').slice(0, 40));
        return find(last);
      }, { timeout, interval: 300 });
    } catch (e) {
      throw new Error(`${this.display.name}: ${e.message}; last screenshot ${last?.file}; read: ${last?.text?.slice(0, 400)}`);
    }
  }

  // The word matching `pattern` (a RegExp), optionally the one followed on its line by a word
  // matching `after`.
  static word(look, pattern, { after = null } = {}) {
    return look.words.find((w) => pattern.test(w.text) && (!after || after.test(nextOnLine(look.words, w)?.text ?? ''))) ?? null;
  }

  // As `word` with `after`, looking closer where needed: the reading of the whole window can miss
  // a word beside much else (a dimmed remote picture), while the line alone reads well. So where
  // `pattern` was read without `after` beside it, the line right of it is read again.
  async phrase(look, pattern, after) {
    const found = Screen.word(look, pattern, { after });
    if (found) return found;
    for (const word of look.words.filter((w) => pattern.test(w.text))) {
      const line = clampRegion({
        x: Math.round(word.x - word.height), y: Math.round(word.y - word.height),
        width: Math.round(word.width + 12 * word.height), height: Math.round(3 * word.height),
      }, this.display);
      const words = await readWords(look.file, line);
      if (Screen.word({ words }, pattern, { after })) return word;
    }
    return null;
  }
}

// The word that comes next to the right of `word` on its line, if any.
function nextOnLine(words, word) {
  let next = null;
  for (const w of words) {
    if (w === word || Math.abs(w.cy - word.cy) > word.height / 2 || w.cx <= word.cx + word.width / 2) continue;
    if (!next || w.x < next.x) next = w;
  }
  return next;
}

function clampRegion(box, display) {
  const x = Math.max(0, box.x), y = Math.max(0, box.y);
  return { x, y, width: Math.min(display.width - x, box.width), height: Math.min(display.height - y, box.height) };
}

// The web view's focus ring, the blue outline of a focused field (not the lighter blue of a button).
const isFocusRingPixel = (r, g, b) => r < 90 && g > 90 && g < 135 && b > 160;

// Whether a focus ring crosses the row `y` within `span` pixels left of `x`.
export async function focusRingLeftOf(file, x, y, span = 160) {
  const { data } = await readPixels(file, { x: Math.round(x - span), y: Math.round(y), width: span, height: 1 });
  let run = 0;
  for (let i = 0; i < data.length; i += 3) {
    run = isFocusRingPixel(data[i], data[i + 1], data[i + 2]) ? run + 1 : 0;
    if (run >= 2) return true;
  }
  return false;
}

// The dots that a masked field shows from `x` on along the row `y`: runs of light columns at
// least 3 pixels wide (the caret is one).
export async function maskedLength(file, x, y, width = 400) {
  const { data, height } = await readPixels(file, { x: Math.round(x - 4), y: Math.round(y - 8), width, height: 16 });
  let dots = 0, run = 0;
  for (let col = 0; col <= width; ++col) {
    let light = false;
    for (let row = 0; col < width && row < height && !light; ++row) {
      const i = 3 * (row * width + col);
      light = data[i] > 180 && data[i + 1] > 180 && data[i + 2] > 180;
    }
    if (light) ++run;
    else { if (run >= 3) ++dots; run = 0; }
  }
  return dots;
}

// The screen scene's purple tones, which no window of the program uses.
export function isScenePixel(r, g, b) {
  return r >= 100 && b >= 100 && g < r - 50 && g < b - 50;
}

// The bounding box of the scene's picture inside a screenshot: rows and columns with enough
// scene pixels. Null when there are too few.
export function sceneBox(pixels, minimum = 8) {
  const { data, width, height } = pixels;
  const columns = new Uint32Array(width), rows = new Uint32Array(height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const i = 3 * (y * width + x);
      if (isScenePixel(data[i], data[i + 1], data[i + 2])) { ++columns[x]; ++rows[y]; }
    }
  }
  const first = (a) => a.findIndex((n) => n >= minimum);
  const last = (a) => a.length - 1 - [...a].reverse().findIndex((n) => n >= minimum);
  const x0 = first(columns), y0 = first(rows);
  if (x0 < 0 || y0 < 0) return null;
  const x1 = last(columns), y1 = last(rows);
  return { x: x0, y: y0, width: x1 - x0 + 1, height: y1 - y0 + 1 };
}

// How far one picture is from another of the same size: mean absolute difference per channel
// (0-255) and the share of pixels whose largest channel difference is above 48.
export function difference(a, b) {
  if (a.width !== b.width || a.height !== b.height) throw new Error('pictures of different sizes');
  let sum = 0, far = 0;
  const n = a.width * a.height;
  for (let p = 0; p < n; ++p) {
    let worst = 0;
    for (let c = 0; c < 3; ++c) {
      const d = Math.abs(a.data[3 * p + c] - b.data[3 * p + c]);
      sum += d;
      if (d > worst) worst = d;
    }
    if (worst > 48) ++far;
  }
  return { meanAbs: sum / (3 * n), farShare: far / n };
}

// A screenshot scaled to a size, as raw pixels.
export async function scaledPixels(file, width, height) {
  const { stdout } = await execFileP('convert', [file, '-resize', `${width}x${height}!`, '-depth', '8', 'rgb:-'],
    { maxBuffer: 64 << 20, encoding: 'buffer' });
  return { data: stdout, width, height };
}

// --- Per-user folders -------------------------------------------------------------------------

// Every file below the folders with its SHA-256, for telling whether anything was lost.
export function folderDigest(...dirs) {
  const digest = {};
  const walk = (dir) => {
    if (!fs.existsSync(dir)) return;
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile()) digest[full] = createHash('sha256').update(fs.readFileSync(full)).digest('hex');
    }
  };
  dirs.forEach(walk);
  return digest;
}

// --- The relay and the program --------------------------------------------------------------

export class Relay {
  static async start(outDir, port = 0, label = 'relay') {
    const child = new Child(label, binaries.relay, ['--port', String(port)], { logFile: path.join(outDir, `${label}.log`) });
    const url = await child.waitLine('its URL', (line) => line.startsWith('ws://') && line, 10000);
    return new Relay(child, url);
  }

  constructor(child, url) {
    this.child = child;
    this.url = url;
    this.port = Number(url.split(':').pop());
  }

  records() {
    return this.child.lines.filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  }

  static typeOf(record) {
    if (record.kind !== 'text') return '';
    try { return JSON.parse(record.text).type ?? ''; } catch { return ''; }
  }

  waitRecord(what, match, timeout = 15000, from = 0) {
    return this.child.waitLine(what, (line) => {
      if (!line.startsWith('{')) return null;
      const record = JSON.parse(line);
      return match(record) ? record : null;
    }, timeout, from);
  }

  // The device number that the relay gave to the agent connection `conn`.
  numberOf(conn) {
    for (const r of this.records()) {
      if (r.conn === conn && r.dir === 'out' && Relay.typeOf(r) === 'welcome') return JSON.parse(r.text).varnolt_id;
    }
    return null;
  }

  connectionOfNumber(number) {
    let found = null;
    for (const r of this.records()) {
      if (r.dir === 'out' && Relay.typeOf(r) === 'welcome' && JSON.parse(r.text).varnolt_id === number) found = r.conn;
    }
    return found;
  }

  send(command) { this.child.send(JSON.stringify(command)); }
  stop(signal) { return this.child.stop(signal); }
}

export class Instance {
  // extraEnv: more variables for the program (e.g. a measuring switch).
  static async start(name, display, relayUrl, outDir, extraEnv = {}) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), `varnolt-e2e-${name}-`));
    const dirs = {
      home,
      config: path.join(home, 'config'),
      data: path.join(home, 'data'),
      cache: path.join(home, 'cache'),
      runtime: path.join(home, 'runtime'),
    };
    for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const env = {
      PATH: process.env.PATH, LANG: 'C.UTF-8', DISPLAY: display.id, HOME: dirs.home,
      XDG_CONFIG_HOME: dirs.config, XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache, XDG_RUNTIME_DIR: dirs.runtime,
      VARNOLT_WS_BASE: relayUrl, NO_AT_BRIDGE: '1', ...extraEnv,
    };
    const child = new Child(`varnolt ${name}`, binaries.varnolt, [], { env, cwd: dirs.home, logFile: path.join(outDir, `varnolt-${name}.log`) });
    const instance = new Instance(name, display, child, dirs);
    await until(`${name}'s window`, () => display.programWindow(), { timeout: 30000 });
    return instance;
  }

  constructor(name, display, child, dirs) {
    Object.assign(this, { name, display, child, dirs });
    this.screen = new Screen(display);
  }

  folders() { return [path.join(this.dirs.config, 'varnolt'), path.join(this.dirs.data)]; }

  async stop() {
    await this.child.stop();
  }
}
