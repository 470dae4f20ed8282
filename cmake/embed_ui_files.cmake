# Writes the browser UI's files as C++: a header (HEADER_OUTPUT, included as
# HEADER) and a source (OUTPUT) in NAMESPACE, holding each file's bytes as an
# array, one std::string_view per file named after it with every character
# that is not a letter or a digit turned into "_" (style.css becomes
# style_css), and `files`, the table the daemon serves: each file's path
# ("/style.css"; the folder's index.html at "/"), its content type and its
# bytes; and PELMO_UI_FILES(X), which names the handler of each file's route
# (ui_index for the page, ui_ + the file's identifier for the others:
# ui_style_css) with its place in `files`. TYPES maps each suffix to the
# media type of its files
# ("css=text/css;js=text/javascript"); every file of the UI is UTF-8 text.
#
#   cmake -DSOURCE_DIR=dir -DFILES="a.html;b.js" -DTYPES="html=text/html;js=text/javascript"
#         -DOUTPUT=out.cpp -DHEADER_OUTPUT=generated/api/ui/ui_text.h -DHEADER=api/ui/ui_text.h
#         -DNAMESPACE=pelmod::api::ui_text -P embed_ui_files.cmake
foreach(var SOURCE_DIR FILES TYPES OUTPUT HEADER_OUTPUT HEADER NAMESPACE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_ui_files: ${var} is not set")
  endif()
endforeach()

set(generated_by "// Generated at build time by cmake/embed_ui_files.cmake from ${SOURCE_DIR}; do not edit.\n")
set(arrays "")
set(views "")
set(declarations "")
set(table "")
set(handlers "")
set(place 0)
# Sixteen bytes a line (the regular expressions of CMake know no repeat count).
string(REPEAT "[0-9a-f]" 32 row)
foreach(file IN LISTS FILES)
  # The name becomes a path in a string literal and part of an identifier.
  if(NOT file MATCHES "^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$")
    message(FATAL_ERROR "embed_ui_files: ${file} is not a plain file name")
  endif()
  string(MAKE_C_IDENTIFIER "${file}" name)
  string(REGEX MATCH "[^.]*$" suffix "${file}")
  set(media_type "")
  foreach(entry IN LISTS TYPES)
    if(entry MATCHES "^${suffix}=(.+)$")
      set(media_type "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(media_type STREQUAL "")
    message(FATAL_ERROR "embed_ui_files: no content type for ${file}")
  endif()
  if(file STREQUAL "index.html")
    set(path "/")
  else()
    set(path "/${file}")
  endif()
  file(READ "${SOURCE_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${hex}")
  # Character literals: a byte above 0x7f stays a char without narrowing.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${bytes}")
  # One zero byte past the end: an empty file still makes a valid array.
  string(APPEND arrays "constexpr char ${name}_bytes[] = {\n${bytes}'\\0'};\n")
  string(APPEND views "extern const std::string_view ${name}{${name}_bytes, ${size}};\n")
  string(APPEND declarations "extern const std::string_view ${name};\n")
  string(APPEND table "    {\"${path}\", \"${media_type}; charset=utf-8\", {${name}_bytes, ${size}}},\n")
  if(file STREQUAL "index.html")
    set(handler ui_index)
  else()
    set(handler ui_${name})
  endif()
  string(APPEND handlers " \\\n  X(${handler}, ${place})")
  math(EXPR place "${place} + 1")
endforeach()

set(source "${generated_by}#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n\n${arrays}\n")
string(APPEND source "constexpr File kFiles[] = {\n${table}};\n\n}  // namespace\n\n${views}\n")
string(APPEND source "extern const std::span<const File> files{kFiles};\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}" "${source}")

set(header "${generated_by}#pragma once

#include <span>
#include <string_view>

// The browser UI's files as the build compiled them in. Each view covers the
// file's bytes exactly, held for the program's whole run.
namespace ${NAMESPACE} {

// A file as it is served: its path, its content type and its bytes.
struct File {
  std::string_view path;
  std::string_view content_type;
  std::string_view text;
};

// Every file, in the order of their names.
extern const std::span<const File> files;

${declarations}
}  // namespace ${NAMESPACE}

// X(handler, place) for every file: the name of its route's handler and its
// place in `files`.
#define PELMO_UI_FILES(X)${handlers}
")
# The header changes only when a file is added or removed: left as it is, it
# does not make its includers compile again at every change to a file.
set(old_header "")
if(EXISTS "${HEADER_OUTPUT}")
  file(READ "${HEADER_OUTPUT}" old_header)
endif()
if(NOT old_header STREQUAL header)
  file(WRITE "${HEADER_OUTPUT}" "${header}")
endif()
