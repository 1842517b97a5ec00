/*
 * Carries one request from checked arguments to a single JSON line on standard output. setup()
 * copies the arguments into members, resolves the secrets and rejects bad input; execute() then
 * turns those members into libcurl options, performs the transfer and prints the result, so it
 * relies on setup() having run first. During the transfer libcurl calls back into the object, with
 * body bytes collecting in body_ and trace text going to the log stream. toJSON() reads the
 * finished handle together with body_ to build the output. Fatal conditions leave through err(),
 * which throws Error, while diagnostics go through log() and appear only in verbose mode.
 */
#include "quvik/quvik.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "quvik/provider_version.h"
#include "quvik/util.h"

namespace QV {

namespace {

constexpr const char* kRule = "-------------------------------------------------------------\n";

// Characters of an HTTP method (RFC 9110 token).
bool isToken(const std::string& text) {
    if (text.empty()) return false;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // strchr() also matches the terminating NUL of its list, so a NUL byte sets ok to true
        // here; the separate test for '\0' below is what rejects it.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == '\0') return false;
    }
    return true;
}

// Tries IPv4 first, then IPv6. The 16 bytes of buffer fit the larger of the two binary forms, and
// the parsed bytes are dropped: only the verdict and v6 matter. v6 is written on every path, and
// is false for text that is neither.
bool isIpAddress(const std::string& text, bool& v6) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) {
        v6 = false;
        return true;
    }
    v6 = inet_pton(AF_INET6, text.c_str(), buffer) == 1;
    return v6;
}

// One asterisk per byte, so an empty secret logs as empty text.
std::string stars(const std::string& secret) { return std::string(secret.size(), '*'); }

// The first line of a file, without its line end.
bool readFirstLine(const std::string& path, std::string& out) {
    std::string content = utl::readFileAsString(path);
    // A missing file and an empty one both arrive as empty text and count as failure. A file whose
    // first line is blank succeeds with an empty result.
    if (content.empty()) return false;
    // Without a line feed, find() answers npos and substr() takes the whole text. "1234\r\nnext"
    // is cut to "1234\r", and the next step drops the carriage return.
    out = content.substr(0, content.find('\n'));
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

// Text of libcurl's trace with secrets hidden: pkcs11: URIs (they carry the
// PIN) and the credentials of authorization headers.
std::string maskTrace(std::string text) {
    for (std::size_t at = 0; (at = text.find("pkcs11:", at)) != std::string::npos;) {
        at += std::strlen("pkcs11:");
        // The URI is taken to end at a quote, a line end or a space, the characters that surround
        // it in a message. "'pkcs11:token=a;pin-value=1234'" becomes "'pkcs11:****'"; the search
        // then resumes behind the prefix, so the loop moves on.
        std::size_t end = text.find_first_of("'\"\r\n ", at);
        if (end == std::string::npos) end = text.size();
        text.replace(at, end - at, "****");
    }
    for (const char* name : {"Authorization:", "Proxy-Authorization:", "authorization:", "proxy-authorization:"}) {
        for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos;) {
            // A name counts only at the start of a line. This keeps "Authorization:" from matching
            // inside "Proxy-Authorization:", which has its own entry in the list, and leaves
            // mentions in the middle of a line alone.
            if (at > 0 && text[at - 1] != '\n') {
                at += std::strlen(name);
                continue;
            }
            at += std::strlen(name);
            std::size_t end = text.find_first_of("\r\n", at);
            if (end == std::string::npos) end = text.size();
            // Keep the scheme, hide the credentials.
            std::size_t scheme = text.find_first_not_of(' ', at);
            // For "Authorization: Basic abc\r\n", scheme lands on "Basic" and space on the blank
            // after it, so the line becomes "Authorization: Basic ****\r\n". The line end stays,
            // which trace() needs to split the text.
            std::size_t space = scheme == std::string::npos ? end : text.find(' ', scheme);
            std::size_t from = space == std::string::npos || space > end ? end : space;
            text.replace(from, end - from, " ****");
        }
    }
    return text;
}

}  // namespace

