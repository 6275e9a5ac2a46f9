/*
 * Stores, looks up and deletes secrets through libsecret, and keeps an in-memory map behind the
 * same interface. A Secret Service operation builds an attribute table, lets SecretCall::Run drive
 * one asynchronous call on a private main context, and hands the result to the matching finish
 * function. call_mutex_ is held for the whole operation, while cancel_mutex_ covers just the
 * pointer to the running call's cancellable, so Cancel gets through while an operation waits.
 * Failures come back as false or an empty string, and the library's error text is dropped.
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>
#include <string.h>

#include "platform/utf8.h"

namespace platform {
namespace {

const SecretSchema* CredentialSchema() {
  // Static, because asynchronous calls are handed a pointer to it. The entry with the null name
  // ends the attribute list.
  static const SecretSchema schema = {
      "com.quorvalen.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// D-Bus carries only valid UTF-8; names are converted the way every other text is.
GHashTable* Attributes(const std::string& target, const std::string* user) {
  // The table frees keys and values with g_free, so each string goes in as a g_strdup copy. The
  // caller drops the table with g_hash_table_unref.
  GHashTable* attrs = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(attrs, g_strdup("target"),
                      g_strdup(ReplaceInvalidUtf8(target).c_str()));
  // Without a user the table matches on the target alone, so Read and Delete find an entry
  // whatever user it was written with.
  if (user != nullptr) {
    g_hash_table_insert(attrs, g_strdup("user"), g_strdup(ReplaceInvalidUtf8(*user).c_str()));
  }
  return attrs;
}

// Where OnFinished leaves the outcome of one call. It lives on Run's stack, which is sound because
// Run does not return before `done` is set.
struct Pending {
  bool done = false;
  GAsyncResult* result = nullptr;
};

void OnFinished(GObject*, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // GIO lends the result for the length of the callback; the extra reference keeps it alive for
  // the finish function, and the operation that called Run drops it.
  pending->result = G_ASYNC_RESULT(g_object_ref(result));
  pending->done = true;
}

// Fires on the private context when the time is up. Cancelling does not end Run's loop directly:
// the call completes with an error and OnFinished then sets `done`.
gboolean OnDeadline(gpointer data) {
  g_cancellable_cancel(G_CANCELLABLE(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

// One asynchronous libsecret call run on a private main context until it finishes, is
// cancelled or its deadline passes (which cancels it). The result is released by the caller.
struct SecretCall {
  // `start` must launch one call that ends in OnFinished with the given Pending, or the loop has
  // nothing to wait for. Null comes back when the backend was cancelled beforehand, and `start`
  // has not run then.
  template <class Start>
  static GAsyncResult* Run(SecretServiceBackend& backend, Start start) {
    if (backend.cancelled_.load()) return nullptr;
    GMainContext* context = g_main_context_new();
    // A GIO call reports to the context that is thread-default when it starts, so this push has to
    // precede `start`. No main loop of the application is needed.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    {
      std::lock_guard<std::mutex> lock(backend.cancel_mutex_);
      backend.current_ = cancellable;
    }
    // Second look at the flag: a Cancel that ran after the first check but before current_ was set
    // found nothing to cancel. As Cancel sets the flag before it takes the lock, one of the two
    // sides notices the other.
    if (backend.cancelled_.load()) g_cancellable_cancel(cancellable);

    GSource* deadline = g_timeout_source_new(static_cast<guint>(backend.timeout_.count()));
    g_source_set_callback(deadline, OnDeadline, cancellable, nullptr);
    g_source_attach(deadline, context);

    Pending pending;
    start(cancellable, &pending);
    // A cancelled call still completes (with an error), so this loop always ends.
    while (!pending.done) g_main_context_iteration(context, TRUE);

    // The timer holds a bare pointer to the cancellable, so it goes before the cancellable is
    // released.
    g_source_destroy(deadline);
    g_source_unref(deadline);
    {
      // Cleared under the lock before the unref below, so Cancel cannot touch a freed object.
      std::lock_guard<std::mutex> lock(backend.cancel_mutex_);
      backend.current_ = nullptr;
    }
    g_object_unref(cancellable);
    // Let finished sources run their clean-up before the context goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return pending.result;
  }
};

// A zero or negative time-out becomes 1 ms, because the timer takes an unsigned count: -5 would
// turn into 4294967291 ms, about 49 days.
SecretServiceBackend::SecretServiceBackend(std::chrono::milliseconds timeout)
    : timeout_(timeout.count() > 0 ? timeout : std::chrono::milliseconds(1)) {}

SecretServiceBackend::~SecretServiceBackend() = default;

void SecretServiceBackend::Cancel() {
  // Nothing here clears the flag again, so the backend stays cancelled for good. call_mutex_ is
  // left alone, as the running operation holds it until it ends.
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(cancel_mutex_);
  if (current_ != nullptr) g_cancellable_cancel(G_CANCELLABLE(current_));
}

bool SecretServiceBackend::Write(const std::string& target, const std::string& user,
                                 const std::string& secret) {
  std::lock_guard<std::mutex> lock(call_mutex_);
  const std::string label = ReplaceInvalidUtf8(target);
  GHashTable* attrs = Attributes(target, &user);
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        "text/plain");
  GAsyncResult* result = SecretCall::Run(*this, [&](GCancellable* c, Pending* p) {
    secret_password_storev_binary(CredentialSchema(), attrs, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, c, OnFinished, p);
  });
  // Run returns after the call has completed, so the value and the table can go before the finish
  // function is called.
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  if (result == nullptr) return false;
  GError* error = nullptr;
  const bool ok = secret_password_store_finish(result, &error) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(result);
  return ok;
}

std::string SecretServiceBackend::Read(const std::string& target) {
  std::lock_guard<std::mutex> lock(call_mutex_);
  GHashTable* attrs = Attributes(target, nullptr);
  GAsyncResult* result = SecretCall::Run(*this, [&](GCancellable* c, Pending* p) {
    secret_password_lookupv(CredentialSchema(), attrs, c, OnFinished, p);
  });
  g_hash_table_unref(attrs);
  if (result == nullptr) return {};
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(result, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(result);
  std::string secret;
  if (value != nullptr) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length is used rather than a terminator, so null bytes inside the secret survive.
    if (bytes != nullptr && length > 0) secret.assign(bytes, length);
    secret_value_unref(value);
  }
  return secret;
}

void SecretServiceBackend::Delete(const std::string& target) {
  std::lock_guard<std::mutex> lock(call_mutex_);
  GHashTable* attrs = Attributes(target, nullptr);
  GAsyncResult* result = SecretCall::Run(*this, [&](GCancellable* c, Pending* p) {
    secret_password_clearv(CredentialSchema(), attrs, c, OnFinished, p);
  });
  g_hash_table_unref(attrs);
  if (result == nullptr) return;
  GError* error = nullptr;
  // The outcome is fetched and dropped, so the caller cannot tell a failed removal from a done
  // one.
  secret_password_clear_finish(result, &error);
  if (error != nullptr) g_error_free(error);
  g_object_unref(result);
}

void WipeSecret(std::string& secret) {
  // Must come before clear(), which sets the size to 0 and would leave no bytes to overwrite.
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

bool MemoryCredentialBackend::Write(const std::string& target, const std::string& user,
                                    const std::string& secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A refused write leaves an existing entry as it was.
  if (!writable_) return false;
  // The key is the target alone, so writing it again with another user replaces both user and
  // secret.
  entries_[target] = Entry{user, secret};
  return true;
}

std::string MemoryCredentialBackend::Read(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(target);
  return it == entries_.end() ? std::string() : it->second.secret;
}

void MemoryCredentialBackend::Delete(const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(target);
}

void MemoryCredentialBackend::SetWritable(bool writable) {
  std::lock_guard<std::mutex> lock(mutex_);
  writable_ = writable;
}

std::string MemoryCredentialBackend::UserOf(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(target);
  return it == entries_.end() ? std::string() : it->second.user;
}

std::size_t MemoryCredentialBackend::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace platform
