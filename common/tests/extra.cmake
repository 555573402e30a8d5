# The HTTP client test runs cpp-httplib servers (plain and TLS) on 127.0.0.1. Debian ships cpp-httplib as a
# compiled library; its pkg-config file carries the feature macros the header must be read with.
if(TARGET common_http_test)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(common_http_test PRIVATE PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto)
endif()
