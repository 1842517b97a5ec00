// The command line of quvik and the record it is parsed into.
#pragma once

#include <functional>
#include <map>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace QV {

inline constexpr const char* kVersion = "1.1.1";

struct ParsedArguments;

class Arguments {
public:
    Arguments() = default;
    Arguments(const Arguments&) = default;
    Arguments& operator=(const Arguments&) = default;
    virtual ~Arguments() = default;

    // What --provider-version does: writes its answer on out or err and
    // gives the exit status.
    using ProviderVersion = std::function<int(std::ostream& out, std::ostream& err)>;

    // Parses the arguments (without the program name). Never ends the
    // process itself.
    static ParsedArguments parse(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                        const ProviderVersion& providerVersion);

    // Parses argv; returns a complete record or ends the process.
    static Arguments create(int argc, char** argv);

    // The help text of the option table.
    static std::string helpText();

    // Keeps the first value of a name.
    void addHeader(const std::string& name, const std::string& value);

    // "https://" host ":" port path, as given.
    [[nodiscard]] std::string url() const;

    std::string host, ip, port, path, method, data, file, token, pin, cid, chain, proxychain, proxy,
        protocol = "tls1.2", httpProxyHost, httpProxyPort, httpsProxyHost, httpsProxyPort, proxyUserName,
        proxyPassword;
    // Secrets kept off the command line, where every local user reads them.
    std::string pinFile, proxyPasswordFile;
    std::map<std::string, std::string> header;
    bool proxyAuthReq = false, help = false, verbose = false, http2only = false, pemout = false;
    std::int32_t timeout = 5;
};

// The outcome of parsing: the record, or the status the program ends with
// (help, versions, errors), their output already written.
struct ParsedArguments {
    std::optional<Arguments> arguments;
    int exitStatus = 0;
};

// Writes the message without its trailing line ends, then one line feed,
// on standard error, and flushes it.
void printError(const std::string& message);

}  // namespace QV
