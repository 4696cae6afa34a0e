/*
 * Turns JSON text into a tree of values, reads typed fields out of that tree, and writes JSON
 * text. The decoder is a recursive descent over one cursor: value() looks at one character and
 * hands over to the function for that kind, and objects and arrays call value() again for their
 * contents. Values keep their line and column, so a typed read that fails later can still point
 * into the text. The writer keeps no tree: a stack with one flag per open container decides on
 * commas and line breaks, so begin and end calls must pair up and a key must be followed by one
 * value.
 */
#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/text.h"

namespace qb {

namespace {

// Bounds the recursion of the parser, and so its stack use on hostile nesting. The outermost
// container is level 1, so 512 nested arrays decode and the 513th bracket fails.
constexpr int kMaxDepth = 512;

// Length of the longest start of s[i..] that begins a valid UTF-8 sequence but does not finish
// one (0 when s[i] cannot begin one), as in Unicode's "maximal subpart" rule for replacements.
size_t invalidPrefix(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t need;
  // The range allowed for the next byte. Only the first byte after the lead is ever narrower: E0
  // and F0 raise the lower bound to shut out overlong forms, ED lowers the upper one to shut out
  // surrogates, and F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t n = 1;
  // Counts bytes while they fit. F0 9F 98 at the end of s gives 3, while E0 80 gives 1, because 80
  // is below the A0 that must follow E0.
  for (; n <= need && i + n < s.size(); ++n) {
    auto c = static_cast<unsigned char>(s[i + n]);
    if (c < lo || c > hi) break;
    lo = 0x80, hi = 0xBF;
  }
  return n;
}

// Whether a key can follow a dot in a path as it is. Dots, brackets, quotes and spaces are refused
// because they would make the path ambiguous; the empty key is refused because nothing would show.
bool plainKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (c < 0x21 || c > 0x7E || c == '.' || c == '[' || c == ']' || c == '"') return false;
  }
  return true;
}

}  // namespace

// ---- Decoding

std::string_view JsonValue::typeName() const {
  switch (type_) {
    case JsonType::Null:
      return "null";
    case JsonType::Bool:
      return "boolean";
    case JsonType::Number:
      return "number";
    case JsonType::String:
      return "string";
    case JsonType::Array:
      return "array";
    case JsonType::Object:
      return "object";
  }
  // Reached only if type_ holds a number outside the enum.
  return "value";
}

// Searches from the back, so with a repeated key the last one wins: {"a":1,"a":2} gives 2. The
// index found in keys_ serves for items_ too, since the parser fills both in step.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (size_t i = keys_.size(); i-- > 0;) {
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

