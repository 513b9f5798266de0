# Turns a text file into a header holding it as a string_view constant.
file(READ ${IN} content)
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${OUT} "// Generated from core/stdlib/prelude.tvk; do not edit.\n#pragma once\n#include <string_view>\nnamespace tarvolk::vm {\ninline constexpr std::string_view kPreludeSource = R\"TVKPRELUDE(${content})TVKPRELUDE\";\n}\n")
