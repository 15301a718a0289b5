# Stores src/shell/bridge.js, as it is, in the executable: the page's transport script.
set(VARNOLT_BRIDGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/bridge_script_source.cpp)
varnolt_embed_file(${CMAKE_CURRENT_SOURCE_DIR}/src/shell/bridge.js ${VARNOLT_BRIDGE_SOURCE} shell/bridge_script.h
  varnolt::webview
  "std::string_view bridge_script_source() { return {reinterpret_cast<const char*>(bytes), sizeof bytes}; }")
