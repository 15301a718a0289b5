# Stores icons/icon.png, as it is, in the executable: the window icon.
set(VARNOLT_ICON_PNG ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png)
set(VARNOLT_ICON_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VARNOLT_ICON_PNG})
file(READ ${VARNOLT_ICON_PNG} icon_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," icon_bytes "${icon_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  " icon_bytes "${icon_bytes}")
file(CONFIGURE OUTPUT ${VARNOLT_ICON_SOURCE} CONTENT
"// Generated from icons/icon.png; do not edit.
#include \"shell/window_icon.h\"

namespace varnolt {
namespace {
const unsigned char icon[] = {
  ${icon_bytes}
};
}  // namespace

std::span<const unsigned char> window_icon_png() { return icon; }

}  // namespace varnolt
")
