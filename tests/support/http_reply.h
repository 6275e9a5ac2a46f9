#pragma once
// A canned HttpResponse as the request helper would return it for a status and a body.

#include <string>

#include "capture/common/http.h"

namespace qvtest {

inline omb::HttpResponse Reply(int status, std::string body, std::string error = "") {
  omb::HttpResponse r;
  r.ok = status >= 200 && status <= 299;
  r.status = status;
  r.body = std::move(body);
  r.error = error.empty() && !r.ok ? "HTTP " + std::to_string(status) : error;
  return r;
}

}  // namespace qvtest
