# Writes the source that defines BAKED_SINGBOX_SHA256.
#   cmake -DENGINE=<shipped engine, or empty> -DOUT=<source file> -P EngineDigest.cmake
# An empty ENGINE gives the empty digest of a build that ships no engine.
set(_digest "")
if(ENGINE)
  file(SHA256 ${ENGINE} _digest)
  string(TOLOWER "${_digest}" _digest)
endif()
set(_text "// Generated at build time from the shipped engine executable.
#include \"core/integrity.hpp\"

namespace zentor::core {
const char BAKED_SINGBOX_SHA256[] = \"${_digest}\";
}  // namespace zentor::core
")
set(_old "")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
