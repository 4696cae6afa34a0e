// The README's deployment guide stays true to the tree: the files it names exist, and every
// message in its troubleshooting table is one the program can print.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

// The string literals of C++ source text; adjacent literals are joined, as the compiler does.
std::vector<std::string> literals(std::string code) {
  static const RE2 charLiteral(R"re('(?:[^'\\\n]|\\.)')re");
  static const RE2 lineComment(R"re((?m)^\s*//.*$)re");
  static const RE2 run(R"re(("(?:[^"\\\n]|\\.)*"(?:\s*"(?:[^"\\\n]|\\.)*")*))re");
  static const RE2 one(R"re("((?:[^"\\\n]|\\.)*)")re");
  RE2::GlobalReplace(&code, charLiteral, "''");
  RE2::GlobalReplace(&code, lineComment, "");
  std::vector<std::string> out;
  re2::StringPiece in(code);
  std::string joined;
  while (RE2::FindAndConsume(&in, run, &joined)) {
    re2::StringPiece parts(joined);
    std::string part, text;
    while (RE2::FindAndConsume(&parts, one, &part)) text += unescape(part);
    out.push_back(text);
  }
  return out;
}

// A format text as a pattern: each {} placeholder stands for any text. Texts with too little
// fixed wording (such as "{}: {}") would match anything and give no pattern.
std::optional<std::string> pattern(const std::string& format) {
  std::string re;
  int letters = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format.compare(i, 2, "{{") == 0 || format.compare(i, 2, "}}") == 0) {
      re += RE2::QuoteMeta(format.substr(i++, 1));
    } else if (format[i] == '{' && format.find('}', i) != std::string::npos) {
      re += ".+";
      i = format.find('}', i);
    } else {
      letters += std::isalpha(static_cast<unsigned char>(format[i])) ? 1 : 0;
      re += RE2::QuoteMeta(format.substr(i, 1));
    }
  }
  if (letters < 6) return std::nullopt;
  return re;
}

// The patterns of every string literal under src/.
std::vector<std::unique_ptr<RE2>> sourcePatterns() {
  std::vector<std::unique_ptr<RE2>> out;
  for (auto& e : fs::recursive_directory_iterator(test::sourceDir() / "src")) {
    auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    for (auto& lit : literals(readText(e.path()))) {
      if (auto p = pattern(lit)) {
        // A wrapping context ("slack auth") is followed by ": " and the cause.
        out.push_back(std::make_unique<RE2>("(?s)" + *p + "(?:: .+)?"));
      }
    }
  }
  return out;
}

bool printable(const std::vector<std::unique_ptr<RE2>>& patterns, const std::string& message) {
  for (auto& p : patterns) {
    if (RE2::FullMatch(message, *p)) return true;
  }
  return false;
}

// The first cells of the troubleshooting table.
std::vector<std::string> troubleshootingMessages() {
  std::istringstream in(readText(test::sourceDir() / "README.md"));
  std::vector<std::string> out;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inSection = line == "## Troubleshooting";
    if (!inSection || !line.starts_with("| `")) continue;
    size_t end = line.find('`', 3);
    if (end != std::string::npos) out.push_back(line.substr(3, end - 3));
  }
  return out;
}

TEST(Readme, TroubleshootingMessagesAreTheProgramsOwn) {
  auto messages = troubleshootingMessages();
  ASSERT_FALSE(messages.empty()) << "no troubleshooting table";
  auto patterns = sourcePatterns();
  for (auto& m : messages) EXPECT_TRUE(printable(patterns, m)) << "not in the source: " << m;
}

TEST(Readme, TheMessageCheckRejectsChangedTexts) {
  auto patterns = sourcePatterns();
  EXPECT_TRUE(printable(patterns, "storage.min must be at least 512 MB"));
  EXPECT_TRUE(printable(patterns, "drive /srv/a is listed twice"));
  EXPECT_FALSE(printable(patterns, "storage.min must be at most 512 MB"));
  EXPECT_FALSE(printable(patterns, "drive /srv/a is listed three times"));
  EXPECT_EQ(literals("f(\"a \\\"b\\\" \"\n  \"c\"); char q = '\"'; g(\"d\");"),
            (std::vector<std::string>{"a \"b\" c", "d"}));
}

TEST(Readme, NamesOnlyFilesThatExist) {
  std::string text = readText(test::sourceDir() / "README.md");
  static const RE2 path(
      R"(\b((?:examples|deploy|scripts|docs|tests|src|bench)/[A-Za-z0-9_./-]*[A-Za-z0-9_]))");
  re2::StringPiece in(text);
  std::string p;
  std::set<std::string> named;
  while (RE2::FindAndConsume(&in, path, &p)) named.insert(p);
  EXPECT_TRUE(named.contains("deploy/quaybox.service"));
  for (auto& n : named) EXPECT_TRUE(fs::exists(test::sourceDir() / n)) << n;
}

}  // namespace
}  // namespace qb
