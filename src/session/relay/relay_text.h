#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnolt {

// Texts that come from the relay, as the page is given them: control characters removed, at
// most so many characters, then "…" (text_to_show). The relay and a stranger behind it choose
// them, any size.

inline constexpr std::size_t kMaxTechnicianChars = 64;
inline constexpr std::size_t kMaxRelayTextChars = 200;

// The technician's name of a "session_request".
std::string technician_name_to_show(std::string_view name);

// Any other relay text that reaches the page: a reason, a message, a host name, a device number
// or identifier, a console's session id.
std::string relay_text_to_show(std::string_view text);

// A member passed on whatever its JSON type: a text as relay_text_to_show makes it, a number, a
// bool or null as it came; an array or an object, which the page shows as nothing, as null.
nlohmann::json relay_value_to_show(const nlohmann::json& value);

}  // namespace varnolt
