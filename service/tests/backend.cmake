# The backend report tests run a cpp-httplib backend on 127.0.0.1 (compiled library with its pkg-config flags).
if(TARGET service_backend_test)
  pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(service_backend_test PRIVATE PkgConfig::CPPHTTPLIB OpenSSL::SSL OpenSSL::Crypto)
endif()
