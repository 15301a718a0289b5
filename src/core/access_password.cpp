/*
 * Keeps the access password as a salted SHA-256 digest in access.json. Storing draws a 16-byte
 * random salt, hashes with it and replaces the file whole. Checking reads the file again on each
 * call and recomputes the digest. hash_password throws on any OpenSSL digest failure, which verify
 * turns into false and store turns into a failure.
 */
#include "core/access_password.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/unicode_text.h"
#include "core/access_file.h"
#include "core/user_files.h"

namespace varnolt {

bool has_password() {
  auto file = read_access_file();
  // An empty salt or hash, even in a file that parses, counts as no password.
  return file && !file->salt.empty() && !file->hash.empty();
}

std::string hash_password(std::span<const std::uint8_t> salt, const std::string& password) {
  std::array<std::uint8_t, 32> digest{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The salt bytes go in before the password bytes; the same order must be used when storing and
  // when verifying.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), password.data(), password.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return base64_encode(digest);
}

bool verify_password(const std::string& password) {
  auto file = read_access_file();
  if (!file) return false;
  auto salt = base64_decode(file->salt);
  if (!salt) return false;
  std::string computed;
  try {
    computed = hash_password(*salt, password);
  } catch (const std::exception&) {
    return false;
  }
  // The base64 texts are compared with CRYPTO_memcmp over their full length. The size check comes
  // first because that call needs two buffers of equal length.
  return computed.size() == file->hash.size() &&
         CRYPTO_memcmp(computed.data(), file->hash.data(), computed.size()) == 0;
}

Result<void> store_access_password(const std::string& password) {
  // Counts scalar values, not bytes: "ãããã" is 8 bytes but exactly 4 characters, so it passes.
  if (count_scalar_values(password) < 4) return Result<void>::failure(kPasswordTooShort);

  std::array<std::uint8_t, 16> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return Result<void>::failure(reason ? reason : "random source failed");
  }
  AccessFile record;
  try {
    record = AccessFile{base64_encode(salt), hash_password(salt, password)};
  } catch (const std::exception& e) {
    return Result<void>::failure(e.what());
  }
  const auto path = access_file_path();
  // An unknown path is reported with the system's message for a missing file or directory.
  if (!path) return Result<void>::failure(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (std::error_code error = replace_file(*path, access_file_text(record))) {
    return Result<void>::failure(error.message());
  }
  return Result<void>::success();
}

void remove_access_file() {
  if (auto path = access_file_path()) (void)remove_file(*path);
}

}  // namespace varnolt
