// Memory of a long shared session: two instances through the test relay on two Xvfb displays, A
// shares a scrolling screen with B for some minutes. Prints the agent's memory while idle (device
// number shown, nothing shared), then at each minute of streaming, with the slope of its
// anonymous memory over the run; the console's and the web processes' too. Not a test: it only
// prints. Usage: node scripts/bench/memory_growth.mjs  (VARNOLT_BUILD_DIR, default build;
// VARNOLT_BENCH_MINUTES, default 10)
import fs from 'node:fs';
import path from 'node:path';

import { Child, Display, Instance, Relay, Screen, binaries, buildDir, monotonicMs, sleep, stopAll } from '../../tests/e2e/harness.mjs';
import { connect, deviceNumberOf, waitForViewer } from '../../tests/e2e/steps.mjs';
import { anonBudgetKiB, printProgramMemory, programMemory, slope } from './memory.mjs';

const minutes = Number(process.env.VARNOLT_BENCH_MINUTES ?? 10);
const outDir = path.join(buildDir, 'bench-memory');
const mib = (kib) => (kib / 1024).toFixed(1);

async function main() {
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  const relay = await Relay.start(outDir);
  const displayA = await Display.start('A', outDir);
  const displayB = await Display.start('B', outDir);
  const scene = new Child('scene', binaries.scene, [], { env: displayA.env(), logFile: path.join(outDir, 'scene.log') });
  await scene.waitLine('the scene', (line) => line.includes('"ready"'));
  const a = await Instance.start('A', displayA, relay.url, outDir);
  const b = await Instance.start('B', displayB, relay.url, outDir);
  const windowA = await displayA.programWindow();
  await displayA.xdotool('windowmove', windowA.id, 320, 140);

  const number = await deviceNumberOf(a);
  await sleep(5000);
  const idle = programMemory(a.child.pid);
  console.log(`== memory of a ${minutes} min shared session (A 1920x1080 scrolling, through the test relay)`);
  printProgramMemory('agent A idle', idle);

  await connect(b, number);
  const modal = await a.screen.waitFor('the request modal', (look) => /Solicita/.test(look.text) && Screen.word(look, /^Permitir$/));
  await displayA.click(modal.cx, modal.cy);
  await waitForViewer(b);
  scene.send('scroll');
  const start = monotonicMs();

  const times = [];
  const anon = [];
  const rows = [];
  for (let minute = 1; minute <= minutes; ++minute) {
    await sleep(start + minute * 60000 - monotonicMs());
    const agent = programMemory(a.child.pid);
    const console_ = programMemory(b.child.pid);
    if (!agent.program) throw new Error('the agent ended');
    times.push(minute);
    anon.push(agent.program.anon);
    rows.push({ minute, agent, console: console_ });
    const frames = relay.records().filter((r) => r.role === 'agent' && r.dir === 'in' && r.kind === 'binary').length;
    const webAnon = (m) => mib(m.web.reduce((sum, w) => sum + w.anon, 0));
    console.log(`minute ${String(minute).padStart(2)}: agent anon ${mib(agent.program.anon)} MiB ` +
      `(idle + ${mib(agent.program.anon - idle.program.anon)}), rss ${mib(agent.program.rss)} MiB, its web processes ` +
      `anon ${webAnon(agent)} MiB; console anon ${mib(console_.program?.anon ?? 0)} MiB, its web processes anon ` +
      `${webAnon(console_)} MiB; ${frames} frames so far`);
  }
  const end = programMemory(a.child.pid);
  printProgramMemory(`agent A after ${minutes} min`, end);
  printProgramMemory(`console B after ${minutes} min`, programMemory(b.child.pid));
  const perMinute = slope(times, anon);
  const late = times.length > 2 ? slope(times.slice(1), anon.slice(1)) : perMinute;
  const most = Math.max(...anon) - idle.program.anon;
  console.log(`agent anon slope ${perMinute.toFixed(1)} KiB/min over minutes 1-${minutes} (${late.toFixed(1)} KiB/min from minute 2); ` +
    `most over idle ${mib(most)} MiB (budget ${mib(anonBudgetKiB)} MiB: ${most <= anonBudgetKiB ? 'within' : 'over'})`);
  fs.writeFileSync(path.join(outDir, 'memory.json'), JSON.stringify({ idle, rows, slopeKiBPerMinute: perMinute }, null, 2));
  await stopAll();
}

main().then(() => process.exit(0), async (e) => {
  console.error(e);
  await stopAll();
  process.exit(1);
});
