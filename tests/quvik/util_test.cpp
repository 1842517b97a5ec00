#include "quvik/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using QV::utl::base64_encode;
using QV::utl::escapeString;

TEST(Split, PiecesAsReadingLinesGivesThem) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a:b", {"a", "b"}},   {"a:", {"a"}},        {":b", {"", "b"}}, {"a::b", {"a", "", "b"}},
        {"", {}},              {":", {""}},          {"abc", {"abc"}},  {"Host: a:b", {"Host", " a", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(QV::utl::split(c.text, ':'), c.pieces) << c.text;
}

TEST(Trim, BothEndsAndOnlyTheGivenCharacters) {
    EXPECT_EQ(QV::utl::trim("  42  ", " "), "42");
    EXPECT_EQ(QV::utl::trim("\t42 ", " "), "\t42");
    EXPECT_EQ(QV::utl::trim("    ", " "), "");
    EXPECT_EQ(QV::utl::trim("", " "), "");
    EXPECT_EQ(QV::utl::trim("xxaxx", "x"), "a");
}

TEST(Esc, EveryPairBecomesAPercentEscape) {
    EXPECT_EQ(QV::utl::esc("0A1B"), "%0A%1B");
    EXPECT_EQ(QV::utl::esc(""), "");
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(QV::utl::percentEncode("quvik token"), "quvik%20token");
    EXPECT_EQ(QV::utl::percentEncode("a;b%c?d&e=f/g"), "a%3Bb%25c%3Fd%26e%3Df%2Fg");
    EXPECT_EQ(QV::utl::percentEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(QV::utl::percentEncode("\xc3\xa9"), "%C3%A9");
}

TEST(IsHexPairs, HexadecimalTwoDigitsPerByte) {
    EXPECT_TRUE(QV::utl::isHexPairs("0a1B"));
    EXPECT_FALSE(QV::utl::isHexPairs("0a1"));
    EXPECT_FALSE(QV::utl::isHexPairs("0g"));
    EXPECT_FALSE(QV::utl::isHexPairs(""));
    EXPECT_FALSE(QV::utl::isHexPairs("%0A"));
}

TEST(EscapeString, JsonStringBodies) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"text/plain", "text\\/plain"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {std::string("\b\t\n\f\r"), "\\b\\t\\n\\f\\r"},
        {std::string("\x01\x1f", 2), "\\u0001\\u001F"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91"},  // valid UTF-8 kept
        {"latin \xe9!", "latin \\u00E9!"},                                                        // a lone byte
        {"\xc0\xaf", "\\u00C0\\u00AF"},                                                           // overlong "/"
        {"\xed\xa0\x80", "\\u00ED\\u00A0\\u0080"},                                                // a surrogate
        {"cut \xe2\x82", "cut \\u00E2\\u0082"},                                                   // truncated
    };
    for (const auto& c : cases) EXPECT_EQ(escapeString(c.in), c.out) << c.in;
}

TEST(Base64, StandardAlphabetWithPadding) {
    struct Case {
        std::string in, out;
    };
    // RFC 4648 test vectors, and bytes that use + and /.
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
                          {"ok", "b2s="}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.out) << c.in;
    }
}

TEST(ReadFileAsString, WholeFileBinaryBytesIncluded) {
    std::string path = ::testing::TempDir() + "quvik-read-test.bin";
    const std::string bytes("\0head\0\xff tail\n", 13);
    {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    EXPECT_EQ(QV::utl::readFileAsString(path), bytes);
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc);
    }
    EXPECT_EQ(QV::utl::readFileAsString(path), "");
    std::remove(path.c_str());
    EXPECT_EQ(QV::utl::readFileAsString(path), "");
    EXPECT_EQ(QV::utl::readFileAsString(""), "");
}

TEST(Fmt, BoundedFormatting) {
    EXPECT_EQ(QV::utl::fmt("%ld", 404L), "404");
    EXPECT_EQ(QV::utl::fmt("%s", std::string(5000, 'x').c_str()).size(), 2047u);
}

}  // namespace
