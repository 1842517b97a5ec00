/*
 * Keeps token drivers and their token configurations as JSON files in one directory, one file per
 * driver class id. The configuration objects carry the directory and ids, and their methods read
 * the file again on each call, so they see what other processes wrote. A change takes the driver's
 * lock, reads the file, edits the document in memory and swaps in a new file by rename; readers
 * take no lock because the rename shows them either the old or the new file whole. ReadDriver
 * checks the outer shape of a file, and the code after it indexes into the document on the
 * strength of those checks. Keychain items are parsed later, when they are asked for.
 */
#include "platform/ctk/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <fmt/format.h>
#include <optional>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/paths.h"

namespace zorv::platform::ctk {

// Used for an unregistered driver and for a missing token configuration alike, so the kind alone
// does not tell the two apart.
const ErrorKind kNotFound{"ctk_not_found"};
const ErrorKind kBadClassId{"ctk_bad_class_id"};

namespace {

using Json = nlohmann::ordered_json;

// RegisterDriver writes this number and ReadDriver refuses a file with another one, so raising it
// shuts out existing files unless ReadDriver learns to take them too.
constexpr int kFormatVersion = 1;

// Reads errno, so it must run before any other call that may change errno, such as close.
std::string Errno(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The class id becomes a file name here. The ConfigurationStore methods run CheckClassId first,
// which bars slashes and a leading dot, so the path stays inside dir.
std::string DriverFile(const std::string& dir, const std::string& class_id) {
  return paths::Join(dir, class_id + ".json");
}

// The lock has a file of its own because AtomicWrite replaces the JSON file: a flock on the
// replaced file would no longer keep out a process that opens the new one. For the same reason
// UnregisterDriver leaves the lock file in place.
std::string LockFile(const std::string& dir, const std::string& class_id) {
  return paths::Join(dir, class_id + ".lock");
}

// mkdir -p with mode 0700 for every directory it makes.
Status MakeDirs(const std::string& dir) {
  std::string path = paths::Clean(dir);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash. For "/a/b" the parts are "/a" and then
    // "/a/b", where find returns npos, substr takes the whole path and the loop ends.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    // EEXIST also comes back when the name belongs to something other than a directory; the stat
    // after the loop settles that for the full path. Directories that exist already keep their
    // mode.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return Error(Errno("cannot create", part));
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Error(Errno("cannot open", path));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a directory", path));
  return Ok();
}

// An exclusive flock on the driver's lock file, held for one change.
class DriverLock {
 public:
  static Result<DriverLock> Take(const std::string& dir, const std::string& class_id) {
    std::string path = LockFile(dir, class_id);
    // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and holding the
    // lock on. Each Take opens the file anew, so flock also excludes other threads of this
    // process, and a thread that took the same driver's lock twice would wait for itself.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error(Errno("cannot open lock file", path));
    // Waits without a time limit; a signal merely restarts the wait.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      std::string msg = Errno("cannot lock", path);
      ::close(fd);
      return Error(msg);
    }
    return DriverLock(fd);
  }
  // The moved-from object gets -1, which its destructor skips, so the descriptor is unlocked and
  // closed once.
  DriverLock(DriverLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DriverLock& operator=(DriverLock&&) = delete;
  ~DriverLock() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
    }
  }

