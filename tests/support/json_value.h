// A strict JSON reader for the tests: what the journal writes must parse
// here, and strings come back as the bytes the program escaped (\u0080 to
// \u00ff stand for single bytes, as the journal writes them).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  // Numbers keep their text too: byte counts beyond a double's precision.
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  bool Has(const std::string& key) const { return members.count(key) > 0; }
  const JsonValue& operator[](const std::string& key) const;
  bool IsNull() const { return kind == Kind::kNull; }
  unsigned long long U64() const { return std::stoull(text); }
  long long I64() const { return std::stoll(text); }
  const std::string& Str() const { return text; }
};

// Parses one JSON text; false, with where it failed in *error, when it is
// not valid (trailing bytes, raw control characters or invalid UTF-8 in a
// string, lone surrogates, bad numbers included).
bool ParseJson(const std::string& in, JsonValue* out, std::string* error);

// Parses a JSON Lines file: one value a line, each line ending in "\n".
bool ParseJsonLines(const std::string& text, std::vector<JsonValue>* out,
                    std::string* error);

// The records of the journal file at path; a file that does not parse
// fails the test.
std::vector<JsonValue> ReadJournal(const std::string& path);
// The records of one type, in order.
std::vector<JsonValue> OfType(const std::vector<JsonValue>& records,
                              const std::string& type);
