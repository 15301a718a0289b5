// Varnolt page: state, events, screens, frame drawing and viewer input.

// ---- Shell transport -------------------------------------------------------

function errorText(e) {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// Looked up once and kept: the engine may hand out a fresh handler object on a later lookup,
// without what the shell set up on the first one.
const transport = window.webkit?.messageHandlers?.varnolt;

function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(transport.postMessage({ cmd, args }));
  } catch (e) {
    return Promise.reject(e);
  }
}

const reactions = new Map();
let nextHandler = 1;

window.__varnoltEvent = (handler, message) => {
  const fn = reactions.get(handler);
  if (!fn) return;
  try {
    fn(message && typeof message === "object" ? message.payload : null);
  } catch (e) {
    console.error(e);
  }
};

async function listen(event, fn) {
  const handler = nextHandler++;
  reactions.set(handler, fn);
  await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler });
}

// ---- State -----------------------------------------------------------------

let agentInfo = null;
let pendingRequest = null;
let sessionInfo = null;
let sharingInfo = null;
let pendingTarget = null;
let statusText = "";
let typedTarget = "";
let typedViewOnly = false;
let typedRemotePassword = "";
let connectWithPassword = false;
let accessStatus = { hasPassword: false, autostart: false };
let remoteWidth = 1920;
let remoteHeight = 1080;
let lastLiveAt = 0;
let frameBusy = false;
let queuedFrame = null;
// The web engine cannot decode the H.264 stream of this viewing session (no decoder, or the
// stream's configuration refused); the viewer says so until a picture is drawn.
let h264Unsupported = false;
// The request modal: what it shows, and whether its buttons answer yet.
let modalShown = null;
let modalArmed = false;
let modalTimer = 0;
// Counts the events that start or end the share, so that an older answer does not undo them.
let shareEvents = 0;
// The request that waits replaced another one that the dialog showed.
let requestReplaced = false;
// Where the focus was before the request dialog took it.
let focusBeforeDialog = null;
// The text of a relay error that came during the viewing session; the viewer shows it.
let sessionError = "";
// The connection of the last connect has announced itself ("console://waiting" or
// "console://ready"); until then a "console://closed" is an older connection's.
let consoleAnnounced = false;

const root = document.getElementById("root");

const SIGNAL_LOST_AFTER_MS = 12000;
const CONNECTION_ENDED_TEXT = "Conexão com o servidor encerrada.";

// Stage marks for measuring delays, as console lines. Only a frame that carries a trace number
// is marked (the program numbers frames only while its own stage trace is on), and viewer input
// only after such a frame.
let stageTrace = false;
function stageMark(mark, seq) {
  console.log("varnolt-stage " + JSON.stringify({ t: performance.timeOrigin + performance.now(), mark, seq }));
}
const CHUNK_DURATION_US = 66000;
// Clicks on the request modal are ignored this long after its contents changed.
const MODAL_CALM_MS = 600;

// Values from the back end are shown as text; anything that is not a text,
// a number or a bool shows as nothing.
function asText(v) {
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return "";
}

function member(obj, name) {
  return obj !== null && typeof obj === "object" ? obj[name] : undefined;
}

function toAccessStatus(answer) {
  return {
    hasPassword: member(answer, "hasPassword") === true,
    autostart: member(answer, "autostart") === true,
  };
}

export function formatDeviceId(text) {
  const digits = asText(text).replace(/[^0-9]/g, "");
  return digits.replace(/(\d{3})(?=\d)/g, "$1 ");
}

// ---- Events ----------------------------------------------------------------

function hideSignalLost() {
  document.getElementById("signalLost")?.classList.add("hidden");
}

function noteH264Support(supported) {
  h264Unsupported = !supported;
  document.getElementById("noDecoder")?.classList.toggle("hidden", supported);
}

function onWelcome(payload) {
  agentInfo = payload;
  statusText = "";
  render();
}

function onAgentStatus(payload) {
  statusText = asText(payload);
  render();
}

function sameSession(a, b) {
  return a !== null && b !== null && asText(member(a, "sessionId")) === asText(member(b, "sessionId"));
}

function onRequest(payload) {
  requestReplaced = pendingRequest !== null && !sameSession(pendingRequest, payload);
  pendingRequest = payload;
  render();
}

function onWaiting(payload) {
  consoleAnnounced = true;
  const target = asText(member(payload, "target"));
  if (target !== "") pendingTarget = target;
  statusText = "";
  render();
}

function onReady(payload) {
  consoleAnnounced = true;
  pendingTarget = null;
  sessionInfo = payload;
  sessionError = "";
  h264Unsupported = false;
  statusText = "";
  render();
}

// An error ends a wait; during a viewing session the viewer shows it and the session goes on.
function onConsoleError(payload) {
  pendingTarget = null;
  statusText = asText(payload);
  if (sessionInfo !== null) sessionError = statusText;
  render();
}

// The connection of the viewer or the wait has ended: the page leaves it at once and says why.
// A connection that ended before the last connect's one announced itself was an older one, whose
// end raced that connect: it ends nothing.
function onConsoleClosed() {
  if (!consoleAnnounced) return;
  consoleAnnounced = false;
  if (sessionInfo === null && pendingTarget === null) return;
  sessionInfo = null;
  pendingTarget = null;
  connectWithPassword = false;
  lastLiveAt = 0;
  sessionError = "";
  statusText = CONNECTION_ENDED_TEXT;
  render();
}