// Makes one pass over the text, for one call of run(). It only views the text, which must outlive
// it; the values it makes own copies of their strings.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : s_(text) {}

  Result<JsonValue> run() {
    JsonValue v;
    if (auto st = value(v, 0); !st) return fail(st.error());
    space();
    // Catches what a finished value leaves behind, such as the 1 in "01" or the x in "truex".
    if (pos_ < s_.size()) return fail(errorHere("unexpected character after the value"));
    return v;
  }

 private:
  // The message, unless the text ended or holds a NUL byte here, which say so instead.
  Error errorHere(std::string_view what) const {
    std::string_view why = what;
    if (pos_ >= s_.size()) {
      why = "unexpected end of input";
    } else if (s_[pos_] == '\0') {
      why = "unexpected NUL byte";
    }
    // Columns count bytes from 1, not characters. The place is wherever pos_ stands, so callers
    // set pos_ to the offending byte first.
    return errorf("line {}, column {}: {}", line_, pos_ - lineStart_ + 1, why);
  }

  // The one place that steps over a line feed, since strings refuse a raw one; line_ and
  // lineStart_ therefore need no care elsewhere. CR LF counts as one line end, and a lone CR as
  // none.
  void space() {
    for (; pos_ < s_.size(); ++pos_) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        lineStart_ = pos_ + 1;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
    }
  }

  // Moves pos_ only on a match, so several words can be tried at the same place.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Status value(JsonValue& v, int depth) {
    space();
    // Recorded after the white space, so the position is that of the value's first character.
    v.line_ = line_;
    v.column_ = static_cast<int>(pos_ - lineStart_ + 1);
    if (pos_ >= s_.size()) return fail(errorHere(""));
    switch (s_[pos_]) {
      case '{':
        return object(v, depth + 1);
      case '[':
        return array(v, depth + 1);
      case '"':
        v.type_ = JsonType::String;
        return string(v.text_);
      case 't':
      case 'f':
      case 'n': {
        if (literal("true")) {
          v.type_ = JsonType::Bool;
          v.boolean_ = true;
        } else if (literal("false")) {
          // boolean_ is already false in a fresh value, just as type_ is already Null for "null"
          // below.
          v.type_ = JsonType::Bool;
        } else if (!literal("null")) {
          return fail(errorHere("invalid literal"));
        }
        return {};
      }
      default:
        return number(v);
    }
  }

  Status object(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return fail(errorHere("nested too deeply"));
    v.type_ = JsonType::Object;
    ++pos_;
    space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      space();
      // After a comma this also refuses a closing brace, so {"a":1,} fails here.
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail(errorHere("expected a string key"));
      std::string key;
      if (auto st = string(key); !st) return st;
      space();
      if (pos_ >= s_.size() || s_[pos_] != ':') return fail(errorHere("expected ':'"));
      ++pos_;
      v.keys_.push_back(std::move(key));
      // The reference into items_ stays good during the recursion, because this vector doesn't
      // grow again until value() returns. value() adds the next level itself, so depth is passed
      // unchanged.
      if (auto st = value(v.items_.emplace_back(), depth); !st) return st;
      space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return fail(errorHere("expected ',' or '}'"));
    }
  }

  Status array(JsonValue& v, int depth) {
    if (depth > kMaxDepth) return fail(errorHere("nested too deeply"));
    v.type_ = JsonType::Array;
    ++pos_;
    space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      // A trailing comma, as in [1,], brings value() to the bracket, which number() refuses with
      // "expected a value".
      if (auto st = value(v.items_.emplace_back(), depth); !st) return st;
      space();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return fail(errorHere("expected ',' or ']'"));
    }
  }

  // Skips a run of digits and tells whether there was one; "1." and "1e" fail for lack of it.
  bool digitsHere() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the grammar only and keeps the number as written, so no precision is lost before a
  // typed read picks int64 or double. Any character that starts no other kind of value lands here
  // too.
  Status number(JsonValue& v) {
    size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    // A leading zero stands alone: for "01" the number ends after the 0 and the caller meets the 1
    // as an unexpected character.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (pos_ >= s_.size() || s_[pos_] < '1' || s_[pos_] > '9') {
      return fail(errorHere(pos_ == start ? "expected a value" : "invalid number"));
    } else {
      digitsHere();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digitsHere()) return fail(errorHere("invalid number"));
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digitsHere()) return fail(errorHere("invalid number"));
    }
    v.type_ = JsonType::Number;
    v.text_.assign(s_.substr(start, pos_ - start));
    return {};
  }

  // Reads four hex digits of either case into out, so "00e9" gives 0xE9. pos_ moves only on
  // success.
  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s_[pos_ + k];
      uint32_t d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      out = out * 16 + d;
    }
    pos_ += 4;
    return true;
  }

  // At the opening quote; leaves pos_ after the closing one.
  Status string(std::string& out) {
    ++pos_;
    for (;;) {
      size_t run = pos_;
      while (pos_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[pos_]);
        // Plain ASCII is copied in whole runs; only a quote, a backslash, a control character or a
        // byte of 0x80 and up needs a closer look.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return fail(errorHere(""));
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return fail(errorHere("control character in a string"));
      if (c >= 0x80) {
        char32_t cp;
        size_t n = decodeUTF8(s_, pos_, cp);
        if (n == 0) return fail(errorHere("invalid UTF-8 in a string"));
        out.append(s_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      if (auto st = escape(out); !st) return st;
    }
  }

  // At a backslash.
  Status escape(std::string& out) {
    // Keeps the backslash's place, so that an error in the escape is reported there and not
    // somewhere inside it.
    size_t at = pos_++;
    if (pos_ >= s_.size()) return fail(errorHere(""));
    char e = s_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        return {};
      case 'b':
        out += '\b';
        return {};
      case 'f':
        out += '\f';
        return {};
      case 'n':
        out += '\n';
        return {};
      case 'r':
        out += '\r';
        return {};
      case 't':
        out += '\t';
        return {};
      case 'u':
        break;
      default:
        pos_ = at;
        return fail(errorHere("invalid escape"));
    }
    uint32_t cp;
    if (!hex4(cp)) {
      pos_ = at;
      return fail(errorHere("invalid \\u escape"));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      // The high half must be followed at once by an escaped low half. literal() and hex4() move
      // pos_, so the failure branch sets it back.
      if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        pos_ = at;
        return fail(errorHere("invalid surrogate pair"));
      }
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      pos_ = at;
      return fail(errorHere("invalid surrogate pair"));
    }
    encodeUTF8(out, cp);
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t lineStart_ = 0;
  int line_ = 1;
};

