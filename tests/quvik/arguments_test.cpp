#include "quvik/arguments.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using QV::Arguments;

struct ParseRun {
    QV::ParsedArguments parsed;
    std::string out, err;
    int providerCalls = 0;
};

ParseRun parse(const std::vector<std::string>& args) {
    ParseRun r;
    std::ostringstream out, err;
    r.parsed = Arguments::parse(args, out, err, [&r](std::ostream& o, std::ostream&) {
        ++r.providerCalls;
        o << "9.9.9";
        return 0;
    });
    r.out = out.str();
    r.err = err.str();
    return r;
}

Arguments parsed(const std::vector<std::string>& args) {
    ParseRun r = parse(args);
    EXPECT_TRUE(r.parsed.arguments.has_value()) << r.err;
    return r.parsed.arguments.value_or(Arguments{});
}

TEST(Arguments, DefaultsOfTheOptionTable) {
    Arguments a = parsed({"--verbose"});
    EXPECT_EQ(a.host, "localhost");
    EXPECT_EQ(a.port, "443");
    EXPECT_EQ(a.path, "/");
    EXPECT_EQ(a.method, "GET");
    EXPECT_EQ(a.protocol, "tls1.2");
    EXPECT_EQ(a.timeout, 5);
    EXPECT_TRUE(a.verbose);
    EXPECT_FALSE(a.proxyAuthReq || a.http2only || a.pemout || a.help);
    for (const auto* text : {&a.ip, &a.data, &a.file, &a.token, &a.pin, &a.cid, &a.chain, &a.proxychain, &a.proxy,
                             &a.httpProxyHost, &a.httpProxyPort, &a.httpsProxyHost, &a.httpsProxyPort,
                             &a.proxyUserName, &a.proxyPassword}) {
        EXPECT_EQ(*text, "");
    }
    EXPECT_TRUE(a.header.empty());
    EXPECT_EQ(a.url(), "https://localhost:443/");
}

TEST(Arguments, EveryTextOptionLandsInItsField) {
    struct Case {
        const char* option;
        std::string Arguments::*field;
    };
    const Case cases[] = {
        {"--host", &Arguments::host},
        {"--ip", &Arguments::ip},
        {"--port", &Arguments::port},
        {"--path", &Arguments::path},
        {"--method", &Arguments::method},
        {"--data", &Arguments::data},
        {"--file", &Arguments::file},
        {"--token", &Arguments::token},
        {"--cid", &Arguments::cid},
        {"--pin", &Arguments::pin},
        {"--proxy", &Arguments::proxy},
        {"--httpProxyHost", &Arguments::httpProxyHost},
        {"--httpProxyPort", &Arguments::httpProxyPort},
        {"--httpsProxyHost", &Arguments::httpsProxyHost},
        {"--httpsProxyPort", &Arguments::httpsProxyPort},
        {"--chain", &Arguments::chain},
        {"--proxychain", &Arguments::proxychain},
        {"--protocol", &Arguments::protocol},
        {"--proxyUserName", &Arguments::proxyUserName},
        {"--proxyPassword", &Arguments::proxyPassword},
        {"--pinFile", &Arguments::pinFile},
        {"--proxyPasswordFile", &Arguments::proxyPasswordFile},
    };
    for (const auto& c : cases) {
        Arguments a = parsed({c.option, "v-a=l;u e"});
        EXPECT_EQ(a.*(c.field), "v-a=l;u e") << c.option;
        Arguments b = parsed({std::string(c.option) + "=inline"});
        EXPECT_EQ(b.*(c.field), "inline") << c.option;
    }
}

TEST(Arguments, FlagsAreTrueWhenPresent) {
    struct Case {
        const char* option;
        bool Arguments::*field;
    };
    const Case cases[] = {{"--verbose", &Arguments::verbose},
                          {"--proxyAuthReq", &Arguments::proxyAuthReq},
                          {"--http2only", &Arguments::http2only},
                          {"--pemout", &Arguments::pemout}};
    for (const auto& c : cases) {
        EXPECT_TRUE(parsed({c.option}).*(c.field)) << c.option;
        EXPECT_FALSE(parsed({"--host", "h"}).*(c.field)) << c.option;
    }
}

TEST(Arguments, TimeoutBaseFollowsItsPrefix) {
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {{"0x10", 16}, {"0X1f", 31}, {"010", 8}, {"0b101", 5}, {"0B11", 3},
                          {"42", 42},   {"0", 0},     {"-3", -3}, {"2147483647", 2147483647}};
    for (const auto& c : cases) EXPECT_EQ(parsed({"--timeout", c.text}).timeout, c.value) << c.text;
    for (const char* bad : {"abc", "", "0x", "08", "0b2", "12a", "2147483648", "99999999999"}) {
        ParseRun r = parse({"--timeout", bad});
        EXPECT_FALSE(r.parsed.arguments) << bad;
        EXPECT_EQ(r.parsed.exitStatus, 1) << bad;
    }
}

