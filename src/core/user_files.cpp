#include "core/user_files.h"

namespace varnolt {

std::filesystem::path device_token_path() { return "varnolt/device.token"; }
std::filesystem::path access_file_path() { return "varnolt/access.json"; }
std::optional<std::string> read_server_url() { return std::nullopt; }
std::optional<std::string> read_device_token() { return std::nullopt; }
void save_device_token(const std::string&) {}

}  // namespace varnolt
