#include "detection/scan/findings.hpp"

namespace qm {

std::pair<std::string, std::optional<std::string>> sig_to_strings(const SignatureInfo& info) {
  const char* status = "unsigned";
  switch (info.status) {
    case SigStatus::Unsigned:
      status = "unsigned";
      break;
    case SigStatus::Valid:
      status = "valid";
      break;
    case SigStatus::Invalid:
      status = "invalid";
      break;
  }
  return {status, info.publisher};
}

}  // namespace qm