// The viewing session (or a connect that waits) ended; the share of this screen goes on.
function onSessionEnded(payload) {
  sessionInfo = null;
  pendingTarget = null;
  sessionError = "";
  connectWithPassword = false;
  lastLiveAt = 0;
  if (typeof payload === "string" && payload !== "") statusText = payload;
  render();
}

function onSharing(payload) {
  shareEvents++;
  if (sameSession(pendingRequest, payload)) pendingRequest = null;
  sharingInfo = payload;
  render();
}

// An agent-side session ended: the share it names, or the request it names (withdrawn).
function onAgentEnded(payload) {
  const ended = { sessionId: asText(member(payload, "sessionId")) };
  let changed = false;
  if (sameSession(pendingRequest, ended)) {
    pendingRequest = null;
    changed = true;
  } else {
    shareEvents++;  // a share ended: an older answer of start_agent may name it
  }
  if (sameSession(sharingInfo, ended)) {
    sharingInfo = null;
    changed = true;
  }
  if (!changed) return;
  const reason = member(payload, "reason");
  if (typeof reason === "string" && reason !== "") statusText = reason;
  render();
}

function onKeepalive() {
  lastLiveAt = Date.now();
  hideSignalLost();
}

async function onFrame(payload) {
  if (typeof payload?.trace === "number") {
    stageTrace = true;
    stageMark("page", payload.trace);
  }
  remoteWidth = member(payload, "width");
  remoteHeight = member(payload, "height");
  lastLiveAt = Date.now();
  hideSignalLost();
  if (frameBusy) {
    queuedFrame = payload;
    return;
  }
  frameBusy = true;
  try {
    let current = payload;
    while (current) {
      // A picture lands on the screen as it is now: a screen still waiting for its frame (the
      // viewer that "console://ready" asked for) is drawn first.
      if (renderFrame !== 0) renderNow();
      try {
        await drawFrame(current);
      } catch {
        // A picture that does not decode leaves the canvas as it was; the newer
        // payload waiting behind it is still drawn.
      }
      current = queuedFrame;
      queuedFrame = null;
    }
  } finally {
    frameBusy = false;
  }
}

function checkSignalLost() {
  if (sessionInfo !== null && lastLiveAt !== 0 && Date.now() - lastLiveAt > SIGNAL_LOST_AFTER_MS) {
    document.getElementById("signalLost")?.classList.remove("hidden");
  }
}

// ---- Handlers --------------------------------------------------------------

async function onConnect() {
  typedTarget = document.getElementById("target").value;
  typedViewOnly = document.getElementById("viewOnly").checked;
  typedRemotePassword = document.getElementById("remotePass").value;
  statusText = "";
  let id = typedTarget.replace(/[^0-9]/g, "");
  if (id === "") id = typedTarget.trim();
  if (id === "") {
    statusText = "Informe o Varnolt ID da outra máquina.";
    renderNow();
    return;
  }
  connectWithPassword = typedRemotePassword !== "";
  pendingTarget = id;
  consoleAnnounced = false;
  renderNow();
  const hostname = member(agentInfo, "hostname");
  try {
    await invoke("connect_to", {
      target: typedTarget,
      technician: typeof hostname === "string" && hostname !== "" ? hostname : "Técnico",
      viewOnly: typedViewOnly,
      password: typedRemotePassword === "" ? null : typedRemotePassword,
    });
  } catch (e) {
    pendingTarget = null;
    statusText = errorText(e);
    render();
  }
}

// The answer names the request; the back end applies it to that one only. "Permitir" answers
// only the request that the dialog shows, after the calm that follows a change; "Recusar" the
// request that waits now, which may have replaced the one shown since the last frame.
function answeredRequest(shown = pendingRequest) {
  if (pendingRequest === null || shown !== pendingRequest) return null;
  const request = pendingRequest;
  pendingRequest = null;
  return { request, sessionId: asText(member(request, "sessionId")) };
}

async function onAllow(shown) {
  if (!modalArmed) return;
  const answer = answeredRequest(shown);
  if (answer === null) return;
  const before = sharingInfo;
  sharingInfo = answer.request;
  renderNow();
  try {
    await invoke("respond_request", { accepted: true, sessionId: answer.sessionId });
  } catch (e) {
    statusText = errorText(e);
    // Nothing was accepted: whatever was shared before is still shared.
    if (sharingInfo === answer.request) sharingInfo = before;
    render();
  }
}

async function onDeny() {
  const answer = answeredRequest();
  if (answer === null) return;
  // The answer goes out first; the screen follows.
  const answering = invoke("respond_request", { accepted: false, sessionId: answer.sessionId });
  renderNow();
  try {
    await answering;
  } catch (e) {
    statusText = errorText(e);
    render();
  }
}

async function onEndShare() {
  sharingInfo = null;
  const ending = invoke("end_session", { role: "agent" }).catch(() => {});
  renderNow();
  await ending;
}

async function onCancelWait() {
  pendingTarget = null;
  connectWithPassword = false;
  renderNow();
  await invoke("end_session", { role: "console" }).catch(() => {});
}

function onViewerEnd() {
  invoke("end_session", { role: "console" }).catch(() => {});
}

async function onSavePassword() {
  const password = document.getElementById("newPass").value;
  const repeat = document.getElementById("newPass2").value;
  const autostart = document.getElementById("autostart").checked;
  statusText = "";
  if (password !== repeat) {
    statusText = "As senhas não coincidem.";
    renderNow();
    return;
  }
  try {
    accessStatus = toAccessStatus(await invoke("set_access_password", { password, autostart }));
  } catch (e) {
    statusText = errorText(e);
  }
  render();
}

