// The client: one HTTPS request through libcurl, optionally with a client
// key and certificate on a PKCS#11 token, printed as one JSON line.
#pragma once

#include <curl/curl.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quvik/arguments.h"

namespace QV {

// A fatal error: its text is printed once, by the program's entry.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Response {
    long httpVersion = 0;  // CURL_HTTP_VERSION_*
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// "HTTP/1.0" ... "HTTP/3" for libcurl's version report, else "".
[[nodiscard]] std::string httpVersionText(long curlVersion);

// The JSON line of a response (without its line feed); with encodeBody
// false the body goes in raw, for the verbose log only.
[[nodiscard]] std::string responseJson(const Response& response, bool encodeBody);

// True when the file's text holds a PEM certificate.
[[nodiscard]] bool isPemFile(const std::string& path);

class quvik {
public:
    quvik();
    quvik(const quvik&) = delete;
    quvik& operator=(const quvik&) = delete;
    virtual ~quvik();

    virtual void setup(const Arguments& arguments);
    virtual void execute();
    virtual void clean();

    // Diagnostics on the log stream (standard error), only when verbose.
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Raises the formatted text (at most 65534 characters) as an Error.
    [[noreturn]] void err(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    [[nodiscard]] std::string toJSON(CURL* curl, long status, bool encodeBody) const;
    static std::size_t invokeWriteData(char* data, std::size_t size, std::size_t count, void* client);

    // The pkcs11: URIs of the client key and certificate.
    [[nodiscard]] std::string keyUri() const;
    [[nodiscard]] std::string certUri() const;

    void setLogStream(std::FILE* stream) { logStream_ = stream; }

private:
    void banner(const char* phase);
    void configureProxy(CURL* curl);
    void proxyAuth(CURL* curl, bool overTls, const char* logFormat);
    void configureMethod(CURL* curl);
    void resolveSecrets(const Arguments& arguments);
    static int trace(CURL* curl, curl_infotype type, char* data, std::size_t size, void* client);

    std::string userAgent_;
    int step_ = 0;
    bool useToken_ = false;
    std::string body_;

    std::string host_, ip_, port_, path_, method_, url_, token_, pin_, cid_, escapedCid_, chain_, proxychain_, data_,
        file_, protocol_, proxy_;
    int timeout_ = 5;
    bool verbose_ = false;
    std::map<std::string, std::string> header_;
    std::string httpProxyHost_, httpProxyPort_, httpsProxyHost_, httpsProxyPort_, proxyUserName_, proxyPassword_;
    bool proxyAuthReq_ = false, http2only_ = false, pemout_ = false;

    std::FILE* logStream_ = stderr;
    curl_slist* headerList_ = nullptr;
    curl_slist* connectTo_ = nullptr;
};

}  // namespace QV
