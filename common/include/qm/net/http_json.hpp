// Reading a JSON record from a successful backend answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "qm/base/error.hpp"
#include "qm/json.hpp"
#include "qm/net/http.hpp"

namespace qm {

// The outer text of every failure to read a 2xx body as the expected record.
inline constexpr std::string_view kDecodeBodyError = "error decoding response body";

// Reads the whole body of `response` (within the request's bound) as a T; a body that cannot be read or is not a T
// fails with "error decoding response body" over the read error or the JSON reader's message. The reader's
// message may quote the body, so it is shown as shown_backend_text shows a backend text (`secrets` masked, cut).
template <class T>
Result<T> decode_json_body(HttpResponse& response, BodySecrets secrets,
                           const json::Reader<T>& reader = json::reader_for<T>()) {
  Result<std::string> body = response.bytes();
  if (!body) return fail(std::move(body.error()).context(std::string(kDecodeBodyError)));
  Result<T> record = read_json<T>(*body, reader);
  if (!record) {
    return fail(Error(shown_backend_text(record.error().message(), secrets)).context(std::string(kDecodeBodyError)));
  }
  return record;
}

}  // namespace qm
