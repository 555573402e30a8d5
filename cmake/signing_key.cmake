# The Ed25519 public key that verifies signed manifests is a build setting.
# Without QM_PUBKEY_PEM a test key pair is generated once in the build tree;
# the private half stays there for the test backend and is never committed.
set(QM_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/test-keys)
if(QM_PUBKEY_PEM STREQUAL "")
  find_program(OPENSSL_BIN openssl REQUIRED)
  file(MAKE_DIRECTORY ${QM_TEST_KEY_DIR})
  if(NOT EXISTS ${QM_TEST_KEY_DIR}/signing_key.pem)
    execute_process(
      COMMAND ${OPENSSL_BIN} genpkey -algorithm ed25519 -out ${QM_TEST_KEY_DIR}/signing_key.pem
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not generate the test signing key")
    endif()
  endif()
  execute_process(
    COMMAND ${OPENSSL_BIN} pkey -in ${QM_TEST_KEY_DIR}/signing_key.pem -pubout -out ${QM_TEST_KEY_DIR}/public_key.pem
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not derive the test public key")
  endif()
  set(QM_EFFECTIVE_PUBKEY_PEM ${QM_TEST_KEY_DIR}/public_key.pem)
  set(QM_TEST_SIGNING_KEY ${QM_TEST_KEY_DIR}/signing_key.pem)
else()
  set(QM_EFFECTIVE_PUBKEY_PEM ${QM_PUBKEY_PEM})
  set(QM_TEST_SIGNING_KEY "")
endif()
file(READ ${QM_EFFECTIVE_PUBKEY_PEM} QM_PUBKEY_PEM_TEXT)
string(STRIP "${QM_PUBKEY_PEM_TEXT}" QM_PUBKEY_PEM_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_EFFECTIVE_PUBKEY_PEM})
configure_file(${CMAKE_CURRENT_LIST_DIR}/builtin_key.hpp.in ${CMAKE_BINARY_DIR}/generated/qm/trust/builtin_key.hpp @ONLY)
