# Writes OUT: a C++ source holding the bytes of FILES ("|"-separated,
# relative to BASE) as arrays, listed by NAMESPACE::Files().
string(REPLACE "|" ";" files "${FILES}")
set(body "")
set(table "")
set(i 0)
foreach(f ${files})
  file(READ ${BASE}/${f} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kData${i}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${f}\", {reinterpret_cast<const char*>(kData${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from ${BASE}; do not edit.
#include \"dialogs/frame/embedded.h\"

namespace ${NAMESPACE} {
namespace {
${body}
const zorv::dialogs::EmbeddedFile kFiles[] = {
${table}};
}  // namespace

zorv::dialogs::EmbeddedFiles Files() { return kFiles; }

}  // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
