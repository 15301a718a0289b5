// What the technician's mouse and keys do on the supported computer, counted there: two real
// instances through the test relay, B's input made with xdotool over the viewer, A's screen scene
// reporting every press and key it receives.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { Child, Display, Instance, Relay, Screen, binaries, buildDir, stopAll, until } from './harness.mjs';
import { allowOnA, connect, deviceNumberOf, onB, pointOnA, toA, waitForViewer } from './steps.mjs';

const outDir = path.join(buildDir, 'e2e-input');

// The scene's reports of one kind after line `from`, once `done` holds for them: the input reaches
// A in the order it was made, so the report of the last input made comes after all the others.
async function sceneEvents(scene, from, kind, done) {
  const events = () => scene.lines.slice(from).filter((line) => line.startsWith('{"event"')).map((line) => JSON.parse(line))
    .filter((e) => e.event === kind || (kind === 'click' && (e.event === 'press' || e.event === 'release')));
  await until(`the scene's ${kind} reports`, () => done(events()), { timeout: 20000, interval: 100 });
  return events();
}

describe('input from the viewer on the supported computer', { timeout: 300000 }, () => {
  let relay, scene, a, b, picture;

  before(async () => {
    fs.rmSync(outDir, { recursive: true, force: true });
    fs.mkdirSync(outDir, { recursive: true });
    for (const [name, file] of Object.entries(binaries)) assert.ok(fs.existsSync(file), `${name} is built: ${file}`);
    relay = await Relay.start(outDir);
    const displayA = await Display.start('A', outDir);
    const displayB = await Display.start('B', outDir);
    scene = new Child('scene', binaries.scene, [], { env: displayA.env(), logFile: path.join(outDir, 'scene.log') });
    await scene.waitLine('the scene', (line) => line.includes('"ready"'));
    a = await Instance.start('A', displayA, relay.url, outDir);
    b = await Instance.start('B', displayB, relay.url, outDir);
    // A's window in a corner of its screen, so that most of the picture is the scene.
    await displayA.xdotool('windowmove', (await displayA.programWindow()).id, 1000, 500);

    await connect(b, await deviceNumberOf(a));
    const modal = await a.screen.waitFor('the request modal', (look) => Screen.word(look, /^Permitir$/));
    await allowOnA(a, relay, modal);
    picture = await waitForViewer(b);
  });

  after(async () => {
    await stopAll();
  });

  it('a double click on the viewer is two clicks on A, at the place it points at', async () => {
    const target = toA(a, picture, 0.2, 0.3);
    await pointOnA(a, b, onB(picture, 0.2, 0.3), target);
    const from = scene.lines.length;
    await b.display.xdotool('click', '--repeat', 2, '--delay', 80, 1);
    const clicks = await sceneEvents(scene, from, 'click', (events) => events.length >= 4);
    assert.deepEqual(clicks.map((e) => `${e.event}:${e.button}`), ['press:1', 'release:1', 'press:1', 'release:1']);
    for (const e of clicks) assert.ok(Math.abs(e.x - target.x) <= 10 && Math.abs(e.y - target.y) <= 10, JSON.stringify(e));
  });

  it('Ctrl+C, Alt+X and Ctrl+Shift+V on the viewer type nothing on A; plain keys are typed', async () => {
    await pointOnA(a, b, onB(picture, 0.3, 0.6), toA(a, picture, 0.3, 0.6));
    const from = scene.lines.length;
    await b.display.key('ctrl+c', 'alt+x', 'ctrl+shift+v', 'k');
    const keys = await sceneEvents(scene, from, 'key', (events) => events.some((e) => e.keysym === 'k'));
    assert.deepEqual(keys.map((e) => e.keysym), ['k']);
  });
});
