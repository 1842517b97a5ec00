#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "zorvkey/store/database.h"

namespace zorv::setup {

// The file a connection string names: the text before any query, or for a
// "file:" URI the decoded path inside it.
std::string DatabaseFilePath(const std::string& dsn);

// Opens the shared database: directory 0700 and file 0600 for a file-backed
// database, the busy time-out and write-ahead journal, and a careful
// recovery from stale side files.
Result<std::shared_ptr<store::Database>> setupDatabase(const std::string& dsn);

}  // namespace zorv::setup
