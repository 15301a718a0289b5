// The top document's transport, injected at document start into the top frame only.
// The shell fills in the two placeholders below, each with a JSON text: the name of the
// script-message handler and this process's token.
//
// It adds the token to each call, and turns the JSON text of an answer or a rejection back
// into its value. Documents in frames run in windows of their own and never see the token.
(() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers[__VARNOLT_HANDLER_NAME__];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = __VARNOLT_TOKEN__;
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch (_) {
      return text;
    }
  };
  const postMessage = (message) =>
    post({token, message}).then(parse, (e) => {
      throw e instanceof Error ? parse(e.message) : e;
    });
  Object.defineProperty(handler, "postMessage", {value: postMessage});
})();
