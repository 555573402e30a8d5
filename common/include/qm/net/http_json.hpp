// Reading a JSON record from a successful backend answer.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qm/base/error.hpp"
#include "qm/json.hpp"
#include "qm/net/http.hpp"

namespace qm {

// The outer text of every failure to read a 2xx body as the expected record.
inline constexpr std::string_view kDecodeBodyError = "error decoding response body";

// Reads the whole body of `response` (within the request's bound) and hands it to `read`, which gives a Result and
// may keep the body; a body that cannot be read, or that `read` refuses, fails with "error decoding response body"
// over the read error or `read`'s message. That message may quote the body, so it is shown as shown_backend_text
// shows a backend text (`secrets` masked, cut).
template <class F>
auto decode_body_with(HttpResponse& response, BodySecrets secrets, F&& read)
    -> std::invoke_result_t<F&, std::string&&> {
  Result<std::string> body = response.bytes();
  if (!body) return fail(std::move(body.error()).context(std::string(kDecodeBodyError)));
  auto record = read(std::move(*body));
  if (!record) {
    return fail(Error(shown_backend_text(record.error().message(), secrets)).context(std::string(kDecodeBodyError)));
  }
  return record;
}

// decode_body_with reading the body as one T.
template <class T>
Result<T> decode_json_body(HttpResponse& response, BodySecrets secrets,
                           const json::Reader<T>& reader = json::reader_for<T>()) {
  return decode_body_with(response, secrets, [&reader](std::string&& body) { return read_json<T>(body, reader); });
}

}  // namespace qm
