#pragma once
// The tests run as root, who may read and write any file whatever its mode or owner. What an
// ordinary user meets (a file of another user, a mode taken away) is shown by taking root's
// power over file modes away from one thread for a while.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qvtest {

// Why a file cannot be given to `uid` here, tried on a file of its own in `folder`; "" when it
// can. Root may not everywhere: a container's root without CAP_CHOWN, or the root of a user
// namespace in which `uid` has no number outside; a test that needs it reports itself skipped.
inline std::string CannotGiveFilesTo(uid_t uid, const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / ".give-away-probe";
  std::ofstream(probe).close();
  std::string why;
  if (::chown(probe.c_str(), uid, uid) != 0) why = std::strerror(errno);
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return why;
}

// While it lives, the thread that made it, and the threads that thread starts, are subject to
// file modes as any user but root is: it drops the effective capabilities that override them
// (capabilities are per thread; a new thread takes its maker's). obeyed() is false when they
// could not be dropped while running as root: the modes then hold nothing back, and a test
// that needs them reports itself skipped.
class ObeyFileModes {
 public:
  ObeyFileModes() {
    if (::geteuid() != 0) {
      obeyed_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    std::copy(std::begin(saved_), std::end(saved_), std::begin(data));
    // CAP_CHOWN too: SQLite running as root gives the files it opens beside a database to the
    // database's owner.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN}) {
      data[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
    }
    dropped_ = obeyed_ = ::syscall(SYS_capset, &header_, data) == 0;
  }
  ~ObeyFileModes() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  ObeyFileModes(const ObeyFileModes&) = delete;
  ObeyFileModes& operator=(const ObeyFileModes&) = delete;

  bool obeyed() const { return obeyed_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3] = {};
  bool dropped_ = false;
  bool obeyed_ = false;
};

}  // namespace qvtest
