#include "quvik/arguments.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "quvik/option_parser.h"
#include "quvik/provider_version.h"
#include "quvik/util.h"

namespace QV {

namespace {

using cli::Kind;
using cli::Option;

void declare(cli::OptionParser& p, const std::function<void()>& version, const std::function<void()>& providerVersion) {
    // The options in the order of the help text.
    p.add({"--version", "-v", Kind::Flag, "", false, "shows the quvik version and exits", version});
    p.add({"--provider-version", "-pv", Kind::Flag, "", false, "shows the PKCS#11 provider version and exits",
           providerVersion});
    p.add({"--host", "", Kind::Text, "localhost", true, "specify the host", nullptr});
    p.add({"--ip", "", Kind::Text, "", false,
           "specify the ip of the host. When specified, ip will be used to connect and host will be used for SNI",
           nullptr});
    p.add({"--port", "", Kind::Text, "443", true, "specify the port", nullptr});
    p.add({"--path", "", Kind::Text, "/", true, "specify the path", nullptr});
    p.add({"--method", "", Kind::Text, "GET", true, "specify the method", nullptr});
    p.add({"--header", "", Kind::List, "", false, "specify the headers", nullptr});
    p.add({"--data", "", Kind::Text, "", false, "specify the data for POST", nullptr});
    p.add({"--file", "", Kind::Text, "", false, "specify the data filename for POST", nullptr});
    p.add({"--token", "", Kind::Text, "", true, "specify the label of the token", nullptr});
    p.add({"--cid", "", Kind::Text, "", true, "specify the cid (CKA_ID for Certificate)", nullptr});
    p.add({"--pin", "", Kind::Text, "", true, "specify the pin of the token", nullptr});
    p.add({"--proxy", "", Kind::Text, "", true, "specify the proxy (eg: http://user:password@192.0.2.10:3128)",
           nullptr});
    p.add({"--httpProxyHost", "", Kind::Text, "", true, "specify the http proxy host", nullptr});
    p.add({"--httpProxyPort", "", Kind::Text, "", true, "specify the proxy http port", nullptr});
    p.add({"--httpsProxyHost", "", Kind::Text, "", true, "specify the https proxy host", nullptr});
    p.add({"--httpsProxyPort", "", Kind::Text, "", true, "specify the proxy https port", nullptr});
    p.add({"--chain", "", Kind::Text, "", false, "specify pem file for the chain of CA", nullptr});
    p.add({"--proxychain", "", Kind::Text, "", false, "specify pem file for the chain of CA", nullptr});
    p.add({"--protocol", "", Kind::Text, "tls1.2", false, "set protocol as tls1.2 or tls1.3", nullptr});
    p.add({"--verbose", "", Kind::Flag, "", false, "increase output verbosity", nullptr});
    p.add({"--timeout", "", Kind::Integer, "5", false, "timeout (sec) for socket", nullptr});
    p.add({"--proxyAuthReq", "", Kind::Flag, "", false, "authentication required for proxy", nullptr});
    p.add({"--proxyUserName", "", Kind::Text, "", false, "specify the proxy username", nullptr});
    p.add({"--proxyPassword", "", Kind::Text, "", false, "specify the proxy password", nullptr});
    p.add({"--http2only", "", Kind::Flag, "", false, "set allow http version 2 only", nullptr});
    p.add({"--pemout", "", Kind::Flag, "", false, "output trusted chain", nullptr});
    p.add({"--pinFile", "", Kind::Text, "", false,
           "specify a file whose first line is the pin of the token (or set QUVIK_PIN)", nullptr});
    p.add({"--proxyPasswordFile", "", Kind::Text, "", false,
           "specify a file whose first line is the proxy password (or set QUVIK_PROXY_PASSWORD)", nullptr});
}

}  // namespace

std::string Arguments::helpText() {
    cli::OptionParser p("quvik", kVersion);
    declare(p, nullptr, nullptr);
    return p.help();
}

ParsedArguments Arguments::parse(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                                   const ProviderVersion& providerVersion) {
    cli::OptionParser p("quvik", kVersion);
    p.setHelpOutput(&out);
    declare(
        p,
        [&out] {
            out << kVersion;
            out.flush();
            throw cli::ExitRequest{0};
        },
        [&out, &err, &providerVersion] { throw cli::ExitRequest{providerVersion(out, err)}; });
    try {
        p.parse(arguments);
    } catch (const cli::ExitRequest& e) {
        return {std::nullopt, e.status};
    } catch (const cli::ParseError& e) {
        err << e.what() << "\n" << p.help();
        err.flush();
        return {std::nullopt, 1};
    }

    Arguments a;
    a.host = p.text("--host");
    a.ip = p.text("--ip");
    a.port = p.text("--port");
    a.path = p.text("--path");
    a.method = p.text("--method");
    a.data = p.text("--data");
    a.file = p.text("--file");
    a.proxy = p.text("--proxy");
    a.token = p.text("--token");
    a.cid = p.text("--cid");
    a.pin = p.text("--pin");
    a.chain = p.text("--chain");
    a.proxychain = p.text("--proxychain");
    a.protocol = p.text("--protocol");
    a.httpProxyHost = p.text("--httpProxyHost");
    a.httpProxyPort = p.text("--httpProxyPort");
    a.httpsProxyHost = p.text("--httpsProxyHost");
    a.httpsProxyPort = p.text("--httpsProxyPort");
    a.proxyAuthReq = p.flag("--proxyAuthReq");
    a.proxyUserName = p.text("--proxyUserName");
    a.proxyPassword = p.text("--proxyPassword");
    a.pinFile = p.text("--pinFile");
    a.proxyPasswordFile = p.text("--proxyPasswordFile");
    for (const auto& h : p.list("--header")) {
        // Split at the first colon only, so that a value may hold colons (a
        // URL, a time); nothing after the colon at all drops the header.
        auto colon = h.find(':');
        if (colon == std::string::npos || colon + 1 == h.size()) continue;
        a.addHeader(utl::trim(h.substr(0, colon), " "), utl::trim(h.substr(colon + 1), " "));
    }
    a.help = p.flag("--help");
    a.verbose = p.flag("--verbose");
    a.timeout = p.integer("--timeout");
    a.http2only = p.flag("--http2only");
    a.pemout = p.flag("--pemout");
    return {std::move(a), 0};
}

Arguments Arguments::create(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    ParsedArguments parsed = parse(args, std::cout, std::cerr, showProviderVersion);
    if (!parsed.arguments) {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(parsed.exitStatus);
    }
    return std::move(*parsed.arguments);
}

void Arguments::addHeader(const std::string& name, const std::string& value) { header.emplace(name, value); }

std::string Arguments::url() const { return "https://" + host + ":" + port + path; }

void printError(const std::string& message) {
    std::size_t end = message.size();
    while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r')) --end;
    std::fwrite(message.data(), 1, end, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

}  // namespace QV
