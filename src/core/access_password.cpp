#include "core/access_password.h"

namespace varnolt {

bool has_password() { return false; }
bool verify_password(const std::string&) { return false; }

}  // namespace varnolt
