// The manual page against the program's source: every message the program
// can print has its entry under DIAGNOSTICS, every entry there is a message
// the program prints, and the page's examples fit an 80-column terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "manual.h"

namespace {

// What the program prints in place of a conversion, and what the page
// writes for a value: an italic word such as "port" or "n".
constexpr char kValue = '\x01';

struct Message {
  std::string format;  // escapes decoded, outer line breaks and spaces cut
  std::string where;   // file:line
};

// The code with its comments blanked out, string and character literals
// kept, lines where they were.
std::string WithoutComments(const std::string& code) {
  std::string out = code;
  size_t at = 0;
  while (at < out.size()) {
    const char c = out[at];
    if (c == '"' || c == '\'') {
      for (++at; at < out.size() && out[at] != c; ++at) {
        if (out[at] == '\\') ++at;
      }
      ++at;
    } else if (out.compare(at, 2, "//") == 0) {
      for (; at < out.size() && out[at] != '\n'; ++at) out[at] = ' ';
    } else if (out.compare(at, 2, "/*") == 0) {
      const size_t end = std::min(out.find("*/", at + 2), out.size() - 2) + 2;
      for (; at < end; ++at) {
        if (out[at] != '\n') out[at] = ' ';
      }
    } else {
      ++at;
    }
  }
  return out;
}

// The string literal at *at, with the literals that follow it joined on,
// as C decodes them; *at moves past them.
std::string ReadLiterals(const std::string& code, size_t* at) {
  std::string text;
  while (*at < code.size() && code[*at] == '"') {
    for (++*at; *at < code.size() && code[*at] != '"'; ++*at) {
      if (code[*at] != '\\') {
        text += code[*at];
        continue;
      }
      const char escaped = code[++*at];
      switch (escaped) {
        case 'n':
          text += '\n';
          break;
        case 't':
          text += '\t';
          break;
        case 'r':
          text += '\r';
          break;
        default:
          text += escaped;  // \" \\ \'
      }
    }
    ++*at;
    while (*at < code.size() && isspace(static_cast<unsigned char>(code[*at])))
      ++*at;
  }
  return text;
}

// The position just past the character literal that starts at `at`.
size_t PastCharLiteral(const std::string& code, size_t at) {
  for (++at; at < code.size() && code[at] != '\''; ++at) {
    if (code[at] == '\\') ++at;
  }
  return at + 1;
}

bool IsIdentifierChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string Trimmed(const std::string& format) {
  const size_t first = format.find_first_not_of("\n ");
  if (first == std::string::npos) return "";
  return format.substr(first, format.find_last_not_of("\n ") - first + 1);
}

// The usage text of -h is one block that the page describes under -h, not
// a message of its own: the body of PrintUsage is left out.
std::pair<size_t, size_t> UsageBody(const std::string& code) {
  const size_t start = code.find("void PrintUsage() {");
  if (start == std::string::npos) return {0, 0};
  int depth = 0;
  for (size_t at = code.find('{', start); at < code.size(); ++at) {
    if (code[at] == '{') ++depth;
    if (code[at] == '}' && --depth == 0) return {start, at};
  }
  return {start, code.size()};
}

// Every message of one source file: the format given to each output call,
// and every other literal that ends in " \n", the form of the program's
// messages (a line the console queue formats itself is built with
// snprintf). A call without a literal format is an error: its text could
// not be checked.
void MessagesOf(const std::string& file, std::vector<Message>* messages,
                std::vector<std::string>* errors) {
  static const char* const kOutputCalls[] = {"printf",  "fprintf",  "dprintf",
                                             "vprintf", "vfprintf", "puts",
                                             "fputs",   "vdprintf", "perror"};
  const std::string code =
      WithoutComments(ReadSourceFile(std::string("src/") + file));
  const auto usage = UsageBody(code);
  auto where = [&](size_t at) {
    return file + ":" +
           std::to_string(1 + std::count(code.begin(),
                                         code.begin() + static_cast<long>(at),
                                         '\n'));
  };
  auto add = [&](const std::string& format, size_t at) {
    if (at > usage.first && at < usage.second) return;
    const std::string trimmed = Trimmed(format);
    if (!trimmed.empty()) messages->push_back({trimmed, where(at)});
  };
  // Output calls: the first literal among their arguments.
  for (const char* name : kOutputCalls) {
    const std::string call = name;
    for (size_t at = code.find(call); at != std::string::npos;
         at = code.find(call, at + 1)) {
      if (at > 0 && IsIdentifierChar(code[at - 1])) continue;
      size_t open = at + call.size();
      while (open < code.size() && code[open] == ' ') ++open;
      if (open >= code.size() || code[open] != '(') continue;
      int depth = 0;
      size_t arg = open;
      for (; arg < code.size(); ++arg) {
        if (code[arg] == '(') ++depth;
        if (code[arg] == ')' && --depth == 0) break;
        if (code[arg] == '"') break;
        if (code[arg] == '\'') arg = PastCharLiteral(code, arg) - 1;
      }
      if (arg >= code.size() || code[arg] != '"') {
        errors->push_back(where(at) + ": " + call + " without a literal text");
        continue;
      }
      add(ReadLiterals(code, &arg), at);
    }
  }
  // Any literal in the messages' form, however it reaches the console.
  for (size_t at = 0; at < code.size();) {
    if (code[at] == '\'') {
      at = PastCharLiteral(code, at);
    } else if (code[at] == '"') {
      const size_t start = at;
      const std::string text = ReadLiterals(code, &at);
      if (text.size() >= 2 && text.compare(text.size() - 2, 2, " \n") == 0)
        add(text, start);
    } else {
      ++at;
    }
  }
}

std::vector<Message> ProgramMessages(std::vector<std::string>* errors) {
  std::vector<std::string> files;
  const std::filesystem::path root = SourceFile("src");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    const std::string name =
        entry.path().lexically_relative(root).generic_string();
    const std::string ext = entry.path().extension().string();
    if (ext == ".cpp" || ext == ".h") files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  std::vector<Message> all;
  for (const std::string& file : files) MessagesOf(file, &all, errors);
  // One message per format: the same text printed in two places (or found
  // by both rules) needs one entry.
  std::vector<Message> unique;
  for (const Message& message : all) {
    const bool seen = std::any_of(
        unique.begin(), unique.end(),
        [&](const Message& other) { return other.format == message.format; });
    if (!seen) unique.push_back(message);
  }
  return unique;
}

// A format as a pattern that the text of its entry must match whole: each
// conversion stands for a value the page writes in italics, or for a word
// it writes out ("Removed piece to keep 1 piece" for "%d %s").
std::regex FormatPattern(const std::string& format) {
  static const std::string kSpecial = "\\^$.|?*+()[]{}";
  std::string pattern;
  for (size_t at = 0; at < format.size(); ++at) {
    if (format[at] == '%' && at + 1 < format.size() && format[at + 1] == '%') {
      pattern += '%';
      ++at;
    } else if (format[at] == '%') {
      at = format.find_first_of("diouxXeEfgGcsp", at + 1);
      pattern += std::string("(?:") + kValue + "|[^ " + kValue + "]+)";
    } else {
      if (kSpecial.find(format[at]) != std::string::npos) pattern += '\\';
      pattern += format[at];
    }
  }
  return std::regex(pattern);
}

// The arguments of a roff request, quotes taken off.
std::vector<std::string> RoffArguments(const std::string& rest) {
  std::vector<std::string> args;
  size_t at = 0;
  while (at < rest.size()) {
    if (rest[at] == ' ') {
      ++at;
    } else if (rest[at] == '"') {
      std::string arg;
      for (++at; at < rest.size(); ++at) {
        if (rest[at] == '"' && at + 1 < rest.size() && rest[at + 1] == '"') {
          arg += '"';
          ++at;
        } else if (rest[at] == '"') {
          ++at;
          break;
        } else {
          arg += rest[at];
        }
      }
      args.push_back(arg);
    } else {
      const size_t end = std::min(rest.find(' ', at), rest.size());
      args.push_back(rest.substr(at, end - at));
      at = end;
    }
  }
  return args;
}

// The text of a tag line as a reader sees it, each italic word (a value)
// as kValue.
bool TagText(const std::string& line, std::string* text, std::string* error) {
  static const std::map<std::string, std::string> kFonts = {
      {".B", "B"},   {".I", "I"},   {".BI", "BI"}, {".IB", "IB"},
      {".BR", "BR"}, {".RB", "RB"}, {".IR", "IR"}, {".RI", "RI"}};
  std::string roff;
  if (line.empty() || line[0] != '.') {
    roff = line;
  } else {
    const size_t space = std::min(line.find(' '), line.size());
    const auto font = kFonts.find(line.substr(0, space));
    if (font == kFonts.end()) {
      *error = "a tag in an unknown request: " + line;
      return false;
    }
    const std::vector<std::string> args =
        RoffArguments(line.substr(std::min(space + 1, line.size())));
    const std::string& fonts = font->second;
    for (size_t i = 0; i < args.size(); ++i) {
      // .B and .I set all their words in one font, the others alternate.
      const char face = fonts.size() == 1 ? fonts[0] : fonts[i % 2];
      if (fonts.size() == 1 && i > 0) roff += ' ';
      roff += face == 'I' ? std::string(1, kValue) : args[i];
    }
  }
  return DecodeRoff(roff, text, error);
}

struct Entry {
  std::string text;
  size_t line;
};

// The tags of the DIAGNOSTICS section: the line after each .TP or .TQ.
std::vector<Entry> DiagnosticsEntries(std::vector<std::string>* errors) {
  const std::vector<std::string> lines = ManualPageLines();
  std::vector<Entry> entries;
  bool inside = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind(".SH", 0) == 0) inside = lines[i] == ".SH DIAGNOSTICS";
    if (!inside || (lines[i] != ".TP" && lines[i] != ".TQ")) continue;
    std::string text;
    std::string error;
    if (TagText(lines[i + 1], &text, &error)) {
      entries.push_back({text, i + 2});
    } else {
      errors->push_back(error);
    }
  }
  return entries;
}