 private:
  explicit DriverLock(int fd) : fd_(fd) {}
  int fd_;
};

// A missing file is an empty optional and not an error, which is how ReadDriver learns that a
// driver is not registered. An existing file without content gives an empty string instead, which
// then fails as JSON.
Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(Errno("cannot open", path));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = Errno("cannot read", path);
      ::close(fd);
      return Error(msg);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// write may take fewer bytes than offered, so the view shrinks by what was taken: if 4096 of 10000
// bytes go out, the next round offers the remaining 5904.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("write: {}", std::strerror(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Temporary file, fsync, rename, then fsync of the directory so the rename
// itself survives a crash.
Status AtomicWrite(const std::string& dir, const std::string& target, std::string_view data) {
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // Its name does not end in .json, so DriverConfigurations passes over one left behind by a
  // crash.
  std::string tmpl = paths::Join(dir, ".tmp-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Error(Errno("cannot create a temporary file in", dir));
  Status s = WriteAll(fd, data);
  // The data is synced before the rename; otherwise a crash could leave the target's name on a
  // file whose content never reached the disk.
  if (s.ok() && ::fsync(fd) != 0) s = Error(Errno("cannot fsync", tmpl));
  // close runs even after a failure so that the descriptor is released, but its error counts only
  // if nothing failed earlier.
  if (::close(fd) != 0 && s.ok()) s = Error(Errno("cannot close", tmpl));
  if (s.ok() && ::rename(tmpl.c_str(), target.c_str()) != 0) s = Error(Errno("cannot rename over", target));
  // On this path the target still has its old content, and only the temporary file has to go.
  if (!s.ok()) {
    ::unlink(tmpl.c_str());
    return Error::Wrap("cannot write " + target, s.error());
  }
  // The new file is already in place here, so trouble with opening or syncing the directory is not
  // reported as a failed write.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// --- JSON forms ---------------------------------------------------------

Json ObjectIdToJson(const ObjectId& id) {
  // Text and numbers are stored as plain JSON values. Bytes get an object around their base64
  // form, so that they cannot be mistaken for a text id when read back: the bytes 1, 2, 3 become
  // {"bytes": "AQID"}.
  if (const auto* s = std::get_if<std::string>(&id)) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&id)) return *n;
  Json j = Json::object();
  j["bytes"] = Base64Encode(std::get<Bytes>(id));
  return j;
}

// A whole number within T's range. Fractions and numbers beyond the range
// are refused rather than converted, which would change them or, for
// floating-point values, be undefined.
template <class T>
std::optional<T> WholeNumber(const Json& j) {
  // Unsigned values are handled first because is_number_integer is true for them as well, and
  // reading one above the int64 maximum as int64 would change it. For T = int, 2147483647 passes
  // and 2147483648 gives nullopt.
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  // The JSON type decides, not the value: 1.0 is stored as a floating-point number and is refused
  // although it is whole.
  if (!j.is_number_integer()) return std::nullopt;
  auto v = j.get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

// The reverse of ObjectIdToJson. A number beyond int64 and undecodable base64 both fall through to
// the error at the end.
Result<ObjectId> ObjectIdFromJson(const Json& j) {
  if (j.is_string()) return ObjectId(j.get<std::string>());
  if (auto n = WholeNumber<std::int64_t>(j)) return ObjectId(*n);
  // The size check refuses an object with further members, which would otherwise be dropped at the
  // next write.
  if (j.is_object() && j.size() == 1 && j.contains("bytes") && j["bytes"].is_string()) {
    auto b = Base64Decode(j["bytes"].get<std::string>());
    if (b) return ObjectId(std::move(*b));
  }
  return Error("objectID is not a text, a whole number or {\"bytes\": base64}");
}

// Operation names serve as keys, and a value is either a boolean or a text, the same two forms
// that ConstraintsFromJson accepts.
Json ConstraintsToJson(const Constraints& c) {
  Json j = Json::object();
  for (const auto& [op, value] : c) {
    std::string key(OperationName(op));
    if (const bool* b = std::get_if<bool>(&value)) {
      j[key] = *b;
    } else {
      j[key] = std::get<std::string>(value);
    }
  }
  return j;
}

Result<Constraints> ConstraintsFromJson(const Json& j) {
  if (!j.is_object()) return Error("constraints is not an object");
  Constraints out;
  for (const auto& [key, value] : j.items()) {
    auto op = ParseOperation(key);
    // Comparing with OperationName admits just the spelling that ConstraintsToJson writes.
    // Otherwise two spellings of one operation could both appear, and the later would silently
    // replace the earlier in the map.
    if (!op || key != OperationName(*op)) return Error(fmt::format("unknown operation {:?} in constraints", key));
    if (value.is_boolean()) {
      out[*op] = value.get<bool>();
    } else if (value.is_string()) {
      out[*op] = value.get<std::string>();
    } else {
      return Error(fmt::format("constraint for {} is neither true, false nor a text", key));
    }
  }
  return out;
}

// The "kind" member tells ItemFromJson which of the two types to build. A missing label is left
// out rather than written as null, which ItemFromJson would refuse.
Json ItemToJson(const KeychainItem& item) {
  Json j = Json::object();
  if (const auto* c = std::get_if<KeychainCertificate>(&item)) {
    j["kind"] = "certificate";
    j["objectID"] = ObjectIdToJson(c->object_id);
    if (c->label) j["label"] = *c->label;
    j["constraints"] = ConstraintsToJson(c->constraints);
    j["certificate"] = Base64Encode(c->der);
    return j;
  }
  const auto& k = std::get<KeychainKey>(item);
  j["kind"] = "key";
  j["objectID"] = ObjectIdToJson(k.object_id);
  if (k.label) j["label"] = *k.label;
  j["constraints"] = ConstraintsToJson(k.constraints);
  j["keyType"] = KeyTypeName(k.key_type);
  j["keySizeInBits"] = k.key_size_bits;
  j["publicKeyHash"] = HexLower(k.public_key_hash);
  j["canSign"] = k.can_sign;
  j["canDecrypt"] = k.can_decrypt;
  j["canPerformKeyExchange"] = k.can_perform_key_exchange;
  j["isSuitableForLogin"] = k.suitable_for_login;
  return j;
}

template <class T>
Result<T> Member(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return Error(fmt::format("missing {}", name));
  // int goes through WholeNumber because the library's get<int> would convert a number such as 2.5
  // to 2 instead of failing.
  if constexpr (std::is_same_v<T, int>) {
    if (auto n = WholeNumber<int>(*it)) return *n;
    return Error(fmt::format("{} is not a whole number of int range", name));
  }
  // get throws when the JSON type does not fit, for example for a number where a bool is wanted;
  // the exception is turned into an Error here so that callers deal with results alone.
  try {
    return it->template get<T>();
  } catch (const Json::exception&) {
    return Error(fmt::format("{} has the wrong type", name));
  }
}

// Reads the members common to both kinds first, then those of the kind at hand. The label and the
// constraints may be absent; the other members it looks up are required, and the first fault ends
// the parse.
Result<KeychainItem> ItemFromJson(const Json& j) {
  if (!j.is_object()) return Error("item is not an object");
  auto kind = Member<std::string>(j, "kind");
  if (!kind.ok()) return kind.error();
  auto id_it = j.find("objectID");
  if (id_it == j.end()) return Error("missing objectID");
  auto id = ObjectIdFromJson(*id_it);
  if (!id.ok()) return id.error();
  std::optional<std::string> label;
  if (j.contains("label")) {
    auto l = Member<std::string>(j, "label");
    if (!l.ok()) return l.error();
    label = *l;
  }
  Constraints constraints;
  // The contains test is needed: on a const document, operator[] must not be used with a key that
  // does not exist.
  if (j.contains("constraints")) {
    auto c = ConstraintsFromJson(j["constraints"]);
    if (!c.ok()) return c.error();
    constraints = std::move(*c);
  }
  // This branch returns, so id, label and constraints are moved from once, either here or in the
  // key branch below.
  if (*kind == "certificate") {
    auto der64 = Member<std::string>(j, "certificate");
    if (!der64.ok()) return der64.error();
    auto der = Base64Decode(*der64);
    if (!der) return Error("certificate is not base64");
    KeychainCertificate c;
    c.object_id = std::move(*id);
    c.label = std::move(label);
    c.constraints = std::move(constraints);
    c.der = std::move(*der);
    return KeychainItem(std::move(c));
  }
  if (*kind != "key") return Error(fmt::format("unknown item kind {:?}", *kind));
  KeychainKey k;
  k.object_id = std::move(*id);
  k.label = std::move(label);
  k.constraints = std::move(constraints);
  auto type = Member<std::string>(j, "keyType");
  if (!type.ok()) return type.error();
  // Comparing with KeyTypeName, which ItemToJson writes, keeps reading and writing in step. A new
  // key type needs a branch here, or items that carry it cannot be read back.
  if (*type == KeyTypeName(KeyType::kRSA)) {
    k.key_type = KeyType::kRSA;
  } else if (*type == KeyTypeName(KeyType::kECSECPrimeRandom)) {
    k.key_type = KeyType::kECSECPrimeRandom;
  } else {
    return Error(fmt::format("unknown keyType {:?}", *type));
  }
  auto bits = Member<int>(j, "keySizeInBits");
  if (!bits.ok()) return bits.error();
  k.key_size_bits = *bits;
  auto hash = Member<std::string>(j, "publicKeyHash");
  if (!hash.ok()) return hash.error();
  auto hash_bytes = HexDecode(*hash);
  if (!hash_bytes) return Error("publicKeyHash is not hex");
  k.public_key_hash = std::move(*hash_bytes);
  struct Flag {
    const char* name;
    bool* out;
  };
  // A missing flag is an error and does not fall back to false, so a damaged item is not taken for
  // a key with fewer abilities.
  for (const Flag& f : {Flag{"canSign", &k.can_sign}, Flag{"canDecrypt", &k.can_decrypt},
                        Flag{"canPerformKeyExchange", &k.can_perform_key_exchange},
                        Flag{"isSuitableForLogin", &k.suitable_for_login}}) {
    auto v = Member<bool>(j, f.name);
    if (!v.ok()) return v.error();
    *f.out = *v;
  }
  return KeychainItem(std::move(k));
}

// --- driver files -------------------------------------------------------

// A driver file as read: nullopt when the driver is not registered.
Result<std::optional<Json>> ReadDriver(const std::string& dir, const std::string& class_id) {
  std::string path = DriverFile(dir, class_id);
  auto text = ReadWhole(path);
  if (!text.ok()) return text.error();
  if (!text->has_value()) return std::optional<Json>();
  // With exceptions turned off, a syntax error yields a discarded value, which the check below
  // turns into an error naming the file.
  Json doc = Json::parse(**text, nullptr, false);
  auto bad = [&](std::string_view why) { return Error(fmt::format("store file {} is not valid: {}", path, why)); };
  if (doc.is_discarded() || !doc.is_object()) return bad("not a JSON object");
  auto version = doc.find("formatVersion");
  // WholeNumber gives nullopt for a text or a fraction, and nullopt differs from every int, so
  // this one comparison also covers wrong types.
  if (version == doc.end() || WholeNumber<int>(*version) != kFormatVersion) {
    return bad(fmt::format("formatVersion is not {}", kFormatVersion));
  }
  auto id = doc.find("classID");
  // The id inside must match the one the file name was made from, so a file copied or renamed to
  // another class id is refused.
  if (id == doc.end() || !id->is_string() || id->get<std::string>() != class_id) return bad("classID does not match");
  auto plugin = doc.find("plugin");
  if (plugin != doc.end() && !plugin->is_string()) return bad("plugin is not a text");
  auto tokens = doc.find("tokenConfigurations");
  if (tokens == doc.end() || !tokens->is_object()) return bad("tokenConfigurations is not an object");
  for (const auto& [instance, config] : tokens->items()) {
    if (!config.is_object()) return bad(fmt::format("token configuration {:?} is not an object", instance));
    auto data = config.find("configurationData");
    // Decoding here lets ConfigurationData and DumpJson dereference the result of Base64Decode
    // without a test of their own.
    if (data != config.end() && (!data->is_string() || !Base64Decode(data->get<std::string>()))) {
      return bad(fmt::format("configurationData of {:?} is not base64", instance));
    }
    // Only the array itself is checked. A bad item inside it therefore fails KeychainItems for its
    // token configuration but does not block listing or changing the driver.
    auto items = config.find("keychainItems");
    if (items == config.end() || !items->is_array()) {
      return bad(fmt::format("keychainItems of {:?} is not an array", instance));
    }
  }
  return std::optional<Json>(std::move(doc));
}

std::string Serialize(const Json& doc) { return doc.dump(2) + "\n"; }

// The caller must hold the DriverLock from before its read until this write is done, as Mutate and
// RegisterDriver do.
Status WriteDriver(const std::string& dir, const std::string& class_id, const Json& doc) {
  return AtomicWrite(dir, DriverFile(dir, class_id), Serialize(doc));
}

Error NotRegistered(const std::string& class_id) {
  return Error(fmt::format("token driver {} is not registered", class_id), kNotFound);
}

Error NoSuchConfiguration(const std::string& class_id, const std::string& instance_id) {
  return Error(fmt::format("token configuration {} of driver {} does not exist", instance_id, class_id), kNotFound);
}

// Runs change(doc) on the driver's file under its lock and writes the
// result; change answers whether anything is to be written.
template <class F>
Status Mutate(const std::string& dir, const std::string& class_id, F change) {
  // The lock comes before the read. If two processes read the same document first and then wrote
  // in turn, the second write would drop the first one's change.
  auto lock = DriverLock::Take(dir, class_id);
  if (!lock.ok()) return lock.error();
  auto doc = ReadDriver(dir, class_id);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return NotRegistered(class_id);
  // change edits the document in place. On an error or a false answer the edited copy is thrown
  // away and the file stays as it was; false still counts as success.
  Result<bool> changed = change(**doc);
  if (!changed.ok()) return changed.error();
  if (!*changed) return Ok();
  return WriteDriver(dir, class_id, **doc);
}

// The token configuration object within a driver file, or kNotFound.
Result<const Json*> ReadConfiguration(const std::string& dir, const std::string& class_id,
                                      const std::string& instance_id, std::optional<Json>& holder) {
  auto doc = ReadDriver(dir, class_id);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return NotRegistered(class_id);
  // The returned pointer leads into holder, so the caller must keep holder alive and unchanged for
  // as long as it uses the pointer.
  holder = std::move(*doc);
  const Json& tokens = (*holder)["tokenConfigurations"];
  auto it = tokens.find(instance_id);
  if (it == tokens.end()) return NoSuchConfiguration(class_id, instance_id);
  return &*it;
}

// The empty array is required, since ReadDriver refuses a token configuration without
// keychainItems. Absent configurationData stands for no data.
Json NewConfiguration() {
  Json c = Json::object();
  c["keychainItems"] = Json::array();
  return c;
}

// All or nothing: one unreadable item fails the whole list. n counts from zero, so a fault in the
// third item is reported as item 2.
Result<std::vector<KeychainItem>> ItemsOf(const Json& config, const std::string& instance_id) {
  std::vector<KeychainItem> out;
  std::size_t n = 0;
  for (const auto& j : config["keychainItems"]) {
    auto item = ItemFromJson(j);
    if (!item.ok()) return Error::Wrap(fmt::format("token configuration {:?}: item {}", instance_id, n), item.error());
    out.push_back(std::move(*item));
    ++n;
  }
  return out;
}

}  // namespace

// The id serves as a file name, hence the narrow character set. "com.example.token" passes, while
// "../x" fails on both its leading dot and its slash. At 200 characters the name with ".json" has
// 205, within the usual limit of 255 bytes.
Status CheckClassId(const std::string& class_id) {
  bool ok = !class_id.empty() && class_id.size() <= 200 && class_id[0] != '.';
  for (char c : class_id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '-';
    if (!allowed) ok = false;
  }
  if (ok) return Ok();
  return Error(fmt::format("{:?} is not a valid token driver class id", class_id), kBadClassId);
}

// --- TokenConfiguration ---------------------------------------------------

Result<std::optional<Bytes>> TokenConfiguration::ConfigurationData() const {
  std::optional<Json> holder;
  auto config = ReadConfiguration(dir_, class_id_, instance_id_, holder);
  if (!config.ok()) return config.error();
  auto it = (*config)->find("configurationData");
  // No member means no data was set, which is a valid state and not an error.
  if (it == (*config)->end()) return std::optional<Bytes>();
  return std::optional<Bytes>(*Base64Decode(it->get<std::string>()));
}

Status TokenConfiguration::SetConfigurationData(std::optional<Bytes> data) {
  return Mutate(dir_, class_id_, [&](Json& doc) -> Result<bool> {
    auto& tokens = doc["tokenConfigurations"];
    auto it = tokens.find(instance_id_);
    // An error from the callback makes Mutate return before it writes.
    if (it == tokens.end()) return NoSuchConfiguration(class_id_, instance_id_);
    if (data) {
      (*it)["configurationData"] = Base64Encode(*data);
    } else {
      // The member is erased rather than set to null because ReadDriver accepts nothing but base64
      // text there.
      it->erase("configurationData");
    }
    return true;
  });
}

Result<std::vector<KeychainItem>> TokenConfiguration::KeychainItems() const {
  std::optional<Json> holder;
  auto config = ReadConfiguration(dir_, class_id_, instance_id_, holder);
  if (!config.ok()) return config.error();
  return ItemsOf(**config, instance_id_);
}

Status TokenConfiguration::SetKeychainItems(const std::vector<KeychainItem>& items) {
  // The new list replaces the old one entirely. It is built before Mutate takes the lock, which
  // keeps the locked stretch short. Object ids are not compared, so duplicates are stored as
  // given.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(ItemToJson(item));
  return Mutate(dir_, class_id_, [&](Json& doc) -> Result<bool> {
    auto& tokens = doc["tokenConfigurations"];
    auto it = tokens.find(instance_id_);
    if (it == tokens.end()) return NoSuchConfiguration(class_id_, instance_id_);
    (*it)["keychainItems"] = list;
    return true;
  });
}

// Looks at keys alone, so a certificate with the same object id does not match. With duplicates
// the first in stored order is returned, and no match gives an empty optional.
Result<std::optional<KeychainKey>> TokenConfiguration::Key(const ObjectId& id) const {
  auto items = KeychainItems();
  if (!items.ok()) return items.error();
  for (auto& item : *items) {
    if (auto* k = std::get_if<KeychainKey>(&item); k != nullptr && k->object_id == id) {
      return std::optional<KeychainKey>(std::move(*k));
    }
  }
  return std::optional<KeychainKey>();
}

// Works like Key but over certificates, so one object id can name a key and a certificate at once.
Result<std::optional<KeychainCertificate>> TokenConfiguration::Certificate(const ObjectId& id) const {
  auto items = KeychainItems();
  if (!items.ok()) return items.error();
  for (auto& item : *items) {
    if (auto* c = std::get_if<KeychainCertificate>(&item); c != nullptr && c->object_id == id) {
      return std::optional<KeychainCertificate>(std::move(*c));
    }
  }
  return std::optional<KeychainCertificate>();
}

// --- DriverConfiguration --------------------------------------------------

Result<std::map<std::string, TokenConfiguration>> DriverConfiguration::TokenConfigurations() const {
  auto doc = ReadDriver(dir_, class_id_);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return NotRegistered(class_id_);
  std::map<std::string, TokenConfiguration> out;
  for (const auto& [instance, config] : (**doc)["tokenConfigurations"].items()) {
    // The entries carry names and no content, so one whose configuration is removed later answers
    // with kNotFound.
    out.emplace(instance, TokenConfiguration(dir_, class_id_, instance));
  }
  return out;
}

Result<std::optional<TokenConfiguration>> DriverConfiguration::TokenConfigurationFor(
    const std::string& instance_id) const {
  auto all = TokenConfigurations();
  if (!all.ok()) return all.error();
  auto it = all->find(instance_id);
  // An unknown instance id is an empty optional, whereas an unregistered driver has already come
  // back as an error from TokenConfigurations.
  if (it == all->end()) return std::optional<TokenConfiguration>();
  return std::optional<TokenConfiguration>(it->second);
}

Result<TokenConfiguration> DriverConfiguration::AddTokenConfiguration(const std::string& instance_id) {
  Status s = Mutate(dir_, class_id_, [&](Json& doc) -> Result<bool> {
    // The assignment also replaces an existing configuration of this instance id, whose items and
    // data are then gone.
    doc["tokenConfigurations"][instance_id] = NewConfiguration();
    return true;
  });
  if (!s.ok()) return s.error();
  return TokenConfiguration(dir_, class_id_, instance_id);
}

Status DriverConfiguration::RemoveTokenConfiguration(const std::string& instance_id) {
  return Mutate(dir_, class_id_, [&](Json& doc) -> Result<bool> {
    // erase returns the number of members removed. One leads to a write; zero leaves the file
    // alone and still succeeds, so removing twice is no error.
    return doc["tokenConfigurations"].erase(instance_id) > 0;
  });
}

// --- ConfigurationStore ---------------------------------------------------

Result<std::string> ConfigurationStore::DefaultDirectory() {
  // ZORV_CTK_STORE wins and is used as given, even when relative. XDG_DATA_HOME counts only as an
  // absolute path: "/data" gives /data/zorv/ctk, while "data" is skipped in favour of the home
  // directory.
  if (const char* env = std::getenv("ZORV_CTK_STORE"); env != nullptr && *env != '\0') return std::string(env);
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return paths::Join(xdg, "zorv", "ctk");
  }
  auto home = paths::UserHomeDir();
  if (!home) return Error("no home directory for the token configuration store");
  return paths::Join(*home, ".local", "share", "zorv", "ctk");
}

