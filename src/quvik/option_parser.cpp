#include "quvik/option_parser.h"

#include <climits>
#include <iostream>
#include <optional>
#include <sstream>

namespace QV::cli {

OptionParser::OptionParser(std::string program, std::string version)
    : program_(std::move(program)), version_(std::move(version)), helpOut_(&std::cout) {
    Option help{"--help", "-h", Kind::Flag, "", false, "shows help message and exits", nullptr};
    help.action = [this] {
        *helpOut_ << this->help();
        helpOut_->flush();
        throw ExitRequest{0};
    };
    add(std::move(help));
}

void OptionParser::add(Option option) {
    Value v;
    if (option.kind == Kind::Text) v.text = option.defaultValue;
    if (option.kind == Kind::Integer) v.integer = scanInteger(option.longName, option.defaultValue);
    values_[option.longName] = std::move(v);
    options_.push_back(std::move(option));
}

const Option* OptionParser::find(const std::string& name) const {
    for (const auto& o : options_) {
        if (o.longName == name || (!o.shortName.empty() && o.shortName == name)) return &o;
    }
    return nullptr;
}

int OptionParser::scanInteger(const std::string& name, const std::string& text) {
    auto fail = [&] { return ParseError(name + ": not an integer that fits: " + text); };
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int base = 10;
    if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'b' || text[i + 1] == 'B')) {
        base = 2;
        i += 2;
    } else if (text.size() - i >= 2 && text[i] == '0') {
        base = 8;
        i += 1;
    }
    if (i >= text.size()) throw fail();
    long long value = 0;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            throw fail();
        }
        if (digit >= base) throw fail();
        value = value * base + digit;
        if (value > static_cast<long long>(INT_MAX) + 1) throw fail();
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) throw fail();
    return static_cast<int>(value);
}

void OptionParser::parse(const std::vector<std::string>& arguments) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> inlineValue;
        const Option* option = find(name);
        if (option == nullptr && name.rfind("--", 0) == 0) {
            if (auto eq = name.find('='); eq != std::string::npos) {
                option = find(name.substr(0, eq));
                if (option != nullptr && option->kind != Kind::Flag) {
                    inlineValue = name.substr(eq + 1);
                } else {
                    option = nullptr;
                }
            }
        }
        if (option == nullptr) {
            if (!name.empty() && name[0] == '-') throw ParseError("Unknown argument: " + name);
            throw ParseError("Unexpected positional argument: " + name);
        }
        Value& v = values_[option->longName];
        if (option->kind == Kind::Flag) {
            v.present = true;
            if (option->action) option->action();
            continue;
        }
        std::string text;
        if (inlineValue) {
            text = *inlineValue;
        } else {
            if (i + 1 >= arguments.size()) throw ParseError("Too few arguments for '" + option->longName + "'.");
            text = arguments[++i];
        }
        v.present = true;
        switch (option->kind) {
            case Kind::Text: v.text = text; break;
            case Kind::Integer: v.integer = scanInteger(option->longName, text); break;
            case Kind::List: v.list.push_back(text); break;
            case Kind::Flag: break;
        }
    }
}

const OptionParser::Value& OptionParser::value(const std::string& longName) const {
    auto it = values_.find(longName);
    if (it == values_.end()) throw std::logic_error("no option " + longName);
    return it->second;
}

bool OptionParser::flag(const std::string& longName) const { return value(longName).present; }

const std::string& OptionParser::text(const std::string& longName) const { return value(longName).text; }

int OptionParser::integer(const std::string& longName) const { return value(longName).integer; }

const std::vector<std::string>& OptionParser::list(const std::string& longName) const {
    return value(longName).list;
}

std::string OptionParser::usage() const {
    std::ostringstream out;
    out << "Usage: " << program_;
    for (const auto& o : options_) {
        std::string name = o.shortName.empty() ? o.longName : o.shortName;
        std::string item = o.kind == Kind::Flag ? name : name + " VAR";
        if (o.kind == Kind::List) item += "...";
        out << " [" << item << "]";
    }
    out << "\n";
    return out.str();
}

std::string OptionParser::help() const {
    std::ostringstream out;
    out << usage() << "\n" << program_ << " " << version_ << "\n\nOptional arguments:\n";
    for (const auto& o : options_) {
        std::string names = o.shortName.empty() ? o.longName : o.shortName + ", " + o.longName;
        if (o.kind != Kind::Flag) names += " VAR";
        out << "  " << names;
        std::size_t width = names.size() + 2;
        out << std::string(width < 30 ? 30 - width : 1, ' ') << o.help;
        switch (o.kind) {
            case Kind::Flag: out << " [default: false]"; break;
            case Kind::Text: out << " [default: \"" << o.defaultValue << "\"]"; break;
            case Kind::Integer: out << " [default: " << o.defaultValue << "]"; break;
            case Kind::List: out << " [default: {}]"; break;
        }
        out << "\n";
    }
    return out.str();
}

}  // namespace QV::cli
