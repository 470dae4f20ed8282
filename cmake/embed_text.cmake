# Writes a C++ source that holds files as byte arrays, one std::string_view
# each, named after the file with every character that is not a letter or a
# digit turned into "_" (style.css becomes style_css).
#
#   cmake -DSOURCE_DIR=dir -DFILES="a.html;b.js" -DOUTPUT=out.cpp
#         -DHEADER=api/ui_text.h -DNAMESPACE=pelmod::api::ui_text -P embed_text.cmake
foreach(var SOURCE_DIR FILES OUTPUT HEADER NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text: ${var} is not set")
  endif()
endforeach()

set(text "// Generated at build time by cmake/embed_text.cmake from ${SOURCE_DIR}.\n")
string(APPEND text "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(views "")
# Sixteen bytes a line (the regular expressions of CMake know no repeat count).
string(REPEAT "[0-9a-f]" 32 row)
foreach(file IN LISTS FILES)
  string(MAKE_C_IDENTIFIER "${file}" name)
  file(READ "${SOURCE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${hex}")
  # Character literals: a byte above 0x7f stays a char without narrowing.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  # One zero byte past the end: an empty file still makes a valid array.
  string(APPEND text "constexpr char ${name}_bytes[] = {\n${bytes}'\\0'};\n")
  string(APPEND views "extern const std::string_view ${name}{${name}_bytes, ${size}};\n")
endforeach()
string(APPEND text "}  // namespace\n\n${views}\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}" "${text}")