Result<JsonValue> parseJson(std::string_view text) {
  try {
    return JsonParser(text).run();
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return fail(errorf("decoding JSON: {}", e.what()));
  }
}

// Renders the parents first and then its own step, giving for example state.list[2]["a b"].
std::string JsonPath::str() const {
  if (!parent_) return std::string(name_);
  std::string out = parent_->str();
  // item() passes a view without data, which marks an index; a member with an empty key, held in a
  // std::string, has a data pointer and is written as [""].
  if (name_.data() == nullptr) {
    out += fmt::format("[{}]", index_);
  } else if (plainKey(name_)) {
    out += ".";
    out += name_;
  } else {
    out += "[";
    appendJsonString(out, name_);
    out += "]";
  }
  return out;
}

Error jsonError(const JsonValue& v, const JsonPath& path, std::string_view message) {
  return errorf("line {}, column {}: {}: {}", v.line(), v.column(), path.str(), message);
}

// Names the kind of value found, never its content, so the input doesn't leak into messages.
Error jsonTypeError(const JsonValue& v, const JsonPath& path, std::string_view want) {
  return jsonError(v, path, fmt::format("cannot use {} as {}", v.typeName(), want));
}

Status decodeJson(const JsonValue& v, const JsonPath& path, std::string& out) {
  if (v.type() == JsonType::Null) return {};
  if (v.type() != JsonType::String) return fail(jsonTypeError(v, path, "a string"));
  out = v.text();
  return {};
}

Status decodeJson(const JsonValue& v, const JsonPath& path, int64_t& out) {
  if (v.type() == JsonType::Null) return {};
  const std::string& t = v.text();
  int64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole text must be consumed: "1.0" and "1e3" stop early at the '.' or 'e', and
  // 9223372036854775808 is out of range. The type check refuses a string such as "5", whose text
  // would parse. out is set only after all of this.
  if (v.type() != JsonType::Number || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return fail(jsonTypeError(v, path, "a 64-bit integer"));
  }
  out = n;
  return {};
}

Status decodeJson(const JsonValue& v, const JsonPath& path, double& out) {
  if (v.type() == JsonType::Null) return {};
  if (v.type() != JsonType::Number) return fail(jsonTypeError(v, path, "a number"));
  const std::string& t = v.text();
  double f = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), f);
  // The parser has already checked the grammar, so what fails here is the size, as with 1e400.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    return fail(jsonError(v, path, "number out of range"));
  }
  out = f;
  return {};
}

