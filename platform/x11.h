#pragma once
// The X11 base every window of the program is built on: Xlib's thread support switched on
// once, error handlers that log and return instead of ending the process, and connections
// whose loss ends their user's drawing, never the process.
//
// Each thread that draws opens a connection of its own; a connection is used by one thread
// at a time. This header does not include Xlib (its macros clash with ordinary names); the
// sources that talk to the server include <X11/Xlib.h> themselves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

struct _XDisplay;  // Xlib's Display

namespace platform::x11 {

// Once per process, from any thread, any number of times: XInitThreads and the two error
// handlers. OpenConnection calls it; call it yourself before any other Xlib use.
void Init();

// Where the handlers' lines go: standard error until a sink is set. The sink may be called on
// any thread that talks to a server, and must not call Xlib. Null restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

// A connection to an X server. Closing it (the destructor) is safe also after the server went
// away.
class Connection {
 public:
  // Connects to `display_name`, or to $DISPLAY when it is empty. Null when there is no
  // display name or no server answers; nothing is logged then. Blocks SIGPIPE on the calling
  // thread (the thread that uses the connection), so a server that dies while a request is
  // being written cannot end the process.
  static std::unique_ptr<Connection> Open(std::string_view display_name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return display_; }
  // The socket, readable when the server has sent something.
  int fd() const;
  // True once the connection to the server broke. Every later request is ignored by Xlib;
  // the owner should stop drawing and close the connection.
  bool lost() const;

  // The connection's state that the X library's error handlers reach (internal).
  struct LostFlag;

 private:
  explicit Connection(_XDisplay* display);
  _XDisplay* display_;
  std::unique_ptr<LostFlag> lost_;
};

enum class WaitResult {
  Timeout,  // nothing arrived in time
  XInput,   // events wait in the connection's queue (or on its socket)
  Fd,       // the other descriptor became readable
  Lost,     // the connection is gone
};

// Sends the requests waiting in the connection's output buffer; none waiting, no system call.
// Unlike XFlush it does not read the connection afterwards (XFlush does, a read that finds
// nothing in nearly every frame): what the server sent stays on the socket until a wait sees it.
void SendRequests(Connection& connection);

// Flushes the connection's output, then waits until it has events queued, `other_fd` is
// readable, or `timeout` has passed (milliseconds::max(): no time limit). `other_fd` -1 waits
// on the connection alone. Events
// already queued count at once; the other descriptor is reported first when both are ready.
// What the server sent is read into the event queue before XInput is returned, so the caller
// can drain it with XEventsQueued(display, QueuedAlready) and XNextEvent without further
// system calls.
WaitResult Wait(Connection& connection, int other_fd, std::chrono::milliseconds timeout);

// Records X errors raised by this thread's requests while it lives instead of logging them
// (for requests whose failure the caller handles, such as attaching shared memory). Traps
// nest; the innermost one records.
class ErrorTrap {
 public:
  explicit ErrorTrap(Connection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to process every request sent so far, then returns the first error
  // code recorded (0 when none). A lost connection counts as an error (code 255).
  int Sync();
  int first_error() const { return first_error_; }

 private:
  friend struct TrapAccess;
  Connection& connection_;
  ErrorTrap* outer_;
  int first_error_ = 0;
};

// libXext and libXfixes keep one process-wide list of connections per extension and read its
// most recently used entry without a lock, so a call into an extension on one thread can read
// the entry another thread's closing connection is freeing. Hold this lock around every call
// into MIT-SHM, XFixes, SHAPE or RandR; closing a Connection takes it too. Never hold it across a wait.
std::unique_lock<std::mutex> LockExtensions();

// How many X errors the handlers have seen in this process (for tests and diagnostics).
std::uint64_t ErrorCount();

}  // namespace platform::x11
