# Turns one binary file into a C++ byte array:
#   -DINPUT=file -DOUT=file.cpp -DNAME=window_icon_png
#   -> shell::embedded::window_icon_png (std::span<const unsigned char>)
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${INPUT}. Do not edit.
#include <span>
namespace shell::embedded {
namespace {
const unsigned char ${NAME}_bytes[] = {
${bytes}};
}
extern const std::span<const unsigned char> ${NAME};
const std::span<const unsigned char> ${NAME}{${NAME}_bytes, sizeof ${NAME}_bytes};
}
")
