// Figures of the whole program, two instances through the test relay on two Xvfb displays:
// the frame delay (a change on A's screen to the picture drawn on B), the input delay (B's
// pointer moved over the picture to the pointer event on A), the frame rate that reaches B, and
// the resident memory of the agent (A) and of the console (B), idle and after 60 s of streaming.
// Both programs run with their stage trace on (VARNOLT_STAGE_TRACE), so each delay is also split
// by stage: the median of every stage over the samples, all on one clock.
// Not a test: it only prints. Usage: node scripts/bench/e2e_figures.mjs  (VARNOLT_BUILD_DIR,
// default build; VARNOLT_BENCH_STREAM_SECONDS, default 60; VARNOLT_BENCH_ENV_B, a JSON object of more
// variables for B, for trying settings of the web engine)
import fs from 'node:fs';
import path from 'node:path';

import {
  Child, Display, Instance, Relay, Screen, binaries, buildDir, monotonicMs, sleep, stopAll, until,
} from '../../tests/e2e/harness.mjs';
import { connect, deviceNumberOf, onB, toA, waitForViewer } from '../../tests/e2e/steps.mjs';
import { anonBudgetKiB, printProgramMemory, programMemory } from './memory.mjs';

const streamSeconds = Number(process.env.VARNOLT_BENCH_STREAM_SECONDS ?? 60);
const extraEnvB = JSON.parse(process.env.VARNOLT_BENCH_ENV_B ?? '{}');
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

// ---- Stage breakdown --------------------------------------------------------------------
// The programs' marks are on CLOCK_REALTIME (the page's on performance.timeOrigin + now()), the
// tools' and the relay's on CLOCK_MONOTONIC; everything is put on the monotonic clock.
const realMinusMonotonic = () => performance.timeOrigin + performance.now() - monotonicMs();

function readStageMarks(file, offset) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter((l) => l.startsWith('{'))
    .map((l) => JSON.parse(l)).map((m) => ({ ...m, t: m.t - offset }));
}

// The page's marks: console lines that the web engine writes to the program's output (its log).
function pageStageMarks(file, offset) {
  const marks = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = line.match(/varnolt-stage (\{.*\})/);
    if (m) {
      const mark = JSON.parse(m[1]);
      marks.push({ ...mark, t: mark.t - offset });
    }
  }
  return marks;
}

// The first mark at or after `t` that `match` accepts, or null.
function firstAfter(marks, t, match) {
  if (t === null || t === undefined) return null;
  for (const m of marks) if (m.t >= t && match(m)) return m;
  return null;
}

// One frame's way from the change on A (flash, monotonic) to the picture seen on B (seen).
function frameStages(flash, seen, { marksA, marksB, page, records }) {
  const capture = firstAfter(marksA, flash, (m) => m.mark === 'capture');
  const encoded = capture && marksA.find((m) => m.mark === 'encoded' && m.seq === capture.seq);
  if (!encoded) return null;
  const size = encoded.size;
  const taken = firstAfter(marksA, encoded.t, (m) => m.mark === 'taken' && m.size === size);
  const sent = taken && firstAfter(marksA, taken.t, (m) => m.mark === 'sent' && m.size === size);
  const relayIn = taken && firstAfter(records, taken.t, (r) => r.role === 'agent' && r.dir === 'in' &&
    r.kind === 'binary' && r.size === size);
  const relayOut = relayIn && firstAfter(records, relayIn.t, (r) => r.role === 'console' && r.dir === 'out' &&
    r.kind === 'binary' && r.size === size);
  const received = relayIn && firstAfter(marksB, relayIn.t, (m) => m.mark === 'received' && m.size === size);
  if (!received) return null;
  const bySeq = (marks, name) => marks.find((m) => m.mark === name && m.seq === received.seq) ?? null;
  const emitted = bySeq(marksB, 'emitted');
  const delivering = bySeq(marksB, 'delivering');
  const delivered = bySeq(marksB, 'delivered');
  const pageEvent = bySeq(page, 'page');
  const decode = bySeq(page, 'decode');
  const output = bySeq(page, 'output');
  const drawn = bySeq(page, 'drawn');
  const painted = bySeq(page, 'painted');
  const span = (a, b) => (a && b ? b.t - a.t : null);
  const at = (t) => ({ t });
  return [
    ['wait for the next capture', span(at(flash), capture)],
    ['capture and encode', span(capture, encoded)],
    ['hand-over to the socket', span(encoded, sent)],
    ['  of it: until the writer takes it', span(encoded, taken)],
    ['  of it: writing', span(taken, sent)],
    ['to the relay and through it', span(sent ?? taken, relayOut)],
    ['  of it: in the relay', span(relayIn, relayOut)],
    ['relay to the console\'s read', span(relayOut, received)],
    ['console read to page event', span(received, pageEvent)],
    ['  of it: payload (base64, JSON)', span(received, emitted)],
    ['  of it: to the main loop', span(emitted, delivering)],
    ['  of it: script built and handed over', span(delivering, delivered)],
    ['  of it: to the page\'s listener', span(delivered, pageEvent)],
    ['event to decoder output', span(pageEvent, output)],
    ['  of it: unpacking to decode()', span(pageEvent, decode)],
    ['  of it: decoding', span(decode, output)],
    ['decoder output to pixels on the screen', span(output, at(seen))],
    ['  of it: drawImage', span(output, drawn)],
    ['  of it: to the next animation frame', span(drawn, painted)],
    ['  of it: animation frame to the screen', span(painted, at(seen))],
    ['whole', seen - flash],
  ];
}

