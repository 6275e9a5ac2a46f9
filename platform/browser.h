#pragma once
// Opening a web address in the user's default browser.

#include <string>

namespace platform {

class BrowserLauncher {
 public:
  virtual ~BrowserLauncher() = default;
  // True when the request to open `url` was handed over; says nothing about the page.
  virtual bool Open(const std::string& url) = 0;
};

// The desktop's opener: `xdg-open <url>` started directly (no shell) and not waited for; a
// background thread reaps it when it ends.
class DesktopBrowser final : public BrowserLauncher {
 public:
  bool Open(const std::string& url) override;
};

}  // namespace platform
