#pragma once

#include <string>

namespace varnolt::webview {

// JSON text of a value for the page; bytes that are not UTF-8 become U+FFFD instead of failing.
// Json is nlohmann::json or nlohmann::ordered_json (the latter keeps member order).
template <class Json>
std::string page_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace varnolt::webview
