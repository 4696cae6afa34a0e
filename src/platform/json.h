// JSON text: one strict decoder whose errors say where (line, column, field path) without quoting
// the input, and one writer with the system's number rules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace qb {

enum class JsonType { Null, Bool, Number, String, Array, Object };

// A decoded value and the place in the text where it began.
class JsonValue {
 public:
  JsonType type() const { return type_; }
  // "null", "boolean", "number", "string", "array" or "object".
  std::string_view typeName() const;
  int line() const { return line_; }
  int column() const { return column_; }

  bool boolean() const { return boolean_; }
  // A string's content, or a number as written.
  const std::string& text() const { return text_; }
  // An array's items, or an object's values; in the order of the text.
  const std::vector<JsonValue>& items() const { return items_; }
  // An object's keys, one per item.
  const std::vector<std::string>& keys() const { return keys_; }
  // The value of the last member named key, or nullptr.
  const JsonValue* find(std::string_view key) const;

 private:
  friend class JsonParser;
  JsonType type_ = JsonType::Null;
  bool boolean_ = false;
  int line_ = 1;
  int column_ = 1;
  std::string text_;
  std::vector<JsonValue> items_;
  std::vector<std::string> keys_;
};

// The whole of text as one value: RFC 8259 JSON with valid UTF-8, at most 512 levels deep. A NUL
// byte is an error where it stands. Errors read "line L, column C: what was wrong".
Result<JsonValue> parseJson(std::string_view text);

// Where a value sits in a document, such as state.owners.U1.size; built as the decoder descends
// and rendered only for an error. A JsonPath refers to its parent, so keep it no longer than that.
class JsonPath {
 public:
  explicit JsonPath(std::string_view root) : name_(root) {}
  JsonPath member(std::string_view key) const { return JsonPath(this, key, 0); }
  JsonPath item(size_t index) const { return JsonPath(this, {}, index); }
  // Keys other than plain printable ASCII are written as ["..."] with JSON escapes.
  std::string str() const;

 private:
  JsonPath(const JsonPath* parent, std::string_view name, size_t index)
      : parent_(parent), name_(name), index_(index) {}
  const JsonPath* parent_ = nullptr;
  std::string_view name_;
  size_t index_ = 0;
};

// "line L, column C: PATH: message", placed at v.
Error jsonError(const JsonValue& v, const JsonPath& path, std::string_view message);
// "... PATH: cannot use string as a number".
Error jsonTypeError(const JsonValue& v, const JsonPath& path, std::string_view want);

// Typed reads. A null value leaves out as it was; a value of another type is an error.
Status decodeJson(const JsonValue& v, const JsonPath& path, std::string& out);
// Integers only (no fraction or exponent) within the int64 range.
Status decodeJson(const JsonValue& v, const JsonPath& path, int64_t& out);
Status decodeJson(const JsonValue& v, const JsonPath& path, double& out);
Status decodeJson(const JsonValue& v, const JsonPath& path, bool& out);

template <class T>
Status decodeJson(const JsonValue& v, const JsonPath& path, std::vector<T>& out) {
  if (v.type() == JsonType::Null) return {};
  if (v.type() != JsonType::Array) return fail(jsonTypeError(v, path, "a list"));
  out.assign(v.items().size(), T{});
  for (size_t i = 0; i < out.size(); ++i) {
    if (auto st = decodeJson(v.items()[i], path.item(i), out[i]); !st) return st;
  }
  return {};
}

template <class T>
Status decodeJson(const JsonValue& v, const JsonPath& path, std::map<std::string, T>& out) {
  if (v.type() == JsonType::Null) return {};
  if (v.type() != JsonType::Object) return fail(jsonTypeError(v, path, "an object"));
  for (size_t i = 0; i < v.items().size(); ++i) {
    const std::string& key = v.keys()[i];
    if (auto st = decodeJson(v.items()[i], path.member(key), out[key]); !st) return st;
  }
  return {};
}

// Decodes named members of an object into fields in turn, keeping the first error. An absent
// member leaves its field as it was; so does null, as for every decode.
class JsonFields {
 public:
  JsonFields(const JsonValue& obj, JsonPath path);
  template <class T>
  JsonFields& operator()(std::string_view key, T& field) {
    if (!status_ || obj_.type() != JsonType::Object) return *this;
    if (const JsonValue* v = obj_.find(key)) status_ = decodeJson(*v, path_.member(key), field);
    return *this;
  }
  Status status() const { return status_; }

 private:
  const JsonValue& obj_;
  JsonPath path_;
  Status status_;
};

// The shortest text that reads back to f, plain from 1e-6 up to 1e21 and with an exponent
// outside that: 1 (for 1.0), 0.25, 100000000000000000000, 1e+21, 1e-7. Not finite is an error.
Result<std::string> formatNumber(double f);

// s as a JSON string in double quotes: ", \ and control characters escaped, other text as it is,
// invalid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

// Appends JSON text to a string: compact (indent 0, as {"a":1,"b":[]}) or indented by indent
// spaces per level starting at depth (as {\n  "a": 1\n}, empty containers as {} and []).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, int indent = 0, int depth = 0)
      : out_(out), indent_(indent), depth_(depth) {}
  JsonWriter& beginObject() { return open('{'); }
  JsonWriter& endObject() { return close('}'); }
  JsonWriter& beginArray() { return open('['); }
  JsonWriter& endArray() { return close(']'); }
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t n);
  // Not finite: written as null, and status() fails with "json: unsupported value: NaN".
  JsonWriter& number(double f);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // A decoded value written back, numbers exactly as they were written.
  JsonWriter& value(const JsonValue& v);
  // One value given as JSON text, written as it is: only for text a JsonWriter made.
  JsonWriter& raw(std::string_view json);
  // The first error met.
  Status status() const { return status_; }

 private:
  JsonWriter& open(char c);
  JsonWriter& close(char c);
  void beforeValue();
  void newline(int depth);

  std::string& out_;
  int indent_;
  int depth_;
  // Per open container: whether anything was written into it yet.
  std::vector<bool> used_;
  bool afterKey_ = false;
  Status status_;
};

}  // namespace qb
