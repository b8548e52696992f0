# Turns each *.inject.js file into a C++ string constant named after the file:
#   bridge/bridge.inject.js  ->  shell::scripts::bridge_inject_js
# Raw string literals keep the text byte for byte.
set(content "// Generated from the shell's *.inject.js files. Do not edit.\n#include <string_view>\nnamespace shell::scripts {\n")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(REGEX REPLACE "[^A-Za-z0-9]" "_" ident "${name}")
  file(READ "${input}" body)
  string(FIND "${body}" ")__js__\"" bad)
  if(NOT bad EQUAL -1)
    message(FATAL_ERROR "${input} contains the raw-string delimiter")
  endif()
  string(APPEND content "extern const std::string_view ${ident};\nconst std::string_view ${ident} = R\"__js__(${body})__js__\";\n")
endforeach()
string(APPEND content "}\n")
file(WRITE "${OUT}" "${content}")
