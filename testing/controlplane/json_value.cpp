/*
 * Parses JSON text into a JsonValue tree, quotes strings for JSON output, and converts bytes to
 * and from Base64. ParseJson runs a recursive-descent Parser over the text: Document reads one
 * value, and Value calls itself for nested objects and arrays. The parse methods share one cursor,
 * pos_, and report failure by returning false, which ends the whole parse. After a failure the
 * output may be partly filled, so callers must look at the result first.
 */
#include "json_value.h"

#include <cstddef>
#include <cstdlib>

namespace veltvpn::testcp {
namespace {

// Bounds the recursion of Value, so deeply nested input cannot exhaust the stack. The outermost
// value has depth 0, so 65 nested arrays parse and a 66th level is refused.
constexpr int kMaxDepth = 64;

// Keeps a reference to the text, not a copy, so the text must outlive the parser. ParseJson meets
// this by using a temporary within one expression.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // Trailing white space is accepted, anything else after the value is not: for "{} x" the cursor
  // stops at 3 while the size is 4, so the result is false.
  bool Document(JsonValue& out) {
    if (!Value(out, 0)) {
      return false;
    }
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a match. Text that ends early, such as "tru", compares unequal. What
  // follows the word is not looked at here: in "trueX" the X is left for the caller to refuse.
  bool Literal(const char* word) {
    const std::string w(word);
    if (s_.compare(pos_, w.size(), w) != 0) {
      return false;
    }
    pos_ += w.size();
    return true;
  }

  // Splits the code point into groups of six low bits behind a lead byte that gives the length.
  // For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool Hex4(std::uint32_t& out) {
    // pos_ never passes the size, so this unsigned subtraction cannot wrap.
    if (s_.size() - pos_ < 4) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. Text that runs
  // out before the closing quote is a failure. Bytes from 0x80 up are copied as they are.
  bool String(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') {
      return false;
    }
    ++pos_;
    out.clear();
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') {
        return true;
      }
      // Where char is signed, bytes from 0x80 up are negative; without the cast they would be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) {
        return false;
      }
      const char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) {
            return false;
          }
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            std::uint32_t low = 0;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate standing alone has no UTF-8 form, so it becomes the replacement
            // character instead of failing the parse.
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Collects every character that can occur in a number, then lets strtod judge the order. "1-2"
  // is collected whole, but strtod stops after "1", so the end check fails. Collecting first also
  // keeps strtod from seeing words such as "inf" or hexadecimal input.
  bool Number(double& out) {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') {
      ++pos_;
    }
    bool digits = false;
    while (pos_ < s_.size() &&
           ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.' || s_[pos_] == 'e' ||
            s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-')) {
      digits = digits || (s_[pos_] >= '0' && s_[pos_] <= '9');
      ++pos_;
    }
    if (!digits) {
      return false;
    }
    const std::string part = s_.substr(start, pos_ - start);
    char* end = nullptr;
    out = std::strtod(part.c_str(), &end);
    return end == part.c_str() + part.size();
  }

  bool Value(JsonValue& out, int depth) {
    if (depth > kMaxDepth) {
      return false;
    }
    SkipSpace();
    if (pos_ >= s_.size()) {
      return false;
    }
    // The reset gives type null and boolean false, which is why the "null" and "false" branches
    // below set so little.
    out = JsonValue{};
    const char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      out.type = JsonValue::Type::kObject;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      // After a comma the loop needs another key, so {"a":1,} fails in String.
      while (true) {
        SkipSpace();
        std::string key;
        if (!String(key)) {
          return false;
        }
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_] != ':') {
          return false;
        }
        ++pos_;
        JsonValue member;
        if (!Value(member, depth + 1)) {
          return false;
        }
        // Duplicate keys are all kept in document order; Find then returns the first.
        out.members.emplace_back(std::move(key), std::move(member));
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '[') {
      ++pos_;
      out.type = JsonValue::Type::kArray;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      // After a comma another value is required: in "[1,]" the bracket reaches Number, which finds
      // no digits and fails.
      while (true) {
        JsonValue item;
        if (!Value(item, depth + 1)) {
          return false;
        }
        out.items.push_back(std::move(item));
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return true;
        }
        return false;
      }
    }
    if (c == '"') {
      out.type = JsonValue::Type::kString;
      return String(out.text);
    }
    if (Literal("true")) {
      out.type = JsonValue::Type::kBool;
      out.boolean = true;
      return true;
    }
    if (Literal("false")) {
      out.type = JsonValue::Type::kBool;
      return true;
    }
    if (Literal("null")) {
      return true;
    }
    out.type = JsonValue::Type::kNumber;
    return Number(out.number);
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Stops after 64 entries, so neither '=' nor the array's terminating zero counts as a digit; both
// give -1.
int Base64Index(char c) {
  for (int i = 0; i < 64; ++i) {
    if (kBase64Alphabet[i] == c) {
      return i;
    }
  }
  return -1;
}

}  // namespace

// Gives null for a value that is not an object, as its member list is empty. The pointer refers
// into this value and goes stale when the members change.
const JsonValue* JsonValue::Find(const std::string& key) const {
  for (const auto& member : members) {
    if (member.first == key) {
      return &member.second;
    }
  }
  return nullptr;
}

std::string JsonValue::String(const std::string& key) const {
  const JsonValue* v = Find(key);
  return v != nullptr && v->type == Type::kString ? v->text : std::string();
}

bool ParseJson(const std::string& text, JsonValue& out) { return Parser(text).Document(out); }

std::string JsonQuote(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string Base64Encode(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  while (i + 2 < bytes.size()) {
    const std::uint32_t n =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
        static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += kBase64Alphabet[(n >> 6) & 63];
    out += kBase64Alphabet[n & 63];
    i += 3;
  }
  const std::size_t rest = bytes.size() - i;
  // One or two bytes are left over. "M" (0x4D) gives the indexes 19 and 16, so "TQ=="; "Ma" fills
  // a third character and gives "TWE=".
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out += kBase64Alphabet[(n >> 18) & 63];
    out += kBase64Alphabet[(n >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Empty text decodes to an empty result and returns true. When a later group is bad, out still
// holds the groups decoded before it.
bool Base64Decode(const std::string& text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      int v = 0;
      // Padding counts only in the last two places of the final group, and no digit may follow it,
      // so "TQ=A" is refused. A pad leaves v at 0 and so still shifts six bits in, which keeps the
      // bytes of n aligned for the extraction below.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++pad;
      } else if (pad > 0 || (v = Base64Index(c)) < 0) {
        return false;
      }
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) {
      out += static_cast<char>((n >> 8) & 0xFF);
    }
    if (pad < 1) {
      out += static_cast<char>(n & 0xFF);
    }
  }
  return true;
}

}  // namespace veltvpn::testcp
