#include "zorvkey/store/pkcs11_repo.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace zorv::store {
namespace {

using types::AttributeType;
using types::AttrValue;
using types::ValueClass;

struct ColumnDef {
  CK_ATTRIBUTE_TYPE type;
  std::string_view decl;  // "NULL": no type name, so no affinity
};

// Order and declared types are part of the file format: the declared type
// decides SQLite's column affinity.
constexpr ColumnDef kColumns[] = {
    {types::HANDLE_ID, "INTEGER PRIMARY KEY"},
    {CKA_CLASS, "INTEGER"},
    {CKA_TOKEN, "BOOLEAN"},
    {CKA_PRIVATE, "INTEGER"},
    {CKA_LABEL, "BLOB"},
    {CKA_APPLICATION, "BLOB"},
    {CKA_VALUE, "BLOB"},
    {CKA_OBJECT_ID, "BLOB"},
    {CKA_CERTIFICATE_TYPE, "INTEGER"},
    {CKA_ISSUER, "INTEGER"},
    {CKA_SERIAL_NUMBER, "BLOB"},
    {CKA_URL, "BLOB"},
    {CKA_HASH_OF_SUBJECT_PUBLIC_KEY, "BLOB"},
    {CKA_HASH_OF_ISSUER_PUBLIC_KEY, "BLOB"},
    {CKA_JAVA_MIDP_SECURITY_DOMAIN, "INTEGER"},
    {CKA_AC_ISSUER, "BLOB"},
    {CKA_OWNER, "BLOB"},
    {CKA_ATTR_TYPES, "INTEGER"},
    {CKA_TRUSTED, "BOOLEAN"},
    {CKA_KEY_TYPE, "INTEGER"},
    {CKA_SUBJECT, "BLOB"},
    {CKA_ID, "BLOB"},
    {CKA_CHECK_VALUE, "INTEGER"},
    {CKA_CERTIFICATE_CATEGORY, "INTEGER"},
    {CKA_SENSITIVE, "BOOLEAN"},
    {CKA_ENCRYPT, "INTEGER"},
    {CKA_DECRYPT, "INTEGER"},
    {CKA_WRAP, "INTEGER"},
    {CKA_WRAP_TEMPLATE, "NULL"},
    {CKA_UNWRAP, "INTEGER"},
    {CKA_UNWRAP_TEMPLATE, "NULL"},
    {CKA_SIGN, "INTEGER"},
    {CKA_SIGN_RECOVER, "INTEGER"},
    {CKA_VERIFY, "INTEGER"},
    {CKA_VERIFY_RECOVER, "INTEGER"},
    {CKA_DERIVE, "INTEGER"},
    {CKA_START_DATE, "INTEGER"},
    {CKA_END_DATE, "INTEGER"},
    {CKA_MECHANISM_TYPE, "INTEGER"},
    {CKA_MODULUS, "BLOB"},
    {CKA_MODULUS_BITS, "BLOB"},
    {CKA_PUBLIC_EXPONENT, "BLOB"},
    {CKA_PRIVATE_EXPONENT, "BLOB"},
    {CKA_PRIME_1, "BLOB"},
    {CKA_PRIME_2, "BLOB"},
    {CKA_EXPONENT_1, "BLOB"},
    {CKA_EXPONENT_2, "BLOB"},
    {CKA_COEFFICIENT, "BLOB"},
    {CKA_PRIME, "BLOB"},
    {CKA_SUBPRIME, "BLOB"},
    {CKA_BASE, "BLOB"},
    {CKA_PRIME_BITS, "BLOB"},
    {CKA_SUB_PRIME_BITS, "BLOB"},
    {CKA_VALUE_BITS, "BLOB"},
    {CKA_VALUE_LEN, "INTEGER"},
    {CKA_EXTRACTABLE, "BOOLEAN"},
    {CKA_LOCAL, "INTEGER"},
    {CKA_NEVER_EXTRACTABLE, "INTEGER"},
    {CKA_WRAP_WITH_TRUSTED, "INTEGER"},
    {CKA_ALWAYS_SENSITIVE, "INTEGER"},
    {CKA_ALWAYS_AUTHENTICATE, "INTEGER"},
    {CKA_KEY_GEN_MECHANISM, "NULL"},
    {CKA_ALLOWED_MECHANISMS, "NULL"},
    {CKA_MODIFIABLE, "INTEGER"},
    {CKA_ECDSA_PARAMS, "BLOB"},
    {CKA_EC_POINT, "BLOB"},
    {CKA_SECONDARY_AUTH, "INTEGER"},
    {CKA_AUTH_PIN_FLAGS, "NULL"},
    {CKA_HW_FEATURE_TYPE, "NULL"},
    {CKA_RESET_ON_INIT, "NULL"},
    {CKA_HAS_RESET, "INTEGER"},
    {CKA_VENDOR_DEFINED, "INTEGER"},
    {CKA_PIXEL_X, "BLOB"},
    {CKA_PIXEL_Y, "BLOB"},
    {CKA_RESOLUTION, "NULL"},
    {CKA_CHAR_ROWS, "NULL"},
    {CKA_CHAR_COLUMNS, "NULL"},
    {CKA_COLOR, "NULL"},
    {CKA_BITS_PER_PIXEL, "NULL"},
    {CKA_CHAR_SETS, "NULL"},
    {CKA_ENCODING_METHODS, "NULL"},
    {CKA_MIME_TYPES, "NULL"},
    {types::OBJECT_ID, "TEXT NOT NULL"},
    {types::CKA_CERT_STATUS, "BLOB"},
    {types::CKA_CERT_TYPE, "BLOB"},
    {types::CKA_CERT_USER_NAME, "TEXT"},
};

constexpr std::string_view kValidAttributes = "VALID_ATTRIBUTES";

// Columns added since the first released table, in the order they are added.
constexpr ColumnDef kMigratedColumns[] = {
    {types::CKA_CERT_STATUS, "BLOB"},
    {types::CKA_CERT_TYPE, "BLOB"},
    {types::CKA_CERT_USER_NAME, "TEXT"},
};

std::string_view Name(CK_ATTRIBUTE_TYPE type) { return types::AttributeName(type); }

// "text %w": the cause follows after a blank and stays attached.
Error Prefixed(std::string_view text, const Error& cause) {
  return Error::WithHiddenCause(fmt::format("{} {}", text, cause.Message()), cause, kPlainError);
}
Error DbError(const Error& cause) { return Prefixed("database_error", cause); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// ---- values ---------------------------------------------------------------

std::string DateTimeText(const types::DateTime& d) {
  using namespace std::chrono;
  const auto local = time_point_cast<nanoseconds>(d.time) + minutes(d.offset_minutes);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (auto frac = hms.subseconds().count(); frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  const int off = d.offset_minutes;
  const int abs_off = off < 0 ? -off : off;
  out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', abs_off / 60, abs_off % 60);
  return out;
}

// Reads back exactly the form DateTimeText writes.
std::optional<types::DateTime> ParseDateTime(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  auto number = [&](std::size_t width, int& out) {
    if (pos + width > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int y = 0, mo = 0, dd = 0, h = 0, mi = 0, sec = 0;
  if (!number(4, y) || !literal('-') || !number(2, mo) || !literal('-') || !number(2, dd) || !literal(' ') ||
      !number(2, h) || !literal(':') || !number(2, mi) || !literal(':') || !number(2, sec)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && digits < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  const bool negative = s[pos] == '-';
  ++pos;
  int oh = 0, om = 0;
  if (!number(2, oh) || !literal(':') || !number(2, om) || pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(dd)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60 || om > 59) return std::nullopt;
  const int offset = (negative ? -1 : 1) * (oh * 60 + om);
  const auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{nanos};
  types::DateTime out;
  out.time = time_point_cast<system_clock::duration>(local - minutes{offset});
  out.offset_minutes = offset;
  return out;
}

// A value as it is bound: integers (unsigned ones keep their bits), 1 or 0
// for booleans, texts, blobs, the date-time text, NULL for no value.
Value ToValue(const AttrValue& v) {
  struct Visitor {
    Value operator()(std::monostate) const { return Null{}; }
    Value operator()(std::uint64_t x) const { return static_cast<std::int64_t>(x); }
    Value operator()(std::int64_t x) const { return x; }
    Value operator()(double x) const { return x; }
    Value operator()(bool x) const { return std::int64_t{x ? 1 : 0}; }
    Value operator()(const std::string& x) const { return x; }
    Value operator()(const Bytes& x) const { return x; }
    Value operator()(const types::DateTime& x) const { return DateTimeText(x); }
  };
  return std::visit(Visitor{}, v);
}

// These columns are compared with bound texts (environment key, user name,
// credential ID, status); a blob never equals a text, so they are always
// stored as text.
bool StoredAsText(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_APPLICATION || type == types::CKA_CERT_USER_NAME || type == types::OBJECT_ID ||
         type == types::CKA_CERT_STATUS;
}

Value ToStoredValue(CK_ATTRIBUTE_TYPE type, const AttrValue& v) {
  Value out = ToValue(v);
  if (StoredAsText(type)) {
    if (const auto* b = std::get_if<Bytes>(&out)) return ToString(*b);
  }
  return out;
}

AttrValue FromStored(ValueClass cls, const Value& v) {
  if (cls == ValueClass::kBool) {
    const auto* i = std::get_if<std::int64_t>(&v);
    return i != nullptr && *i != 0;
  }
  if (cls == ValueClass::kDate) {
    if (const auto* s = std::get_if<std::string>(&v)) {
      if (auto d = ParseDateTime(*s)) return *d;
    }
  }
  struct Visitor {
    AttrValue operator()(Null) const { return std::monostate{}; }
    AttrValue operator()(std::int64_t x) const { return x; }
    AttrValue operator()(double x) const { return x; }
    AttrValue operator()(const std::string& x) const { return x; }
    AttrValue operator()(const Bytes& x) const { return x; }
  };
  return std::visit(Visitor{}, v);
}

// ---- texts for log lines ----------------------------------------------------

std::string BytesText(const Bytes& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(b[i]);
  }
  out += ']';
  return out;
}

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(Null) const { return "<nil>"; }
    std::string operator()(std::int64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(const std::string& x) const { return x; }
    std::string operator()(const Bytes& x) const { return BytesText(x); }
  };
  return std::visit(Visitor{}, v);
}

std::string ValuesText(const std::vector<Value>& values) {
  std::vector<std::string> parts;
  parts.reserve(values.size());
  for (const auto& v : values) parts.push_back(ValueText(v));
  std::string out = "[";
  out += Join(parts, " ");
  out += ']';
  return out;
}

std::string AttrValueText(const AttrValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(std::uint64_t x) const { return std::to_string(x); }
    std::string operator()(std::int64_t x) const { return std::to_string(x); }
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(bool x) const { return x ? "true" : "false"; }
    std::string operator()(const std::string& x) const { return x; }
    std::string operator()(const Bytes& x) const { return BytesText(x); }
    std::string operator()(const types::DateTime& x) const { return DateTimeText(x); }
  };
  return std::visit(Visitor{}, v);
}

std::string_view ClassName(ValueClass cls) {
  switch (cls) {
    case ValueClass::kUnsigned: return "uint64";
    case ValueClass::kBool: return "bool";
    case ValueClass::kText: return "string";
    case ValueClass::kBytes: return "bytes";
    case ValueClass::kDate: return "datetime";
    case ValueClass::kNone: break;
  }
  return "<nil>";
}

std::string_view ValueKindName(const Value& v) {
  struct Visitor {
    std::string_view operator()(Null) const { return "<nil>"; }
    std::string_view operator()(std::int64_t) const { return "int64"; }
    std::string_view operator()(double) const { return "float64"; }
    std::string_view operator()(const std::string&) const { return "string"; }
    std::string_view operator()(const Bytes&) const { return "bytes"; }
  };
  return std::visit(Visitor{}, v);
}

std::string EntryText(const AttributeType& t) {
  return fmt::format("types.AttributeType{{Name:{:?}, P11Attribute:0x{:x}, DataType:{}, Internal:{}}}", t.Name,
                     t.P11Attribute, ClassName(t.DataType), t.Internal);
}

// ---- statements ---------------------------------------------------------------

std::string CreateTableSql() {
  std::vector<std::string> cols;
  for (const auto& c : kColumns) cols.push_back(fmt::format("{} {}", Name(c.type), c.decl));
  cols.push_back(fmt::format("{} TEXT", kValidAttributes));
  cols.emplace_back("UNIQUE(OBJECT_ID, CKA_CLASS, CKA_APPLICATION, CKA_CERT_USER_NAME)");
  return fmt::format("CREATE TABLE IF NOT EXISTS PKCS11_OBJECT ({})", Join(cols, ", "));
}

// Same row: equal credential ID and class, environment key and user name
// each equal or absent in both. The UNIQUE constraint alone lets rows with
// NULL keys repeat.
constexpr std::string_view kSameRow =
    "OBJECT_ID = ? AND CKA_CLASS = ? AND CKA_APPLICATION IS ? AND CKA_CERT_USER_NAME IS ?";

bool IsKeyColumn(CK_ATTRIBUTE_TYPE t) {
  return t == types::OBJECT_ID || t == CKA_CLASS || t == CKA_APPLICATION || t == types::CKA_CERT_USER_NAME;
}

// Columns a renewed credential rewrites: all but the handle, the key and
// the status, which the synchronisation manages on its own.
bool IsRefreshedColumn(CK_ATTRIBUTE_TYPE t) {
  return t != types::HANDLE_ID && t != types::CKA_CERT_STATUS && !IsKeyColumn(t);
}

// The dates are the certificate's validity, so a row whose dates differ
// (one written when they were the time of the build) is refreshed.
bool IsComparedColumn(CK_ATTRIBUTE_TYPE t) { return IsRefreshedColumn(t); }

// Rewrites every refreshed column of one row; columns the new object does
// not list become NULL, as a fresh insert would leave them. The arguments:
// refreshed values, VALID_ATTRIBUTES, handle.
const std::string& RefreshSql() {
  static const std::string sql = [] {
    std::vector<std::string> sets;
    for (const auto& c : kColumns) {
      if (IsRefreshedColumn(c.type)) sets.push_back(fmt::format("{} = ?", Name(c.type)));
    }
    sets.push_back(fmt::format("{} = ?", kValidAttributes));
    return fmt::format("UPDATE PKCS11_OBJECT SET {} WHERE HANDLE_ID = ?", Join(sets, ", "));
  }();
  return sql;
}

// An object reduced to the attributes the table knows.
struct ObjectRow {
  std::vector<std::string> names;
  std::vector<Value> values;  // one per name
  std::map<CK_ATTRIBUTE_TYPE, Value> by_type;  // first value of each type
  std::string valid;  // names joined by ", "

  Value Get(CK_ATTRIBUTE_TYPE t) const {
    auto it = by_type.find(t);
    return it == by_type.end() ? Value{Null{}} : it->second;
  }
  std::vector<Value> Key() const {
    return {Get(types::OBJECT_ID), Get(CKA_CLASS), Get(CKA_APPLICATION), Get(types::CKA_CERT_USER_NAME)};
  }
};

ObjectRow KeepKnown(const std::vector<types::Attribute>& object) {
  ObjectRow o;
  for (const auto& a : object) {
    const AttributeType* row = types::FindAttributeType(a.Type);
    if (row == nullptr) {
      log::Warnf("unknown attribute found, attribute_id={}, skipping", a.Type);
      continue;
    }
    Value v = ToStoredValue(a.Type, a.V);
    o.names.emplace_back(row->Name);
    o.by_type.emplace(a.Type, v);
    o.values.push_back(std::move(v));
  }
  o.valid = Join(o.names, ", ");
  return o;
}

// The highest handle the store has ever given, kept in CONFIG: a handle a
// host still holds must never name another object after its own was
// deleted (an account removed, the table emptied), or a signature would go
// to another credential. The row is created (before the first insert or
// delete) from the table's highest handle, so an older store starts above
// every handle it gave.
constexpr std::string_view kHandleMarkKey = "pkcs11_handle_high_water";
constexpr std::string_view kCreateConfigTable = "CREATE TABLE IF NOT EXISTS CONFIG (key TEXT PRIMARY KEY, value TEXT)";
constexpr std::string_view kCreateHandleMark =
    "INSERT OR IGNORE INTO CONFIG (key, value) SELECT ?, IFNULL(MAX(HANDLE_ID), 0) FROM PKCS11_OBJECT";
constexpr std::string_view kNextHandle =
    "SELECT MAX(IFNULL((SELECT CAST(value AS INTEGER) FROM CONFIG WHERE key = ?), 0), "
    "IFNULL((SELECT MAX(HANDLE_ID) FROM PKCS11_OBJECT), 0)) + 1";
constexpr std::string_view kRaiseHandleMark = "UPDATE CONFIG SET value = ? WHERE key = ?";

Error NoKnownAttribute() { return DbError(Error("no known attribute to insert", kDbError)); }

// A write that breaks a constraint skips this one object; anything else
// fails the caller.
Result<CK_OBJECT_HANDLE> InsertFailed(const Error& err) {
  if (err.Has(kDbConstraint)) {
    log::Warnf("Could not insert PKCS11_OBJECT record with error: {}", err);
    return CK_OBJECT_HANDLE{0};
  }
  return DbError(err);
}

// Writes one object on a connection inside a transaction. In a deferred
// transaction (take_lock) the first statement is a write, so that the
// write lock is held before anything is read: a read snapshot that another
// process outdates could not be written from.
Result<CK_OBJECT_HANDLE> WriteObject(Connection& conn, const ObjectRow& o, bool take_lock) {
  if (o.names.empty()) return NoKnownAttribute();
  if (take_lock) {
    auto locked = conn.Exec("UPDATE PKCS11_OBJECT SET HANDLE_ID = HANDLE_ID WHERE 0");
    if (!locked.ok()) return InsertFailed(locked.error());
  }

  // The same row, with the columns that tell whether the object changed.
  // Rows are only ever written whole, so with equal VALID_ATTRIBUTES the
  // unlisted columns are NULL on both sides.
  std::vector<std::string> cols = {"HANDLE_ID", std::string(kValidAttributes)};
  std::vector<CK_ATTRIBUTE_TYPE> compared;
  for (const auto& [type, value] : o.by_type) {
    if (!IsComparedColumn(type)) continue;
    compared.push_back(type);
    cols.emplace_back(Name(type));
  }
  auto existing = conn.Query(
      fmt::format("SELECT {} FROM PKCS11_OBJECT WHERE {} LIMIT 1", Join(cols, ", "), kSameRow), o.Key());
  if (!existing.ok()) return InsertFailed(existing.error());
  if (!existing->empty()) {
    const Row& row = existing->front();
    const auto handle = static_cast<CK_OBJECT_HANDLE>(row.Int(0));
    // Exact equality; a value that SQLite's affinity stores in another
    // kind only costs a rewrite of equal values.
    bool same = row.At(1) == Value{o.valid};
    for (std::size_t i = 0; same && i < compared.size(); ++i) same = row.At(i + 2) == o.Get(compared[i]);
    if (same) {
      log::Debugf("Total inserted rows : {}", 0);
      return handle;
    }
    std::vector<Value> args;
    for (const auto& c : kColumns) {
      if (IsRefreshedColumn(c.type)) args.push_back(o.Get(c.type));
    }
    args.emplace_back(o.valid);
    args.emplace_back(static_cast<std::int64_t>(handle));
    auto refreshed = conn.Exec(RefreshSql(), args);
    if (!refreshed.ok()) return InsertFailed(refreshed.error());
    log::Debugf("Updated the changed values of PKCS11_OBJECT record {}", handle);
    return handle;
  }

  // Under the write lock: no other writer takes the same handle.
  const std::vector<Value> mark_key{std::string(kHandleMarkKey)};
  if (auto made = conn.Exec(kCreateHandleMark, mark_key); !made.ok()) return InsertFailed(made.error());
  auto next = conn.QueryRow(kNextHandle, mark_key);
  if (!next.ok()) return InsertFailed(next.error());
  const std::int64_t handle = next->Int(0);

  cols = {"HANDLE_ID"};
  std::vector<Value> values{handle};
  for (std::size_t i = 0; i < o.names.size(); ++i) {
    if (o.names[i] == "HANDLE_ID") continue;  // the store gives handles
    cols.push_back(o.names[i]);
    values.push_back(o.values[i]);
  }
  cols.emplace_back(kValidAttributes);
  values.emplace_back(o.valid);
  std::vector<std::string> marks(cols.size(), "?");
  const std::string sql =
      fmt::format("INSERT OR IGNORE INTO PKCS11_OBJECT ({}) VALUES ({})", Join(cols, ", "), Join(marks, ", "));
  log::Debugf("SQL Insert query : {}", sql);
  if (log::Enabled(log::Level::kDebug)) log::Debugf("Values : {}", ValuesText(values));
  auto inserted = conn.Exec(sql, values);
  if (!inserted.ok()) return InsertFailed(inserted.error());
  if (*inserted == 0) {
    // No equal row exists, so the IGNORE clause skipped a row that breaks
    // a constraint (a missing OBJECT_ID).
    return InsertFailed(Error("row not written: it breaks a constraint of PKCS11_OBJECT", kDbConstraint));
  }
  log::Debugf("Total inserted rows : {}", *inserted);
  auto raised = conn.Exec(kRaiseHandleMark, {std::to_string(handle), std::string(kHandleMarkKey)});
  if (!raised.ok()) return InsertFailed(raised.error());
  return static_cast<CK_OBJECT_HANDLE>(handle);
}

bool Listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t sep = list.find(", ");
    if (list.substr(0, sep) == name) return true;
    if (sep == std::string_view::npos) break;
    list.remove_prefix(sep + 2);
  }
  return false;
}

std::string Placeholders(std::size_t n) {
  std::vector<std::string> marks(n, "?");
  return Join(marks, ", ");
}

std::vector<Value> Texts(std::initializer_list<std::string_view> fixed, const std::vector<std::string>& more = {}) {
  std::vector<Value> out;
  for (auto s : fixed) out.emplace_back(std::string(s));
  for (const auto& s : more) out.emplace_back(s);
  return out;
}

// ---- the repository -----------------------------------------------------------

class repo final : public PKCS11Repository {
 public:
  explicit repo(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  Status CreateTables() {
    auto r = db_->Exec(CreateTableSql());
    if (!r.ok()) return r.error();
    if (auto c = db_->Exec(kCreateConfigTable); !c.ok()) return c.error();
    return Ok();
  }

  // Indexes on the columns hosts search one object by (without them every
  // search reads the whole table). Older stores gain them at their next
  // open.
  Status CreateIndexes() {
    for (const char* index : {"CREATE INDEX IF NOT EXISTS PKCS11_OBJECT_CKA_ID ON PKCS11_OBJECT (CKA_ID)",
                              "CREATE INDEX IF NOT EXISTS PKCS11_OBJECT_CKA_LABEL ON PKCS11_OBJECT (CKA_LABEL)"}) {
      if (auto x = db_->Exec(index); !x.ok()) return x.error();
    }
    return Ok();
  }

  Status MigrateSchema() {
    auto conn = db_->Acquire();
    if (!conn.ok()) return Error::Wrap("failed to get connection", conn.error());
    auto missing = MissingColumns(**conn);
    if (!missing.ok()) return missing.error();
    if (missing->empty()) return Ok();
    // Another process may be adding the same columns: look again under
    // the write lock.
    auto tx = Transaction::Begin(std::move(conn).value(), true);
    if (!tx.ok()) return Error::Wrap("failed to begin transaction", tx.error());
    missing = MissingColumns(tx->Conn());
    if (!missing.ok()) return missing.error();
    for (const ColumnDef* c : *missing) {
      log::Infof("Schema migration: adding missing column {} to PKCS11_OBJECT", Name(c->type));
      auto added = tx->Conn().Exec(fmt::format("ALTER TABLE PKCS11_OBJECT ADD COLUMN {} {}", Name(c->type), c->decl));
      if (!added.ok()) return Error::Wrap(fmt::format("failed to add column {}", Name(c->type)), added.error());
    }
    if (Status s = tx->Commit(); !s.ok()) return Error::Wrap("failed to commit transaction", s.error());
    return Ok();
  }

  Status DeleteByUser(const std::string& env_key, const std::string& user_name) override {
    auto n = RunLocked("DELETE FROM PKCS11_OBJECT WHERE CKA_APPLICATION = ? AND CKA_CERT_USER_NAME = ?",
                       Texts({env_key, user_name}), "database_error failed to delete credentials", true);
    if (!n.ok()) return n.error();
    log::Debugf("Unsync: deleted {} PKCS11_OBJECT rows for env={} user={}", *n, env_key, user_name);
    return Ok();
  }

  Status Execute(const std::vector<std::function<Status(Transaction&)>>& fns) override {
    // A deferred transaction meets a held write lock at its first write,
    // after one busy time-out. Rolled back, nothing of the batch is left,
    // so it runs again from the start for as long as immediate
    // transactions wait for the lock.
    const BusyRetry retry(db_->WriteLockWait());
    while (true) {
      auto conn = db_->Acquire();
      if (!conn.ok()) return Error::Wrap("failed to get connection", conn.error());
      // Deferred: the write lock is taken at the first write.
      auto tx = Transaction::Begin(std::move(conn).value(), false);
      if (!tx.ok()) return Error::Wrap("failed to begin transaction", tx.error());
      std::optional<Status> failed;
      for (const auto& fn : fns) {
        Status s = fn(*tx);
        if (!s.ok()) {
          tx->Rollback();
          failed = std::move(s);
          break;
        }
      }
      if (failed) {
        if (retry.Again(failed->error())) continue;
        return *failed;
      }
      if (Status s = tx->Commit(); !s.ok()) {
        if (retry.Again(s.error())) continue;
        return Error::Wrap("failed to commit transaction", s.error());
      }
      return Ok();
    }
  }

  Result<bool> HasObject(CK_OBJECT_HANDLE handle) override {
    auto r = db_->Query("SELECT 1 FROM PKCS11_OBJECT WHERE HANDLE_ID = ?", {static_cast<std::int64_t>(handle)});
    if (!r.ok()) return DbError(r.error());
    return !r->empty();
  }

  Result<std::vector<types::Attribute>> GetAttributes(CK_OBJECT_HANDLE handle,
                                                      const std::vector<CK_ATTRIBUTE_TYPE>& wanted) override {
    // One read of the row answers every requested column.
    std::vector<const AttributeType*> rows(wanted.size());
    std::vector<std::string> cols;
    std::vector<std::size_t> col_of(wanted.size(), 0);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      rows[i] = types::FindAttributeType(wanted[i]);
      if (rows[i] == nullptr) continue;
      col_of[i] = cols.size();
      cols.emplace_back(rows[i]->Name);
    }
    std::optional<Row> stored;
    if (!cols.empty()) {
      const std::size_t valid_col = cols.size();
      cols.emplace_back(kValidAttributes);
      auto r = db_->Query(fmt::format("SELECT {} FROM PKCS11_OBJECT WHERE HANDLE_ID = ?", Join(cols, ", ")),
                          {static_cast<std::int64_t>(handle)});
      if (!r.ok()) return DbError(r.error());
      if (!r->empty()) stored = std::move(r->front());
      col_of.push_back(valid_col);
    }
    const std::string valid = stored ? stored->Text(col_of.back()) : std::string();
    const bool trace = log::Enabled(log::Level::kTrace);

    std::vector<types::Attribute> out;
    out.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (trace) log::Tracef("Fetching attribute {}", EntryText(rows[i] ? *rows[i] : AttributeType{}));
      if (rows[i] == nullptr) {
        log::Warnf("unknown attribute found, attribute_id={}", wanted[i]);
        continue;
      }
      const Value v = stored ? stored->At(col_of[i]) : Value{Null{}};
      if (trace) {
        log::Tracef("Data type of attribute {} is: {} and data type of value is: {}", rows[i]->Name,
                    ClassName(rows[i]->DataType), ValueKindName(v));
      }
      types::Attribute a{wanted[i], FromStored(rows[i]->DataType, v), stored && Listed(valid, rows[i]->Name)};
      if (trace) log::Tracef("Fetched attribute value {}", AttrValueText(a.V));
      out.push_back(std::move(a));
    }
    if (trace) {
      std::vector<std::string> parts;
      for (const auto& a : out) parts.push_back(types::AttributeText(a));
      log::Tracef("Final attributes returned: [{}]", Join(parts, " "));
    }
    return out;
  }

