// dropsheet: lets the user pick one synced account (identities on standard
// input) in a window over its own nonce-guarded page, and answers with one
// Selection.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "dialogs/frame/answer.h"
#include "platform/webview/window.h"

namespace zorv::dropsheet {

struct Identity {
  std::string env_key;
  std::string user_name;
  std::string display_name;
};

struct Selection {
  std::string env_key;
  std::string user_name;
  bool cancelled = false;
  std::string error;
};

// The standard input decoded, or the failure text of the answer.
Result<std::vector<Identity>> DecodeIdentities(const std::string& input);

json::OrderedJson SelectionJson(const Selection& s);

// The page: one option per identity and the list for the page's script.
std::string RenderHtml(const std::string& page_template, const std::vector<Identity>& identities);

struct Environment {
  platform::webview::Backend* backend = nullptr;
  dialogs::AnswerChannel answer{1};
  // All of standard input, or a failure.
  std::function<Result<std::string>()> read_input;
  std::function<Result<std::string>()> make_nonce;
  std::string page_template;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  int port = 0;  // 0: the system chooses
};

// Always answers 0: every failure is the answer's error.
int Run(Environment& env);

}  // namespace zorv::dropsheet
