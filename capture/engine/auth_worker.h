#pragma once
// The sign-in session's slow work on a thread of its own. Signing in (the network, and up to
// three minutes of waiting for the browser), signing out, refreshing the token and the token
// decisions at start-up and after a new cloud address all talk to the cloud service or to the
// desktop's credential service, either of which may not answer for seconds. The capture tick
// only hands requests over and goes on reading the simulator; what they lead to comes back
// through the sign-in session's status record and the upload worker's bearer.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/thread.h"

namespace omb {

enum class HostAuthCommand : std::int32_t {
  none = 0,
  password_sign_in = 1,
  google_sign_in = 2,
  sign_out = 3,
};

class AuthWorker {
 public:
  // Work for the thread, run in this order: the start-up token decision, a new cloud
  // address, a sign-in command, a token refresh.
  struct Request {
    bool apply_auth_mode = false;
    bool has_base_url = false;
    std::string base_url;
    HostAuthCommand command = HostAuthCommand::none;
    std::string email;
    std::string password;
    bool refresh = false;

    bool empty() const {
      return !apply_auth_mode && !has_base_url && command == HostAuthCommand::none && !refresh;
    }
  };
  using Runner = std::function<void(Request&)>;

  AuthWorker() = default;
  ~AuthWorker();
  AuthWorker(const AuthWorker&) = delete;
  AuthWorker& operator=(const AuthWorker&) = delete;

  // Starts the thread, which hands each request to `runner`. False when it cannot be started
  // (or already runs).
  bool Start(Runner runner);
  // Adds `request` to the pending work: a sign-in command replaces the one pending (only the
  // last one the user asked for runs), a cloud address the address pending; the start-up
  // decision and the refresh are done once however often they are asked for. Never waits for
  // the work itself.
  void Post(Request request);
  // Drops what is pending and joins the thread. A request that is running must end by itself
  // (the caller aborts its network and credential calls first).
  void Stop();
  // Waits until nothing is pending or running; false when `timeout` passes first.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void Main();
  static void Wipe(Request& request);

  Runner runner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Request pending_;
  bool running_request_ = false;
  bool stopping_ = false;
  bool started_ = false;
  platform::NamedThread thread_;
};

}  // namespace omb
