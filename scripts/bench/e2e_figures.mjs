// Figures of the whole program, two instances through the test relay on two Xvfb displays:
// the frame delay (a change on A's screen to the picture drawn on B), the input delay (B's
// pointer moved over the picture to the pointer event on A), the frame rate that reaches B, and
// the resident memory of the agent (A) and of the console (B), idle and after 60 s of streaming.
// Not a test: it only prints. Usage: node scripts/bench/e2e_figures.mjs  (VARNOLT_BUILD_DIR,
// default build; VARNOLT_BENCH_STREAM_SECONDS, default 60)
import fs from 'node:fs';
import path from 'node:path';

import {
  Child, Display, Instance, Relay, Screen, binaries, buildDir, monotonicMs, sleep, stopAll, until,
} from '../../tests/e2e/harness.mjs';
import { connect, deviceNumberOf, onB, toA, waitForViewer } from '../../tests/e2e/steps.mjs';
import { anonBudgetKiB, printProgramMemory, programMemory } from './memory.mjs';

const streamSeconds = Number(process.env.VARNOLT_BENCH_STREAM_SECONDS ?? 60);
const samples = 20;
const outDir = path.join(buildDir, 'bench-e2e');

function summary(values) {
  const sorted = [...values].sort((x, y) => x - y);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))];
  return { n: sorted.length, median: at(0.5), p95: at(0.95), min: sorted[0], max: sorted.at(-1) };
}

const print = (label, s) => console.log(`${label.padEnd(44)} median ${s.median.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms ` +
  `(min ${s.min.toFixed(1)}, max ${s.max.toFixed(1)}, n ${s.n})`);

// Resident memory of both programs idle (device number shown) and after streaming, split into
// anonymous, file-backed and shared memory, with their web-engine processes.
function printMemory(seconds, { idleA, idleB, memoryA, memoryB }) {
  console.log('resident memory (each program, then its web-engine processes):');
  printProgramMemory('agent A idle', idleA);
  printProgramMemory(`agent A after ${seconds.toFixed(0)} s streaming`, memoryA);
  printProgramMemory('console B idle', idleB);
  printProgramMemory(`console B after ${seconds.toFixed(0)} s viewing`, memoryB);
  if (idleA.program && memoryA.program) {
    const grown = memoryA.program.anon - idleA.program.anon;
    console.log(`agent anon while streaming: idle + ${(grown / 1024).toFixed(1)} MiB ` +
      `(budget ${(anonBudgetKiB / 1024).toFixed(0)} MiB: ${grown <= anonBudgetKiB ? 'within' : 'over'})`);
  }
}

