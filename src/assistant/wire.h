// Reading the JSON records of the local-assistant protocol.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace zorv::assistant::wire {

using json::Json;

// Parses JSON text. The error names only the offset: the text may carry
// settings that must not reach a log line.
Result<Json> Parse(std::string_view text);

// A body that is a JSON string holding the record stands for the record.
std::string Unwrap(std::string_view body);

// Record fields, matched without regard to case. Absent or null leaves the
// output as it is; a value of another type is an error.
Status ReadString(const Json& record, std::string_view name, std::string* out);
Status ReadBool(const Json& record, std::string_view name, bool* out);
// The member when it is an object; nullptr when absent or null.
Result<const Json*> ReadObject(const Json& record, std::string_view name);

// The RFC 3339 time field: absent, null, or a string holding such a time.
Status CheckTime(const Json& record, std::string_view name);

// A record must be an object; null stands for an empty one.
Status CheckRecord(const Json& value);

}  // namespace zorv::assistant::wire