TEST(Arguments, HeadersSplitAtTheFirstColonAndKeepTheFirstValue) {
    Arguments a = parsed({"--header", "Accept: application/json",
                          "--header", "X-Id:  42  ",
                          "--header", "X-Url: https://example.test:8443/a?b=c",
                          "--header", "X-Time: 12:30:05",
                          "--header", "NoColon",
                          "--header", "X-Empty:",
                          "--header", ": no name",
                          "--header", "X-A: 1",
                          "--header", "X-A: 2",
                          "--header", "x-a: lower"});
    const std::map<std::string, std::string> expected = {
        {"Accept", "application/json"}, {"X-Id", "42"},       {"X-Url", "https://example.test:8443/a?b=c"},
        {"X-Time", "12:30:05"},         {"", "no name"},      {"X-A", "1"},
        {"x-a", "lower"},
    };
    EXPECT_EQ(a.header, expected);
}

TEST(Arguments, ShortProviderVersionIsOneOptionAndRunsWhenMet) {
    for (const char* option : {"-pv", "--provider-version"}) {
        ParseRun r = parse({option, "--bogus"});
        EXPECT_EQ(r.providerCalls, 1) << option;
        EXPECT_FALSE(r.parsed.arguments);
        EXPECT_EQ(r.parsed.exitStatus, 0);
        EXPECT_EQ(r.out, "9.9.9");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Arguments, VersionRunsWhenMetSoOrderDecides) {
    for (const char* option : {"-v", "--version"}) {
        ParseRun r = parse({option, "--bogus"});
        EXPECT_EQ(r.parsed.exitStatus, 0);
        EXPECT_EQ(r.out, "1.1.1");
        EXPECT_EQ(r.err, "");
    }
    ParseRun r = parse({"--bogus", "--version"});
    EXPECT_EQ(r.parsed.exitStatus, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Unknown argument: --bogus\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: quvik"), std::string::npos);
}

TEST(Arguments, ParseErrorsPrintOneLineThenTheHelp) {
    struct Case {
        std::vector<std::string> args;
        std::string first;
    };
    const Case cases[] = {
        {{"--host"}, "Too few arguments for '--host'."},
        {{"stray"}, "Unexpected positional argument: stray"},
        {{"-x"}, "Unknown argument: -x"},
        {{"--verbose=1"}, "Unknown argument: --verbose=1"},
    };
    for (const auto& c : cases) {
        ParseRun r = parse(c.args);
        EXPECT_EQ(r.parsed.exitStatus, 1);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first);
        EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), Arguments::helpText());
        EXPECT_EQ(r.out, "");
    }
}

TEST(Arguments, HelpListsEveryOptionWithItsTextAndDefault) {
    ParseRun r = parse({"-h"});
    EXPECT_EQ(r.parsed.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"-h, --help", "shows help message and exits"},
        {"-v, --version", "shows the quvik version and exits"},
        {"-pv, --provider-version", "shows the PKCS#11 provider version and exits"},
        {"--host VAR", "specify the host [default: \"localhost\"]"},
        {"--ip VAR", "specify the ip of the host. When specified, ip will be used to connect and host will be used "
                     "for SNI"},
        {"--port VAR", "specify the port [default: \"443\"]"},
        {"--path VAR", "specify the path [default: \"/\"]"},
        {"--method VAR", "specify the method [default: \"GET\"]"},
        {"--header VAR", "specify the headers"},
        {"--data VAR", "specify the data for POST"},
        {"--file VAR", "specify the data filename for POST"},
        {"--token VAR", "specify the label of the token"},
        {"--cid VAR", "specify the cid (CKA_ID for Certificate)"},
        {"--pin VAR", "specify the pin of the token"},
        {"--proxy VAR", "specify the proxy (eg: http://user:password@192.0.2.10:3128)"},
        {"--httpProxyHost VAR", "specify the http proxy host"},
        {"--httpProxyPort VAR", "specify the proxy http port"},
        {"--httpsProxyHost VAR", "specify the https proxy host"},
        {"--httpsProxyPort VAR", "specify the proxy https port"},
        {"--chain VAR", "specify pem file for the chain of CA"},
        {"--proxychain VAR", "specify pem file for the chain of CA"},
        {"--protocol VAR", "set protocol as tls1.2 or tls1.3 [default: \"tls1.2\"]"},
        {"--verbose", "increase output verbosity [default: false]"},
        {"--timeout VAR", "timeout (sec) for socket [default: 5]"},
        {"--proxyAuthReq", "authentication required for proxy"},
        {"--proxyUserName VAR", "specify the proxy username"},
        {"--proxyPassword VAR", "specify the proxy password"},
        {"--http2only", "set allow http version 2 only"},
        {"--pemout", "output trusted chain"},
    };
    std::istringstream help(r.out);
    std::vector<std::string> helpLines;
    for (std::string line; std::getline(help, line);) helpLines.push_back(line);
    for (const auto& [names, text] : lines) {
        bool found = false;
        for (const auto& line : helpLines) {
            if (line.rfind("  " + names + " ", 0) == 0 && line.find(text) != std::string::npos) found = true;
        }
        EXPECT_TRUE(found) << names << " / " << text << "\n" << r.out;
    }
}

TEST(Arguments, UrlIsConcatenatedAsGiven) {
    Arguments a = parsed({"--host", "example.test", "--port", "8443", "--path", "api/v1"});
    EXPECT_EQ(a.url(), "https://example.test:8443api/v1");
}

}  // namespace
