/*
 * Parses JSON strictly by recursive descent into JsonValue trees and picks records out of them.
 * ParseJson runs one Parser over one text, ParseJsonLines calls it for each line, and ReadJournal
 * does so for a whole file. The parsing methods share the position at_, which moves forward as
 * they accept bytes. One that fails leaves a message with the byte position in error and returns
 * false, and its callers stop there.
 */
#include "json_value.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace {

class Parser {
 public:
  explicit Parser(const std::string& in) : in_(in) {}

  bool Document(JsonValue* out) {
    Space();
    if (!Value(out)) return false;
    Space();
    // For "{} x" the value ends at byte 2 and the space is skipped, so the error names byte 3.
    if (at_ != in_.size()) return Fail("trailing bytes");
    return true;
  }
  std::string error;

 private:
  bool Fail(const std::string& what) {
    error = what + " at byte " + std::to_string(at_);
    return false;
  }
  void Space() {
    while (at_ < in_.size() && (in_[at_] == ' ' || in_[at_] == '\t' ||
                                in_[at_] == '\n' || in_[at_] == '\r')) {
      ++at_;
    }
  }
  bool Literal(const char* word) {
    const std::string w(word);
    // compare clips at the end of the text, so a cut-off "tru" is unequal and needs no length
    // check.
    if (in_.compare(at_, w.size(), w) != 0) return Fail("bad literal");
    at_ += w.size();
    return true;
  }
  bool Value(JsonValue* out) {
    if (at_ >= in_.size()) return Fail("end of text");
    const char c = in_[at_];
    if (c == '{') return Object(out);
    if (c == '[') return Array(out);
    if (c == '"') {
      out->kind = JsonValue::Kind::kString;
      return String(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->kind = JsonValue::Kind::kBool;
      out->boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->kind = JsonValue::Kind::kNull;
      return Literal("null");
    }
    // Any other first byte lands here, so a stray letter is reported as a bad number.
    return Number(out);
  }
  bool Digits() {
    const size_t start = at_;
    while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9') ++at_;
    return at_ > start;
  }
  bool Number(JsonValue* out) {
    const size_t start = at_;
    if (at_ < in_.size() && in_[at_] == '-') ++at_;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
    // rejects the 1.
    if (at_ < in_.size() && in_[at_] == '0') {
      ++at_;
    } else if (!Digits()) {
      return Fail("bad number");
    }
    if (at_ < in_.size() && in_[at_] == '.') {
      ++at_;
      if (!Digits()) return Fail("bad fraction");
    }
    if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
      ++at_;
      if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-')) ++at_;
      if (!Digits()) return Fail("bad exponent");
    }
    out->kind = JsonValue::Kind::kNumber;
    // The exact spelling is kept for U64 and I64: 9007199254740993 becomes 9007199254740992 as a
    // double.
    out->text = in_.substr(start, at_ - start);
    out->number = strtod(out->text.c_str(), nullptr);
    return true;
  }
  // Reads four hex digits at at_ and moves past them. "00e9" builds up 0, 0, 14, then 14 * 16 + 9
  // = 233.
  bool Hex4(unsigned* value) {
    if (at_ + 4 > in_.size()) return Fail("short \\u escape");
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[at_++];
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return Fail("bad hex digit");
      }
      *value = *value * 16 + digit;
    }
    return true;
  }
  // Six bits go into each continuation byte and the rest into the lead byte. 0x20AC gives E2 82
  // AC.
  static void PutUtf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // A raw UTF-8 sequence, decoded to check it and copied as it is.
  bool RawUtf8(std::string* out) {
    const auto b0 = static_cast<unsigned char>(in_[at_]);
    size_t n = 0;
    unsigned cp = 0;
    if (b0 >= 0xC0 && b0 < 0xE0) {
      n = 2;
      cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
      n = 3;
      cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 < 0xF8) {
      n = 4;
      cp = b0 & 0x07u;
    } else {
      return Fail("invalid UTF-8 lead byte");
    }
    if (at_ + n > in_.size()) return Fail("truncated UTF-8");
    for (size_t i = 1; i < n; ++i) {
      const auto b = static_cast<unsigned char>(in_[at_ + i]);
      if ((b & 0xC0) != 0x80) return Fail("invalid UTF-8 continuation");
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // The smallest code point that needs n bytes, indexed by n, to reject overlong forms. C0 AF
    // decodes to 0x2F, below min[2], so it fails although its bit patterns fit.
    const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return Fail("invalid UTF-8 code point");
    }
    out->append(in_, at_, n);
    at_ += n;
    return true;
  }
  // Expects at_ on the opening quote and leaves it after the closing one. Values and object keys
  // both come through here, so they follow the same escape rules.
  bool String(std::string* out) {
    ++at_;  // the opening quote
    out->clear();
    while (true) {
      if (at_ >= in_.size()) return Fail("unterminated string");
      const auto c = static_cast<unsigned char>(in_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return Fail("raw control character in a string");
      if (c >= 0x80) {
        if (!RawUtf8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++at_;
        continue;
      }
      ++at_;
      if (at_ >= in_.size()) return Fail("unterminated escape");
      const char e = in_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          // The journal's form for a byte that is not UTF-8.
          if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out->push_back(static_cast<char>(cp - 0xDC00));
            break;
          }
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (in_.compare(at_, 2, "\\u") != 0) {
              return Fail("lone high surrogate");
            }
            at_ += 2;
            // After a high surrogate the whole low range is accepted, DC80 to DCFF included, since
            // the single-byte form applies to the first escape alone.
            if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return Fail("bad surrogate pair");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
          } else {
            PutUtf8(cp, out);
          }
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }
  bool Array(JsonValue* out) {
    out->kind = JsonValue::Kind::kArray;
    ++at_;
    Space();
    // The empty array is taken here alone, so "[1,]" fails: after the comma a value must follow,
    // and ']' is not one.
    if (at_ < in_.size() && in_[at_] == ']') {
      ++at_;
      return true;
    }
    while (true) {
      Space();
      out->items.emplace_back();
      // The element is filled in place. The pointer stays valid because nested calls grow the
      // element's own items, not this vector.
      if (!Value(&out->items.back())) return false;
      Space();
      if (at_ >= in_.size()) return Fail("unterminated array");
      if (in_[at_] == ']') {
        ++at_;
        return true;
      }
      if (in_[at_++] != ',') return Fail("expected , in array");
    }
  }
  bool Object(JsonValue* out) {
    out->kind = JsonValue::Kind::kObject;
    ++at_;
    Space();
    if (at_ < in_.size() && in_[at_] == '}') {
      ++at_;
      return true;
    }
    while (true) {
      Space();
      if (at_ >= in_.size() || in_[at_] != '"') return Fail("expected a key");
      std::string key;
      if (!String(&key)) return false;
      if (out->members.count(key) > 0) return Fail("duplicate key " + key);
      Space();
      if (at_ >= in_.size() || in_[at_++] != ':') return Fail("expected :");
      Space();
      if (!Value(&out->members[key])) return false;
      Space();
      if (at_ >= in_.size()) return Fail("unterminated object");
      if (in_[at_] == '}') {
        ++at_;
        return true;
      }
      if (in_[at_++] != ',') return Fail("expected , in object");
    }
  }

  // Held by reference, so the text must outlive the parser.
  const std::string& in_;
  size_t at_ = 0;
};

}  // namespace

