# Warnings stop the build only where someone is there to fix them: developer and CI builds
# (tools/dev.sh turns this on). Another compiler or optimisation level finds warnings of its
# own, often false ones, and a distributor's plain build must not fail on them.
option(QUILLON_WERROR "Treat compiler warnings as errors" OFF)

# Warnings apply to our own targets only; third-party headers come in as SYSTEM.
function(quillon_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 inlines Asio's coroutine frame allocator (aligned_alloc plus a sized delete that
    # frees it correctly) and then misreads the pair as mismatched.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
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

# quillon_test(name SOURCES ... DEPS ... [LABELS ...] [ALSO_WITHOUT_AESNI]): a GoogleTest program
# registered with CTest. Its cases carry the CTest labels
#   integration  the test starts real peers (v2ray, trojan, ss-server, the built program) or
#                needs the private network; given in LABELS
#   journey      the built program driven through its page API (tests/journeys); in LABELS
#   unit         every other test (added here)
#   MODULE       the module under test, for tests in tests/unit/MODULE (QUILLON_TEST_MODULE)
#   aes_gcm      the tests of AES-GCM's users, which also run on OpenSSL's AES-GCM
#                (ALSO_WITHOUT_AESNI, below; tools/dev.sh test runs them once more in a build
#                without Intel's library)
# and slow or windows where LABELS says so. The target tests_LABEL builds every program of a
# label (quillon_test_label_targets). ALSO_WITHOUT_AESNI registers its cases a second time,
# prefixed "NoAesni/", run with Intel's library shown a processor it has no AES-GCM code for
# (core/ipsec_mb.h), so that they cover OpenSSL's AES-GCM as such processors get it.
function(quillon_test name)
  cmake_parse_arguments(ARG "ALSO_WITHOUT_AESNI" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT "integration" IN_LIST ARG_LABELS AND NOT "journey" IN_LIST ARG_LABELS)
    list(APPEND ARG_LABELS unit)
  endif()
  if(QUILLON_TEST_MODULE)
    list(APPEND ARG_LABELS ${QUILLON_TEST_MODULE})
  endif()
  if(ARG_ALSO_WITHOUT_AESNI)
    list(APPEND ARG_LABELS aes_gcm)
  endif()
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY QUILLON_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY QUILLON_TEST_TARGETS_${label} ${name})
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  quillon_warnings(${name})
  set(lists ${name}_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # Listing a cross-built program's cases needs its emulator (wine), which is ready only
    # once the tests run, and slow to start the first time.
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 NO_PRETTY_VALUES)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES)
    if(ARG_ALSO_WITHOUT_AESNI AND QUILLON_IPSEC_MB)
      gtest_discover_tests(${name} TEST_PREFIX "NoAesni/" DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                           TEST_LIST ${name}_NOAESNI_TESTS
                           PROPERTIES ENVIRONMENT "QUILLON_TEST_NO_AESNI=1")
      list(APPEND lists ${name}_NOAESNI_TESTS)
    endif()
  endif()
  # The labels go on the cases once CTest has listed them: gtest_discover_tests would split a
  # list of labels given as PROPERTIES into properties of their own. (Its lists leave out
  # names with brackets, which is why no name carries its parameter's printed value.)
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  set(script "")
  foreach(list IN LISTS lists)
    string(APPEND script "if(${list})\n  set_tests_properties(\${${list}} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  endforeach()
  file(WRITE "${labels_file}" "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# quillon_label_test(test LABELS ...): labels for a test that quillon_test did not make (a
# script's, a corpus replay's), with the program that runs it, if any, in PROGRAM.
function(quillon_label_test test)
  cmake_parse_arguments(ARG "" "PROGRAM" "LABELS" ${ARGN})
  if(QUILLON_TEST_MODULE)
    list(APPEND ARG_LABELS ${QUILLON_TEST_MODULE})
  endif()
  set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}")
  foreach(label IN LISTS ARG_LABELS)
    set_property(GLOBAL APPEND PROPERTY QUILLON_TEST_LABELS ${label})
    if(ARG_PROGRAM)
      set_property(GLOBAL APPEND PROPERTY QUILLON_TEST_TARGETS_${label} ${ARG_PROGRAM})
    endif()
  endforeach()
endfunction()

# quillon_test_label_targets(): one target per label, tests_LABEL, that builds the programs of
# that label's tests (tools/dev.sh check MODULE, the OpenSSL AES-GCM run).
function(quillon_test_label_targets)
  get_property(labels GLOBAL PROPERTY QUILLON_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    get_property(targets GLOBAL PROPERTY QUILLON_TEST_TARGETS_${label})
    add_custom_target(tests_${label})
    if(targets)
      list(REMOVE_DUPLICATES targets)
      add_dependencies(tests_${label} ${targets})
    endif()
  endforeach()
endfunction()
