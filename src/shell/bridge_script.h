#pragma once

#include <string>
#include <string_view>

namespace varnolt::webview {

// The name of the script-message handler that the page posts its calls to
// (window.webkit.messageHandlers.varnolt).
inline constexpr std::string_view kScriptHandlerName = "varnolt";

// shell/bridge.js as the build embedded it, placeholders still in it.
std::string_view bridge_script_source();

// The bridge script ready to inject: the source with the page's address, the handler name and
// the token filled in. It arms itself only in documents of the page's origin.
std::string bridge_script(std::string_view token, std::string_view page_url);

}  // namespace varnolt::webview
