// What a person does and looks at on the two instances, shared by the end-to-end run and the
// benchmark of the whole program.
import { Relay, Screen, deviceNumbers, readPixels, readWords, sceneBox, sleep, until } from './harness.mjs';

export const placeholderNumber = '847291635';  // the partner field's placeholder, not a device number

// Where a person sees the remote picture on B, and the A position that a spot of it stands for.
export async function remotePicture(b) {
  const file = await b.display.screenshot('picture');
  const box = sceneBox(await readPixels(file));
  return box && box.width > 300 && box.height > 150 ? { ...box, file } : null;
}

export const toA = (a, picture, fx, fy) => ({ x: fx * a.display.width, y: fy * a.display.height });
export const onB = (picture, fx, fy) => ({ x: picture.x + fx * picture.width, y: picture.y + fy * picture.height });

export async function deviceNumberOf(instance) {
  const found = await instance.screen.waitFor(`${instance.name}'s device number`, (look) =>
    deviceNumbers(look.words).find((n) => n.number !== placeholderNumber));
  return found.number;
}

// B types the number (and a password) into the connect card and presses "Conectar". The fields
// are found by their labels; whatever a field holds from before is selected and typed over.
// The web view keeps the order of keys, but not of keys and clicks: so B waits for its own
// number (a later render would replace the fields), for the focus in the field it clicked, and
// for the typed number in it (the caret beside it may read as a bracket), and goes on with keys
// only: Tab to the password, past "Apenas visualização" to the button, and Return.
export async function connect(b, number, password = '') {
  const form = await b.screen.waitFor('the connect card', (look) => {
    const partner = Screen.word(look, /^PARCEIRO$/);
    const remote = Screen.word(look, /^COMPUTADOR$/, { after: /^REMOTO$/ });
    const button = Screen.word(look, /^Conectar$/);
    const registered = deviceNumbers(look.words).some((n) => n.number !== placeholderNumber);
    return partner && remote && button && registered && { partner };
  });
  const field = { x: form.partner.x + 60, y: form.partner.cy + 38 };
  await b.screen.clickField('the partner field', field.x, field.y);
  await b.display.key('ctrl+a', 'BackSpace');
  await b.display.type(number);
  // The reading of the whole window can take the digits beside the focus ring for others, where
  // the field's line alone reads well: so that line is read again when the number was not seen.
  const line = { x: form.partner.x - 80, y: field.y - 20, width: 480, height: 40 };
  const typed = (words) => words.some((w) => w.text.replace(/\D/g, '') === number && Math.abs(w.cy - field.y) < 20);
  await b.screen.waitFor(`${number} in the partner field`, async (look) =>
    typed(look.words) || typed(await readWords(look.file, line)));
  await b.display.key('Tab', 'ctrl+a', 'BackSpace');
  if (password) await b.display.type(password);
  await b.display.key('Tab', 'Tab', 'Return');
  await b.display.screenshot('connect-pressed');
}

// A presses "Permitir" on the request modal, `modal` being the word on A's screen. The modal takes
// no click for 600 ms after it appears, as timed by A's page, which a busy machine may run late:
// while A has sent no answer and the modal still shows, A presses again. Gives the answer's record.
export async function allowOnA(a, relay, modal) {
  const from = relay.child.lines.length;
  await sleep(800);
  for (let tries = 1; ; ++tries) {
    await a.display.click(modal.cx, modal.cy);
    try {
      return await relay.waitRecord('A\'s answer', (r) => Relay.typeOf(r) === 'auth_response', 5000, from);
    } catch (e) {
      if (tries === 5) throw e;
    }
    const look = await a.screen.look('request-modal-again');
    modal = Screen.word(look, /^Permitir$/);
    if (!modal) throw new Error(`A sent no answer and shows no "Permitir"; read: ${look.text.slice(0, 400)}`);
  }
}

// The viewer's "Encerrar sessão" button, in the bar at the top of the window. The reading of the
// whole window can miss it beside a remote picture of strong colours; the bar alone reads well.
async function endButton(b, look) {
  const found = await b.screen.phrase(look, /^Encerrar$/, /^sess/);
  if (found) return found;
  const bar = { x: Math.max(0, look.window.x), y: Math.max(0, look.window.y), width: look.window.width, height: 160 };
  return Screen.word({ words: await readWords(look.file, bar) }, /^Encerrar$/, { after: /^sess/ });
}

// B's pointer to `spot` over the picture until A's pointer is within 10 px of `target` (a spot
// of A's screen): B's viewer takes input only once its page is ready for it, so while A's pointer
// has not come the move is made again, by way of the pixel beside the spot.
export async function pointOnA(a, b, spot, target, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (let tries = 0; ; ++tries) {
    if (tries > 0) await b.display.moveMouse(spot.x + 1, spot.y);
    await b.display.moveMouse(spot.x, spot.y);
    try {
      return await until(`A's pointer near (${target.x}, ${target.y})`, async () => {
        const p = await a.display.pointer();
        return Math.abs(p.x - target.x) <= 10 && Math.abs(p.y - target.y) <= 10 && p;
      }, { timeout: 3000, interval: 100 });
    } catch (e) {
      if (Date.now() > deadline) throw e;
    }
  }
}

export async function waitForViewer(b) {
  await b.screen.waitFor('the viewer', (look) => endButton(b, look), 20000);
  return until('the remote picture on B', () => remotePicture(b), { timeout: 20000, interval: 500 });
}

export async function leaveViewer(b) {
  const end = await b.screen.waitFor('the end button', (look) => endButton(b, look));
  await b.display.click(end.cx, end.cy);
  await b.screen.waitFor('B back on the main screen', (look) =>
    /CONECTAR/.test(look.text) && !Screen.word(look, /^Encerrar$/, { after: /^sess/ }));
}

export async function endOnB(a, b) {
  await leaveViewer(b);
  await a.screen.waitFor('A no longer sharing', (look) => /Pronto para conectar/.test(look.text) && !/Compartilhando/.test(look.text));
}

export function consoleConnections(relay) {
  return relay.records().filter((r) => r.role === 'console' && r.kind === 'opened').map((r) => r.conn);
}
