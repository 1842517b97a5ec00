#include "quvik/quvik.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using QV::Arguments;

std::string setupError(const Arguments& a) {
    QV::quvik client;
    try {
        client.setup(a);
    } catch (const QV::Error& e) {
        return e.what();
    }
    return "";
}

// The verbose dump of setup, read back from a temporary file.
std::string dump(const Arguments& a) {
    std::FILE* f = std::tmpfile();
    QV::quvik client;
    client.setLogStream(f);
    client.setup(a);
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    return text;
}

Arguments verbose() {
    Arguments a;
    a.host = "localhost";
    a.port = "443";
    a.path = "/";
    a.method = "GET";
    a.verbose = true;
    return a;
}

TEST(ResponseJson, TheExampleLine) {
    QV::Response r{CURL_HTTP_VERSION_1_1, 200, {{"Content-Type", "text/plain"}, {"Content-Length", "2"}}, "ok"};
    EXPECT_EQ(QV::responseJson(r, true),
              R"({"version":"HTTP/1.1","status":"200","headers":[{"Content-Type":"text\/plain"},)"
              R"({"Content-Length":"2"}],"body":"b2s="})");
    EXPECT_EQ(QV::responseJson(r, false),
              R"({"version":"HTTP/1.1","status":"200","headers":[{"Content-Type":"text\/plain"},)"
              R"({"Content-Length":"2"}],"body":ok})");
}

TEST(ResponseJson, EmptyBodyIsAnObjectAndHeadersStayAsReceived) {
    QV::Response r{CURL_HTTP_VERSION_2_0, 404, {{"set-cookie", "a=1"}, {"set-cookie", "b=\"2\""}}, ""};
    EXPECT_EQ(QV::responseJson(r, true),
              R"({"version":"HTTP/2","status":"404","headers":[{"set-cookie":"a=1"},{"set-cookie":"b=\"2\""}],)"
              R"("body":{}})");
}

TEST(ResponseJson, VersionTexts) {
    EXPECT_EQ(QV::httpVersionText(CURL_HTTP_VERSION_1_0), "HTTP/1.0");
    EXPECT_EQ(QV::httpVersionText(CURL_HTTP_VERSION_1_1), "HTTP/1.1");
    EXPECT_EQ(QV::httpVersionText(CURL_HTTP_VERSION_2_0), "HTTP/2");
    EXPECT_EQ(QV::httpVersionText(CURL_HTTP_VERSION_3), "HTTP/3");
    EXPECT_EQ(QV::httpVersionText(0), "");
}

TEST(TokenUris, LabelPinAndIdArePercentEncoded) {
    Arguments a = verbose();
    a.verbose = false;
    a.token = "my token;x";
    a.pin = "1%2;3?";
    a.cid = "0a1b";
    QV::quvik client;
    client.setup(a);
    EXPECT_EQ(client.keyUri(), "pkcs11:token=my%20token%3Bx;type=private;pin-value=1%252%3B3%3F;id=%0A%1B");
    EXPECT_EQ(client.certUri(), "pkcs11:token=my%20token%3Bx;type=cert;pin-value=1%252%3B3%3F;id=%0A%1B");
}

