// The platform calls of one signature with a cached activation (details,
// extendTransaction, signHash), made directly with libcurl over one
// kept-alive connection: the floor that signing through the module is
// compared with. bench/sign_bench.py runs it.
//
// usage: sign_direct_bench BASE_URL CA_FILE API_KEY CREDENTIAL SIGN_ALGO HASH_ALGO HASH_B64 COUNT
// Prints one JSON line: {"seconds": [time of each signature], "cpu_s":
// the process's CPU time (user + system) over the COUNT signatures}.
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Reply {
  long status = 0;
  json body;
};

// libcurl may hand over one reply in several pieces, so each is appended to the string that Post
// set as CURLOPT_WRITEDATA. Returning a count other than the bytes offered would make the transfer
// fail.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One easy handle serves all requests, which lets libcurl reuse the connection from call to call.
// The object owns the handle and the header list, so it cannot be copied.
class Platform {
 public:
  Platform(std::string base_url, const std::string& ca_file, const std::string& api_key)
      : base_(std::move(base_url)), curl_(curl_easy_init()) {
    // Post appends "scrivane/" directly, so a base ending in "/v" must first become "/v/".
    if (base_.empty() || base_.back() != '/') base_ += '/';
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    headers_ = curl_slist_append(headers_, ("X-API-Key: " + api_key).c_str());
    // A header with nothing after the colon makes libcurl leave it out, so a request body does not
    // wait for a "100 Continue".
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
  }
  ~Platform() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // A transport error or a status other than 200 ends the process, so a Reply that comes back has
  // status 200 and a parsed body.
  Reply Post(const std::string& path, const json& body) {
    std::string url = base_ + "scrivane/" + path;
    std::string text = body.dump() + "\n";
    std::string received;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // libcurl does not copy the data behind CURLOPT_POSTFIELDS, so text must live until the
    // transfer is over. Each call sets this pointer and the one to received afresh, as both are
    // stale once Post returns.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &received);
    CURLcode rc = curl_easy_perform(curl_);
    if (rc != CURLE_OK) Fail(path + ": " + curl_easy_strerror(rc));
    Reply r;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    if (r.status != 200) Fail(path + " answered " + std::to_string(r.status) + ": " + received);
    r.body = json::parse(received);
    return r;
  }

  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "sign_direct_bench: %s\n", why.c_str());
    std::exit(1);
  }

 private:
  std::string base_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

// Covers all threads since the process started, so main uses the difference of two calls. 2 s and
// 500,000 microseconds count as 2.5.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: sign_direct_bench BASE_URL CA_FILE API_KEY CREDENTIAL SIGN_ALGO HASH_ALGO HASH_B64 COUNT\n");
    return 2;
  }
  const std::string credential = argv[4], sign_algo = argv[5], hash_algo = argv[6], hash = argv[7];
  const long count = std::strtol(argv[8], nullptr, 10);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<double> seconds;
  double cpu = 0;
  {
    // The inner block destroys the Platform, and with it the handle, before curl_global_cleanup
    // runs.
    Platform p(argv[1], argv[2], argv[3]);
    const json details_req = {{"credentialID", credential}, {"certificates", "chain"}, {"authInfo", true},
                              {"certInfo", true}, {"lang", "en_US"}};
    json details = p.Post("api/v2/credential/details", details_req).body;
    json authorize = {{"credentialID", credential},
                      {"numSignatures", details.value("multisign", 1)},
                      {"description", "benchmark"},
                      {"clientData", "benchmark"},
                      {"hash", {hash}}};
    std::string sad = p.Post("csc/v1/credentials/authorize", authorize).body.at("SAD").get<std::string>();

    // The details and authorize calls above have already opened the connection, so its cost stays
    // out of both the CPU time and the per-signature times.
    const double cpu0 = CpuSeconds();
    for (long i = 0; i < count; ++i) {
      auto start = std::chrono::steady_clock::now();
      p.Post("api/v2/credential/details", details_req);
      json extend = {{"hash", {hash}}, {"credentialID", credential}, {"SAD", sad}};
      // Each round sends the SAD it holds and gets the one that its signHash and the next round's
      // extension use, so the requests cannot be reordered.
      sad = p.Post("csc/v1/credentials/extendTransaction", extend).body.at("SAD").get<std::string>();
      json sign = {{"credentialID", credential}, {"SAD", sad},          {"hash", {hash}},
                   {"signAlgo", sign_algo},      {"clientData", "PKCS#11 Client"}, {"hashAlgo", hash_algo}};
      json signed_ = p.Post("csc/v1/signatures/signHash", sign).body;
      // A missing "signatures" key falls back to an empty array, so it ends the run just as an
      // empty list does.
      if (signed_.value("signatures", json::array()).empty()) Platform::Fail("no signature returned");
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    cpu = CpuSeconds() - cpu0;
  }
  curl_global_cleanup();
  std::printf("%s\n", json{{"seconds", seconds}, {"cpu_s", cpu}}.dump().c_str());
  return 0;
}