// A missing key gives a shared null value and adds nothing to members, so lookups can be chained.
// Str on it is empty, but U64 and I64 throw, as they have no digits to read.
const JsonValue& JsonValue::operator[](const std::string& key) const {
  static const JsonValue kMissing;
  const auto found = members.find(key);
  return found == members.end() ? kMissing : found->second;
}

// out is reset first, and after a failure it holds whatever was parsed up to there. error may be
// null.
bool ParseJson(const std::string& in, JsonValue* out, std::string* error) {
  Parser parser(in);
  *out = JsonValue();
  if (parser.Document(out)) return true;
  if (error != nullptr) *error = parser.error;
  return false;
}

bool ParseJsonLines(const std::string& text, std::vector<JsonValue>* out,
                    std::string* error) {
  size_t at = 0;
  int line = 1;
  // An empty text has no lines and succeeds with no records.
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      *error = "line " + std::to_string(line) + " does not end";
      return false;
    }
    out->emplace_back();
    std::string why;
    if (!ParseJson(text.substr(at, end - at), &out->back(), &why)) {
      *error = "line " + std::to_string(line) + ": " + why;
      return false;
    }
    at = end + 1;
    ++line;
  }
  return true;
}

std::vector<JsonValue> ReadJournal(const std::string& path) {
  const Bytes raw = ReadFileBytes(path);
  std::vector<JsonValue> records;
  std::string error;
  // EXPECT lets the test go on, so the caller also gets the records read before a bad line.
  EXPECT_TRUE(
      ParseJsonLines(std::string(raw.begin(), raw.end()), &records, &error))
      << error;
  return records;
}

std::vector<JsonValue> OfType(const std::vector<JsonValue>& records,
                              const std::string& type) {
  std::vector<JsonValue> out;
  for (const auto& record : records) {
    // A record without a type compares as an empty string here and does not throw.
    if (record["type"].Str() == type) out.push_back(record);
  }
  return out;
}
