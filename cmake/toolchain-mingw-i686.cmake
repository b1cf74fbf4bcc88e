# Cross-build of the 32-bit Windows DLLs with mingw-w64 (i686), against the real Windows headers
# and import libraries.
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