Result<ConfigurationStore> ConfigurationStore::OpenDefault() {
  auto dir = DefaultDirectory();
  if (!dir.ok()) return dir.error();
  return Open(*dir);
}

Result<ConfigurationStore> ConfigurationStore::Open(const std::string& directory) {
  if (directory.empty()) return Error("empty token configuration store directory");
  Status s = MakeDirs(directory);
  if (!s.ok()) return Error::Wrap("token configuration store", s.error());
  // Stores the cleaned form, which is the path MakeDirs has just created and checked.
  return ConfigurationStore(paths::Clean(directory));
}

Result<std::map<std::string, DriverConfiguration>> ConfigurationStore::DriverConfigurations() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return Error(Errno("cannot list", dir_));
  // The ids are collected first so that the directory is closed before the driver files are read,
  // where an early return would leave it open.
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    constexpr std::string_view kExt = ".json";
    // Lock files and temporary files drop out here, as does a file named just ".json", which would
    // give an empty id.
    if (name.size() <= kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0) continue;
    std::string id = name.substr(0, name.size() - kExt.size());
    // A name that is no valid class id is passed over as a foreign file. A valid name with bad
    // content fails the whole listing through Driver below.
    if (CheckClassId(id).ok()) ids.push_back(std::move(id));
  }
  ::closedir(d);
  std::map<std::string, DriverConfiguration> out;
  for (const auto& id : ids) {
    auto driver = Driver(id);
    if (!driver.ok()) return driver.error();
    // Unregistered between the listing and the read.
    if (!driver->has_value()) continue;
    out.emplace(id, std::move(**driver));
  }
  return out;
}

