# Cross toolchain: 64-bit Windows programs from Debian's mingw-w64 (posix threads),
# with a static runtime so the .exe files need no mingw DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZORVANE_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZORVANE_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORVANE_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORVANE_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${ZORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# ctest runs the cross-compiled test programs under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run)
# g++ collects its own heap each time it grows past a floor set from the machine's memory (128 MB
# here): collections were about 6 % of a product unity source's compile. With a 1 GB floor and
# fourfold growth they are rare; the objects are byte for byte the same, and a compile holds about
# a fifth more memory (the largest, a test source, 1.0 -> 1.2 GB).
set(CMAKE_C_FLAGS_INIT "--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576")
set(CMAKE_CXX_FLAGS_INIT "--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576")
