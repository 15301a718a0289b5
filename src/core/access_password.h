#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace varnolt {

inline constexpr const char* kPasswordTooShort = "A senha deve ter pelo menos 4 caracteres.";

// Each call reads access.json again.
// True when access.json holds a valid record with a non-empty salt and hash.
bool has_password();
// True when the stored salt decodes and the password's salted digest equals the stored hash.
bool verify_password(const std::string& password);

// Base64 of SHA-256 over the salt bytes followed by the password's UTF-8 bytes.
std::string hash_password(std::span<const std::uint8_t> salt, const std::string& password);

// At least 4 characters (nothing trimmed); writes a new salt and hash to access.json, whole or
// not at all. Failure texts: kPasswordTooShort, or the system's description of a failed write.
Result<void> store_access_password(const std::string& password);

// Deletes access.json; every error is ignored.
void remove_access_file();

}  // namespace varnolt
