# Writes the help texts cli/help/COMMAND.txt into one header:
#   cmake -DOUT=header -DTEXTS="a.txt;b.txt" -P embed.cmake
# A text's first line is the command's summary (its line in the program's help); after a blank
# line comes what COMMAND --help prints after the options, byte for byte, without the newline
# that ends the file. Each becomes the help_text ipb::cli::help::COMMAND (cli/command.hpp).
set(delim ipb_help)
set(body "")
foreach(text IN LISTS TEXTS)
  get_filename_component(name ${text} NAME_WE)
  file(READ ${text} content)
  string(FIND "${content}" "\n\n" split)
  if(split EQUAL -1)
    message(FATAL_ERROR "${text}: the summary line must be followed by a blank line.")
  endif()
  string(FIND "${content}" ")${delim}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} holds ')${delim}\"', which would end its literal early.")
  endif()
  string(SUBSTRING "${content}" 0 ${split} summary)
  math(EXPR split "${split} + 2")
  string(SUBSTRING "${content}" ${split} -1 footer)
  string(REGEX REPLACE "\n$" "" footer "${footer}")
  string(APPEND body "inline constexpr help_text ${name}{\"${name}\",\n"
                     "    R\"${delim}(${summary})${delim}\",\n"
                     "    R\"${delim}(${footer})${delim}\"};\n")
endforeach()
file(WRITE ${OUT} "// Generated from cli/help/*.txt by cli/help/embed.cmake: edit the texts, not this file.
#pragma once

#include \"cli/command.hpp\"

namespace ipb::cli::help {
${body}}  // namespace ipb::cli::help
")