// Version 0, which toJSON() stores when libcurl cannot tell, falls to the default and gives empty
// text.
std::string httpVersionText(long curlVersion) {
    switch (curlVersion) {
        case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
        case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
        case CURL_HTTP_VERSION_2_0: return "HTTP/2";
        case CURL_HTTP_VERSION_3: return "HTTP/3";
        default: return "";
    }
}

// Builds the JSON by hand. The status is written as a string, and each header becomes an object of
// its own inside an array, so repeated names such as Set-Cookie survive in the order given. Status
// 200 over HTTP/1.1 with no headers and body "hi" gives
// {"version":"HTTP/1.1","status":"200","headers":[],"body":"aGk="} when encoded.
std::string responseJson(const Response& response, bool encodeBody) {
    std::string out = "{";
    out += "\"version\":\"" + httpVersionText(response.httpVersion) + "\",";
    out += "\"status\":\"" + utl::fmt("%ld", response.status) + "\",";
    out += "\"headers\":[";
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
        if (i > 0) out += ",";
        out += "{\"" + utl::escapeString(response.headers[i].first) + "\":\"" +
               utl::escapeString(response.headers[i].second) + "\"}";
    }
    out += "],";
    out += "\"body\":";
    // An empty body is written as an empty object in both modes, so a reader of the output must
    // expect either an object or a string here.
    if (response.body.empty()) {
        out += "{}";
    } else if (encodeBody) {
        out += "\"" +
               utl::base64_encode(reinterpret_cast<const unsigned char*>(response.body.data()), response.body.size()) +
               "\"";
    } else {
        out += response.body;
    }
    out += "}";
    return out;
}

// Looks for the marker only and does not parse the certificate. An unreadable file reads as empty
// text and so answers false.
bool isPemFile(const std::string& path) {
    return utl::readFileAsString(path).find("-----BEGIN CERTIFICATE-----") != std::string::npos;
}

quvik::quvik() : userAgent_(std::string("quvik/") + kVersion) {}

// libcurl keeps only a pointer to these lists and does not copy them, so they have to outlive the
// transfer. Holding them as members and freeing them here ensures that, also when execute()
// throws.
quvik::~quvik() {
    if (headerList_ != nullptr) curl_slist_free_all(headerList_);
    if (connectTo_ != nullptr) curl_slist_free_all(connectTo_);
}

void quvik::log(const char* format, ...) const {
    if (!verbose_) return;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(logStream_, format, args);
    va_end(args);
}

// Formats first and closes the argument list before throwing. Since it never returns, callers need
// no code after it to stop.
void quvik::err(const char* format, ...) const {
    std::va_list args;
    va_start(args, format);
    std::string message = utl::vformat(65534, format, args);
    va_end(args);
    throw Error(message);
}

void quvik::banner(const char* phase) {
    log("%s", kRule);
    // The counter moves on even when nothing is logged, because step_++ is evaluated before log()
    // checks verbose_. A full run numbers setup() 0, the three phases of execute() 1 to 3, and
    // clean() 4.
    log("%d) %s\n", step_++, phase);
    log("%s", kRule);
}

// Token and PIN are percent-encoded because a ";" in either would otherwise start a new URI
// attribute. The id is inserted as it stands: escapedCid_ is already in %XX form, and encoding it
// again would turn each "%" into "%25". certUri() differs only in the type attribute.
std::string quvik::keyUri() const {
    return "pkcs11:token=" + utl::percentEncode(token_) + ";type=private;pin-value=" + utl::percentEncode(pin_) +
           ";id=" + escapedCid_;
}

std::string quvik::certUri() const {
    return "pkcs11:token=" + utl::percentEncode(token_) + ";type=cert;pin-value=" + utl::percentEncode(pin_) +
           ";id=" + escapedCid_;
}