async function onClearPassword() {
  statusText = "";
  try {
    accessStatus = toAccessStatus(await invoke("clear_access_password"));
  } catch (e) {
    statusText = errorText(e);
  }
  render();
}

async function onAutostart(event) {
  const enabled = event.target.checked;
  try {
    accessStatus = toAccessStatus(await invoke("set_autostart", { enabled }));
  } catch (e) {
    statusText = errorText(e);
    render();
  }
}

// ---- Screens ---------------------------------------------------------------

const PROPERTIES = new Set(["value", "checked", "disabled"]);

// Builds an element; text children become text nodes, never markup.
function h(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === "class") node.className = value;
    else if (key === "style") node.style.cssText = value;
    else if (PROPERTIES.has(key)) node[key] = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return node;
}

function topBar(brandText, pillClass, dotClass, pillText, share = null) {
  return h("div", { class: "top" },
    h("div", { class: "brand" },
      h("span", { class: "material-symbols-outlined" }, "desktop_windows"), " ",
      h("span", { class: "clip" }, brandText)),
    share,
    h("div", { class: pillClass }, h("span", { class: dotClass }), " ", h("span", { class: "pill-text" }, pillText)));
}

function waitingScreen() {
  const sentence = connectWithPassword
    ? [h("p", null, "Se a senha estiver cadastrada no computador remoto, a conexão inicia sem pedir Permitir.")]
    : [h("p", null, "Na outra máquina deve aparecer ", h("b", null, "Solicitação de acesso remoto"),
      ". A conexão só abre depois de Permitir.")];
  return h("div", { class: "app" },
    topBar("Varnolt", "pill wait", "dot pulse", "Aguardando autorização", topShare()),
    h("div", { class: "session" },
      h("div", { class: "wait-screen" },
        h("div", { class: "wait-stack" }, h("div", { class: "card wait-card" },
          h("h2", null, "Aguardando o computador remoto"),
          h("p", null, "Pedido enviado para ", h("b", null, formatDeviceId(pendingTarget)), "."),
          ...sentence,
          h("p", { class: "muted", style: "margin-top: 12px" },
            "Se ninguém aceitar, esta tela permanece até você cancelar."),
          h("div", { class: "row", style: "margin-top: 16px" },
            h("button", { id: "cancelWait", class: "btn ghost" }, "Cancelar conexão"))),
        requestLine()))));
}

// `canvas`: the canvas of this viewing session kept from the previous render, or null.
function viewerScreen(canvas) {
  return h("div", { class: "app" },
    topBar("Varnolt · " + asText(member(sessionInfo, "hostname")), "pill", "dot",
      "Sessão " + asText(member(sessionInfo, "sessionId")), topShare()),
    h("div", { class: "session" },
      h("div", { class: "toolbar" },
        h("span", { class: "muted" }, "Ajustar à janela · mouse e teclado ativos"),
        h("button", { id: "end", class: "btn danger" }, "Encerrar sessão"),
        h("span", { id: "sessionError", class: "clip session-error", role: "status", title: sessionError },
          sessionError),
        requestLine()),
      h("div", { id: "canvasWrap", class: "canvas-wrap" },
        canvas ?? viewerCanvas(),
        h("div", { id: "cursorArrow", class: "cursor-arrow", "aria-hidden": "true" }),
        h("div", { id: "noDecoder", class: h264Unsupported ? "lost" : "lost hidden" },
          h("span", null, "Este computador não consegue decodificar o vídeo H.264 da tela remota.")),
        h("div", { id: "signalLost", class: "lost hidden" },
          h("span", null, "Sinal perdido. A última imagem não está ao vivo.")))));
}

function mainScreen() {
  let pillText = "Ligando ao servidor...";
  if (sharingInfo !== null) pillText = "Compartilhando a tela";
  else if (agentInfo !== null) pillText = "Pronto para conectar";
  else if (statusText !== "") pillText = statusText;

  let hostLine = "Aguardando registro no servidor";
  if (agentInfo !== null) hostLine = asText(member(agentInfo, "hostname"));
  else if (statusText !== "") hostLine = statusText;
  const hostClass = agentInfo !== null ? "muted clip" : "muted";

  const idText = agentInfo !== null ? formatDeviceId(member(agentInfo, "varnoltId")) : "— — —";

  const password = accessStatus.hasPassword
    ? [h("p", null, "Senha cadastrada. Quem souber a senha conecta sem clicar em Permitir."),
      h("button", { id: "clearPass", class: "btn ghost" }, "Remover senha")]
    : [h("input", { id: "newPass", type: "password", placeholder: "Defina uma senha (4+)", autocomplete: "new-password" }),
      h("input", { id: "newPass2", type: "password", placeholder: "Repita a senha", autocomplete: "new-password", style: "margin-top: 8px" }),
      h("button", { id: "savePass", class: "btn" }, "Salvar senha e iniciar com o sistema")];

  const shareBar = sharingInfo !== null && shareStrip("endShare");

  const thisDevice = h("section", { class: "card" },
    h("h2", null, "ESTE DISPOSITIVO"),
    h("p", null, "Mostre este ID para receber suporte. O ID não é senha."),
    h("div", { class: "field" }, h("label", null, "Seu Varnolt ID"), h("div", { class: "idbox" }, idText)),
    h("p", { class: hostClass, style: "margin-top: 12px" }, hostLine),
    h("div", { class: "accessbox" },
      h("div", { class: "field", style: "margin-top: 0" },
        h("label", null, "Senha de acesso não supervisionado"), ...password),
      h("label", { class: "muted", style: "display: flex; gap: 8px; margin-top: 12px; align-items: center" },
        h("input", { id: "autostart", type: "checkbox", checked: accessStatus.autostart || !accessStatus.hasPassword }),
        "Iniciar o Varnolt junto com o sistema")),
    shareBar);

  const connect = h("section", { class: "card" },
    h("h2", null, "CONECTAR A DISPOSITIVO REMOTO"),
    h("p", null, "Digite o Varnolt ID da outra máquina."),
    h("div", { class: "field" }, h("label", null, "ID do parceiro"),
      h("input", { id: "target", type: "text", placeholder: "847 291 635", value: typedTarget })),
    h("div", { class: "field" }, h("label", null, "Senha do computador remoto"),
      h("input", { id: "remotePass", type: "password", placeholder: "Opcional, se o PC remoto tiver senha", autocomplete: "off" })),
    h("label", { class: "muted", style: "display: flex; gap: 8px; margin: 12px 0; align-items: center" },
      h("input", { id: "viewOnly", type: "checkbox", checked: typedViewOnly }), "Apenas visualização"),
    h("button", { id: "connect", class: "btn" }, "Conectar (acesso remoto)"),
    statusText !== "" && h("p", { class: "err" }, statusText));

  return h("div", { class: "app" },
    topBar("Varnolt Client", "pill", "dot", pillText),
    h("div", { class: "workspace" },
      h("aside", { class: "side" },
        h("button", { class: "active" }, "Acesso rápido"),
        h("button", { disabled: true }, "Histórico"),
        h("button", { disabled: true }, "Dispositivos salvos")),
      h("main", { class: "main" }, h("div", { class: "grid" }, thisDevice, connect))),
    h("div", { class: "footer" },
      h("span", null, "Servidor: relay.varnolt.app · Relay TCP 21117 · STUN TCP 3478"),
      h("span", null, "ID ≠ autorização")));
}