std::string Readable(std::string text) {
  std::replace(text.begin(), text.end(), kValue, '_');
  return text;
}

TEST(ManualPage, DiagnosticsNameEveryMessageOfTheProgramAndNoOther) {
  std::vector<std::string> errors;
  const std::vector<Message> messages = ProgramMessages(&errors);
  const std::vector<Entry> entries = DiagnosticsEntries(&errors);
  for (const std::string& error : errors) ADD_FAILURE() << error;
  // The program prints some sixty messages: far fewer means the source was
  // not read as it should be, and the check below would pass on nothing.
  ASSERT_GE(messages.size(), 50u);
  ASSERT_GE(entries.size(), 50u);
  // One of each way a message is found: printf, puts, and a line formatted
  // elsewhere.
  for (const char* known : {"Total log size %zdK bytes", "Invalid Parameter",
                            "Console too slow: %lu lines dropped"}) {
    EXPECT_TRUE(std::any_of(
        messages.begin(), messages.end(),
        [&](const Message& message) { return message.format == known; }))
        << known;
  }

  std::vector<bool> used(entries.size(), false);
  for (const Message& message : messages) {
    const std::regex pattern = FormatPattern(message.format);
    bool named = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (std::regex_match(entries[i].text, pattern)) {
        named = true;
        used[i] = true;
      }
    }
    EXPECT_TRUE(named) << message.where << ": \"" << message.format
                       << "\" has no entry under DIAGNOSTICS in doc/diagtap.1";
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(used[i]) << "doc/diagtap.1:" << entries[i].line << ": \""
                         << Readable(entries[i].text)
                         << "\" is not a message the program prints";
  }
}