Result<std::optional<DriverConfiguration>> ConfigurationStore::Driver(const std::string& class_id) const {
  Status valid = CheckClassId(class_id);
  if (!valid.ok()) return valid.error();
  auto doc = ReadDriver(dir_, class_id);
  if (!doc.ok()) return doc.error();
  if (!doc->has_value()) return std::optional<DriverConfiguration>();
  std::optional<std::string> plugin;
  // The plug-in path is read at this point, so a later RegisterDriver with another path does not
  // show in the object returned here.
  if (auto it = (*doc)->find("plugin"); it != (*doc)->end()) plugin = it->get<std::string>();
  return std::optional<DriverConfiguration>(DriverConfiguration(dir_, class_id, std::move(plugin)));
}

Status ConfigurationStore::RegisterDriver(const std::string& class_id, std::optional<std::string> plugin_path) {
  Status valid = CheckClassId(class_id);
  if (!valid.ok()) return valid;
  auto lock = DriverLock::Take(dir_, class_id);
  if (!lock.ok()) return lock.error();
  // Mutate does not fit here, since it fails for a driver that is not registered yet. An existing
  // file that is not valid stops the registration rather than being overwritten.
  auto doc = ReadDriver(dir_, class_id);
  if (!doc.ok()) return doc.error();
  Json out = Json::object();
  out["formatVersion"] = kFormatVersion;
  out["classID"] = class_id;
  // Without a plug-in path the member is left out, so registering again without one drops the path
  // stored before.
  if (plugin_path) out["plugin"] = *plugin_path;
  // Registering a known driver again keeps its token configurations, so a plug-in can be moved to
  // another path without losing tokens.
  out["tokenConfigurations"] = doc->has_value() ? (**doc)["tokenConfigurations"] : Json::object();
  return WriteDriver(dir_, class_id, out);
}

