# Stores icons/icon.png, as it is, in the executable: the window icon.
set(VARNOLT_ICON_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/window_icon.cpp)
varnolt_embed_file(${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.png ${VARNOLT_ICON_SOURCE} shell/window_icon.h varnolt
  "std::span<const unsigned char> window_icon_png() { return bytes; }")
