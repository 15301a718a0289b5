#pragma once

#include <sys/types.h>

#include <string>

namespace varnolt {

// The path that starts the running program, from the target of /proc/self/exe and the identity
// of the running file: the target itself while it is that file; once it was replaced or removed
// (the target then ends in " (deleted)"), the executable now at the original path; empty when
// nothing executable is there.
std::string running_executable_path(const std::string& link_target, dev_t running_device, ino_t running_inode);

}  // namespace varnolt
