// Resident memory of the program and of the web engine's processes it started, from
// /proc/<pid>/status: anonymous (heaps, stacks, private mappings), file-backed (mapped libraries
// and files) and shared memory, in KiB.
import fs from 'node:fs';
import path from 'node:path';

const webProcesses = ['WebKitWebProcess', 'WebKitNetworkProcess'];

function status(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;  // gone
  }
}

function field(text, name) {
  return Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
}

// The name of a process by its executable (the kernel's short name cuts at 15 characters).
function nameOf(pid) {
  try {
    const argv0 = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
    if (argv0) return path.basename(argv0);
  } catch { /* gone */ }
  return status(pid)?.match(/^Name:\s+(.*)$/m)?.[1] ?? '?';
}

// { pid, name, anon, file, shmem, rss } of one process, or null when it is gone.
export function residentOf(pid) {
  const text = status(pid);
  if (!text) return null;
  return {
    pid, name: nameOf(pid),
    anon: field(text, 'RssAnon'), file: field(text, 'RssFile'), shmem: field(text, 'RssShmem'), rss: field(text, 'VmRSS'),
  };
}

// Every process below `pid` (the web engine may start its processes through a sandbox launcher).
function descendants(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const found = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      found.push(c);
      walk(c);
    }
  };
  walk(pid);
  return found;
}

// The program and its web-engine processes: { program, web: [...] }.
export function programMemory(pid) {
  const web = descendants(pid).map(residentOf).filter((m) => m && webProcesses.includes(m.name));
  return { program: residentOf(pid), web };
}

const mib = (kib) => (kib / 1024).toFixed(1);

export function formatResident(m) {
  return `${mib(m.rss)} MiB resident: anon ${mib(m.anon)}, file ${mib(m.file)}, shmem ${mib(m.shmem)}`;
}

// One line for the program, one for each of its web processes.
export function printProgramMemory(label, memory) {
  console.log(`  ${label.padEnd(40)} ${memory.program ? formatResident(memory.program) : 'gone'}`);
  for (const w of memory.web) console.log(`    ${`${w.name} ${w.pid}`.padEnd(38)} ${formatResident(w)}`);
}

// Least-squares slope of values over times (per unit of time).
export function slope(times, values) {
  const n = times.length;
  if (n < 2) return 0;
  const mt = times.reduce((s, t) => s + t, 0) / n;
  const mv = values.reduce((s, v) => s + v, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; ++i) {
    num += (times[i] - mt) * (values[i] - mv);
    den += (times[i] - mt) ** 2;
  }
  return den ? num / den : 0;
}

export const anonBudgetKiB = 25 * 1024;  // what streaming may add to the idle agent's anonymous memory
