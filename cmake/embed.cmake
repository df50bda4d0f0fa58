# Writes the bytes of IN as a C++ array behind a std::string_view (see selvan_embed).
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT_H} "// Generated from ${IN}.\n#pragma once\n#include <string_view>\nnamespace ${NS} {\nextern const std::string_view ${NAME};\n}\n")
file(WRITE ${OUT_CPP} "// Generated from ${IN}.\n#include \"embedded/${NAME}.h\"\nnamespace ${NS} {\nnamespace {\nconstexpr unsigned char bytes[] = {\n${bytes}0};\n}\nconst std::string_view ${NAME}(reinterpret_cast<const char*>(bytes), ${size});\n}\n")
