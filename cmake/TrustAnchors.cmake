# The TLS trust anchors compiled into the program: the public web roots and nothing else.
#
# quillon_trust_anchors(<pem_file_var> <count_var> ANCHORS <file or empty> MOZILLA_ROOTS <dir> OUT <file>)
#   With ANCHORS set, that PEM file is taken as it is. Otherwise the Mozilla roots that
#   Debian's ca-certificates package ships, one .crt file each in MOZILLA_ROOTS, are gathered
#   into OUT (rewritten only when they change). Never the system's merged bundle
#   (/etc/ssl/certs/ca-certificates.crt): update-ca-certificates adds to it every CA that an
#   administrator put in /usr/local/share/ca-certificates, and a build would hand those to
#   every user of the program. Sets <pem_file_var> to the file to embed and <count_var> to the
#   number of certificates in it.
function(quillon_trust_anchors pem_file_var count_var)
  cmake_parse_arguments(ARG "" "ANCHORS;MOZILLA_ROOTS;OUT" "" ${ARGN})
  if(ARG_ANCHORS)
    if(NOT EXISTS "${ARG_ANCHORS}")
      message(FATAL_ERROR "QUILLON_TRUST_ANCHORS: ${ARG_ANCHORS} does not exist")
    endif()
    file(READ "${ARG_ANCHORS}" bundle)
    set(pem_file "${ARG_ANCHORS}")
  else()
    if(CMAKE_SCRIPT_MODE_FILE)
      file(GLOB roots "${ARG_MOZILLA_ROOTS}/*.crt")
    else()
      # A changed set of roots (a new ca-certificates package) re-runs the configuration.
      file(GLOB roots CONFIGURE_DEPENDS "${ARG_MOZILLA_ROOTS}/*.crt")
    endif()
    list(SORT roots)
    set(bundle "")
    foreach(root IN LISTS roots)
      file(READ "${root}" pem)
      string(APPEND bundle "${pem}\n")
    endforeach()
    file(WRITE "${ARG_OUT}.tmp" "${bundle}")
    file(COPY_FILE "${ARG_OUT}.tmp" "${ARG_OUT}" ONLY_IF_DIFFERENT)
    file(REMOVE "${ARG_OUT}.tmp")
    set(pem_file "${ARG_OUT}")
  endif()
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" found "${bundle}")
  list(LENGTH found count)
  if(count EQUAL 0)
    if(ARG_ANCHORS)
      message(FATAL_ERROR "QUILLON_TRUST_ANCHORS: no certificates in ${ARG_ANCHORS}")
    endif()
    message(FATAL_ERROR "No Mozilla root certificates in ${ARG_MOZILLA_ROOTS}: install ca-certificates, "
                        "or give a PEM bundle of roots with -DQUILLON_TRUST_ANCHORS=...")
  endif()
  set(${pem_file_var} "${pem_file}" PARENT_SCOPE)
  set(${count_var} ${count} PARENT_SCOPE)
endfunction()