async function main() {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const relay = await Relay.start(outDir);
  const displayA = await Display.start('A', outDir);
  const displayB = await Display.start('B', outDir);
  const scene = new Child('scene', binaries.scene, [], { env: displayA.env(), logFile: path.join(outDir, 'scene.log') });
  const { marker } = await scene.waitLine('the scene', (line) => line.includes('"ready"') && JSON.parse(line));
  const a = await Instance.start('A', displayA, relay.url, outDir);
  const b = await Instance.start('B', displayB, relay.url, outDir);
  const windowA = await displayA.programWindow();
  await displayA.xdotool('windowmove', windowA.id, 320, 140);

  const number = await deviceNumberOf(a);
  const idleA = programMemory(a.child.pid);
  const idleB = programMemory(b.child.pid);
  await connect(b, number);
  const modal = await a.screen.waitFor('the request modal', (look) => /Solicita/.test(look.text) && Screen.word(look, /^Permitir$/));
  await displayA.click(modal.cx, modal.cy);
  const picture = await waitForViewer(b);
  scene.send('scroll');
  const streamStart = monotonicMs();
  await sleep(2000);

  // Frame delay: the marker square on A changes colour; a watcher on B polls the place where
  // the picture shows it.
  const [mx, my, size] = marker;
  const spot = onB(picture, (mx + size / 2) / displayA.width, (my + size / 2) / displayA.height);
  const watch = new Child('watch', binaries.watch, [String(Math.round(spot.x - 8)), String(Math.round(spot.y - 8)), '16', '16'],
    { env: displayB.env() });
  const frameDelays = [];
  let colour = 'ffff00';
  for (let i = 0; i < samples; ++i) {
    colour = colour === 'ffff00' ? '00ffff' : 'ffff00';
    const from = watch.lines.length;
    watch.send(`${colour} 5000`);
    await sleep(50);
    const sceneFrom = scene.lines.length;
    scene.send('flash');
    const flash = await scene.waitLine('the flash', (line) => line.includes('"flash"') && JSON.parse(line), 5000, sceneFrom);
    const seen = await watch.waitLine('the marker on B', (line) => line, 10000, from);
    if (seen !== 'timeout') frameDelays.push(Number(seen) - flash.t);
    await sleep(300 + Math.random() * 200);
  }

  // Input delay: B's pointer jumps between two spots of the picture; A's scene reports the
  // pointer event that the injection makes.
  const inputDelays = [];
  const spots = [[0.1, 0.85], [0.12, 0.88]];
  for (let i = 0; i < samples; ++i) {
    const [fx, fy] = spots[i % 2];
    const target = toA(a, picture, fx, fy);
    const at = onB(picture, fx, fy);
    const sceneFrom = scene.lines.length;
    const from = watch.lines.length;
    watch.send(`move ${Math.round(at.x)} ${Math.round(at.y)}`);
    const moved = Number(await watch.waitLine('the move on B', (line) => line, 5000, from));
    const event = await scene.waitLine('the pointer event on A', (line) => {
      if (!line.includes('"motion"')) return null;
      const e = JSON.parse(line);
      return Math.abs(e.x - target.x) <= 12 && Math.abs(e.y - target.y) <= 12 && e;
    }, 5000, sceneFrom).catch(() => null);
    if (event) inputDelays.push(event.t - moved);
    await sleep(200 + Math.random() * 100);
  }

  // Stream for the rest of the minute, then the memory of both programs.
  const remaining = streamSeconds * 1000 - (monotonicMs() - streamStart);
  if (remaining > 0) await sleep(remaining);
  const memoryA = programMemory(a.child.pid);
  const memoryB = programMemory(b.child.pid);
  const streamEnd = monotonicMs();
  const toConsole = relay.records().filter((r) => r.role === 'console' && r.dir === 'out' && r.kind === 'binary' &&
    r.t >= streamStart && r.t <= streamEnd);
  const fromAgent = relay.records().filter((r) => r.role === 'agent' && r.dir === 'in' && r.kind === 'binary' &&
    r.t >= streamStart && r.t <= streamEnd);
  const seconds = (streamEnd - streamStart) / 1000;

  console.log(`== whole program through the test relay (A 1920x1080 scrolling, picture on B ${picture.width}x${picture.height})`);
  if (frameDelays.length) print('frame delay, change on A to picture on B', summary(frameDelays));
  console.log(`  (${samples - frameDelays.length} of ${samples} changes not seen on B within 10 s)`);
  if (inputDelays.length) print('input delay, B pointer move to A pointer event', summary(inputDelays));
  console.log(`  (${samples - inputDelays.length} of ${samples} moves not seen on A within 5 s)`);
  const kib = fromAgent.reduce((sum, r) => sum + r.size, 0) / 1024;
  console.log(`frames from A ${(fromAgent.length / seconds).toFixed(2)} fps, to B ${(toConsole.length / seconds).toFixed(2)} fps, ` +
    `${(kib * 8 / 1024 / seconds).toFixed(2)} Mbit/s, over ${seconds.toFixed(0)} s`);
  printMemory(seconds, { idleA, idleB, memoryA, memoryB });
  fs.writeFileSync(path.join(outDir, 'figures.json'), JSON.stringify({
    frameDelayMs: summary(frameDelays), inputDelayMs: summary(inputDelays),
    fpsFromA: fromAgent.length / seconds, fpsToB: toConsole.length / seconds, memoryKiB: { idleA, idleB, a: memoryA, b: memoryB },
  }, null, 2));
  watch.send('');
  await stopAll();
}

main().then(() => process.exit(0), async (e) => {
  console.error(e);
  await stopAll();
  process.exit(1);
});
