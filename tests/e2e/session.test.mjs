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
  maskedLength, monotonicMs, readPixels, scaledPixels, sceneBox, sleep, stopAll, until,
} from './harness.mjs';
import {
  allowOnA, connect, consoleConnections, deviceNumberOf, endOnB, leaveViewer, onB, pointOnA, remotePicture, toA,
  waitForViewer,
} from './steps.mjs';

const outDir = path.join(buildDir, 'e2e');
const figures = {};

function note(t, key, value) {
  figures[key] = value;
  t.diagnostic(`${key}: ${JSON.stringify(value)}`);
}

// B's pointer over spots of the picture moves A's pointer to the same spots of A's screen.
async function checkPointerMapping(t, a, b, picture, label) {
  const misses = [];
  for (const [fx, fy] of [[0.1, 0.85], [0.5, 0.93], [0.9, 0.5], [0.05, 0.05]]) {
    const target = toA(a, picture, fx, fy);
    const reached = await pointOnA(a, b, onB(picture, fx, fy), target);
    misses.push(Math.max(Math.abs(reached.x - target.x), Math.abs(reached.y - target.y)));
  }
  note(t, `${label}: largest pointer offset on A (px)`, Math.max(...misses));
}

// The colour of A's marker square as B shows it: the marker sits at a known place of A's screen.
async function markerColourOnB(a, b, picture, marker) {
  const [mx, my, size] = marker;
  const spot = { x: Math.round(picture.x + (mx + size / 2) / a.display.width * picture.width),
                 y: Math.round(picture.y + (my + size / 2) / a.display.height * picture.height) };
  const file = await b.display.screenshot('marker');
  const { data } = await readPixels(file, { x: spot.x - 5, y: spot.y - 5, width: 10, height: 10 });
  const mean = [0, 1, 2].map((c) => { let sum = 0; for (let i = c; i < data.length; i += 3) sum += data[i]; return sum / (data.length / 3); });
  return mean;
}

// A flash of the marker on A shows on B: the stream still runs.
async function checkStreamRuns(a, b, scene, marker, label) {
  const picture = await until('the remote picture on B', () => remotePicture(b), { timeout: 20000, interval: 500 });
  scene.send('flash');
  const flash = await scene.waitLine('the flash', (line) => line.includes('"flash"') && JSON.parse(line), 15000, scene.lines.length - 1);
  const want = flash.flash === 'ffff00' ? [255, 255, 0] : [0, 255, 255];
  await until(`B showing A's marker in #${flash.flash} (${label})`, async () => {
    const seen = await markerColourOnB(a, b, picture, marker);
    return seen.every((v, c) => Math.abs(v - want[c]) < 60);
  }, { timeout: 15000, interval: 300 });
  return picture;
}