// The share bar: who sees this screen, and the button that stops it.
function shareStrip(buttonId, extraClass = "") {
  const technician = asText(member(sharingInfo, "technician"));
  return h("div", { class: "sharebar" + extraClass },
    h("p", { class: "clip" }, "Tela compartilhada com " + (technician !== "" ? technician : "o técnico") + "."),
    h("button", { id: buttonId, class: "btn danger" }, "Encerrar compartilhamento"));
}

// The share on the waiting screen and the viewer: in the top bar, between the brand and the pill,
// where there is no button to take the place of.
function topShare() {
  if (sharingInfo === null) return null;
  const strip = shareStrip("endShareTop", " top-share");
  strip.querySelector("button").tabIndex = -1;
  return strip;
}

// A request that waits while the waiting screen or the viewer shows: a line outside the card and
// the picture, in a place where nothing was before, so that no click or key meant for them
// reaches it. Its buttons answer only a click of their own: they never take the focus.
function requestLine() {
  if (pendingRequest === null) return null;
  const button = (id, cls, text, props = {}) => h("button", { id, class: cls, tabindex: "-1", ...props }, text);
  return h("div", { id: "requestLine", class: "request-line", role: "status" },
    h("div", { class: "request-text" },
      h("b", { class: "clip" }, "Solicitação de acesso remoto"),
      h("span", { class: "technician clip" }, "Técnico: " + asText(member(pendingRequest, "technician")))),
    button("allowLine", "btn", "Permitir", { disabled: !modalArmed }),
    button("denyLine", "btn ghost", "Recusar"));
}

// The request dialog, on the main screen. Its text scrolls inside the card; the buttons,
// and the share's stop while the screen is shared, stay in view.
function requestDialog() {
  return h("div", { class: "modal" },
    h("div", { class: "card dialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "requestTitle",
      "aria-describedby": "requestText" },
      h("h2", { id: "requestTitle" }, "Solicitação de acesso remoto"),
      h("div", { id: "requestText", class: "dialog-text" },
        requestReplaced && h("p", { id: "requestReplaced" },
          "Este pedido substituiu o anterior, que foi recusado."),
        h("p", { class: "technician clip" }, "Técnico: " + asText(member(pendingRequest, "technician"))),
        h("p", { id: "requestMode" }, member(pendingRequest, "viewOnly") === true
          ? "Pede apenas visualização: sem mouse e teclado."
          : "Pede controle total: mouse e teclado."),
        h("p", null, "Deseja permitir o acesso?")),
      h("div", { class: "row dialog-buttons" },
        h("button", { id: "allow", class: "btn", disabled: !modalArmed }, "Permitir"),
        h("button", { id: "deny", class: "btn ghost" }, "Recusar")),
      sharingInfo !== null && shareStrip("endShareDialog")));
}

function dialogOpen() {
  return document.querySelector(".modal [role=dialog]") !== null;
}

// Keys pressed while the dialog is new answer nothing and reach nothing: the user has to have
// seen the request first. A key pressed then stays without effect until it is released, so
// Space, which clicks on its release, and Enter held down click nothing after the calm either.
const calmKeys = new Set();

function onDialogCalmKey(event) {
  const key = event.code || event.key;
  if (event.type === "keydown" && !modalArmed && dialogOpen()) calmKeys.add(key);
  if (!calmKeys.has(key)) return;
  if (event.type === "keyup") calmKeys.delete(key);
  event.preventDefault();
  event.stopPropagation();
}

for (const type of ["keydown", "keypress", "keyup"]) window.addEventListener(type, onDialogCalmKey, true);
window.addEventListener("blur", () => calmKeys.clear());