void quvik::resolveSecrets(const Arguments& a) {
    // The command line first, then a file, then the environment.
    pin_ = a.pin;
    // A named file settles the matter: if it cannot be read the run ends, and if its first line is
    // blank the PIN stays empty. The environment is consulted only when no file was named. The
    // proxy password below follows the same rule.
    if (pin_.empty() && !a.pinFile.empty()) {
        if (!readFirstLine(a.pinFile, pin_)) err("failed to read pin file [%s]\n", a.pinFile.c_str());
    } else if (pin_.empty()) {
        if (const char* env = std::getenv("QUVIK_PIN")) pin_ = env;
    }
    proxyPassword_ = a.proxyPassword;
    if (proxyPassword_.empty() && !a.proxyPasswordFile.empty()) {
        if (!readFirstLine(a.proxyPasswordFile, proxyPassword_)) {
            err("failed to read proxy password file [%s]\n", a.proxyPasswordFile.c_str());
        }
    } else if (proxyPassword_.empty()) {
        if (const char* env = std::getenv("QUVIK_PROXY_PASSWORD")) proxyPassword_ = env;
    }
}

void quvik::setup(const Arguments& a) {
    // Has to be set before the first banner(), since log() stays silent while it is false.
    verbose_ = a.verbose;
    banner("Setup");

    host_ = a.host;
    ip_ = a.ip;
    port_ = a.port;
    path_ = a.path;
    // Kept in lower case so that configureMethod() can compare it with plain literals; "Post" and
    // "POST" both select the same branch.
    method_ = utl::toLower(a.method);
    url_ = a.url();
    token_ = a.token;
    cid_ = utl::toUpper(a.cid);
    // A cid of "01a2" becomes "01A2" and then "%01%A2". The digits are checked only further down,
    // but a bad value throws there before escapedCid_ is used in a URI.
    escapedCid_ = utl::esc(cid_);
    chain_ = a.chain;
    proxychain_ = a.proxychain;
    data_ = a.data;
    file_ = a.file;
    protocol_ = a.protocol;
    timeout_ = a.timeout;
    header_ = a.header;
    httpProxyHost_ = a.httpProxyHost;
    httpProxyPort_ = a.httpProxyPort;
    httpsProxyHost_ = a.httpsProxyHost;
    httpsProxyPort_ = a.httpsProxyPort;
    proxyUserName_ = a.proxyUserName;
    proxyAuthReq_ = a.proxyAuthReq;
    http2only_ = a.http2only;
    pemout_ = a.pemout;
    proxy_ = a.proxy;
    // Naming a token is what switches on client certificate authentication; execute() looks at
    // this flag, not at the PIN or the cid.
    useToken_ = !token_.empty();
    resolveSecrets(a);

    if (path_.empty() || path_[0] != '/') err("invalid path [%s]: it must start with \"/\"\n", path_.c_str());
    if (!isToken(a.method)) err("invalid method [%s]\n", a.method.c_str());
    // An empty cid passes this check; anything else must be whole bytes in hexadecimal, so "ABC"
    // is refused for its odd length.
    if (!cid_.empty() && !utl::isHexPairs(cid_)) {
        err("invalid cid [%s]: it must be hexadecimal, two digits per byte\n", a.cid.c_str());
    }
    // Only the verdict is wanted here; execute() works out the address family again when it builds
    // its connect entry.
    bool v6 = false;
    if (!ip_.empty() && !isIpAddress(ip_, v6)) err("invalid ip [%s]\n", ip_.c_str());
    // configureProxy() picks a single branch, so a proxy URL given beside a proxy host would be
    // dropped silently without this refusal.
    if (!proxy_.empty() && (!httpProxyHost_.empty() || !httpsProxyHost_.empty())) {
        err("--proxy cannot be combined with --httpProxyHost or --httpsProxyHost\n");
    }

    // The file's content replaces any data given directly. An empty file is refused in the same
    // way as an unreadable one, because both read as empty text.
    if (!file_.empty()) {
        data_ = utl::readFileAsString(file_);
        if (data_.empty()) err("failed to read file [%s]", file_.c_str());
    }
    // Checked before any network use, so a wrong path is reported by name instead of surfacing
    // later as a TLS error.
    if (!chain_.empty() && !isPemFile(chain_)) err("invalid chain file [%s]\n", chain_.c_str());
    if (!proxychain_.empty() && !isPemFile(proxychain_)) err("invalid proxychain file [%s]\n", proxychain_.c_str());

    log("- host = %s\n", host_.c_str());
    log("- ip = %s\n", ip_.c_str());
    log("- port = %s\n", port_.c_str());
    log("- path = %s\n", path_.c_str());
    log("- method = %s\n", method_.c_str());
    log("- url = %s\n", url_.c_str());
    log("- token = %s\n", token_.c_str());
    log("- pin = %s\n", stars(pin_).c_str());
    log("- cid = %s\n", cid_.c_str());
    log("- chain = %s\n", chain_.c_str());
    log("- proxychain = %s\n", proxychain_.c_str());
    log("- data = %s\n", data_.c_str());
    log("- file = %s\n", file_.c_str());
    log("- protocol = %s\n", protocol_.c_str());
    log("- timeout = %d\n", timeout_);
    log("- httpproxy_host = %s\n", httpProxyHost_.c_str());
    log("- httpproxy_port = %s\n", httpProxyPort_.c_str());
    log("- httpsproxy_host = %s\n", httpsProxyHost_.c_str());
    log("- httpsproxy_port = %s\n", httpsProxyPort_.c_str());
    log("- proxyAuthReq = %d\n", proxyAuthReq_ ? 1 : 0);
    if (proxyAuthReq_) {
        log("- proxyUserName = %s\n", proxyUserName_.c_str());
        log("- proxyPassword = %s\n", stars(proxyPassword_).c_str());
    }
    log("- http2only = %d\n", http2only_ ? 1 : 0);
    log("- pemout = %d\n", pemout_ ? 1 : 0);
}