describe('two instances through the test relay', { timeout: 600000 }, () => {
  let relay, displayA, displayB, scene, a, b, marker;
  let session = null;
  const password = 'senha-e2e-42';

  before(async () => {
    fs.rmSync(outDir, { recursive: true, force: true });
    fs.mkdirSync(outDir, { recursive: true });
    for (const [name, file] of Object.entries(binaries)) assert.ok(fs.existsSync(file), `${name} is built: ${file}`);
    relay = await Relay.start(outDir);
    displayA = await Display.start('A', outDir);
    displayB = await Display.start('B', outDir);
    scene = new Child('scene', binaries.scene, [], { env: displayA.env(), logFile: path.join(outDir, 'scene.log') });
    marker = (await scene.waitLine('the scene', (line) => line.includes('"ready"') && JSON.parse(line))).marker;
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
    await allowOnA(a, relay, modal);

    const picture = await waitForViewer(b);
    note(t, 'picture on B (px)', { x: picture.x, y: picture.y, width: picture.width, height: picture.height });
    assert.ok(Math.abs(picture.width / picture.height - 16 / 9) < 0.03, 'the picture keeps A\'s shape');
    session = { number, connA, console: consoleConnections(relay).at(-1) };

    // What B shows against what A shows, scaled to the picture's size on B (the screen is still),
    // once B has caught up with A.
    let diff;
    await until('B showing A\'s screen', async () => {
      const shotA = await a.display.screenshot('compare');
      const shotB = await b.display.screenshot('compare');
      diff = difference(await readPixels(shotB, picture), await scaledPixels(shotA, picture.width, picture.height));
      return diff.meanAbs < 20;
    }, { timeout: 20000, interval: 500 }).catch(() => {});  // the assertion below names the difference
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
      }, 15000, from);
      assert.equal(event.button, 1);
    }
  });

  it('malformed and oversized relay messages to both instances leave both working and their folders whole', async (t) => {
    assert.ok(session, 'a session runs');
    const before = { a: folderDigest(...a.folders()), b: folderDigest(...b.folders()) };
    const deep = '['.repeat(100000);
    const toAgent = [
      '', '{', 'null', '[]', '"welcome"', '{"type":5}', '{"type":"WELCOME"}', '{"type":"session_ready","session_id":"x"}',
      '{"type":"input"}', '{"type":"input","kind":"mouse","x":"a","y":null,"action":"move"}',
      '{"type":"input","kind":"mouse","x":1e308,"y":-1e308,"action":"down","button":"left"}',
      '{"type":"input","kind":"mouse","x":1,"y":1,"action":"up","button":"left"}',
      '{"type":"input","kind":"key","key":"NoSuchKeyName"}', '{"type":"input","kind":"key","key":""}',
      '{"type":"hello"}', '{"type":"connect","target":"1"}', deep, '{"type":"input","kind":"key","key":"' + 'x'.repeat(1000) + '"}',
    ];
    const toConsole = [
      '', '{', '{"type":5}', '{"type":"welcome","token":"t"}', '{"type":"frame"}',
      '{"type":"frame","width":"w","height":-1,"jpeg_b64":"!!!"}', '{"type":"frame","width":1e9,"height":1e9,"jpeg_b64":"/9j/"}', deep,
    ];
    for (const data of toAgent) relay.send({ send: 'text', conn: session.connA, data });
    for (const data of toConsole) relay.send({ send: 'text', conn: session.console, data });
    const packet = (codec, n, rest) => Buffer.concat([Buffer.from('VNFR'), Buffer.from([codec, n]), Buffer.alloc(n, 0x73), rest]);
    const be = (w, h) => { const b = Buffer.alloc(8); b.writeUInt32BE(w, 0); b.writeUInt32BE(h, 4); return b; };
    const garbage = (size) => Buffer.from(Array.from({ length: size }, (_, i) => (i * 7919 + 13) & 0xff));
    const binaries = [
      Buffer.from('VNFR'), Buffer.from('VNFR\x02\xff'), packet(9, 3, Buffer.concat([be(16, 16), Buffer.from([1])])),
      packet(2, 3, Buffer.concat([be(1280, 720), Buffer.from([1]), garbage(5000)])),
      packet(2, 0, Buffer.concat([be(1280, 720), Buffer.from([0]), Buffer.from([0, 0, 0, 1, 0x65]), garbage(3000)])),
      packet(2, 255, Buffer.concat([be(0xffffffff, 0xffffffff), Buffer.from([1]), Buffer.from([0, 0, 0, 1, 0x67]), garbage(100)])),
      packet(1, 1, Buffer.concat([be(64, 64), garbage(2000)])),
      packet(1, 1, Buffer.concat([be(0, 0)])),
    ];
    for (const bytes of binaries) {
      relay.send({ send: 'binary', conn: session.console, b64: bytes.toString('base64') });
      relay.send({ send: 'binary', conn: session.connA, b64: bytes.toString('base64') });
    }
    // Oversized: 8 MiB of unterminated text to both, and an 8 MiB H.264 packet of noise to B.
    relay.send({ send: 'text', conn: session.connA, head: '{"type":"input","kind":"key","key":"', size: 8 << 20, fill: 'a' });
    relay.send({ send: 'text', conn: session.console, head: '{"type":"frame","jpeg_b64":"', size: 8 << 20, fill: 'A' });
    relay.send({ send: 'binary', conn: session.console, head: 'VNFR\u0002\u0000\u0000\u0000\u0005\u0000\u0000\u0000\u0002\u00d0\u0001', size: 8 << 20, fill: 'z' });
    await relay.waitRecord('the last oversized message', (r) => r.dir === 'out' && r.kind === 'binary' && r.size > (8 << 20), 30000);

    const stillUp = () => {
      for (const [name, conn] of [['A', session.connA], ['B', session.console]]) {
        assert.ok(!relay.records().some((r) => r.conn === conn && r.kind === 'closed'), `${name}'s connection is still open`);
      }
      for (const child of [a.child, b.child]) assert.equal(child.exited, null, `${child.name} still runs`);
    };
    await sleep(2000);
    stillUp();
    scene.send('scroll');
    const picture = await checkStreamRuns(a, b, scene, marker, 'after the bad messages');
    scene.send('still');
    await checkPointerMapping(t, a, b, picture, 'after the bad messages');
    // By now both have shown that they handled what came after the bad messages.
    stillUp();
    assert.deepEqual(folderDigest(...a.folders()), before.a, 'nothing changed in A\'s per-user folders');
    assert.deepEqual(folderDigest(...b.folders()), before.b, 'nothing changed in B\'s per-user folders');
  });

  it('"Encerrar sessão" on B ends the session on both', async () => {
    assert.ok(session, 'a session runs');
    const from = relay.records().length;
    await endOnB(a, b);
    await relay.waitRecord('"session_ended" to A', (r) => r.conn === session.connA && r.dir === 'out' && Relay.typeOf(r) === 'session_ended', 15000);
    session = null;
    assert.ok(from > 0);
  });

  it('with an unattended-access password saved on A through its page, B connects without "Permitir"', async (t) => {
    const form = await a.screen.waitFor('the password fields', (look) => {
      const first = Screen.word(look, /^Defina$/), second = Screen.word(look, /^Repita$/), save = Screen.word(look, /^Salvar$/);
      return first && second && save && { first, second, save };
    });
    // Each field is typed once it has the focus, and counts its dots before the next click: a
    // click can be handled before keys typed ahead of it.
    for (const [name, field] of [['the first field', form.first], ['the second field', form.second]]) {
      await a.screen.clickField(name, field.cx, field.cy);
      await a.display.type(password);
      await a.display.waitShot(`${password.length} dots in ${name}`,
        async (file) => await maskedLength(file, field.x, field.cy) === password.length);
    }
    await a.display.click(form.save.cx, form.save.cy);
    await a.screen.waitFor('"Senha cadastrada"', (look) => /cadastrada/.test(look.text) && Screen.word(look, /^Remover$/));
    const stored = JSON.parse(fs.readFileSync(path.join(a.dirs.config, 'varnolt', 'access.json'), 'utf8'));
    assert.deepEqual(Object.keys(stored), ['salt', 'hash']);
    assert.equal(stored.salt.length, 24);
    assert.equal(stored.hash.length, 44);

    const number = await deviceNumberOf(a);
    const from = relay.records().length;
    await connect(b, number, password);
    const picture = await waitForViewer(b);
    const connA = relay.connectionOfNumber(number);
    const request = await relay.waitRecord('the request to A', (r) => r.conn === connA && Relay.typeOf(r) === 'session_request', 15000, from);
    assert.equal(JSON.parse(request.text).password, password);
    const answer = await relay.waitRecord('A\'s answer', (r) => r.conn === connA && Relay.typeOf(r) === 'auth_response', 15000, from);
    assert.equal(JSON.parse(answer.text).accepted, true);
    note(t, 'password session: request to answer on A (ms)', Number((answer.t - request.t).toFixed(1)));
    const look = await a.screen.look('no-modal');
    assert.ok(!/Solicita/.test(look.text), 'A shows no request modal');
    session = { number, connA, console: consoleConnections(relay).at(-1) };
    await checkPointerMapping(t, a, b, picture, 'password session');
  });

  it('the relay killed in a session and restarted on its port: A reconnects within about 2 s and streams the session again', async (t) => {
    assert.ok(session, 'a session runs');
    const ready = relay.records().filter((r) => r.conn === session.console && Relay.typeOf(r) === 'session_ready').at(-1);
    const sessionId = JSON.parse(ready.text).session_id;
    const welcomeA = relay.records().filter((r) => r.conn === session.connA && Relay.typeOf(r) === 'welcome').at(-1);
    const tokenA = JSON.parse(welcomeA.text).token;
    scene.send('scroll');
    await relay.waitRecord('frames of the session', (r) => r.conn === session.connA && r.kind === 'binary' && r.session === sessionId, 15000);

    const numberOfB = relay.records().map((r) => Relay.typeOf(r) === 'welcome' && JSON.parse(r.text).varnolt_id)
      .find((n) => n && n !== session.number);
    const port = relay.port;
    const killedAt = monotonicMs();
    await relay.stop('SIGKILL');
    relay = await Relay.start(outDir, port, 'relay-restarted');
    // Once it has printed its address the relay listens: A's next try, about 2 s after its last,
    // reaches it. Counted from there, not from the kill, as a busy machine can take seconds to start it.
    const listeningAt = monotonicMs();
    const hello = await relay.waitRecord('A\'s hello', (r) => r.role === 'agent' && Relay.typeOf(r) === 'hello' && JSON.parse(r.text).token === tokenA, 10000);
    note(t, 'relay killed to A\'s hello on the restarted relay (ms)', Number((hello.t - killedAt).toFixed(0)));
    note(t, 'restarted relay listening to A\'s hello (ms)', Number((hello.t - listeningAt).toFixed(0)));
    assert.ok(hello.t - listeningAt < 3500, 'A reconnects within about 2 s');
    const frame = await relay.waitRecord('A streaming the same session', (r) => r.conn === hello.conn && r.kind === 'binary', 10000);
    assert.equal(frame.session, sessionId, 'the frames carry the session id of before');
    note(t, 'relay killed to the first frame of the session on the restarted relay (ms)', Number((frame.t - killedAt).toFixed(0)));

    // B lost its console connection with the relay: its page leaves the viewer at once (the error
    // line says why, unless B's own agent has written its reconnect status over it); the technician
    // connects again, by A's new number.
    await b.screen.waitFor('B back on the main screen', (look) =>
      /CONECTAR/.test(look.text) && !Screen.word(look, /^Encerrar$/, { after: /^sess/ }), 30000);
    const newNumber = (instance, old) => until(`${instance.name}'s new number`, async () => {
      const n = await deviceNumberOf(instance);
      return n !== old && n;
    }, { timeout: 20000 });
    const number = await newNumber(a, session.number);
    // B's own agent registers again too, and that renders B's page afresh: B types after it.
    await newNumber(b, numberOfB);
    await connect(b, number, password);
    const picture = await waitForViewer(b);
    await checkStreamRuns(a, b, scene, marker, 'after the relay restart');
    scene.send('still');
    session = { number, connA: relay.connectionOfNumber(number), console: consoleConnections(relay).at(-1) };
    await checkPointerMapping(t, a, b, picture, 'after the relay restart');
    await endOnB(a, b);
    session = null;
  });
});
