#pragma once
// The two JSON bodies with which the sync worker opens and closes a session on the cloud
// ingest API, built from the session's local_sessions row. The keys, value types and null
// rules are a wire format the server relies on.

#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "capture/store/store.h"

namespace omb {

// The compact start document (protocol version, artifact kind, content encoding, the
// 44-key "session" object and the "totals"); nothing when the store is closed or the session
// has no row. Invalid UTF-8 in a stored text is written with U+FFFD in its place.
std::optional<std::string> BuildIngestStartDocument(LocalSessionStore& store,
                                                    const std::string& local_session_id);

// The compact finish document (local_capture_id, upload_batch_count, totals, derive, exports);
// nothing when the store is closed or the session has no row.
std::optional<std::string> BuildIngestFinishDocument(LocalSessionStore& store,
                                                     const std::string& local_session_id);

// null for SQL NULL or an empty text, else the text.
nlohmann::json SqliteColumnTextOrNull(sqlite3_stmt* stmt, int col);
// null for SQL NULL, else the value read as a 32-bit integer.
nlohmann::json SqliteColumnIntOrNull(sqlite3_stmt* stmt, int col);

}  // namespace omb