  Result<std::vector<CK_OBJECT_HANDLE>> GetHandles(const std::vector<types::Attribute>& tmpl) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> terms;
    std::vector<Value> args;
    BuildWhereClause(tmpl, terms, args);

    auto conn = db_->Acquire();
    if (!conn.ok()) return Error::Wrap("failed to get connection", conn.error());
    auto tx = Transaction::Begin(std::move(conn).value(), true);
    if (!tx.ok()) return Error::Wrap("failed to begin transaction", tx.error());

    LockOrphanedObjects(tx->Conn());

    terms.emplace_back("(CKA_CERT_STATUS != ? OR CKA_CERT_STATUS IS NULL)");
    args.emplace_back(std::string(kStatusExpired));
    const std::string sql = fmt::format("SELECT HANDLE_ID FROM PKCS11_OBJECT WHERE {}", Join(terms, " AND "));
    log::Debugf("SQL query executed : {}", sql);
    if (log::Enabled(log::Level::kDebug)) log::Debugf("Values passed in to sql query : {}", ValuesText(args));
    auto rows = tx->Conn().Query(sql, args);
    if (!rows.ok()) return DbError(rows.error());
    std::vector<CK_OBJECT_HANDLE> handles;
    handles.reserve(rows->size());
    for (const auto& r : *rows) handles.push_back(static_cast<CK_OBJECT_HANDLE>(r.Int(0)));

