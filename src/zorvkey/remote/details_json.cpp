#include "zorvkey/remote/details_json.h"

#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/text.h"

namespace zorv::remote {
namespace {

// Builds the value json::Json::parse would, but leaves out the strings of
// the array at "cert" / "certificates" (names in any case, as Member
// finds them). Anything there that is not a string stays, so that a
// decoding error it makes is made all the same. It takes the events of
// nlohmann's SAX parser (lower-case names) and of RapidJSON's reader.
class DetailsWithoutCertificates {
 public:
  using Json = json::Json;
  using Size = rapidjson::SizeType;
  explicit DetailsWithoutCertificates(Json* root) : root_(root) {}

  // RapidJSON's events. Numbers come as their text and are typed as parse
  // types them: an integer that fits 64 bits is signed when it has a
  // minus, unsigned otherwise; anything else is a double.
  bool Null() { return null(); }
  bool Bool(bool v) { return boolean(v); }
  bool Int(int v) { return Put(Json(static_cast<Json::number_integer_t>(v))); }
  bool Uint(unsigned v) { return Put(Json(static_cast<Json::number_unsigned_t>(v))); }
  bool Int64(std::int64_t v) { return Put(Json(static_cast<Json::number_integer_t>(v))); }
  bool Uint64(std::uint64_t v) { return Put(Json(static_cast<Json::number_unsigned_t>(v))); }
  bool Double(double v) { return Put(Json(v)); }
  bool RawNumber(const char* text, Size length, bool) {
    const char* end = text + length;
    if (std::string_view(text, length).find_first_of(".eE") == std::string_view::npos) {
      if (text[0] == '-') {
        Json::number_integer_t v = 0;
        if (std::from_chars(text, end, v).ec == std::errc()) return Put(Json(v));
      } else {
        Json::number_unsigned_t v = 0;
        if (std::from_chars(text, end, v).ec == std::errc()) return Put(Json(v));
      }
    }
    // Out of range (parse refuses an overflow; an underflow it takes as
    // strtod does) stops the reader, and parse decides.
    double v = 0;
    auto [at, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || at != end) return false;
    return Put(Json(v));
  }
  bool String(const char* text, Size length, bool) {
    return InCertificates() || Put(Json(std::string(text, length)));
  }
  bool Key(const char* text, Size length, bool) {
    key_.assign(text, length);
    return true;
  }
  bool StartObject() { return Open(Json::object()); }
  bool EndObject(Size) { return Close(); }
  bool StartArray() { return Open(Json::array()); }
  bool EndArray(Size) { return Close(); }

  // nlohmann's events.

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Put(Json(v)); }
  bool string(std::string& v) { return InCertificates() || Put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Put(Json(std::move(v))); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Level {
    Json* value;
    std::string name;  // its member name in the parent object; empty otherwise
  };

  bool InCertificates() const {
    return open_.size() == 3 && open_[0].value->is_object() && open_[1].value->is_object() &&
           open_[2].value->is_array() && EqualFoldAscii(open_[1].name, "cert") &&
           EqualFoldAscii(open_[2].name, "certificates");
  }
  // Adds v where the parser stands: the root, the next element, or the
  // member of the last key (a repeated name keeps the last value, as in
  // parse).
  Json* Place(Json v, std::string* name) {
    if (open_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    if (name != nullptr) *name = key_;
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Put(Json v) {
    Place(std::move(v), nullptr);
    return true;
  }
  bool Open(Json v) {
    std::string name;
    Json* at = Place(std::move(v), &name);
    open_.push_back(Level{at, std::move(name)});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json* root_;
  std::vector<Level> open_;
  std::string key_;
};

bool ControlByte(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// Text RapidJSON would read otherwise than parse, which refuses all of it:
// a control character other than white space (NUL ends RapidJSON's text,
// its SSE2 string scan lets 0x1A..0x1F through) and the escape of a low
// surrogate, which it takes without a high one before it. Any
// "\uDC".."\uDF" counts, a pair's too: such a reply is only read the slow
// way. *ascii tells whether every byte is below 0x80.
bool NotForRapidJSON(std::string_view body, bool* ascii) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= body.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, body.data() + i, 8);
    bits |= word;
    // Some byte of the word is below 0x20: look at each.
    if (((word - 0x20 * kOnes) & ~word & kHigh) != 0) {
      for (std::size_t k = i; k < i + 8; ++k) {
        if (ControlByte(static_cast<unsigned char>(body[k]))) return true;
      }
    }
  }
  for (; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    bits |= c;
    if (ControlByte(c)) return true;
  }
  *ascii = (bits & kHigh) == 0;
  for (std::size_t at = body.find('\\'); at != std::string_view::npos; at = body.find('\\', at + 1)) {
    if (body.size() - at < 4 || body[at + 1] != 'u' || (body[at + 2] | 0x20) != 'd') continue;
    char c = static_cast<char>(body[at + 3] | 0x20);
    if (c >= 'c' && c <= 'f') return true;
  }
  return false;
}

// RapidJSON's reader costs a fraction of nlohmann's per byte of the long
// base64 strings of a reply. It reads a NUL-terminated copy padded for its
// aligned 16-byte loads; UTF-8 is checked unless every byte is ASCII.
// False when it refuses the text: parse then decides, error and all.
bool ParseWithRapidJSON(std::string_view body, json::Json* v) {
  bool ascii = false;
  if (NotForRapidJSON(body, &ascii)) return false;
  std::string text;
  text.reserve(body.size() + 16);
  text.assign(body);
  text.append(16, '\0');
  rapidjson::StringStream in(text.c_str());
  rapidjson::Reader reader;
  DetailsWithoutCertificates sax(v);
  // Iterative: a deeply nested reply cannot exhaust the stack.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  if (ascii) return !reader.Parse<kFlags>(in, sax).IsError();
  return !reader.Parse<kFlags | rapidjson::kParseValidateEncodingFlag>(in, sax).IsError();
}

}  // namespace

bool parseDetailsWithoutCertificates(std::string_view body, json::Json* out) {
  if (ParseWithRapidJSON(body, out)) return true;
  *out = json::Json();
  DetailsWithoutCertificates sax(out);
  return json::Json::sax_parse(body, &sax);
}

}  // namespace zorv::remote