// Tab and Shift+Tab go round the dialog's controls; Escape refuses.
function onDialogKey(event) {
  const dialog = document.querySelector(".modal [role=dialog]");
  if (!dialog) return;
  if (event.key === "Escape") {
    event.preventDefault();
    onDeny();
    return;
  }
  if (event.key !== "Tab") return;
  const controls = [...dialog.querySelectorAll("button:not([disabled])")];
  if (controls.length === 0) return;
  event.preventDefault();
  const at = controls.indexOf(document.activeElement);
  const step = event.shiftKey ? -1 : 1;
  const next = at === -1 ? (event.shiftKey ? controls.length - 1 : 0) : (at + step + controls.length) % controls.length;
  controls[next].focus();
}

// What the user typed survives a render: the fields that the new screen has again get their text
// back, and the focus returns where it was.
const TYPED_FIELDS = ["target", "remotePass", "newPass", "newPass2"];

function keepTyped() {
  const values = {};
  for (const id of TYPED_FIELDS) {
    const field = document.getElementById(id);
    if (field) values[id] = field.value;
  }
  const active = document.activeElement;
  const focus = active && active.id && root.contains(active)
    ? { id: active.id, start: active.selectionStart, end: active.selectionEnd }
    : null;
  return { values, focus };
}

function focusById(focus) {
  const field = focus && document.getElementById(focus.id);
  if (!field || field.disabled || field.closest("[inert]")) return false;
  field.focus();
  if (typeof focus.start === "number" && typeof field.setSelectionRange === "function") {
    try {
      field.setSelectionRange(focus.start, focus.end);
    } catch {
      // a field without a text selection
    }
  }
  return document.activeElement === field;
}

function restoreTyped(kept, dialogOpened, dialogClosed) {
  for (const [id, value] of Object.entries(kept.values)) {
    const field = document.getElementById(id);
    if (field) field.value = value;
  }
  if (dialogOpened) focusBeforeDialog = kept.focus;
  if (dialogOpen()) {
    if (dialogOpened || !focusById(kept.focus)) document.getElementById("deny")?.focus();
    return;
  }
  if (!focusById(kept.focus) && dialogClosed) focusById(focusBeforeDialog);
  if (dialogClosed) focusBeforeDialog = null;
}

function on(id, event, handler) {
  document.getElementById(id)?.addEventListener(event, handler);
}

// Notes what the modal is about to show, and where (the dialog, or the line beside the viewer or
// under the wait); a change disarms its buttons, and on the dialog the keys, for MODAL_CALM_MS.
function noteModal(shown, form) {
  const key = shown === null ? null
    : JSON.stringify([form, member(shown, "sessionId"), member(shown, "technician"), member(shown, "viewOnly")]);
  if (key === modalShown) return;
  modalShown = key;
  modalArmed = false;
  clearTimeout(modalTimer);
  if (key === null) return;
  modalTimer = setTimeout(() => {
    modalArmed = true;
    for (const id of ["allow", "allowLine"]) {
      const allow = document.getElementById(id);
      if (allow) allow.disabled = false;
    }
  }, MODAL_CALM_MS);
}

// A new viewer canvas, belonging to the viewing session that shows now.
function viewerCanvas() {
  const canvas = h("canvas", { id: "frame" });
  canvas.__viewing = sessionInfo;
  return canvas;
}

// The viewer's canvas, with its picture and its H.264 decoder, stays across the renders of one
// viewing session (one "console://ready"): the decoder could only start again at the next IDR
// picture, and a still screen sends none. Any other render drops it and closes its decoder.
function keptViewerCanvas() {
  const canvas = document.getElementById("frame");
  if (!canvas) return null;
  if (sessionInfo !== null && canvas.__viewing === sessionInfo) return canvas;
  canvas.__h264?.reset();
  canvas.__h264 = null;
  return null;
}

// Events ask for a render and the next frame draws the state as it is then: the page draws at
// most once per frame however many events arrive. The user's own actions draw at once.
let renderFrame = 0;

function render() {
  if (renderFrame !== 0) return;
  renderFrame = requestAnimationFrame(() => {
    renderFrame = 0;
    if (buttonPressed) renderAfterRelease = true;
    else draw();
  });
}

// A button counts a click only if it is still there when it is released: while the user presses
// one (the pointer, or Space, which clicks on its release), the renders that events ask for wait
// for the release, which the click it makes follows.
let buttonPressed = false;
let renderAfterRelease = false;

function onButtonPress(event) {
  const pressed = event.type === "pointerdown" || (event.key === " " && !event.repeat);
  if (pressed && event.target instanceof Element && event.target.closest("button") !== null) buttonPressed = true;
}

function onButtonRelease() {
  if (!buttonPressed) return;
  buttonPressed = false;
  if (!renderAfterRelease) return;
  renderAfterRelease = false;
  render();
}

window.addEventListener("pointerdown", onButtonPress, true);
window.addEventListener("keydown", onButtonPress, true);
for (const type of ["pointerup", "pointercancel", "keyup"]) window.addEventListener(type, onButtonRelease, true);
window.addEventListener("blur", onButtonRelease);  // the window's own: the blur of an element does not bubble

// A click acts only where its press, and the first press of its double or triple click, were
// aimed: once a redraw has put another control under the pointer (the second click of a double
// click on "Permitir" would press the stop drawn in its place), the click is dropped. A button
// acts once per double or triple click. Clicks from the keyboard (detail 0) always act.
let draws = 0;
let drawsAtPress = -1;
let drawsAtFirstPress = -1;

function onPointerPress(event) {
  drawsAtPress = draws;
  if (event.detail <= 1) drawsAtFirstPress = draws;
}

