#pragma once
// A stand-in for the user's browser in the browser sign-in: it takes the start address, reads
// the redirect target the service would send it back to, and delivers a scripted request to
// that loopback address from a thread of its own.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser.h"

namespace qvtest {

class FakeBrowser final : public platform::BrowserLauncher {
 public:
  // The packets to send to the start address's redirect_uri, given the start address. An
  // empty list connects and sends nothing. Packets are sent 50 ms apart.
  using Script = std::function<std::vector<std::string>(const std::string& start_url)>;

  // Sends `query` to the redirect target as one GET request.
  static Script Callback(std::string query);
  // Loads the start page (an http address on this machine, such as the fake cloud server)
  // and follows its redirect to the callback address.
  static Script FollowStartPage();

  explicit FakeBrowser(Script script = {}) : script_(std::move(script)) {}
  ~FakeBrowser() override;

  bool Open(const std::string& url) override;

  void set_open_result(bool ok) { open_result_ = ok; }
  // Only record the address; never connect (the service never sends the user back).
  void set_stay_away(bool v) { stay_away_ = v; }
  // Waits for the delivery thread, then returns what the listener answered.
  std::string Answer();
  std::vector<std::string> opened() const;

  // "GET /oauth/callback?<query> HTTP/1.1" with a Host header, as one packet.
  static std::string CallbackRequest(const std::string& redirect_uri, const std::string& query,
                                     const std::string& method = "GET");
  // The value of `key` in the query of `url`, decoded.
  static std::string QueryValue(const std::string& url, const std::string& key);

 private:
  Script script_;
  bool open_result_ = true;
  bool stay_away_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::string answer_;
  std::thread thread_;
};

}  // namespace qvtest
