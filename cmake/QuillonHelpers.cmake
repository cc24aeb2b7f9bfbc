# Warnings stop the build only where someone is there to fix them: developer and CI builds
# (tools/dev.sh turns this on). Another compiler or optimisation level finds warnings of its
# own, often false ones, and a distributor's plain build must not fail on them.
option(QUILLON_WERROR "Treat compiler warnings as errors" OFF)

# Warnings apply to our own targets only; third-party headers come in as SYSTEM.
function(quillon_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)
  if(QUILLON_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# quillon_library(name SOURCES ... DEPS ...): one static library per module folder.
function(quillon_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  quillon_warnings(${name})
endfunction()

# quillon_embed(target SYMBOL file): compiles the bytes of `file` into `target`
# as `std::string_view quillon::embedded::SYMBOL()`, declared in core/embedded.h style
# headers by the module that owns the data.
function(quillon_embed target symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    DEPENDS "${file}" "${PROJECT_SOURCE_DIR}/cmake/embed.cmake"
    COMMENT "Embedding ${file} as ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# quillon_test(name SOURCES ... DEPS ... [ALSO_WITHOUT_AESNI]): a GoogleTest program registered
# with CTest. ALSO_WITHOUT_AESNI registers its cases a second time, prefixed "NoAesni/", run
# with Intel's library shown a processor it has no AES-GCM code for (core/ipsec_mb.h), so
# that they cover OpenSSL's AES-GCM as such processors get it.
function(quillon_test name)
  cmake_parse_arguments(ARG "ALSO_WITHOUT_AESNI" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  quillon_warnings(${name})
  if(CMAKE_CROSSCOMPILING)
    # Listing a cross-built program's cases needs its emulator (wine), which is ready only
    # once the tests run, and slow to start the first time.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
    if(ARG_ALSO_WITHOUT_AESNI AND QUILLON_IPSEC_MB)
      gtest_discover_tests(${name} TEST_PREFIX "NoAesni/" DISCOVERY_TIMEOUT 60
                           PROPERTIES ENVIRONMENT "QUILLON_TEST_NO_AESNI=1" LABELS "${ARG_LABELS}")
    endif()
  endif()
endfunction()
