// The top document's transport, injected at document start into the top frame only.
// The shell fills in the three placeholders below, each with a JSON text: the address of the
// program's page, the name of the script-message handler and this process's token.
//
// Only a document of the page's own origin (scheme, host and port) gets it; any other document
// keeps the plain handler, whose calls carry no token. It adds the token to each call, and turns the JSON text of an answer or a rejection back
// into its value. Documents in frames run in windows of their own and never see the token.
(() => {
  const page = new URL(__VARNOLT_PAGE_URL__);
  if (location.protocol !== page.protocol || location.host !== page.host) return;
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