Status decodeJson(const JsonValue& v, const JsonPath& path, bool& out) {
  if (v.type() == JsonType::Null) return {};
  if (v.type() != JsonType::Bool) return fail(jsonTypeError(v, path, "a boolean"));
  out = v.boolean();
  return {};
}

// Null passes as an object without members, leaving the fields as they were. obj is held by
// reference and must outlive this, as must the parents of path.
JsonFields::JsonFields(const JsonValue& obj, JsonPath path) : obj_(obj), path_(path) {
  if (obj.type() != JsonType::Object && obj.type() != JsonType::Null) {
    status_ = fail(jsonTypeError(obj, path_, "an object"));
  }
}

// ---- Encoding

Result<std::string> formatNumber(double f) {
  if (!std::isfinite(f)) {
    return fail(errorf("json: unsupported value: {}", std::isnan(f) ? "NaN"
                                                      : f > 0       ? "+Inf"
                                                                    : "-Inf"));
  }
  double a = std::fabs(f);
  // Zero is excluded because it is below 1e-6 yet must be written as 0. Without a precision,
  // to_chars gives the shortest digits that read back to f.
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // "1e-07" is written "1e-7".
  size_t n = s.size();
  // Only negative exponents can have the padding zero, since positive ones start at 21. For
  // "1e-07", n is 5 and the character at index 3 goes.
  if (exponent && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    s.erase(n - 2, 1);
  }
  return s;
}

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    out.append(s.substr(run, i - run));
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      if (size_t n = decodeUTF8(s, i, cp); n > 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        // At least one byte is skipped, as invalidPrefix() gives 0 for a byte that can't start a
        // sequence and the loop would otherwise never end. A cut-off sequence of three bytes
        // becomes one replacement character, not three.
        i += std::max<size_t>(invalidPrefix(s, i), 1);
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
    ++i;
  }
  out += '"';
}

void JsonWriter::newline(int depth) {
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
}

// Every value and key passes here before it is written. A value right after its key gets no comma
// or line break, as the key had them; a value outside any container gets none either. Otherwise a
// comma goes in front of all but the container's first entry.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (used_.empty()) return;
  if (used_.back()) out_ += ',';
  used_.back() = true;
  if (indent_ > 0) newline(depth_);
}

JsonWriter& JsonWriter::open(char c) {
  beforeValue();
  out_ += c;
  // The flag goes on after beforeValue(), which must still see the enclosing container's.
  used_.push_back(false);
  ++depth_;
  return *this;
}

// Needs a container to be open, as it reads the last flag. The depth drops before the line break,
// so the bracket lines up with the line that opened it; an empty container gets no break and stays
// [] or {}.
JsonWriter& JsonWriter::close(char c) {
  --depth_;
  if (used_.back() && indent_ > 0) newline(depth_);
  used_.pop_back();
  out_ += c;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJsonString(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t n) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

JsonWriter& JsonWriter::number(double f) {
  beforeValue();
  auto text = formatNumber(f);
  if (text) {
    out_ += *text;
  } else {
    // Something must stand here, or the text would break after a key or a comma. Only the first
    // error is kept.
    out_ += "null";
    if (status_) status_ = fail(text.error());
  }
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::Null:
      return null();
    case JsonType::Bool:
      return boolean(v.boolean());
    case JsonType::Number:
      beforeValue();
      // Copies the digits as they were read; going through a double would turn
      // 12345678901234567890 into another number.
      out_ += v.text();
      return *this;
    case JsonType::String:
      return string(v.text());
    case JsonType::Array:
      beginArray();
      for (const auto& item : v.items()) value(item);
      return endArray();
    case JsonType::Object:
      beginObject();
      for (size_t i = 0; i < v.items().size(); ++i) key(v.keys()[i]).value(v.items()[i]);
      return endObject();
  }
  return *this;
}

}  // namespace qb