// Static because libcurl takes a plain function pointer; the object comes back through client, set
// with CURLOPT_WRITEDATA. libcurl may call this many times for one response, hence the append.
// Returning anything other than the full length would make libcurl abort the transfer with a write
// error.
std::size_t quvik::invokeWriteData(char* data, std::size_t size, std::size_t count, void* client) {
    auto* self = static_cast<quvik*>(client);
    std::size_t length = size * count;
    self->body_.append(data, length);
    self->log("quvik::writeToBody(): received length of data = %d\n", static_cast<int>(length));
    return length;
}

int quvik::trace(CURL*, curl_infotype type, char* data, std::size_t size, void* client) {
    const char* prefix;
    switch (type) {
        case CURLINFO_TEXT: prefix = "* "; break;
        case CURLINFO_HEADER_IN: prefix = "< "; break;
        case CURLINFO_HEADER_OUT: prefix = "> "; break;
        // Body data and raw TLS records are left out of the trace; only libcurl's messages and the
        // headers in both directions are shown.
        default: return 0;
    }
    auto* self = static_cast<quvik*>(client);
    // data is not NUL-terminated, so the size builds the string. Masking has to come before the
    // prefixes are added: maskTrace() recognises an authorization header by its place at the start
    // of a line, and "> " in front of it would hide it.
    std::string text = maskTrace(std::string(data, size));
    // Header blocks come several lines at once: prefix each.
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // end is placed just behind the line feed, so each piece keeps its own line end and a last
        // piece without one is still written. "A: 1\r\nB: 2\r\n" received comes out as "< A:
        // 1\r\n< B: 2\r\n".
        end = end == std::string::npos ? text.size() : end + 1;
        out += prefix;
        out.append(text, at, end - at);
        at = end;
    }
    std::fwrite(out.data(), 1, out.size(), self->logStream_);
    return 0;
}