function guardClick(event) {
  if (event.detail === 0) return;
  const repeated = event.detail > 1;
  const redrawn = drawsAtPress !== draws || (repeated && drawsAtFirstPress !== draws);
  const onButton = event.target instanceof Element && event.target.closest("button") !== null;
  if (!redrawn && !(repeated && onButton)) return;
  event.preventDefault();
  event.stopImmediatePropagation();
}

window.addEventListener("mousedown", onPointerPress, true);
window.addEventListener("click", guardClick, true);

function renderNow() {
  if (renderFrame !== 0) {
    cancelAnimationFrame(renderFrame);
    renderFrame = 0;
  }
  draw();
}

function draw() {
  draws++;
  const kept = keepTyped();
  const wasOpen = dialogOpen();
  const canvas = keptViewerCanvas();
  noteModal(pendingRequest, sessionInfo !== null ? "viewer" : pendingTarget !== null ? "waiting" : "dialog");
  if (pendingTarget !== null && sessionInfo === null) {
    root.replaceChildren(waitingScreen());
    setViewerKeys(false);
    on("cancelWait", "click", onCancelWait);
    attachRequestLine();
  } else if (sessionInfo !== null) {
    root.replaceChildren(viewerScreen(canvas));
    setViewerKeys(true);
    on("end", "click", onViewerEnd);
    attachViewerInput();
    attachRequestLine();
  } else {
    root.replaceChildren(mainScreen());
    setViewerKeys(false);
    on("connect", "click", onConnect);
    on("endShare", "click", onEndShare);
    on("savePass", "click", onSavePassword);
    on("clearPass", "click", onClearPassword);
    on("autostart", "change", onAutostart);
    if (pendingRequest !== null) showRequestDialog();
  }
  restoreTyped(kept, !wasOpen && dialogOpen(), wasOpen && !dialogOpen());
}

// The request line and the share's stop beside the viewer or the wait. A press on their buttons
// keeps the focus where it was: the keys stay the viewer's.
function attachRequestLine() {
  const shown = pendingRequest;
  for (const id of ["allowLine", "denyLine", "endShareTop"]) {
    on(id, "mousedown", (event) => event.preventDefault());
  }
  on("allowLine", "click", () => onAllow(shown));
  on("denyLine", "click", onDeny);
  on("endShareTop", "click", onEndShare);
}

// Adds the dialog to the main screen just built; what lies behind it takes no input.
function showRequestDialog() {
  const app = root.firstElementChild;
  if (!app) return;
  for (const child of app.children) child.inert = true;
  const dialog = requestDialog();
  dialog.addEventListener("mousedown", (event) => {
    if (event.target === dialog) event.preventDefault();  // a click beside the card keeps the focus
  });
  app.append(dialog);
  const shown = pendingRequest;
  on("allow", "click", () => onAllow(shown));
  on("deny", "click", onDeny);
  on("endShareDialog", "click", onEndShare);
}

// ---- Frame drawing ---------------------------------------------------------

export function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export function splitAnnexB(bytes) {
  const codes = []; // [start of the start code, start of the unit]
  let t = 0;
  while (t + 3 < bytes.length) {
    if (bytes[t] === 0 && bytes[t + 1] === 0) {
      if (bytes[t + 2] === 1) {
        codes.push([t, t + 3]);
        t += 3;
        continue;
      }
      if (bytes[t + 2] === 0 && bytes[t + 3] === 1) {
        codes.push([t, t + 4]);
        t += 4;
        continue;
      }
    }
    t++;
  }
  const units = [];
  for (let i = 0; i < codes.length; i++) {
    const begin = codes[i][1];
    const end = i + 1 < codes.length ? codes[i + 1][0] : bytes.length;
    if (end > begin) units.push(bytes.subarray(begin, end));
  }
  return units;
}

export function buildAvcDecoderConfig(sps, pps) {
  const s = sps.length;
  const p = pps.length;
  const out = new Uint8Array(11 + s + p);
  out[0] = 1;
  out[1] = sps[1];
  out[2] = sps[2];
  out[3] = sps[3];
  out[4] = 0xff;
  out[5] = 0xe1;
  out[6] = (s >> 8) & 0xff;
  out[7] = s & 0xff;
  out.set(sps, 8);
  out[8 + s] = 1;
  out[9 + s] = (p >> 8) & 0xff;
  out[10 + s] = p & 0xff;
  out.set(pps, 11 + s);
  return out;
}

