// Assembly of one HTTP/1.1 request from arriving bytes, and the few header
// readings the server needs. Outside input: every size is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorv::zorvagent {

// The first line (split at CR LF) whose lower-case form begins
// "content-length:", the rest trimmed of blanks and tabs and read as a
// decimal with an optional sign; 0 when there is none, it is empty or it
// is no number.
std::int64_t parseContentLength(std::string_view headerText);

// The values (trimmed of blanks and tabs) of every header line named
// `name`, in any letter case; the request line is skipped.
std::vector<std::string_view> headerValues(std::string_view headerText, std::string_view name);

class RequestAssembler {
 public:
  enum class Status { needMore, complete, headTooLarge, bodyTooLarge };

  RequestAssembler(std::size_t maxHeadBytes, std::size_t maxBodyBytes)
      : maxHead_(maxHeadBytes), maxBody_(maxBodyBytes) {}

  // Adds bytes and says whether the request is whole: the blank line has
  // come and at least Content-Length bytes after it. The search for the
  // blank line resumes where the last one stopped.
  Status append(std::span<const std::uint8_t> data);
  const std::vector<std::uint8_t>& buffer() const { return buffer_; }
  bool empty() const { return buffer_.empty(); }

 private:
  std::size_t maxHead_;
  std::size_t maxBody_;
  std::vector<std::uint8_t> buffer_;
  std::size_t scanned_ = 0;
  std::optional<std::size_t> headEnd_;
  std::int64_t contentLength_ = 0;
};

}  // namespace zorv::zorvagent