// One input event's way from B's pointer move (moved) to A's pointer event (event).
function inputStages(moved, event, { marksA, marksB, page, records }) {
  const pointer = firstAfter(page, moved, (m) => m.mark === 'pointer');
  const bridge = firstAfter(marksB, pointer?.t, (m) => m.mark === 'bridge');
  const command = firstAfter(marksB, bridge?.t, (m) => m.mark === 'input-command');
  const written = firstAfter(marksB, command?.t, (m) => m.mark === 'text-sent');
  const isInput = (r) => r.kind === 'text' && r.text?.includes('"input"');
  const relayIn = firstAfter(records, command?.t, (r) => r.role === 'console' && r.dir === 'in' && isInput(r));
  const relayOut = firstAfter(records, relayIn?.t, (r) => r.role === 'agent' && r.dir === 'out' && isInput(r));
  const read = firstAfter(marksA, relayIn?.t, (m) => m.mark === 'text-read');
  const inject = firstAfter(marksA, read?.t, (m) => m.mark === 'inject');
  const injected = firstAfter(marksA, inject?.t, (m) => m.mark === 'injected');
  const span = (a, b) => (a && b ? b.t - a.t : null);
  const at = (t) => ({ t });
  return [
    ['B\'s server and web engine to the page\'s handler', span(at(moved), pointer)],
    ['page to the bridge', span(pointer, bridge)],
    ['bridge to the command', span(bridge, command)],
    ['command to the socket', span(command, written)],
    ['to the relay and through it', span(written ?? command, relayOut)],
    ['  of it: in the relay', span(relayIn, relayOut)],
    ['relay to the agent\'s read', span(relayOut, read)],
    ['read to the injection', span(read, inject)],
    ['injection', span(inject, injected)],
    ['injection to A\'s pointer event', span(injected, at(event))],
    ['whole', event - moved],
  ];
}

function printStages(title, rows) {
  const valid = rows.filter(Boolean);
  console.log(`${title} (medians of ${valid.length} samples, ms):`);
  if (!valid.length) return;
  for (let i = 0; i < valid[0].length; ++i) {
    const values = valid.map((r) => r[i][1]).filter((v) => v !== null);
    const label = valid[0][i][0];
    if (!values.length) {
      console.log(`  ${label.padEnd(48)} -`);
      continue;
    }
    const s = summary(values);
    console.log(`  ${label.padEnd(48)} ${s.median.toFixed(1).padStart(6)}  (p95 ${s.p95.toFixed(1)}, min ${s.min.toFixed(1)})`);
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
  const traceA = path.join(outDir, 'stages-A.jsonl');
  const traceB = path.join(outDir, 'stages-B.jsonl');
  const a = await Instance.start('A', displayA, relay.url, outDir, { VARNOLT_STAGE_TRACE: traceA });
  const b = await Instance.start('B', displayB, relay.url, outDir, { ...extraEnvB, VARNOLT_STAGE_TRACE: traceB });
  const windowA = await displayA.programWindow();
  await displayA.xdotool('windowmove', windowA.id, 320, 140);

  const number = await deviceNumberOf(a);
  const idleA = programMemory(a.child.pid);
  const idleB = programMemory(b.child.pid);
  await connect(b, number);
  const modal = await a.screen.waitFor('the request modal', (look) => /Solicita/.test(look.text) && Screen.word(look, /^Permitir$/));
  await sleep(800);  // the modal ignores a click on "Permitir" for 600 ms after it appears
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
  const frameSamples = [];  // [flash, seen] on the monotonic clock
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
    if (seen !== 'timeout') {
      frameDelays.push(Number(seen) - flash.t);
      frameSamples.push([flash.t, Number(seen)]);
    }
    await sleep(300 + Math.random() * 200);
  }

  // Input delay: B's pointer jumps between two spots of the picture; A's scene reports the
  // pointer event that the injection makes.
  const inputDelays = [];
  const inputSamples = [];  // [moved, event]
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
    if (event) {
      inputDelays.push(event.t - moved);
      inputSamples.push([moved, event.t]);
    }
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
  const offset = realMinusMonotonic();
  const traced = {
    marksA: readStageMarks(traceA, offset), marksB: readStageMarks(traceB, offset),
    page: pageStageMarks(path.join(outDir, 'varnolt-B.log'), offset), records: relay.records(),
  };
  printStages('frame delay by stage', frameSamples.map(([f, s]) => frameStages(f, s, traced)));
  printStages('input delay by stage', inputSamples.map(([m, e]) => inputStages(m, e, traced)));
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
