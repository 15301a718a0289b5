# Stores src/shell/bridge.js, as it is, in the executable: the page's transport script.
set(VARNOLT_BRIDGE_JS ${CMAKE_CURRENT_SOURCE_DIR}/src/shell/bridge.js)
set(VARNOLT_BRIDGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/bridge_script_source.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VARNOLT_BRIDGE_JS})
file(READ ${VARNOLT_BRIDGE_JS} bridge_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bridge_bytes "${bridge_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " bridge_bytes "${bridge_bytes}")
file(CONFIGURE OUTPUT ${VARNOLT_BRIDGE_SOURCE} CONTENT
"// Generated from src/shell/bridge.js; do not edit.
#include \"shell/bridge_script.h\"

namespace varnolt::webview {
namespace {
const unsigned char source[] = {
  ${bridge_bytes}
};
}  // namespace

std::string_view bridge_script_source() { return {reinterpret_cast<const char*>(source), sizeof source}; }

}  // namespace varnolt::webview
")
