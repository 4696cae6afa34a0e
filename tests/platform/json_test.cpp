/*
 * Holds the JSON reader, the field decoder and the writer to exact results: values, error texts
 * with line and column, and the bytes written. parseJson builds a tree of JsonValue, JsonFields
 * copies named members of it into C++ variables and tracks the path for errors, and JsonWriter and
 * formatNumber turn values back into text. Output is compared as whole strings, since spacing,
 * escapes and number form are part of the result.
 */
#include "platform/json.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qb {
namespace {

using namespace std::string_literals;

TEST(Json, ParsesTheWholeTextStrictly) {
  auto v =
      parseJson(" {\"a\": [1, -2.5e3, true, null, \"x\\u00e9\\ud83d\\ude00\\n\"],\n \"a\": {}} ");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->type(), JsonType::Object);
  // Both members called "a" stay in keys() and items(); only find() picks the last.
  ASSERT_EQ(v->keys().size(), 2u);
  // The last of equal keys wins.
  const JsonValue* a = v->find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->type(), JsonType::Object);
  EXPECT_EQ(a->line(), 2);
  EXPECT_EQ(a->column(), 7);
  const auto& list = v->items()[0].items();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1].text(), "-2.5e3");
  EXPECT_TRUE(list[2].boolean());
  EXPECT_EQ(list[3].type(), JsonType::Null);
  // The escape pair d83d de00 joins into one code point, U+1F600, written as four UTF-8 bytes.
  EXPECT_EQ(list[4].text(), "x\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(Json, ErrorsSayWhereAndNeverQuoteTheInput) {
  struct Case {
    std::string text, want;
  };
  const std::string secret = "s3cr3t";
  // The s suffix keeps NUL bytes inside a literal. Columns count from 1 and point at the offending
  // byte, or at the start of a bad escape or literal. In [01] the 0 is already a whole number, so
  // the 1 at column 3 is where a comma was expected.
  const std::vector<Case> cases = {
      {"", "line 1, column 1: unexpected end of input"},
      {"\0{}"s, "line 1, column 1: unexpected NUL byte"},
      {"{}\0garbage"s, "line 1, column 3: unexpected NUL byte"},
      {"{\"k\": \"s3cr\0t\"}"s, "line 1, column 12: unexpected NUL byte"},
      {"{\n  \"k\": \"" + secret, "line 2, column 15: unexpected end of input"},
      {"{\"k\": " + secret + "}", "line 1, column 7: expected a value"},
      {"{\"k\": t" + secret + "}", "line 1, column 7: invalid literal"},
      {"{\"k\": 1} x" + secret, "line 1, column 10: unexpected character after the value"},
      {"{\"k\" 1}", "line 1, column 6: expected ':'"},
      {"{\"k\": 1 2}", "line 1, column 9: expected ',' or '}'"},
      {"[1 2]", "line 1, column 4: expected ',' or ']'"},
      {"{1: 2}", "line 1, column 2: expected a string key"},
      {"[01]", "line 1, column 3: expected ',' or ']'"},
      {"[1.]", "line 1, column 4: invalid number"},
      {"[-]", "line 1, column 3: invalid number"},
      {"[\"a\tb\"]", "line 1, column 4: control character in a string"},
      {"[\"a\\x\"]", "line 1, column 4: invalid escape"},
      {"[\"\\u12g4\"]", "line 1, column 3: invalid \\u escape"},
      {"[\"\\ud800x\"]", "line 1, column 3: invalid surrogate pair"},
      {"[\"\xC3(\"]", "line 1, column 3: invalid UTF-8 in a string"},
      {std::string(513, '[') + std::string(513, ']'), "line 1, column 513: nested too deeply"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().message(), c.want);
    // A fragment is searched for, so quoting just part of the secret is caught too.
    EXPECT_EQ(v.error().message().find("cr3"), std::string::npos);
  }
  // 512 levels is the deepest text accepted; in the last case above, the 513th bracket is the one
  // refused.
  EXPECT_TRUE(parseJson(std::string(512, '[') + std::string(512, ']')));
}