    if (Status s = tx->Commit(); !s.ok()) return Error::Wrap("failed to commit transaction", s.error());
    log::Debugf("Found {} handles matching criteria", handles.size());
    return handles;
  }

  Result<CK_OBJECT_HANDLE> Insert(const std::vector<types::Attribute>& object) override {
    ObjectRow o = KeepKnown(object);
    if (o.names.empty()) return NoKnownAttribute();
    auto conn = db_->Acquire();
    if (!conn.ok()) return Error::Wrap("failed to get connection", conn.error());
    // The look-up of an equal row and the write must not interleave with
    // another writer.
    auto tx = Transaction::Begin(std::move(conn).value(), true);
    if (!tx.ok()) return Error::Wrap("failed to begin transaction", tx.error());
    auto handle = WriteObject(tx->Conn(), o, false);
    if (!handle.ok()) return handle.error();
    if (Status s = tx->Commit(); !s.ok()) return Error::Wrap("failed to commit transaction", s.error());
    return *handle;
  }

  Result<CK_OBJECT_HANDLE> InsertTx(Transaction& tx, const std::vector<types::Attribute>& object) override {
    return WriteObject(tx.Conn(), KeepKnown(object), true);
  }

  Status MarkCertsNotInListAsExpired(const std::string& env_key, const std::string& user_name,
                                     const std::vector<std::string>& ids) override {
    std::string sql = "UPDATE PKCS11_OBJECT SET CKA_CERT_STATUS = ? WHERE CKA_APPLICATION = ? AND CKA_CERT_USER_NAME = ?";
    if (!ids.empty()) sql += fmt::format(" AND OBJECT_ID NOT IN ({})", Placeholders(ids.size()));
    auto n = RunLocked(sql, Texts({kStatusExpired, env_key, user_name}, ids),
                       "database_error failed to mark expired certs");
    return n.status();
  }

  Status Truncate() override {
    return RunLocked("DELETE FROM PKCS11_OBJECT", {}, "database_error failed to truncate", true).status();
  }

  Status UpdateStatus(const std::string& env_key, const std::string& user_name, const std::string& status) override {
    auto n = RunLocked(
        "UPDATE PKCS11_OBJECT SET CKA_CERT_STATUS = ? WHERE CKA_APPLICATION = ? AND CKA_CERT_USER_NAME = ? AND "
        "(CKA_CERT_STATUS != ? OR CKA_CERT_STATUS IS NULL)",
        Texts({status, env_key, user_name, kStatusExpired}), "database_error failed to update status");
    return n.status();
  }

  Status UpdateStatusForCerts(const std::string& env_key, const std::string& user_name,
                              const std::vector<std::string>& ids, const std::string& status) override {
    if (ids.empty()) return Ok();
    auto n = RunLocked(fmt::format("UPDATE PKCS11_OBJECT SET CKA_CERT_STATUS = ? WHERE CKA_APPLICATION = ? AND "
                                   "CKA_CERT_USER_NAME = ? AND OBJECT_ID IN ({})",
                                   Placeholders(ids.size())),
                       Texts({status, env_key, user_name}, ids), "database_error failed to update status for certs");
    return n.status();
  }

 private:
  static Result<std::vector<const ColumnDef*>> MissingColumns(Connection& conn) {
    auto rows = conn.Query("PRAGMA table_info(PKCS11_OBJECT)");
    if (!rows.ok()) return Error::Wrap("failed to read table schema", rows.error());
    std::vector<std::string> names;
    for (const auto& r : *rows) {
      if (r.columns.size() < 2 || !std::holds_alternative<std::string>(r.At(1))) {
        return Error::Wrap("failed to scan table_info row", Error("column name is not a text", kDbError));
      }
      names.push_back(std::get<std::string>(r.At(1)));
    }
    std::vector<const ColumnDef*> missing;
    for (const auto& c : kMigratedColumns) {
      if (std::find(names.begin(), names.end(), Name(c.type)) == names.end()) missing.push_back(&c);
    }
    return missing;
  }

  // Byte strings compare by their hexadecimal text, which matches the same
  // bytes stored as blob or as text; every other value compares as bound.
  static void BuildWhereClause(const std::vector<types::Attribute>& tmpl, std::vector<std::string>& terms,
                               std::vector<Value>& args) {
    for (const auto& a : tmpl) {
      const AttributeType* row = types::FindAttributeType(a.Type);
      if (row == nullptr) {
        log::Warnf("unknown attribute found, attribute_id={}, skipping", a.Type);
        continue;
      }
      if (const auto* b = std::get_if<Bytes>(&a.V)) {
        terms.push_back(fmt::format("hex({}) = ?", row->Name));
        args.emplace_back(HexUpper(*b));
      } else {
        terms.push_back(fmt::format("{} = ?", row->Name));
        args.push_back(ToValue(a.V));
      }
    }
  }

  // Objects of an account whose token is gone (removed here or by another
  // process) are locked before a search sees them. The accounts are looked
  // up in the unique index, which holds environment key and user name, so
  // that only orphaned rows are read from the table itself.
  static void LockOrphanedObjects(Connection& conn) {
    auto n = conn.Exec(
        "UPDATE PKCS11_OBJECT SET CKA_CERT_STATUS = ? WHERE HANDLE_ID IN (SELECT HANDLE_ID FROM PKCS11_OBJECT "
        "WHERE CKA_APPLICATION IS NOT NULL AND CKA_CERT_USER_NAME IS NOT NULL AND NOT EXISTS (SELECT 1 FROM "
        "OAUTH_TOKENS WHERE OAUTH_TOKENS.env_key = PKCS11_OBJECT.CKA_APPLICATION AND "
        "OAUTH_TOKENS.user_name = PKCS11_OBJECT.CKA_CERT_USER_NAME)) AND CKA_CERT_STATUS = ?",
        Texts({kStatusLocked, kStatusActive}));
    if (!n.ok()) {
      log::Warnf("Failed to mark orphaned objects as LOCKED: {}", n.error());
      return;
    }
    if (*n > 0) log::Debugf("Marked {} orphaned objects as LOCKED (token not found in database)", *n);
  }

  // One statement in its own immediate transaction, under mutex_.
  // deletes: the statement removes rows, whose handles the mark must cover
  // first (a store written before the mark existed has none yet).
  Result<std::int64_t> RunLocked(const std::string& sql, const std::vector<Value>& args, std::string_view failure,
                                 bool deletes = false) {
    std::lock_guard lock(mutex_);
    auto conn = db_->Acquire();
    if (!conn.ok()) return Error::Wrap("failed to get connection", conn.error());
    auto tx = Transaction::Begin(std::move(conn).value(), true);
    if (!tx.ok()) return Error::Wrap("failed to begin transaction", tx.error());
    if (deletes) {
      auto marked = tx->Conn().Exec(kCreateHandleMark, {std::string(kHandleMarkKey)});
      if (!marked.ok()) return Error::Wrap(std::string(failure), marked.error());
    }
    auto n = tx->Conn().Exec(sql, args);
    if (!n.ok()) return Error::Wrap(std::string(failure), n.error());
    if (Status s = tx->Commit(); !s.ok()) return Error::Wrap("failed to commit transaction", s.error());
    return *n;
  }

  std::mutex mutex_;
  std::shared_ptr<Database> db_;
};

}  // namespace

Result<std::shared_ptr<PKCS11Repository>> NewPKCS11Repository(std::shared_ptr<Database> db) {
  if (!db) return Error("no database", kDbError);
  auto r = std::make_shared<repo>(std::move(db));
  if (Status s = r->CreateTables(); !s.ok()) return Prefixed("sqlite_tables_creation_error", s.error());
  if (Status s = r->MigrateSchema(); !s.ok()) return Prefixed("sqlite_schema_migration_error", s.error());
  if (Status s = r->CreateIndexes(); !s.ok()) return Prefixed("sqlite_index_creation_error", s.error());
  return std::shared_ptr<PKCS11Repository>(std::move(r));
}

}  // namespace zorv::store
