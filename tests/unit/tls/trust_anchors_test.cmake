# cmake -DWORK_DIR=<scratch folder> -P trust_anchors_test.cmake
#
# Chooses the trust anchors as the configuration does, on a made-up machine under WORK_DIR:
# the ca-certificates package's Mozilla roots, and a CA that the administrator added the
# usual way (a .crt file in /usr/local/share/ca-certificates, then update-ca-certificates,
# which merges it into /etc/ssl/certs/ca-certificates.crt). The machine's own CA store is
# never touched.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/TrustAnchors.cmake")

file(REMOVE_RECURSE "${WORK_DIR}")
set(machine "${WORK_DIR}/machine")
set(mozilla "${machine}/usr/share/ca-certificates/mozilla")

function(pem name out_var)
  set(${out_var} "-----BEGIN CERTIFICATE-----\n${name}\n-----END CERTIFICATE-----\n" PARENT_SCOPE)
endfunction()
pem(MozillaRootA root_a)
pem(MozillaRootB root_b)
pem(OfficeProxyCA office)
file(WRITE "${mozilla}/Root_A.crt" "${root_a}")
file(WRITE "${mozilla}/Root_B.crt" "${root_b}")
file(WRITE "${mozilla}/README" "not a certificate")
file(WRITE "${machine}/usr/local/share/ca-certificates/office-proxy.crt" "${office}")
file(WRITE "${machine}/etc/ssl/certs/ca-certificates.crt" "${root_a}${root_b}${office}")

function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}: got '${actual}', expected '${expected}'")
  endif()
endfunction()

# The default: the package's roots, gathered into the build folder, and nothing else.
quillon_trust_anchors(pem_file count ANCHORS "" MOZILLA_ROOTS "${mozilla}" OUT "${WORK_DIR}/anchors.pem")
expect("default file" "${pem_file}" "${WORK_DIR}/anchors.pem")
expect("default count" "${count}" 2)
file(READ "${pem_file}" embedded)
string(FIND "${embedded}" "OfficeProxyCA" office_at)
expect("the administrator's CA" "${office_at}" -1)
string(FIND "${embedded}" "MozillaRootA" a_at)
string(FIND "${embedded}" "MozillaRootB" b_at)
if(a_at EQUAL -1 OR b_at EQUAL -1)
  message(FATAL_ERROR "a Mozilla root is missing:\n${embedded}")
endif()

# A bundle given by hand is taken as it is.
set(given "${WORK_DIR}/given.pem")
file(WRITE "${given}" "${root_b}${office}")
quillon_trust_anchors(pem_file count ANCHORS "${given}" MOZILLA_ROOTS "${mozilla}" OUT "${WORK_DIR}/anchors.pem")
expect("given file" "${pem_file}" "${given}")
expect("given count" "${count}" 2)
