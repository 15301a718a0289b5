#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnolt {

// Per-user protection of small secrets at rest: AES-256-GCM under a random key of the current
// user, kept 0600 in its own 0700 folder under the XDG data home, or in the program's per-user
// folder when that place cannot be used. A key file that another user can have written counts
// as absent. The protected form starts with a marker byte that UTF-8 text never holds, so plain
// text is told apart from it without a key.

bool is_protected_form(std::string_view bytes);

// The protected form of the bytes; creates the user's key on first use. None when no key can
// be had or encryption fails.
std::optional<std::string> protect_for_user(std::string_view plain);

// The original bytes of a protected form; none when the bytes are not a protected form, were
// protected under another key, or were altered.
std::optional<std::string> unprotect_for_user(std::string_view bytes);

}  // namespace varnolt