Status ConfigurationStore::UnregisterDriver(const std::string& class_id) {
  Status valid = CheckClassId(class_id);
  if (!valid.ok()) return valid;
  // The lock keeps a change in progress elsewhere from writing the file back after it is removed.
  auto lock = DriverLock::Take(dir_, class_id);
  if (!lock.ok()) return lock.error();
  std::string path = DriverFile(dir_, class_id);
  // A file that is already gone counts as success. The driver's token configurations go with the
  // file.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(Errno("cannot remove", path));
  return Ok();
}

Result<std::string> ConfigurationStore::DumpJson() const {
  auto drivers = DriverConfigurations();
  if (!drivers.ok()) return drivers.error();
  Json out = Json::object();
  out["directory"] = dir_;
  out["drivers"] = Json::object();
  for (const auto& [id, driver] : *drivers) {
    // The file is read a second time for its full content, so a driver unregistered since the
    // listing is left out.
    auto doc = ReadDriver(dir_, id);
    if (!doc.ok()) return doc.error();
    if (!doc->has_value()) continue;
    Json& d = **doc;
    for (auto& [instance, config] : d["tokenConfigurations"].items()) {
      auto data = config.find("configurationData");
      if (data == config.end()) continue;
      auto bytes = Base64Decode(data->get<std::string>());
      Json parsed = Json::parse(ToString(*bytes), nullptr, false);
      // Data that parses as JSON is shown in readable form beside its base64 text; other data
      // keeps the base64 alone. The member is added to the copy in memory, never to the stored
      // file.
      if (!parsed.is_discarded()) config["configurationDataJSON"] = std::move(parsed);
    }
    out["drivers"][id] = std::move(d);
  }
  return Serialize(out);
}

}  // namespace zorv::platform::ctk
