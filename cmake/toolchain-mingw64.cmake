# Cross-builds the Windows x86-64 program on Debian with the mingw-w64 compilers of the
# posix thread model (std::thread and std::mutex need it).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DOPENSSL_ROOT_DIR=<prefix from tools/build-openssl-mingw.sh> \
#         -DIPSEC_MB_ROOT_DIR=<prefix from tools/build-ipsec-mb-mingw.sh>
#
# Test programs run under wine64 through CMAKE_CROSSCOMPILING_EMULATOR; QUILLON_WINE_PREFIX
# names the prepared prefix (tools/wine-env.sh makes one).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLON_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLON_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLON_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLON_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUILLON_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUILLON_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QUILLON_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenSSL and libIPSec_MB are built for this target outside the Debian tree, each in a
# folder of its own per version and options, beside the others (tools/debian-source.sh);
# let find_package and find_library reach them. When the folder changes (a new version,
# other options), what was found in a folder beside it would stay in the cache and still be
# linked: such paths are forgotten, to be found anew.
foreach(root OPENSSL_ROOT_DIR IPSEC_MB_ROOT_DIR)
  if(NOT ${root})
    continue()
  endif()
  get_filename_component(builds "${${root}}" DIRECTORY)
  get_cmake_property(entries CACHE_VARIABLES)
  foreach(entry IN LISTS entries)
    string(FIND "$CACHE{${entry}}" "${builds}/" in_builds)
    string(FIND "$CACHE{${entry}}" "${${root}}" in_root)
    if(in_builds EQUAL 0 AND NOT in_root EQUAL 0)
      unset(${entry} CACHE)
    endif()
  endforeach()
  list(APPEND CMAKE_FIND_ROOT_PATH "${${root}}")
endforeach()
# Static, so FindOpenSSL adds the Windows libraries it needs (Winsock, the certificate store).
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Asio and nlohmann-json are header-only and serve any target, but they live in the build
# machine's /usr/include, which must never be searched as a whole (its C headers are glibc's).
# A small tree of links to just those two becomes one more root to search.
set(QUILLON_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${QUILLON_HOST_HEADERS}/usr/include" "${QUILLON_HOST_HEADERS}/usr/share/cmake")
foreach(link usr/include/asio.hpp usr/include/asio usr/include/nlohmann usr/share/cmake/nlohmann_json)
  if(EXISTS "/${link}" AND NOT EXISTS "${QUILLON_HOST_HEADERS}/${link}")
    file(CREATE_LINK "/${link}" "${QUILLON_HOST_HEADERS}/${link}" SYMBOLIC)
  endif()
endforeach()
list(APPEND CMAKE_FIND_ROOT_PATH "${QUILLON_HOST_HEADERS}")

# Windows 10 is the oldest system served (SetThreadDescription, per-monitor DPI v2).
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
# Every program is one file that runs without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run.sh" CACHE FILEPATH
    "Runs a Windows test program under wine64")
