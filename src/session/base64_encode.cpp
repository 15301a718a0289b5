#include "session/base64_encode.h"

#include <openssl/evp.h>

namespace varnolt {

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length; encode in chunks that are a multiple of 3 bytes so the
  // pieces join into one string without padding in the middle.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  while (!bytes.empty()) {
    const std::size_t take = bytes.size() < kChunk ? bytes.size() : kChunk;
    const std::size_t at = out.size();
    out.resize(at + (take + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(take));
    out.resize(at + static_cast<std::size_t>(written));
    bytes.remove_prefix(take);
  }
  return out;
}

}  // namespace varnolt