export function packLengthPrefixed(units) {
  const out = new Uint8Array(units.reduce((n, u) => n + 4 + u.length, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const u of units) {
    view.setUint32(at, u.length);
    out.set(u, at + 4);
    at += 4 + u.length;
  }
  return out;
}

function hex2(byte) {
  return (byte ?? 0).toString(16).padStart(2, "0");
}

// The agent's stream is BT.601 (SMPTE 170M), limited range, and its parameter sets say so; an
// engine told nothing takes an HD picture for BT.709.
const STREAM_COLOUR_SPACE = { primaries: "smpte170m", transfer: "smpte170m", matrix: "smpte170m", fullRange: false };
// Cleared once this engine refuses a decoder configuration that names the colour space.
let colourSpaceTaken = true;

export class CanvasH264Decoder {
  constructor(canvas) {
    this.decoder = null;
    this.configured = false;
    this.canvas = canvas;
    this.ts = 0;
    this.traced = new Map();  // chunk timestamp -> trace number
  }

  reset() {
    try {
      this.decoder?.close();
    } catch {
      // a decoder that failed is closed already
    }
    this.decoder = null;
    this.configured = false;
  }

  ensureDecoder(sps, pps, withColourSpace = colourSpaceTaken) {
    if (typeof VideoDecoder === "undefined") {
      noteH264Support(false);
      return;
    }
    this.reset();
    const description = buildAvcDecoderConfig(sps, pps);
    const codec = "avc1." + hex2(sps[1]) + hex2(sps[2]) + hex2(sps[3]);
    const canvas = this.canvas;
    const config = { codec, description, optimizeForLatency: true };
    if (withColourSpace) config.colorSpace = { ...STREAM_COLOUR_SPACE };
    // Refused with the colour space: the same decoder again without it.
    const refused = () => {
      if (!withColourSpace) return false;
      colourSpaceTaken = false;
      this.ensureDecoder(sps, pps, false);
      return true;
    };
    const decoder = new VideoDecoder({
      output: (picture) => {
        const seq = this.traced.get(picture.timestamp);
        if (seq !== undefined) {
          this.traced.delete(picture.timestamp);
          stageMark("output", seq);
        }
        try {
          if (canvas.width !== picture.displayWidth || canvas.height !== picture.displayHeight) {
            canvas.width = picture.displayWidth;
            canvas.height = picture.displayHeight;
          }
          canvas.getContext("2d")?.drawImage(picture, 0, 0);
        } finally {
          picture.close();
        }
        if (h264Unsupported) noteH264Support(true);
        if (seq !== undefined) {
          stageMark("drawn", seq);
          requestAnimationFrame(() => stageMark("painted", seq));
        }
      },
      error: (e) => {
        // A decoder already replaced by a newer one does not turn that one off.
        if (this.decoder !== decoder) return;
        this.configured = false;
        if (e?.name === "NotSupportedError" && !refused()) noteH264Support(false);
      },
    });
    this.decoder = decoder;
    try {
      decoder.configure(config);
      this.configured = true;
    } catch {
      this.configured = false;
      if (!refused()) noteH264Support(false);
      return;
    }
    // configure() takes a configuration the engine cannot decode and fails only later; the
    // engine's own answer tells at once.
    VideoDecoder.isConfigSupported?.(config).then((answer) => {
      if (this.decoder === decoder && answer?.supported === false && !refused()) noteH264Support(false);
    }, () => {});
  }

  async push(bytes, keyframe, trace) {
    const units = splitAnnexB(bytes);
    if (units.length === 0) return;
    let sps = null;
    let pps = null;
    let idr = false;
    const slices = [];
    for (const unit of units) {
      const type = unit[0] & 0x1f;
      if (type === 7) sps = unit;
      else if (type === 8) pps = unit;
      else if (type === 5 || type === 1) {
        slices.push(unit);
        if (type === 5) idr = true;
      }
    }
    if (sps && pps) this.ensureDecoder(sps, pps);
    if (!this.configured || !this.decoder || slices.length === 0) return;
    const data = packLengthPrefixed(sps && pps ? [sps, pps, ...slices] : slices);
    const chunk = new EncodedVideoChunk({
      type: keyframe || idr ? "key" : "delta",
      timestamp: this.ts,
      duration: CHUNK_DURATION_US,
      data,
    });
    if (typeof trace === "number") {
      this.traced.set(this.ts, trace);
      if (this.traced.size > 64) this.traced.delete(this.traced.keys().next().value);
      stageMark("decode", trace);
    }
    this.ts += CHUNK_DURATION_US;
    try {
      this.decoder.decode(chunk);
    } catch {
      this.configured = false;
    }
  }
}

async function drawJpeg(canvas, bytes) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/jpeg" }));
  try {
    if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
    }
    canvas.getContext("2d")?.drawImage(bitmap, 0, 0);
  } finally {
    bitmap.close();
  }
  if (h264Unsupported) noteH264Support(true);
}

async function drawFrame(payload) {
  const canvas = document.getElementById("frame");
  if (!canvas) return;
  const data = member(payload, "dataB64");
  const text = typeof data === "string" && data !== "" ? data : member(payload, "jpegB64");
  if (typeof text !== "string" || text === "") return;
  const bytes = base64ToBytes(text);
  if (payload.codec === "h264") {
    if (!canvas.__h264) canvas.__h264 = new CanvasH264Decoder(canvas);
    await canvas.__h264.push(bytes, payload.keyframe === true, payload.trace);
  } else {
    await drawJpeg(canvas, bytes);
  }
}

// ---- Viewer input ----------------------------------------------------------

function isSize(v) {
  return typeof v === "number" && Number.isFinite(v);
}

export function mapPointerToRemote(canvas, event) {
  const box = canvas.getBoundingClientRect();
  // A frame without a usable size maps onto the picture's own pixels.
  const rw = isSize(remoteWidth) ? remoteWidth : canvas.width;
  const rh = isSize(remoteHeight) ? remoteHeight : canvas.height;
  const pw = canvas.width || rw;
  const ph = canvas.height || rh;
  const scale = Math.min(box.width / pw, box.height / ph);
  const shownWidth = pw * scale;
  const shownHeight = ph * scale;
  const left = (box.width - shownWidth) / 2;
  const top = (box.height - shownHeight) / 2;
  const x = ((event.clientX - box.left - left) / shownWidth) * rw;
  const y = ((event.clientY - box.top - top) / shownHeight) * rh;
  const clamp = (v, max) => (Number.isFinite(v) ? Math.min(Math.max(v, 0), max) : 0);
  return { x: clamp(x, rw), y: clamp(y, rh) };
}

