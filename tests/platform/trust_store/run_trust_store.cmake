# The Windows trust store's backend against the build machine's OpenSSL, in the wine prefix of
# the environment (scripts/test-windows makes a throwaway one). A root CA goes into the
# machine's Root store and an intermediate CA it signed into the user's CA store; a second
# root into the user's Root store and also into the machine's Disallowed store; a third root
# nowhere. The backend's file must verify a server certificate of the intermediate (so both
# stores were read) and neither of the others' servers. QUORVANE_CA_BUNDLE, set, is the path
# the channels get instead.
#   cmake -DOPENSSL=<openssl> -DEMULATOR=<wine or empty> -DPROBE=<trust_store_probe.exe>
#         -DWORK_DIR=<dir> -P run_trust_store.cmake
cmake_minimum_required(VERSION 3.21)
if(NOT OPENSSL)
  message(FATAL_ERROR "openssl not found on the build machine")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

# Runs a command in WORK_DIR; its standard output in run_output, its status in run_result.
# EXPECT_FAILURE: a status of 0 is the failure.
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "EXPECT_FAILURE" "" "")
  execute_process(COMMAND ${arg_UNPARSED_ARGUMENTS} WORKING_DIRECTORY ${WORK_DIR}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(arg_EXPECT_FAILURE AND result EQUAL 0)
    message(FATAL_ERROR "succeeded, but must fail: ${arg_UNPARSED_ARGUMENTS}\n${output}${errors}")
  elseif(NOT arg_EXPECT_FAILURE AND NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${arg_UNPARSED_ARGUMENTS}\n${output}${errors}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

set(key_options -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
function(make_root name)
  run(${OPENSSL} req -x509 ${key_options} -days 2 -subj "/CN=Quorvane test ${name}"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      -keyout ${name}.key -out ${name}.pem)
endfunction()
# A certificate signed by issuer: a CA (is_ca TRUE) or a TLS server for localhost.
function(make_signed name issuer is_ca)
  if(is_ca)
    set(extensions "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
  else()
    set(extensions "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
  endif()
  file(WRITE ${WORK_DIR}/${name}.ext "${extensions}")
  run(${OPENSSL} req -new ${key_options} -subj "/CN=Quorvane test ${name}" -keyout ${name}.key -out ${name}.csr)
  run(${OPENSSL} x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key -CAcreateserial -days 2
      -extfile ${name}.ext -out ${name}.pem)
endfunction()

make_root(root)
make_signed(intermediate root TRUE)
make_signed(server intermediate FALSE)
make_root(distrusted)
make_signed(distrusted-server distrusted FALSE)
make_root(stranger)
make_signed(stranger-server stranger FALSE)

run(${EMULATOR} ${PROBE} store system-store.pem machine:ROOT:root.pem user:CA:intermediate.pem
    user:ROOT:distrusted.pem machine:Disallowed:distrusted.pem)
string(STRIP "${run_output}" written)
if(NOT written MATCHES "[\\/]quorvane-trust-[0-9]+\\.pem$")
  message(FATAL_ERROR "the store's file is not the process's own in the temporary folder: ${written}")
endif()

# Only the file, not OpenSSL's default folder or store.
set(verify ${OPENSSL} verify -CAfile system-store.pem -no-CApath -no-CAstore)
run(${verify} server.pem)
run(${verify} distrusted-server.pem EXPECT_FAILURE)
run(${verify} stranger-server.pem EXPECT_FAILURE)
# The root alone does not make the chain: the file's intermediate, from the CA store, did.
run(${OPENSSL} verify -CAfile root.pem -no-CApath -no-CAstore server.pem EXPECT_FAILURE)

run(${CMAKE_COMMAND} -E env "QUORVANE_CA_BUNDLE=C:\\bundle.pem" ${EMULATOR} ${PROBE} choice)
string(STRIP "${run_output}" chosen)
if(NOT chosen STREQUAL "C:\\bundle.pem")
  message(FATAL_ERROR "with QUORVANE_CA_BUNDLE set the channels get ${chosen}")
endif()
run(${CMAKE_COMMAND} -E env --unset=QUORVANE_CA_BUNDLE ${EMULATOR} ${PROBE} choice)
string(STRIP "${run_output}" chosen)
if(NOT chosen MATCHES "[\\/]quorvane-trust-[0-9]+\\.pem$")
  message(FATAL_ERROR "without QUORVANE_CA_BUNDLE the channels get ${chosen}, not the system store's file")
endif()
message(STATUS "the system store's file verifies the stores' chain and no other")
