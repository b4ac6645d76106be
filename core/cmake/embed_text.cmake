# Writes a C++ source that holds the text of INPUT as one string constant NAME in namespace
# pelmora. Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed_text.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#include <string_view>\n"
  "namespace pelmora {\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME} = R\"EMBED(${content})EMBED\";\n"
  "}  // namespace pelmora\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
