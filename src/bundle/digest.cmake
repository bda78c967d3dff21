# Writes the SHA-256 of IN as 64 lower-case hexadecimal characters to OUT
# (cmake -DIN=... -DOUT=... -P digest.cmake). The elevated host compares the
# core it is about to run, and the GeoIP database it installs, with these.
file(SHA256 "${IN}" digest)
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL digest)
  file(WRITE "${OUT}" "${digest}")
endif()
