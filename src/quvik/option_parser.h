// A small command-line parser: long and short names (a short name may be
// longer than one letter, as "-pv"), flags, texts, integers and repeatable
// texts, actions that run when their flag is met, and a help text.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QV::cli {

enum class Kind { Flag, Text, Integer, List };

struct Option {
    std::string longName;   // "--host"
    std::string shortName;  // "-v", "-pv" or empty
    Kind kind = Kind::Text;
    std::string defaultValue;
    bool required = false;  // "required" options carry a default, so none is ever missing
    std::string help;
    // Runs when the parser meets the flag, before it reads further.
    std::function<void()> action;
};

// A command line the parser cannot read; what() is its one-line message.
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by an action (help, version) to end parsing with a status.
struct ExitRequest {
    int status;
};

class OptionParser {
public:
    OptionParser(std::string program, std::string version);

    void add(Option option);

    // Reads the arguments (without the program name). Throws ParseError,
    // or whatever an action throws.
    void parse(const std::vector<std::string>& arguments);

    [[nodiscard]] bool flag(const std::string& longName) const;
    [[nodiscard]] const std::string& text(const std::string& longName) const;
    [[nodiscard]] int integer(const std::string& longName) const;
    [[nodiscard]] const std::vector<std::string>& list(const std::string& longName) const;

    [[nodiscard]] std::string usage() const;
    [[nodiscard]] std::string help() const;

    // The integer forms of the command line: "0x"/"0X" hexadecimal,
    // "0b"/"0B" binary, a leading "0" octal, else decimal; an optional
    // sign first. Throws ParseError when the text is not one or does not
    // fit in 32 bits.
    static int scanInteger(const std::string& name, const std::string& text);

    void setHelpOutput(std::ostream* out) { helpOut_ = out; }

private:
    struct Value {
        bool present = false;
        std::string text;
        int integer = 0;
        std::vector<std::string> list;
    };

    const Option* find(const std::string& name) const;
    const Value& value(const std::string& longName) const;

    std::string program_;
    std::string version_;
    std::vector<Option> options_;
    std::map<std::string, Value> values_;
    std::ostream* helpOut_ = nullptr;
};

}  // namespace QV::cli
