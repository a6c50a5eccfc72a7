# Toolchain for the Windows x86-64 build with Debian's MinGW-w64 cross compiler. The posix
# thread-model compiler is required: the win32 one has no std::mutex, which GoogleTest needs.
# Use: cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GIFPLUG_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${GIFPLUG_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${GIFPLUG_MINGW_TRIPLET}-g++-posix REQUIRED)
# CMake cannot derive the binutils' prefix from a compiler name ending in "-posix".
find_program(CMAKE_RC_COMPILER ${GIFPLUG_MINGW_TRIPLET}-windres)
find_program(CMAKE_AR ${GIFPLUG_MINGW_TRIPLET}-ar REQUIRED)
find_program(CMAKE_RANLIB ${GIFPLUG_MINGW_TRIPLET}-ranlib REQUIRED)
find_program(CMAKE_DLLTOOL ${GIFPLUG_MINGW_TRIPLET}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP ${GIFPLUG_MINGW_TRIPLET}-objdump REQUIRED)
find_program(CMAKE_OBJCOPY ${GIFPLUG_MINGW_TRIPLET}-objcopy REQUIRED)

# Headers and libraries come from the MinGW sysroot only, never from the Linux system (giflib
# and the installed GoogleTest are Linux builds); programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${GIFPLUG_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
