# Stores a source file's bytes, as they are, in a generated C++ file: `const unsigned char
# bytes[]` in an unnamed namespace inside `namespace`, followed by `accessor` (C++ that reads
# `bytes`). The file is read again whenever it changes.
function(varnolt_embed_file input output include namespace accessor)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n  "
                       bytes "${bytes}")
  file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${input})
  file(CONFIGURE OUTPUT ${output} CONTENT
"// Generated from ${name}; do not edit.
#include \"${include}\"

namespace ${namespace} {
namespace {
const unsigned char bytes[] = {
  ${bytes}
};
}  // namespace

${accessor}

}  // namespace ${namespace}
")
endfunction()
