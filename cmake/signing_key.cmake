# The Ed25519 public key that verifies signed manifests is a build setting.
# Without QM_PUBKEY_PEM a test key pair is generated once in the build tree;
# the private half stays there for the test backend and is never committed.
#
# A key from the build tree is fit for tests only: whoever reads the build folder can sign updates that such a
# program installs and runs as root. cpack therefore refuses to package it unless the build is a test build
# (QM_TEST_BUILD), whose packages carry the version suffix "~test" (see packaging/cpack_checks.cmake.in).
option(QM_TEST_BUILD "Package a test build: allows a key generated in the build tree, package version ends in ~test"
       OFF)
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
# A QM_PUBKEY_PEM that names the generated key (or any file in its folder) is that key all the same.
file(REAL_PATH ${QM_EFFECTIVE_PUBKEY_PEM} qm_pubkey_real)
file(REAL_PATH ${QM_TEST_KEY_DIR} qm_test_key_dir_real)
cmake_path(IS_PREFIX qm_test_key_dir_real "${qm_pubkey_real}" NORMALIZE QM_KEY_FROM_BUILD_TREE)
# So is a copy of it kept elsewhere.
if(NOT QM_KEY_FROM_BUILD_TREE AND EXISTS ${QM_TEST_KEY_DIR}/public_key.pem)
  file(SHA256 ${QM_TEST_KEY_DIR}/public_key.pem qm_test_key_hash)
  file(SHA256 ${QM_EFFECTIVE_PUBKEY_PEM} qm_pubkey_hash)
  if(qm_test_key_hash STREQUAL qm_pubkey_hash)
    set(QM_KEY_FROM_BUILD_TREE ON)
  endif()
endif()
if(QM_TEST_BUILD)
  message(WARNING "QM_TEST_BUILD is on: this is a test build. Its packages are versioned "
                  "${PROJECT_VERSION}~test and trust the key ${QM_EFFECTIVE_PUBKEY_PEM}; never install them on a "
                  "machine in service.")
endif()
file(READ ${QM_EFFECTIVE_PUBKEY_PEM} QM_PUBKEY_PEM_TEXT)
string(STRIP "${QM_PUBKEY_PEM_TEXT}" QM_PUBKEY_PEM_TEXT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_EFFECTIVE_PUBKEY_PEM})
configure_file(${CMAKE_CURRENT_LIST_DIR}/builtin_key.hpp.in ${CMAKE_BINARY_DIR}/generated/qm/trust/builtin_key.hpp @ONLY)
