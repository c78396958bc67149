# Cross-build for 32-bit Windows with the MinGW-w64 toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The posix thread model: GCC 12's default win32 model has no std::mutex.
# With -static its thread library is linked in, so nothing extra ships.
set(_quenlit_mingw i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${_quenlit_mingw}-gcc-posix ${_quenlit_mingw}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_quenlit_mingw}-g++-posix ${_quenlit_mingw}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${_quenlit_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_quenlit_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
