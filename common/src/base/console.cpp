#include "qm/base/console.hpp"

#include <cstdio>
#include <string>

namespace qm {
namespace {
void print_line(std::FILE* stream, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  if (stream == stderr) std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}
}  // namespace

void out_line(std::string_view text) { print_line(stdout, text); }
void err_line(std::string_view text) { print_line(stderr, text); }

}  // namespace qm
