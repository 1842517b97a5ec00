/*
 * Text helpers that the client builds on: splitting and trimming, encoding for URIs, JSON and
 * base64, bounded formatting, file reading and case changes. They keep no state between calls and
 * work on bytes, without regard to the locale. Failures are not thrown by their own checks but
 * show as an empty result, so a caller that must tell failure from empty content has to look
 * further.
 */
#include "quvik/util.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace QV::utl {

// Empty pieces between delimiters are kept, but a delimiter at the end adds none: "a,,b," gives
// "a", "" and "b". Empty text gives no pieces.
std::vector<std::string> split(std::string_view text, char delimiter) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(delimiter, start);
        if (end == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            break;
        }
        pieces.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

std::string trim(std::string_view text, std::string_view characters) {
    std::size_t end = text.find_last_not_of(characters);
    // Text made up only of the given characters ends here. After this check the search from the
    // front is sure to find something, so substr() cannot be handed npos.
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    return std::string(text.substr(text.find_first_not_of(characters)));
}

// Puts "%" before every two characters: "01A2" becomes "%01%A2". The digits are not checked here;
// isHexPairs() does that, and an odd length would leave a lone digit at the end.
std::string esc(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out += '%';
        out += text.substr(i, 2);
    }
    return out;
}

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr char kHex[] = "0123456789ABCDEF";

// The length of the well-formed UTF-8 sequence at text[i], 0 if there is none.
std::size_t utf8Length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    std::size_t n;
    // These bounds apply to the second byte only, which is where the special lead bytes narrow the
    // range; later bytes always use 0x80 to 0xBF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // Guards the reads below: a sequence cut off by the end of the text is refused before its
    // missing bytes are touched.
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

}  // namespace

// Works byte by byte, so "a b;" becomes "a%20b%3B" and a multi-byte character becomes several
// escapes. The cast to unsigned char matters: a negative char would index outside kHex after the
// shift.
std::string percentEncode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

bool isHexPairs(std::string_view text) {
    if (text.empty() || text.size() % 2 != 0) return false;
    for (char c : text) {
        if (!hexDigit(c)) return false;
    }
    return true;
}

std::string escapeString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '/': out += "\\/"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                } else if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (std::size_t n = utf8Length(text, i); n > 0) {
                    out += text.substr(i, n);
                    // The whole sequence is consumed here, so continue skips the single step at
                    // the end of the loop.
                    i += n;
                    continue;
                } else {
                    // Not UTF-8: the byte read as Latin-1, as HTTP fields
                    // historically were.
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0F];
                }
        }
        ++i;
    }
    return out;
}

// A missing file, a failed read and an empty file all give empty text. Binary mode keeps line ends
// and NUL bytes as they are.
std::string readFileAsString(const std::string& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return content;
}

std::string vformat(std::size_t limit, const char* format, std::va_list args) {
    std::string out(limit + 1, '\0');
    std::va_list copy;
    va_copy(copy, args);
    // Formats from a copy, leaving the caller's list usable. n is the length the full text would
    // have had, so it can exceed the limit: 3000 characters with a limit of 2047 are cut to 2047
    // below.
    int n = std::vsnprintf(out.data(), out.size(), format, copy);
    va_end(copy);
    if (n < 0) return {};
    out.resize(std::min(static_cast<std::size_t>(n), limit));
    return out;
}

std::string fmt(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string out = vformat(2047, format, args);
    va_end(args);
    return out;
}

std::string base64_encode(const unsigned char* bytes, std::size_t length) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    if (std::size_t rest = length - i; rest > 0) {
        // One or two bytes remain and the missing ones count as zero bits. A lone "A" (0x41)
        // yields the sextets 16 and 16, so "QQ=="; two bytes fill a third character and need one
        // "=".
        unsigned v = unsigned{bytes[i]} << 16;
        if (rest == 2) v |= unsigned{bytes[i + 1]} << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += rest == 2 ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Changes ASCII letters only, so bytes of multi-byte characters stay intact; toUpper() does
// likewise.
std::string toLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string toUpper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace QV::utl
