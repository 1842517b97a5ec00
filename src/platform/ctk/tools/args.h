// The small command-line reader the two tools share: one command word,
// options with values ("--name value" or "--name=value") and flags, in
// any order.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorv::platform::ctk::tools {

struct Args {
  std::vector<std::string> words;                        // the command and its operands
  std::map<std::string, std::vector<std::string>> values;  // every value of each option
  std::set<std::string> flags;

  std::optional<std::string> One(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
  std::vector<std::string> All(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::vector<std::string>{} : it->second;
  }
  bool Flag(const std::string& name) const { return flags.count(name) > 0; }
};

// value_options take a value, flag_options none. Any other "--x" or a
// missing value is an error (its text in *error).
inline std::optional<Args> ParseArgs(int argc, char** argv, const std::set<std::string>& value_options,
                                     const std::set<std::string>& flag_options, std::string* error) {
  Args out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || a == "--") {
      out.words.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (flag_options.count(name) > 0 && !value) {
      out.flags.insert(name);
      continue;
    }
    if (value_options.count(name) == 0) {
      *error = "unknown option --" + name;
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        *error = "--" + name + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    out.values[name].push_back(*value);
  }
  return out;
}

}  // namespace zorv::platform::ctk::tools
