#include <cctype>

#include "tarnweld/sim/ubus/UciText.h"

namespace Tarnweld {
namespace Simulators {
namespace Ubus {

namespace {

bool IsNameChar(char c, bool dash)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (dash && c == '-');
}

// libuci's uci_validate_str(): names are [A-Za-z0-9_], package names may
// also have '-', and types any printable character but the space.
bool IsValid(const std::string& text, bool name, bool package)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsNameChar(c, package)) {
            continue;
        }
        if (name || byte < 33 || byte > 126) {
            return false;
        }
    }
    return true;
}

class ParseFailure {
public:
    explicit ParseFailure(std::string reason) : reason(std::move(reason)) {}
    std::string reason;
};

class Parser {
public:
    explicit Parser(const std::string& text) : text_(text) {}

    std::optional<UciPackage> Run(SUciParseError& error)
    {
        try {
            while (pos_ < text_.size()) {
                ParseCommand();
            }
        } catch (const ParseFailure& failure) {
            // At the end of the file libuci counts the lines it read.
            error.line = AtEnd() && !text_.empty() && text_.back() == '\n' ? line_ - 1 : line_;
            error.reason = failure.reason;
            return std::nullopt;
        }
        return std::move(package_);
    }

private:
    bool AtEnd() const { return pos_ >= text_.size(); }
    char Current() const { return text_[pos_]; }
    bool AtLineEnd() const { return AtEnd() || Current() == '\n'; }

    void SkipBlanks()
    {
        while (!AtLineEnd() && std::isspace(static_cast<unsigned char>(Current()))) {
            ++pos_;
        }
    }

    void SkipRestOfLine()
    {
        while (!AtLineEnd()) {
            ++pos_;
        }
    }

    void NextLine()
    {
        SkipRestOfLine();
        if (!AtEnd()) {
            ++pos_;
            ++line_;
        }
        lineCut_ = false;
    }

    // One command; the next one starts where it ended, on the same line
    // after a ';' of its own.
    void ParseCommand()
    {
        SkipBlanks();
        if (AtLineEnd() || Current() == '\0') {
            NextLine();
            return;
        }
        // The keyword is split off at blanks only, as strtok(" \t") does.
        const std::size_t start = pos_;
        while (!AtLineEnd() && Current() != ' ' && Current() != '\t' && Current() != '\0') {
            ++pos_;
        }
        const std::string keyword = text_.substr(start, pos_ - start);
        if (keyword[0] == '#') {
            NextLine();
            return;
        }
        // libuci's keyword takes the newline with it: a bare keyword is no
        // command, and at the very end of the file it misses its name.
        if (AtLineEnd()) {
            if (!AtEnd()) {
                throw ParseFailure("invalid command");
            }
            if (keyword == "package" || keyword == "p" || keyword == "config" || keyword == "c") {
                throw ParseFailure((keyword[0] == 'p' ? "package" : "config") + std::string(" without name"));
            }
            if (keyword == "option" || keyword == "o" || keyword == "list" || keyword == "l") {
                throw ParseFailure("option without name");
            }
        }
        if (keyword == "package" || keyword == "p") {
            Argument(true, true, true, "name");
        } else if (keyword == "config" || keyword == "c") {
            ParseConfig();
        } else if (keyword == "option" || keyword == "o") {
            ParseOption(false);
        } else if (keyword == "list" || keyword == "l") {
            ParseOption(true);
        } else {
            throw ParseFailure("invalid command");
        }
        AssertEndOfCommand();
    }

    void ParseConfig()
    {
        std::string type = Argument(true, false, false, "");
        if (!IsValid(type, false, false)) {
            throw ParseFailure("invalid character in type field");
        }
        std::string name = Argument(false, true, false, "name");
        if (name.empty()) {
            package_.AddSection(type);
            current_ = package_.Sections().size() - 1;
            return;
        }
        const SUciSection* existing = package_.FindSection(name);
        if (existing != nullptr && existing->type != type) {
            throw ParseFailure("section of different type overwrites prior section with same name");
        }
        package_.SetSectionType(name, type);
        std::size_t index = 0;
        package_.Lookup(name, index);
        current_ = index;
    }