// Does nothing unless proxy authentication was requested. logFormat must hold exactly one %s,
// which receives the user name; the password is not logged.
void quvik::proxyAuth(CURL* curl, bool overTls, const char* logFormat) {
    if (!proxyAuthReq_) return;
    // Basic would send the password in clear over a plain proxy connection:
    // there only the safe methods are offered. Inside the verified TLS
    // connection to an HTTPS proxy Basic is safe, and it is sent at once:
    // libcurl 8.14 crashes when it probes an HTTPS proxy for its methods
    // and the proxy closes the connection after its 407.
    unsigned long methods = overTls ? CURLAUTH_BASIC : CURLAUTH_ANYSAFE;
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, methods);
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, proxyUserName_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
    log(logFormat, proxyUserName_.c_str());
}

void quvik::configureProxy(CURL* curl) {
    // The branches exclude one another: an HTTP proxy host wins over an HTTPS one, and a proxy URL
    // is reached only when neither host is set.
    if (!httpProxyHost_.empty()) {
        log("Set to use proxy (http)\n");
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        std::string proxy = httpProxyHost_ + ":" + httpProxyPort_;
        // libcurl copies string options, so the local string may end with this block.
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
        log("Set proxy (http) = %s\n", proxy.c_str());
        proxyAuth(curl, false, "Set proxy auth (http): proxyUserName = %s\n");
    } else if (!httpsProxyHost_.empty()) {
        log("Set to use proxy (https)\n");
        curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTPS));
        std::string proxy = httpsProxyHost_ + ":" + httpsProxyPort_;
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
        log("Set proxy (https) = %s\n", proxy.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
        proxyAuth(curl, true, "Set proxy auth (https): proxyUserName = %s\n");
        log("Set native trusted chain for proxy (https)\n");
        if (curl_easy_setopt(curl, CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) != CURLE_OK) {
            err("Failed to enable native ca store for proxy (https)\n");
        }
        if (!proxychain_.empty()) {
            log("Set provided trusted chain in addition to native for proxy (https) = %s\n", proxychain_.c_str());
            // The proxy's TLS connection has its own set of options, separate from those for the
            // target: this file does not help to verify the target, nor does chain_ help to verify
            // the proxy.
            if (curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, proxychain_.c_str()) != CURLE_OK) {
                err("Failed to set proxy ca info [%s]\n", proxychain_.c_str());
            }
        }
    } else if (!proxy_.empty()) {
        // A proxy URL; libcurl reads its scheme, and credentials in it.
        log("Set to use proxy (url)\n");
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy_.c_str());
        bool overTls = utl::toLower(proxy_).rfind("https://", 0) == 0;
        if (overTls) {
            curl_easy_setopt(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
            if (!proxychain_.empty() && curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, proxychain_.c_str()) != CURLE_OK) {
                err("Failed to set proxy ca info [%s]\n", proxychain_.c_str());
            }
        }
        proxyAuth(curl, overTls, "Set proxy auth (url): proxyUserName = %s\n");
    }
}

void quvik::configureMethod(CURL* curl) {
    if (method_ == "post") {
        log("Set method to post data %zu(bytes)\n", data_.size());
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data_.data());
        // The explicit size lets data holding NUL bytes go out whole; without it libcurl would
        // measure the text with strlen(). The pointer option above does not copy, so data_ must
        // stay unchanged until the transfer ends. Empty data gives a POST with an empty body.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data_.size()));
    } else if (method_ == "get") {
        log("Set method to get\n");
    } else if (method_ == "head") {
        log("Set method to head\n");
        // Besides choosing HEAD, this tells libcurl not to wait for a body, which replacing the
        // method name alone would not do.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        // Sent as named (methods are case-sensitive; the standard ones are
        // upper case), with the data as its body when there is any.
        std::string method = utl::toUpper(method_);
        log("Set method to %s %zu(bytes)\n", method.c_str(), data_.size());
        if (!data_.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data_.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data_.size()));
        }
        // This replaces only the word in the request line. With data, the options above make the
        // request a POST in form, and "patch" then goes out as PATCH with that body; without data
        // it is a GET in form with another name.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