TEST(Setup, RefusesWhatCannotBeSentSafely) {
    struct Case {
        void (*change)(Arguments&);
        std::string error;
    };
    const Case cases[] = {
        {[](Arguments& a) { a.path = "api"; }, "invalid path [api]: it must start with \"/\"\n"},
        {[](Arguments& a) { a.cid = "0a1"; }, "invalid cid [0a1]: it must be hexadecimal, two digits per byte\n"},
        {[](Arguments& a) { a.cid = "zz"; }, "invalid cid [zz]: it must be hexadecimal, two digits per byte\n"},
        {[](Arguments& a) { a.method = "GET /x HTTP/1.1\r\n"; }, "invalid method [GET /x HTTP/1.1\r\n]\n"},
        {[](Arguments& a) { a.ip = "example.test"; }, "invalid ip [example.test]\n"},
        {[](Arguments& a) {
             a.proxy = "http://p:3128";
             a.httpProxyHost = "p";
         },
         "--proxy cannot be combined with --httpProxyHost or --httpsProxyHost\n"},
        {[](Arguments& a) { a.file = "/nonexistent/quvik-data"; }, "failed to read file [/nonexistent/quvik-data]"},
        {[](Arguments& a) { a.chain = "/nonexistent/chain.pem"; }, "invalid chain file [/nonexistent/chain.pem]\n"},
        {[](Arguments& a) { a.proxychain = "/nonexistent/p.pem"; }, "invalid proxychain file [/nonexistent/p.pem]\n"},
        {[](Arguments& a) { a.pinFile = "/nonexistent/pin"; }, "failed to read pin file [/nonexistent/pin]\n"},
    };
    for (const auto& c : cases) {
        Arguments a = verbose();
        a.verbose = false;
        c.change(a);
        EXPECT_EQ(setupError(a), c.error);
    }
    Arguments ok = verbose();
    ok.verbose = false;
    ok.ip = "::1";
    ok.cid = "00ff";
    ok.method = "PATCH";
    EXPECT_EQ(setupError(ok), "");
}

TEST(Setup, VerboseDumpMasksThePinAndThePassword) {
    Arguments a = verbose();
    a.pin = "1234";
    a.proxyAuthReq = true;
    a.proxyUserName = "proxy-user";
    a.proxyPassword = "s3cret";
    a.cid = "0a1b";
    std::string text = dump(a);
    EXPECT_NE(text.find("- pin = ****\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- proxyUserName = proxy-user\n- proxyPassword = ******\n"), std::string::npos) << text;
    EXPECT_NE(text.find("- cid = 0A1B\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("1234"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("pkcs11:"), std::string::npos);

    Arguments b = verbose();
    std::string plain = dump(b);
    EXPECT_NE(plain.find("- pin = \n"), std::string::npos);
    EXPECT_EQ(plain.find("proxyUserName"), std::string::npos);
    EXPECT_EQ(plain.rfind("-------------------------------------------------------------\n0) Setup\n"
                          "-------------------------------------------------------------\n- host = localhost\n",
                          0),
              0u)
        << plain;
}

TEST(Setup, SecretsComeFromTheCommandLineThenAFileThenTheEnvironment) {
    std::string pinFile = ::testing::TempDir() + "quvik-pin";
    std::ofstream(pinFile) << "from-file\r\nsecond line\n";
    ::setenv("QUVIK_PIN", "from-env", 1);
    ::setenv("QUVIK_PROXY_PASSWORD", "pw-env", 1);

    auto uriPin = [](const Arguments& a) {
        QV::quvik client;
        client.setup(a);
        std::string uri = client.keyUri();
        auto at = uri.find("pin-value=") + 10;
        return uri.substr(at, uri.find(';', at) - at);
    };
    Arguments a = verbose();
    a.verbose = false;
    EXPECT_EQ(uriPin(a), "from-env");
    a.pinFile = pinFile;
    EXPECT_EQ(uriPin(a), "from-file");
    a.pin = "given";
    EXPECT_EQ(uriPin(a), "given");

    Arguments p = verbose();
    p.proxyAuthReq = true;
    EXPECT_NE(dump(p).find("- proxyPassword = ******\n"), std::string::npos);
    ::unsetenv("QUVIK_PIN");
    ::unsetenv("QUVIK_PROXY_PASSWORD");
    std::remove(pinFile.c_str());
}

TEST(IsPemFile, LooksForTheCertificateMarker) {
    std::string path = ::testing::TempDir() + "quvik-chain.pem";
    std::ofstream(path) << "junk\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    EXPECT_TRUE(QV::isPemFile(path));
    std::ofstream(path, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\n";
    EXPECT_FALSE(QV::isPemFile(path));
    std::remove(path.c_str());
    EXPECT_FALSE(QV::isPemFile(path));
}

}  // namespace
