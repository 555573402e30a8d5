// Test support: a test CA and server certificates for TLS servers on 127.0.0.1, made with the openssl command
// into a temporary directory: "ca" and "other_ca", "server" (for 127.0.0.1 and localhost, signed by ca) and
// "wrong_host" (for other.invalid). Files: {name}.pem and {name}.key; certdir() holds ca.pem hashed.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace qm::test {

class Pki {
 public:
  Pki() {
    make_ca("ca");
    make_ca("other_ca");
    make_cert("server", "ca", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    make_cert("wrong_host", "ca", "subjectAltName=DNS:other.invalid");
    std::filesystem::create_directory(dir_.path() / "certdir");
    std::filesystem::copy_file(path("ca.pem"), dir_.path() / "certdir" / "ca.pem");
    run(fmt::format("openssl rehash '{}'", (dir_.path() / "certdir").string()));
  }
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string certdir() const { return (dir_.path() / "certdir").string(); }

 private:
  void run(const std::string& cmd) {
    std::string full = fmt::format("cd '{}' && {} >/dev/null 2>&1", dir_.path().string(), cmd);
    if (std::system(full.c_str()) != 0) {
      ADD_FAILURE() << "command failed: " << cmd;
    }
  }
  void make_ca(const std::string& name) {
    run(fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}.key -out {0}.pem "
        "-days 2 -subj '/CN=QuillMarch test {0}' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign",
        name));
  }
  void make_cert(const std::string& name, const std::string& ca, const std::string& san) {
    std::ofstream(dir_.path() / (name + ".ext")) << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    run(
        fmt::format("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}.key -out {0}.csr "
                    "-subj '/CN={0}'",
                    name));
    run(
        fmt::format("openssl x509 -req -in {0}.csr -CA {1}.pem -CAkey {1}.key -CAcreateserial -out {0}.pem -days 2 "
                    "-extfile {0}.ext",
                    name, ca));
  }
  TempDir dir_;
};

}  // namespace qm::test