function buttonName(button) {
  if (button === 2) return "right";
  if (button === 1) return "middle";
  return "left";
}

function sendInput(args) {
  invoke("send_input", args).catch(() => {});
}

// Buttons pressed on the picture and not yet released; a release anywhere (margin, top bar,
// outside the window) goes to the remote, at the clamped position.
const heldButtons = new Set();

// Keys typed in the viewer are the remote's: the page never acts on them (Tab never moves the
// focus, Space and Enter never press a control of the page).
function onViewerKey(event) {
  event.preventDefault();
  event.stopPropagation();
  if (event.type !== "keydown" || isChord(event)) return;
  sendInput({ kind: "key", x: null, y: null, button: null, action: "down", key: event.key, text: null });
}

function onViewerRelease(event) {
  if (!heldButtons.delete(event.button)) return;
  const canvas = document.getElementById("frame");
  const { x, y } = canvas ? mapPointerToRemote(canvas, event) : { x: 0, y: 0 };
  sendInput({ kind: "mouse", x, y, button: buttonName(event.button), action: "up", key: null, text: null });
}

// A key pressed while Ctrl, Alt or Meta is held: the remote side can only type a key on its
// own, and Ctrl+C typed as "c" would overwrite what the remote has selected. AltGr, which some
// systems report as Ctrl and Alt together, types a character of its own and is not a chord.
function isChord(event) {
  return (event.ctrlKey || event.altKey || event.metaKey) && !event.getModifierState("AltGraph");
}

let viewerKeysOn = false;

function setViewerKeys(on) {
  if (on === viewerKeysOn) return;
  viewerKeysOn = on;
  const change = on ? window.addEventListener : window.removeEventListener;
  for (const type of ["keydown", "keypress", "keyup"]) change.call(window, type, onViewerKey, true);
  change.call(window, "mouseup", onViewerRelease, true);
  heldButtons.clear();
}

const canvasesWithInput = new WeakSet();

function attachViewerInput() {
  const canvas = document.getElementById("frame");
  const stage = document.getElementById("canvasWrap");
  const arrow = document.getElementById("cursorArrow");
  if (!canvas || !stage) return;
  if (arrow) {
    stage.addEventListener("mousemove", (event) => {
      const r = stage.getBoundingClientRect();
      arrow.style.opacity = "1";
      arrow.style.transform = `translate(${event.clientX - r.left}px, ${event.clientY - r.top}px)`;
    });
    stage.addEventListener("mouseleave", () => {
      arrow.style.opacity = "0";
    });
  }
  // The canvas may be kept from an earlier render of the viewer, with its listeners.
  if (canvasesWithInput.has(canvas)) return;
  canvasesWithInput.add(canvas);
  const mouse = (action) => (event) => {
    if (stageTrace) stageMark("pointer", 0);
    const { x, y } = mapPointerToRemote(canvas, event);
    sendInput({ kind: "mouse", x, y, button: buttonName(event.button), action, key: null, text: null });
  };
  canvas.addEventListener("mousedown", (event) => {
    heldButtons.add(event.button);
    mouse("down")(event);
  });
  // The release goes out from the window's listener, wherever it happens.
  canvas.addEventListener("mousemove", mouse("move"));
  // A double click has sent its two presses and releases already; "dbl" on top of them
  // would click twice more.
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());
}

// ---- Start-up --------------------------------------------------------------

// Icons are ligatures of the icon font: without the font they would read as their names
// ("desktop_windows"), so the stylesheet hides them until the font has loaded. The font's
// stylesheet may arrive after the page started, or never.
const ICON_FONT = '18px "Material Symbols Outlined"';

function showIconsWhenTheirFontLoads() {
  const check = () => {
    document.fonts.load(ICON_FONT, "desktop_windows").then((faces) => {
      if (!faces.some((face) => face.status === "loaded")) return;
      document.documentElement.classList.add("icon-font");
      document.fonts.removeEventListener("loadingdone", check);
    }, () => {});
  };
  document.fonts.addEventListener("loadingdone", check);
  for (const link of document.querySelectorAll('link[rel="stylesheet"]')) link.addEventListener("load", check);
  check();
}

async function startPage() {
  showIconsWhenTheirFontLoads();
  lastLiveAt = 0;
  await listen("agent://welcome", onWelcome);
  await listen("agent://status", onAgentStatus);
  await listen("agent://request", onRequest);
  await listen("console://waiting", onWaiting);
  await listen("console://ready", onReady);
  await listen("console://error", onConsoleError);
  await listen("console://closed", onConsoleClosed);
  await listen("session://ended", onSessionEnded);
  await listen("agent://sharing", onSharing);
  await listen("agent://ended", onAgentEnded);
  frameBusy = false;
  queuedFrame = null;
  await listen("console://keepalive", onKeepalive);
  await listen("console://frame", onFrame);
  setInterval(checkSignalLost, 500);
  document.addEventListener("keydown", onDialogKey);
  try {
    accessStatus = toAccessStatus(await invoke("access_status"));
  } catch {
    accessStatus = { hasPassword: false, autostart: false };
  }
  renderNow();
  const shareMark = shareEvents;
  invoke("start_agent").then((answer) => {
    // A page that loads while the screen is shared shows that share, unless the share has
    // started or ended since the call.
    if (answer !== null && typeof answer === "object" && shareEvents === shareMark) {
      sharingInfo = answer;
      render();
    }
  }, (e) => {
    statusText = errorText(e);
    render();
  });
}

startPage().catch((e) => console.error("start-up stopped:", errorText(e)));
