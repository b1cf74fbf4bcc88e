# Cross-build of the 64-bit agent PALDRO.exe (and the Wine tests' 64-bit pieces) with mingw-w64
# (x86_64), against the real Windows headers and import libraries.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
