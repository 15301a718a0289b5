#include "platform/data_protection.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <variant>
#include <vector>

#include "base/file_io.h"
#include "base/private_file.h"
#include "platform/user_folders.h"

namespace varnolt {
namespace {

// Agent threads may still protect a token while the process exits; OpenSSL's exit-time
// clean-up would free its tables under them, so it is switched off before first use.
[[maybe_unused]] const bool kOpenSslWithoutAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// 0xFF never occurs in UTF-8; the rest names the format and its version.
constexpr std::string_view kMarker{"\xFFVNDP\x01", 6};
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kMaxPlainSize = 1 << 30;

using Key = std::array<unsigned char, kKeySize>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free}; }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Where the key is kept, in the order tried: its own folder under the data home, and, for when
// that cannot be used (a data home that a run as another user took over), the per-user folder.
std::vector<std::filesystem::path> key_paths() {
  std::vector<std::filesystem::path> paths;
  if (auto data = user_data_home()) paths.push_back(*data / "varnolt-protection" / "user.key");
  if (auto folder = varnolt_user_folder()) paths.push_back(*folder / "user.key");
  return paths;
}

enum class KeyFile { kMissing, kMalformed, kUnreadable };

// The key on disk; else why there is none. A file of the user's of any size other than a key's
// (also a huge one, which is never read whole) is malformed; one that another user can have
// written is unreadable.
std::variant<Key, KeyFile> read_key(const std::filesystem::path& path) {
  auto content = read_private_file(path, kUserFileMaxBytes);
  if (!content) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT ? KeyFile::kMissing : KeyFile::kUnreadable;
    return S_ISREG(info.st_mode) && written_only_by_user(info) && info.st_size != static_cast<off_t>(kKeySize)
               ? KeyFile::kMalformed
               : KeyFile::kUnreadable;
  }
  if (content->size() != kKeySize) return KeyFile::kMalformed;
  Key key;
  std::copy(content->begin(), content->end(), key.begin());
  return key;
}

std::optional<Key> key_of(const std::variant<Key, KeyFile>& read) {
  if (const Key* key = std::get_if<Key>(&read)) return *key;
  return std::nullopt;
}

// Publishes a new random key: a missing file is created unless another process was first, a
// malformed one (which no protected form can have been made with) is replaced. Either way the
// key on disk wins.
std::optional<Key> create_key(const std::filesystem::path& path, KeyFile state) {
  if (make_private_folder(path.parent_path())) return std::nullopt;
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
  const std::string_view bytes{reinterpret_cast<const char*>(key.data()), key.size()};
  const auto error = state == KeyFile::kMalformed ? replace_file(path, bytes) : create_file_exclusively(path, bytes);
  if (error && error != std::errc::file_exists) return std::nullopt;
  return key_of(read_key(path));
}

// The key to protect with: the first place that holds one, or where one can be made. A key
// that cannot be read is never replaced (it may have protected a token); the next place serves.
std::optional<Key> key_to_protect_with() {
  for (const auto& path : key_paths()) {
    const auto read = read_key(path);
    if (auto key = key_of(read)) return key;
    const KeyFile state = std::get<KeyFile>(read);
    if (state == KeyFile::kUnreadable) continue;
    if (auto key = create_key(path, state)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> decrypt(const Key& key, std::string_view bytes) {
  const unsigned char* nonce = bytes_of(bytes) + kMarker.size();
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = bytes.size() - kMarker.size() - kNonceSize - kTagSize;
  std::array<unsigned char, kTagSize> tag;
  std::copy(cipher + cipher_size, cipher + cipher_size + kTagSize, tag.begin());

  std::string plain(cipher_size, '\0');
  auto ctx = new_context();
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(kMarker), static_cast<int>(kMarker.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), bytes_of(plain), &n, cipher, static_cast<int>(cipher_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + n, &n) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace

bool is_protected_form(std::string_view bytes) { return bytes.starts_with(kMarker); }

std::optional<std::string> protect_for_user(std::string_view plain) {
  if (plain.size() > kMaxPlainSize) return std::nullopt;
  auto key = key_to_protect_with();
  if (!key) return std::nullopt;

  std::string out(kMarker);
  out.resize(kMarker.size() + kNonceSize + plain.size() + kTagSize);
  unsigned char* nonce = bytes_of(out) + kMarker.size();
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, kNonceSize) != 1) return std::nullopt;

  auto ctx = new_context();
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(kMarker), static_cast<int>(kMarker.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string> unprotect_for_user(std::string_view bytes) {
  if (!is_protected_form(bytes) || bytes.size() < kMarker.size() + kNonceSize + kTagSize ||
      bytes.size() > kMaxPlainSize) {
    return std::nullopt;
  }
  // The form authenticates itself: only the key it was made with opens it.
  for (const auto& path : key_paths()) {
    if (auto key = key_of(read_key(path)))
      if (auto plain = decrypt(*key, bytes)) return plain;
  }
  return std::nullopt;
}

}  // namespace varnolt
