/*
 * Checks hex, Base64 and form escaping against fixed strings, with decoding tried both on good
 * text and on text it must refuse.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(Hex, RoundTripsAndRejectsBadInput) {
  Bytes b = {0x00, 0xAB, 0x10, 0xFF};
  EXPECT_EQ(HexLower(b), "00ab10ff");
  EXPECT_EQ(HexUpper(b), "00AB10FF");
  EXPECT_EQ(HexDecode("00AB10ff"), b);
  EXPECT_FALSE(HexDecode("abc").has_value());
  EXPECT_FALSE(HexDecode("zz").has_value());
}

TEST(Base64, StandardAndUrlSafeForms) {
  struct Case {
    std::string plain, std_form, url_form;
  };
  // The bytes fb ff split into the six-bit values 62, 63 and 60; the first two are where the
  // alphabets differ, hence +/8= and -_8.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg"}, Case{"fo", "Zm8=", "Zm8"},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff", "+/8=", "-_8"}}) {
    EXPECT_EQ(Base64Encode(ToBytes(c.plain)), c.std_form);
    EXPECT_EQ(Base64UrlEncode(ToBytes(c.plain)), c.url_form);
    EXPECT_EQ(Base64Decode(c.std_form), ToBytes(c.plain));
    EXPECT_EQ(Base64UrlDecode(c.url_form), ToBytes(c.plain));
  }
  // The URL form carries no padding and the standard form needs it.
  EXPECT_FALSE(Base64UrlDecode("Zg==").has_value());
  EXPECT_FALSE(Base64Decode("Zg").has_value());
  EXPECT_FALSE(Base64Decode("Z!==").has_value());
}

TEST(FormEscape, KeepsOnlyUnreservedAscii) {
  EXPECT_EQ(FormEscape(""), "");
  EXPECT_EQ(FormEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(FormEscape("a b&c=d+e/f"), "a+b%26c%3Dd%2Be%2Ff");
  // The length 3 is given because the literal starts with a NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(FormEscape(std::string("\x00\xc3\xa9", 3)), "%00%C3%A9");
}

}  // namespace
}  // namespace zorv
