# QUILLON_TEST_CA: the tests that run the real program against HTTPS servers of their own (a
# subscription source, say) need it to trust them, and the program trusts only the anchors
# compiled into it. With this option a CA made for this build folder is compiled in beside
# them. Its key lies in the build folder, so a program built this way must never reach a
# user: tools/dev.sh turns the option on for its test builds only, never for `run`.
#
# quillon_anchors_with_test_ca(anchors out_var): makes the CA once (openssl), writes the
# anchors plus the CA's certificate to a file of this build folder and names it in out_var.
# The test programs find the CA as QUILLON_TEST_CA_CERT and QUILLON_TEST_CA_KEY.
function(quillon_anchors_with_test_ca anchors out_var)
  set(dir "${CMAKE_BINARY_DIR}/test-ca")
  set(key "${dir}/ca.key")
  set(cert "${dir}/ca.pem")
  if(NOT EXISTS "${cert}")
    find_program(OPENSSL_TOOL openssl REQUIRED)
    file(MAKE_DIRECTORY "${dir}")
    execute_process(
      COMMAND "${OPENSSL_TOOL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
              -keyout "${key}" -out "${cert}" -days 3650 -subj "/CN=Quillon test CA (not for users)"
              -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
    if(NOT made EQUAL 0)
      message(FATAL_ERROR "QUILLON_TEST_CA: openssl could not make the test CA")
    endif()
  endif()
  file(READ "${anchors}" anchor_text)
  file(READ "${cert}" ca_text)
  set(out "${dir}/anchors-with-test-ca.pem")
  file(WRITE "${out}.tmp" "${anchor_text}\n${ca_text}")
  file(COPY_FILE "${out}.tmp" "${out}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out}.tmp")
  message(WARNING "QUILLON_TEST_CA is on: this build trusts a CA whose key is in ${dir}. Not for users.")
  set(QUILLON_TEST_CA_CERT "${cert}" CACHE INTERNAL "")
  set(QUILLON_TEST_CA_KEY "${key}" CACHE INTERNAL "")
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
