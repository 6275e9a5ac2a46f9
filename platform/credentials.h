#pragma once
// Secrets kept by the desktop's credential service. The real backend speaks to the Secret
// Service (libsecret) and never falls back to a file: when no service answers, a write fails.
// The in-memory backend stands in for it in unit tests.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Stores `secret` (any bytes) under `target`, replacing an entry of the same target.
  // True when the service confirmed the write.
  virtual bool Write(const std::string& target, const std::string& user,
                     const std::string& secret) = 0;
  // The secret stored under `target`; empty when there is none or the service failed.
  virtual std::string Read(const std::string& target) = 0;
  // Removes every entry of `target`; a missing entry is not an error.
  virtual void Delete(const std::string& target) = 0;
};

// The Secret Service of the user's session: one schema whose attributes are the target name
// and the user, the label is the target name, items go to the default collection. Every call
// ends within `timeout` (the call is cancelled then and counts as failed); Cancel() makes the
// running call and every later one fail at once. Calls are serialised.
class SecretServiceBackend final : public CredentialBackend {
 public:
  explicit SecretServiceBackend(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~SecretServiceBackend() override;
  SecretServiceBackend(const SecretServiceBackend&) = delete;
  SecretServiceBackend& operator=(const SecretServiceBackend&) = delete;

  bool Write(const std::string& target, const std::string& user,
             const std::string& secret) override;
  std::string Read(const std::string& target) override;
  void Delete(const std::string& target) override;

  void Cancel();

 private:
  std::chrono::milliseconds timeout_;
  std::mutex call_mutex_;        // one call at a time
  std::mutex cancel_mutex_;      // guards current_
  void* current_ = nullptr;      // the GCancellable of the running call
  std::atomic<bool> cancelled_{false};

  friend struct SecretCall;
};

// Entries kept in memory, for tests. SetWritable(false) makes writes fail like a service
// that refuses them.
class MemoryCredentialBackend final : public CredentialBackend {
 public:
  bool Write(const std::string& target, const std::string& user,
             const std::string& secret) override;
  std::string Read(const std::string& target) override;
  void Delete(const std::string& target) override;

  void SetWritable(bool writable);
  // The user name stored with `target` ("" when there is no entry).
  std::string UserOf(const std::string& target) const;
  std::size_t size() const;

 private:
  struct Entry {
    std::string user;
    std::string secret;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  bool writable_ = true;
};

// Overwrites the text's bytes with zeros (not optimised away) and empties it.
void WipeSecret(std::string& secret);

}  // namespace platform
