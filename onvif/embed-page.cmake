# SPDX-License-Identifier: Apache-2.0
# Run with cmake -P at build time: writes OUTPUT, a C++ source that holds
# the focus page's files (FILES, a ';'-list of paths under SOURCE_DIR) as
# byte arrays and the table focus-page.cpp serves them from. Built into the
# program, the page needs no install path on a camera, and a cross build
# gets it as the native build does.
set(out "// Generated from onvif/focus-page/ by onvif/embed-page.cmake: do not edit.\n")
string(APPEND out "#include \"focus-page.h\"\n\nnamespace onvif {\n\nnamespace {\n\n")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${SOURCE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # A line every 16 bytes, for the compiler's sake and a readable diff.
  string(REGEX REPLACE "(('[^']+',){16})" "\\1\n    " bytes "${bytes}")
  string(APPEND out "const char file_${index}[] = {\n    ${bytes}};\n\n")
  string(APPEND table "    {\"${name}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND out "}  // namespace\n\nconst PageFile kPageFiles[] = {\n${table}};\n")
string(APPEND out "const std::size_t kPageFileCount = ${index};\n\n}  // namespace onvif\n")
file(WRITE "${OUTPUT}.tmp" "${out}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
