# The enrolment test runs a cpp-httplib server on 127.0.0.1. Debian ships cpp-httplib as a compiled library; its
# pkg-config file carries the feature macros the header must be read with.
if(TARGET service_enrol_test)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(service_enrol_test PRIVATE PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto)
endif()