// A signal sent on the line after the "&" that starts the program comes
// while the shell may still be starting it, before the program can ignore
// it: the example would kill the capture. The signal is a later step.
TEST(ManualPage, NoExampleSignalsACaptureInTheBlockThatStartsIt) {
  const std::vector<std::string> lines = ManualPageLines();
  bool nofill = false;
  size_t started_at = 0;
  size_t blocks = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string request = line.substr(0, line.find(' '));
    if (request == ".nf" || request == ".EX") {
      nofill = true;
      started_at = 0;
      ++blocks;
    }
    if (request == ".fi" || request == ".EE") nofill = false;
    if (!nofill || line.empty() || line[0] == '.') continue;
    std::string text;
    std::string error;
    ASSERT_TRUE(DecodeRoff(line, &text, &error)) << error;
    if (text.rfind("diagtap ", 0) == 0 && text.back() == '&') {
      started_at = i + 1;
    }
    if (text.rfind("kill ", 0) == 0) {
      EXPECT_EQ(started_at, 0u)
          << "doc/diagtap.1:" << i + 1 << ": \"" << text
          << "\" signals the capture started at doc/diagtap.1:" << started_at;
    }
  }
  EXPECT_GT(blocks, 10u);
}

// Lines in no-fill blocks (.nf, .EX) are shown as they stand, never
// wrapped: at 80 columns each must fit beside the page's margin of 7
// columns, and 7 more inside .RS or a tagged paragraph.
TEST(ManualPage, ItsExamplesFitEightyColumns) {
  const std::vector<std::string> lines = ManualPageLines();
  int shifts = 0;
  bool tagged = false;
  bool nofill = false;
  size_t checked = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string request = line.substr(0, line.find(' '));
    if (request == ".RS") ++shifts;
    if (request == ".RE") --shifts;
    if (request == ".TP" || request == ".IP" || request == ".TQ") tagged = true;
    if (request == ".PP" || request == ".P" || request == ".LP" ||
        request == ".SH" || request == ".SS") {
      tagged = false;
    }
    if (request == ".nf" || request == ".EX") nofill = true;
    if (request == ".fi" || request == ".EE") nofill = false;
    if (!nofill || line.empty() || line[0] == '.') continue;
    std::string text;
    std::string error;
    ASSERT_TRUE(DecodeRoff(line, &text, &error)) << error;
    const size_t indent =
        7 + 7 * static_cast<size_t>(shifts + (tagged ? 1 : 0));
    EXPECT_LE(indent + text.size(), 80u)
        << "doc/diagtap.1:" << i + 1 << ": " << text;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

}  // namespace