struct Limits {
  int64_t n = 7;
  double f = 7;
  bool on = true;
  std::string name = "kept";
  std::vector<std::string> tags;
  std::map<std::string, int64_t> sizes;
};

Status decodeLimits(std::string_view text, Limits& out) {
  auto v = parseJson(text);
  if (!v) return fail(v.error());
  JsonPath root("cfg");
  // Each call in the chain names a member and the variable it fills; status() reports the outcome
  // at the end. A parse failure returns before any of this and leaves out untouched.
  return JsonFields(*v, root)("n", out.n)("f", out.f)("on", out.on)("name", out.name)(
             "tags", out.tags)("sizes", out.sizes)
      .status();
}

TEST(Json, DecodesFieldsWithTheirPath) {
  Limits l;
  ASSERT_TRUE(decodeLimits(R"({"n": -9223372036854775808, "f": 1e-7, "on": false, "name": null,
      "tags": ["a", null], "sizes": {"x.y": 1}})",
                           l));
  EXPECT_EQ(l.n, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(l.f, 1e-7);
  EXPECT_FALSE(l.on);
  // null leaves the target as it was: name keeps its default, and a null list element stays an
  // empty string.
  EXPECT_EQ(l.name, "kept");
  EXPECT_EQ(l.tags, (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(l.sizes.at("x.y"), 1);

  struct Case {
    std::string text, want;
  };
  // Positions are those of the value, not the key: in {"n": 1.5} the 1 is column 7.
  // 9223372036854775808 is one more than int64_t holds. A key in the sizes map is shown quoted in
  // brackets, so the dot in "x.y" cannot be read as another path step.
  const std::vector<Case> cases = {
      {"[]", "line 1, column 1: cfg: cannot use array as an object"},
      {R"({"n": 1.5})", "line 1, column 7: cfg.n: cannot use number as a 64-bit integer"},
      {R"({"n": 9223372036854775808})",
       "line 1, column 7: cfg.n: cannot use number as a 64-bit integer"},
      {R"({"n": "1"})", "line 1, column 7: cfg.n: cannot use string as a 64-bit integer"},
      {R"({"f": 1e999})", "line 1, column 7: cfg.f: number out of range"},
      {R"({"on": 0})", "line 1, column 8: cfg.on: cannot use number as a boolean"},
      {"{\n\"tags\": [\"a\", 2]}", "line 2, column 15: cfg.tags[1]: cannot use number as a string"},
      {R"({"sizes": {"a\n\"b": true}})",
       R"(line 1, column 22: cfg.sizes["a\n\"b"]: cannot use boolean as a 64-bit integer)"},
      {R"({"sizes": {"x.y": {}}})",
       R"(line 1, column 19: cfg.sizes["x.y"]: cannot use object as a 64-bit integer)"},
  };
  for (const auto& c : cases) {
    Limits m;
    auto st = decodeLimits(c.text, m);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(Json, NumberText) {
  struct Case {
    double f;
    const char* want;
  };
  // Plain decimals are used from 1e-6 up to below 1e21 and an exponent outside that: 1e20 is
  // written out, 1e21 is not. The digits are just enough to read back as the same double, as 0.1
  // and 1.0 / 3 show.
  const Case cases[] = {
      {1, "1"},
      {0.25, "0.25"},
      {0, "0"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-1.5e-10, "-1.5e-10"},
  };
  for (const auto& c : cases) {
    auto text = formatNumber(c.f);
    ASSERT_TRUE(text) << c.want;
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_EQ(formatNumber(std::nan("")).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(formatNumber(-INFINITY).error().message(), "json: unsupported value: -Inf");
}

TEST(Json, WritesCompactAndIndented) {
  auto build = [](JsonWriter& w) {
    w.beginObject().key("a").integer(-1).key("b").beginArray().string("x").boolean(true);
    w.beginObject().endObject().beginArray().endArray().endArray();
    w.key("c").number(2.5).endObject();
  };
  std::string compact;
  JsonWriter c(compact);
  build(c);
  EXPECT_TRUE(c.status());
  EXPECT_EQ(compact, R"({"a":-1,"b":["x",true,{},[]],"c":2.5})");
  std::string indented;
  // Indents by 2, starting at depth 1: members get 4 spaces and the closing brace 2, as if the
  // object sat inside another. The opening brace is not indented, so it can follow a key already
  // written.
  JsonWriter i(indented, 2, 1);
  build(i);
  EXPECT_EQ(indented,
            "{\n    \"a\": -1,\n    \"b\": [\n      \"x\",\n      true,\n      {},\n      []\n"
            "    ],\n    \"c\": 2.5\n  }");

  std::string bad;
  JsonWriter n(bad);
  n.beginArray().number(NAN).endArray();
  // JSON has no NaN, so null is written to keep the text well formed while status() holds the
  // error.
  EXPECT_EQ(bad, "[null]");
  ASSERT_FALSE(n.status());
  EXPECT_EQ(n.status().error().message(), "json: unsupported value: NaN");
}

TEST(Json, WritesADecodedValueBack) {
  // The id is too large for int64_t and would lose digits as a double; it survives because the
  // number's text is kept.
  std::string text = R"({"id":12345678901234567890,"f":-0.5e3,"s":"\u00e9\n","a":[null,true,{}]})";
  auto v = parseJson(text);
  ASSERT_TRUE(v) << v.error().message();
  std::string out;
  JsonWriter(out).value(*v);
  // Numbers keep their written form; strings are written with the writer's own escapes.
  EXPECT_EQ(out,
            "{\"id\":12345678901234567890,\"f\":-0.5e3,\"s\":\"\u00e9\\n\",\"a\":[null,true,{}]}");
}

TEST(Json, WritesReadyTextAsOneValue) {
  std::string part;
  JsonWriter(part).beginArray().integer(1).endArray();
  std::string out;
  JsonWriter w(out);
  w.beginObject().key("a").raw(part).key("b").beginArray().raw(part).raw("{}").endArray();
  w.endObject();
  EXPECT_EQ(out, R"({"a":[1],"b":[[1],{}]})");
}

// nlohmann's writer (with invalid UTF-8 replaced) is the reference the files were written with.
TEST(Json, StringsAreWrittenAsBefore) {
  // Includes UTF-8 that is cut off, overlong, a surrogate or above U+10FFFF. One literal is split
  // after \xFF because a following b would be read as another hex digit.
  std::vector<std::string> cases = {"plain",
                                    "",
                                    "quote \" back \\ slash /",
                                    "\b\f\n\r\t\x01\x1f\x7f",
                                    "Résumé 😀",
                                    "\xC3",
                                    "\xE2\x82",
                                    "\xE2\x82(",
                                    "\xF0\x9F\x98",
                                    "\xED\xA0\x80",
                                    "\xC0\xAF",
                                    "\xF5\x80",
                                    "a\xFF"
                                    "b",
                                    std::string("nul\0in", 6),
                                    "\xF4\x90\x80\x80"};
  std::mt19937 rng(7);
  const char alphabet[] = {'a',    '"',    '\\',   '\n',   '\x01', '\x7f', '\x80', '\xBF', '\xC2',
                           '\xE0', '\xED', '\xF0', '\xF4', '\xA0', '\x9F', '\x90', '\xFF'};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    for (int k = rng() % 8; k > 0; --k) s += alphabet[rng() % sizeof alphabet];
    cases.push_back(s);
  }
  for (const auto& s : cases) {
    std::string mine;
    appendJsonString(mine, s);
    EXPECT_EQ(mine,
              nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << testing::PrintToString(s);
    // None of the inputs contains the replacement character's bytes, so finding them means invalid
    // input was replaced and the original cannot be read back.
    if (mine.find("\xEF\xBF\xBD") == std::string::npos) {
      auto back = parseJson(mine);
      ASSERT_TRUE(back) << testing::PrintToString(s);
      EXPECT_EQ(back->text(), s);
    }
  }
}

}  // namespace
}  // namespace qb
