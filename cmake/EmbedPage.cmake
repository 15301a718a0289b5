# Compresses the page's three files with brotli (22-bit window) and writes a C++ table of them.
set(VARNOLT_PAGE_FILES
  "/index.html=${CMAKE_CURRENT_SOURCE_DIR}/ui/index.html"
  "/assets/index-C3lCAghs.js=${CMAKE_CURRENT_SOURCE_DIR}/ui/assets/index-C3lCAghs.js"
  "/assets/index-BDFO7VYC.css=${CMAKE_CURRENT_SOURCE_DIR}/ui/assets/index-BDFO7VYC.css")
set(VARNOLT_PAGE_DEPENDS)
foreach(entry ${VARNOLT_PAGE_FILES})
  string(REGEX REPLACE "^[^=]*=" "" file ${entry})
  list(APPEND VARNOLT_PAGE_DEPENDS ${file})
endforeach()

add_executable(varnolt_embed_tool cmake/embed_tool.cpp)
target_link_libraries(varnolt_embed_tool PRIVATE PkgConfig::BROTLI)

set(VARNOLT_EMBEDDED_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_page.cpp)
add_custom_command(
  OUTPUT ${VARNOLT_EMBEDDED_SOURCE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND varnolt_embed_tool ${VARNOLT_EMBEDDED_SOURCE} ${VARNOLT_PAGE_FILES}
  DEPENDS varnolt_embed_tool ${VARNOLT_PAGE_DEPENDS}
  COMMENT "Compressing the page files")
