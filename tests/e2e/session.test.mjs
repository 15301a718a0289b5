// Two real instances of Varnolt on two Xvfb displays, with separate per-user folders, talking
// through the test relay; used only through their windows.
//   A: the supported computer, with a purple test picture behind its window.
//   B: the technician's computer.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  Child, Display, Instance, Relay, Screen, binaries, buildDir, deviceNumbers, difference, folderDigest,
  monotonicMs, readPixels, scaledPixels, sceneBox, sleep, stopAll, until,
} from './harness.mjs';

const outDir = path.join(buildDir, 'e2e');
const placeholderNumber = '847291635';  // the partner field's placeholder, not a device number
const figures = {};

function note(t, key, value) {
  figures[key] = value;
  t.diagnostic(`${key}: ${JSON.stringify(value)}`);
}

// Where a person sees the remote picture on B, and the A position that a spot of it stands for.
async function remotePicture(b) {
  const file = await b.display.screenshot('picture');
  const box = sceneBox(await readPixels(file));
  return box && box.width > 300 && box.height > 150 ? { ...box, file } : null;
}

const toA = (a, picture, fx, fy) => ({ x: fx * a.display.width, y: fy * a.display.height });
const onB = (picture, fx, fy) => ({ x: picture.x + fx * picture.width, y: picture.y + fy * picture.height });

async function deviceNumberOf(instance) {
  const found = await instance.screen.waitFor(`${instance.name}'s device number`, (look) =>
    deviceNumbers(look.words).find((n) => n.number !== placeholderNumber));
  return found.number;
}

// B types the number (and a password) into the connect card and presses "Conectar".
async function connect(b, number, password = '') {
  const form = await b.screen.waitFor('the connect card', (look) => {
    const partner = deviceNumbers(look.words).find((n) => n.number === placeholderNumber);
    const button = Screen.word(look, /^Conectar$/);
    const passwordField = Screen.word(look, /^Opcional,?$/);
    return partner && button && passwordField && { partner: partner.word, button, passwordField };
  });
  await b.display.click(form.partner.cx + 40, form.partner.cy);
  await b.display.type(number);
  if (password) {
    await b.display.click(form.passwordField.cx + 60, form.passwordField.cy);
    await b.display.type(password);
  }
  await b.display.click(form.button.cx, form.button.cy);
  await b.display.screenshot('connect-pressed');
}

async function waitForViewer(b) {
  await b.screen.waitFor('the viewer', (look) => Screen.word(look, /^Encerrar$/, { after: /^sess/ }), 20000);
  return until('the remote picture on B', () => remotePicture(b), { timeout: 20000, interval: 500 });
}

// B's pointer over spots of the picture moves A's pointer to the same spots of A's screen.
async function checkPointerMapping(t, a, b, picture, label) {
  const misses = [];
  for (const [fx, fy] of [[0.1, 0.85], [0.5, 0.93], [0.9, 0.5], [0.05, 0.05]]) {
    const target = toA(a, picture, fx, fy);
    const spot = onB(picture, fx, fy);
    await b.display.moveMouse(spot.x, spot.y);
    const reached = await until(`A's pointer near (${target.x}, ${target.y})`, async () => {
      const p = await a.display.pointer();
      return Math.abs(p.x - target.x) <= 10 && Math.abs(p.y - target.y) <= 10 && p;
    }, { timeout: 5000, interval: 100 });
    misses.push(Math.max(Math.abs(reached.x - target.x), Math.abs(reached.y - target.y)));
  }
  note(t, `${label}: largest pointer offset on A (px)`, Math.max(...misses));
}

describe('two instances through the test relay', { timeout: 600000 }, () => {
  let relay, displayA, displayB, scene, a, b;
  let session = null;

  before(async () => {
    fs.rmSync(outDir, { recursive: true, force: true });
    fs.mkdirSync(outDir, { recursive: true });
    for (const [name, file] of Object.entries(binaries)) assert.ok(fs.existsSync(file), `${name} is built: ${file}`);
    relay = await Relay.start(outDir);
    displayA = await Display.start('A', outDir);
    displayB = await Display.start('B', outDir);
    scene = new Child('scene', binaries.scene, [], { env: displayA.env(), logFile: path.join(outDir, 'scene.log') });
    await scene.waitLine('the scene', (line) => line.includes('"ready"'));
    a = await Instance.start('A', displayA, relay.url, outDir);
    b = await Instance.start('B', displayB, relay.url, outDir);
    // A's window in the middle of its screen, so that the picture has a purple margin all round.
    const window = await displayA.programWindow();
    await displayA.xdotool('windowmove', window.id, 320, 140);
  });

  after(async () => {
    fs.writeFileSync(path.join(outDir, 'figures.json'), JSON.stringify(figures, null, 2));
    await stopAll();
  });

  it('A shows its device number; B connects; A allows with "Permitir"; B sees A\'s screen', async (t) => {
    const number = await deviceNumberOf(a);
    const connA = relay.connectionOfNumber(number);
    assert.ok(connA, `the number ${number} on A's screen is one that the relay gave out`);

    await connect(b, number);
    const modal = await a.screen.waitFor('the request modal', (look) =>
      /Solicita/.test(look.text) && /acesso remoto/.test(look.text) && Screen.word(look, /^Permitir$/));
    await a.display.click(modal.cx, modal.cy);

    const picture = await waitForViewer(b);
    note(t, 'picture on B (px)', { x: picture.x, y: picture.y, width: picture.width, height: picture.height });
    assert.ok(Math.abs(picture.width / picture.height - 16 / 9) < 0.03, 'the picture keeps A\'s shape');
    session = { number, connA };

    // What B shows against what A shows, scaled to the picture's size on B (the screen is still).
    await sleep(1500);
    const shotA = await a.display.screenshot('compare');
    const shotB = await b.display.screenshot('compare');
    const shown = await readPixels(shotB, picture);
    const expected = await scaledPixels(shotA, picture.width, picture.height);
    const diff = difference(shown, expected);
    note(t, 'B picture vs A screen: mean abs difference (0-255)', Number(diff.meanAbs.toFixed(2)));
    note(t, 'B picture vs A screen: share of pixels off by more than 48', Number(diff.farShare.toFixed(4)));
    assert.ok(diff.meanAbs < 20, `B shows A's screen (mean difference ${diff.meanAbs})`);
  });

  it('B\'s mouse over the picture moves A\'s pointer to the mapped place, and a click on B clicks on A', async (t) => {
    assert.ok(session, 'a session runs');
    const picture = await remotePicture(b);
    await checkPointerMapping(t, a, b, picture, 'allowed session');

    const from = scene.lines.length;
    const target = toA(a, picture, 0.08, 0.2);
    const spot = onB(picture, 0.08, 0.2);
    await b.display.click(spot.x, spot.y);
    for (const kind of ['press', 'release']) {
      const event = await scene.waitLine(`a ${kind} on A`, (line) => {
        if (!line.includes(`"${kind}"`)) return null;
        const e = JSON.parse(line);
        return e.button === 1 && Math.abs(e.x - target.x) <= 10 && Math.abs(e.y - target.y) <= 10 && e;
      }, 5000, from);
      assert.equal(event.button, 1);
    }
  });
});
