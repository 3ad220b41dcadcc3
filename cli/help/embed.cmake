# Writes the help texts cli/help/*.txt into one header, each as a raw string literal named after
# its file: cmake -DOUT=header -DTEXTS="a.txt;b.txt" -P embed.cmake. A text is what --help
# prints after the options, byte for byte; the newline that ends its file is not part of it.
set(delim ipb_help)
set(body "")
foreach(text IN LISTS TEXTS)
  get_filename_component(name ${text} NAME_WE)
  file(READ ${text} content)
  string(REGEX REPLACE "\n$" "" content "${content}")
  string(FIND "${content}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} holds ')${delim}\"', which would end its literal early.")
  endif()
  string(APPEND body "inline constexpr const char ${name}[] = R\"${delim}(${content})${delim}\";\n")
endforeach()
set(header "// Generated from cli/help/*.txt by cli/help/embed.cmake: edit the texts, not this file.
#pragma once

namespace ipb::cli::help {
${body}}  // namespace ipb::cli::help
")
file(WRITE ${OUT} "${header}")