    void ParseOption(bool list)
    {
        if (!current_) {
            throw ParseFailure("option/list command found before the first section");
        }
        std::string name = Argument(true, true, false, "name");
        std::string value = Argument(false, false, false, "");
        SUciSection& section = package_.Sections()[*current_];
        if (list) {
            package_.AddListValue(section, name, value);
        } else {
            package_.SetOption(section, name, value);
        }
    }

    void AssertEndOfCommand()
    {
        if (!Argument(false, false, false, "").empty()) {
            throw ParseFailure("too many arguments");
        }
    }

    // One argument; empty when the command has no more. what names the
    // field for the validation message, or is empty for no validation.
    std::string Argument(bool required, bool name, bool package, const char* what)
    {
        std::string value = ReadArgument();
        if (value.empty()) {
            if (required) {
                throw ParseFailure("insufficient arguments");
            }
            return value;
        }
        if (*what != '\0' && !IsValid(value, name, package)) {
            throw ParseFailure(std::string("invalid character in ") + what + " field");
        }
        return value;
    }

    std::string ReadArgument()
    {
        std::string value;
        if (lineCut_) {
            return value;
        }
        SkipBlanks();
        // A ';' of its own is an empty argument, and what follows it on the
        // line is read on: the next argument, or the next command.
        if (!AtLineEnd() && Current() == ';') {
            ++pos_;
            return value;
        }
        do {
            if (AtLineEnd()) {
                break;
            }
            const char c = Current();
            if (c == '\'') {
                ReadSingleQuoted(value);
            } else if (c == '"') {
                ReadDoubleQuoted(value);
            } else if (c == '#' || c == '\0') {
                SkipRestOfLine();
                break;
            } else if (c == ';') {
                // libuci ends the argument here and with it the line.
                lineCut_ = true;
                SkipRestOfLine();
                break;
            } else if (c == '\\') {
                ReadEscape(value);
            } else {
                value += c;
                ++pos_;
            }
        } while (!AtLineEnd() && !std::isspace(static_cast<unsigned char>(Current())));
        return value;
    }

    // Inside single quotes nothing is special but the closing quote; a
    // newline belongs to the value.
    void ReadSingleQuoted(std::string& value)
    {
        ++pos_;
        while (true) {
            if (AtEnd()) {
                throw ParseFailure("EOF with unterminated '");
            }
            const char c = text_[pos_++];
            if (c == '\'') {
                return;
            }
            if (c == '\n') {
                ++line_;
            }
            value += c;
        }
    }

    void ReadDoubleQuoted(std::string& value)
    {
        ++pos_;
        while (true) {
            if (AtEnd()) {
                throw ParseFailure("EOF with unterminated \"");
            }
            const char c = Current();
            if (c == '"') {
                ++pos_;
                return;
            }
            if (c == '\\') {
                ReadEscape(value);
                continue;
            }
            if (c == '\n') {
                ++line_;
            }
            value += c;
            ++pos_;
        }
    }

    // A backslash keeps the next character as it is; before the end of a
    // line it joins the next line instead.
    void ReadEscape(std::string& value)
    {
        ++pos_;
        if (AtEnd()) {
            return;
        }
        if (Current() == '\n' || (Current() == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n')) {
            pos_ += Current() == '\r' ? 2 : 1;
            ++line_;
            return;
        }
        value += Current();
        ++pos_;
    }

    const std::string& text_;
    std::size_t pos_ = 0;
    int line_ = 1;
    bool lineCut_ = false;  // a ';' inside an argument ended the line
    UciPackage package_;
    std::optional<std::size_t> current_;
};

}  // namespace

std::optional<UciPackage> ParseUci(const std::string& text, SUciParseError& error)
{
    return Parser(text).Run(error);
}

}  // namespace Ubus
}  // namespace Simulators
}  // namespace Tarnweld
