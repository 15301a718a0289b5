/*
 * Bounds relay-chosen text for the page through text_to_show: at most 64 characters for a
 * technician's name and 200 for other texts.
 */
#include "session/relay/relay_text.h"

#include "base/unicode_text.h"

namespace varnolt {

std::string technician_name_to_show(std::string_view name) { return text_to_show(name, kMaxTechnicianChars); }

std::string relay_text_to_show(std::string_view text) { return text_to_show(text, kMaxRelayTextChars); }

nlohmann::json relay_value_to_show(const nlohmann::json& value) {
  if (value.is_string()) return relay_text_to_show(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) return nullptr;
  return value;
}

}  // namespace varnolt