void quvik::execute() {
    banner("Check Target in Argument");
    log("target(): %s\n", (host_ + ":" + port_).c_str());
    banner("Send and Receive from target");

    if (useToken_) {
        // libcurl loads the provider "pkcs11" into a library context of its
        // own, by file name from OPENSSL_MODULES: unless told otherwise, that
        // is tessline in the installed provider directory.
        const char* modules = std::getenv("OPENSSL_MODULES");
        // An empty variable counts as unset. That is why setenv() below is told to overwrite: with
        // 0 it would leave the existing empty value in place. This must happen before the provider
        // is loaded, which is when the variable is read.
        if (modules == nullptr || *modules == '\0') {
            std::string directory = installedProviderDirectory();
            if (!directory.empty() && setenv("OPENSSL_MODULES", directory.c_str(), 1) == 0) {
                log("Set provider directory %s\n", directory.c_str());
            }
        }
    }
    // Comes before curl_global_init(), because that initialises OpenSSL too, and the first
    // initialisation decides whether OpenSSL registers its cleanup to run at process exit. Here it
    // must not.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) err("could not make a instance for curl\n");

    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    log("Set url %s\n", url_.c_str());
    if (!ip_.empty()) {
        // Connect to the address; the host name stays in SNI, the
        // certificate check and the Host header.
        bool v6 = false;
        (void)isIpAddress(ip_, v6);
        // The entry reads host:port:address:port, meaning that connections for the first pair go
        // to the second. An IPv6 address needs brackets to keep its colons apart from the
        // separators: host example.com, port 443 and ip ::1 give "example.com:443:[::1]:443".
        std::string entry = host_ + ":" + port_ + ":" + (v6 ? "[" + ip_ + "]" : ip_) + ":" + port_;
        connectTo_ = curl_slist_append(nullptr, entry.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo_);
        log("Set to connect to %s\n", ip_.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent_.c_str());
    // Counted in seconds and covering the whole transfer, from name lookup to the last body byte;
    // 0 would mean no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &quvik::invokeWriteData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    if (verbose_) {
        log("Set to display verbose log\n");
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        // libcurl's trace, with the PIN and credentials hidden.
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &quvik::trace);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
    }
    if (protocol_ == "tls1.2") {
        log("Set to use tls1.2\n");
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    } else if (protocol_ == "tls1.3") {
        log("Set to use tls1.3\n");
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
    } else {
        log("Not set to use specifc tls version\n");
    }
    // Must be requested before the transfer, since libcurl gathers the certificate details during
    // the handshake; the block after the transfer only reads them.
    if (pemout_) curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    if (http2only_) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    log("Set to use native(operating system) ca for server verification\n");
    if (curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA)) != CURLE_OK) {
        err("Failed to enable native ca store\n");
    }
    if (!chain_.empty()) {
        log("Set to use provided ca in addition to native ca = %s\n", chain_.c_str());
        if (curl_easy_setopt(curl, CURLOPT_CAINFO, chain_.c_str()) != CURLE_OK) {
            err("Failed to set ca info [%s]\n", chain_.c_str());
        }
    }
    std::string keyUri, certUri;
    if (useToken_) {
        log("Set provided private key for client cert auth\n");
        keyUri = this->keyUri();
        certUri = this->certUri();
        curl_easy_setopt(curl, CURLOPT_SSLKEY, keyUri.c_str());
        // "PROV" makes libcurl treat the string as a URI to be opened through an OpenSSL provider;
        // otherwise it would be taken for a file name. The certificate needs the same setting of
        // its own.
        curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PROV");
        curl_easy_setopt(curl, CURLOPT_SSLCERT, certUri.c_str());
        curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PROV");
    }
    configureProxy(curl);
    if (!header_.empty()) {
        log("Set provided http headers\n");
        int index = 0;
        // header_ is a map, so names are unique and go out in sorted order, not in the order
        // given. An entry with an empty value becomes "Name:", which tells libcurl to drop its own
        // header of that name, for example "Accept:".
        for (const auto& [name, value] : header_) {
            std::string line = name + ":" + value;
            log(" header[%d] = %s\n", index++, line.c_str());
            // The append copies the line and returns the head of the list, so the result has to be
            // stored each time.
            headerList_ = curl_slist_append(headerList_, line.c_str());
        }
        if (curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList_) != CURLE_OK) err("Failed to set headers\n");
    }
    configureMethod(curl);

    log("Perform to send and receive data (timeout: %d sec)\n", timeout_);
    auto start = std::chrono::system_clock::now();
    CURLcode rc = curl_easy_perform(curl);
    auto stop = std::chrono::system_clock::now();
    long status = 0;
    // Stays 0 when no response arrived. It can also be non-zero beside a failed transfer, for
    // example when the time runs out in the middle of a body.
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    auto elapsed = static_cast<unsigned long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(stop - start).count());
    log("%s", kRule);

    // Only transport failures end here: connection, TLS, timeout and the like. An HTTP error such
    // as 404 is a completed transfer and is printed like any other response.
    if (rc != CURLE_OK) {
        log("Failure: HTTP Status = %ld [elapsed %lu(ms)])\n", status, elapsed);
        log("%s", kRule);
        err("%s\n", curl_easy_strerror(rc));
    }
    log("Success: HTTP Status = %ld [elapsed %lu(ms)]\n", status, elapsed);
    log("%s", kRule);

    if (pemout_) {
        curl_certinfo* info = nullptr;
        CURLcode ci = curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info);
        log("curl_easy_getinfo(CURLINFO_CERTINFO): %d\n", static_cast<int>(ci));
        if (ci == CURLE_OK && info != nullptr) {
            log("certinfo->num_of_certs: %d\n", info->num_of_certs);
            for (int i = 0; i < info->num_of_certs; ++i) {
                for (curl_slist* s = info->certinfo[i]; s != nullptr; s = s->next) {
                    // Each list entry is text of the form "Name:value". Only the "Cert" entries,
                    // which hold the PEM text, are wanted, and 5 skips the prefix. They go to
                    // log(), so they show only in verbose mode. The lists belong to the curl
                    // handle and must not be freed here.
                    if (std::strncmp(s->data, "Cert:", 5) == 0) log("%s\n", s->data + 5);
                }
            }
        }
    }
    // The status changes only the wording of the log; the JSON line is printed either way.
    if (status == 200) {
        log("Success to read %zu(bytes) from target\n", body_.size());
    } else {
        log("Failed with status = %ld\n", status);
    }
    log("%s\n", toJSON(curl, status, false).c_str());
    // Standard output gets the base64 form, which keeps arbitrary body bytes on one valid JSON
    // line. The raw form above is for reading in the log.
    std::string line = toJSON(curl, status, true) + "\n";
    banner("Print output");
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Needs a handle whose transfer has finished, and one that is still open, because version and
// headers are read from it. The body comes from body_, which invokeWriteData() filled.
std::string quvik::toJSON(CURL* curl, long status, bool encodeBody) const {
    Response r;
    r.status = status;
    if (curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &r.httpVersion) != CURLE_OK) r.httpVersion = 0;
    // The plain header fields of the final response, in the order received.
    curl_header* previous = nullptr;
    // Passing the previous entry back steps through the list, and null starts it. The -1 selects
    // the last request on the handle, and CURLH_HEADER leaves out trailers, interim responses and
    // a proxy's CONNECT reply. Name and value are copied into strings at once.
    while (curl_header* h = curl_easy_nextheader(curl, CURLH_HEADER, -1, previous)) {
        r.headers.emplace_back(h->name, h->value);
        previous = h;
    }
    r.body = body_;
    return responseJson(r, encodeBody);
}

// Flushes both standard streams so that buffered output is written; the lists are released by the
// destructor.
void quvik::clean() {
    banner("Clean up");
    std::fflush(stderr);
    std::fflush(stdout);
}

}  // namespace QV
