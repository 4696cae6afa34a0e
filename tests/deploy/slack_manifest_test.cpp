// The Slack app manifest asks for exactly what the bot uses: its events, the scopes of the Web
// API methods it calls, Socket Mode and interactivity.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the chat code calls and reads, with the bot scope each needs ("" for none). When the
// chat code keeps its own list of methods, this table should be read from it.
struct Need {
  const char* name;
  const char* scope;
};
const Need kMethods[] = {
    {"auth.test", ""},
    {"chat.postMessage", "chat:write"},
    {"chat.update", "chat:write"},
    {"users.info", "users:read"},
    {"chat.getPermalink", ""},
};
const Need kEvents[] = {
    {"app_mention", "app_mentions:read"},
    {"message.im", "im:history"},
    {"reaction_added", "reactions:read"},
};
// Called with the app-level token, whose scope is not part of the manifest.
const Need kAppTokenMethod = {"apps.connections.open", "connections:write"};

// One line of a block-style YAML file: its indentation, content and trailing comment.
struct Line {
  int number;
  int indent;
  std::string content;
  std::string comment;
};

// Reads the block-style subset of YAML that the manifest uses (maps, lists of scalars, plain
// or double-quoted scalars, comments) into JSON; anything else is an error naming its line, so
// the reader never guesses.
class YamlSubset {
 public:
  explicit YamlSubset(const std::string& text) {
    std::istringstream in(text);
    std::string raw;
    for (int n = 1; std::getline(in, raw); ++n) {
      if (raw.find('\t') != std::string::npos) fail(n, "tab");
      size_t indent = raw.find_first_not_of(' ');
      if (indent == std::string::npos || raw[indent] == '#') continue;
      std::string content = raw.substr(indent), comment;
      bool quoted = false;
      for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '"') quoted = !quoted;
        if (!quoted && content[i] == '#' && content[i - 1] == ' ') {
          comment = trim(content.substr(i + 1));
          content = trim(content.substr(0, i));
          break;
        }
      }
      lines_.push_back({n, static_cast<int>(indent), trim(content), comment});
    }
  }

  json parse() {
    size_t i = 0;
    json doc = block(i, 0);
    if (i != lines_.size()) fail(lines_[i].number, "unexpected indentation");
    return doc;
  }

  const std::vector<Line>& lines() const { return lines_; }
  const std::string& error() const { return error_; }

 private:
  static std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
  }

  void fail(int line, const std::string& what) {
    if (error_.empty()) error_ = "line " + std::to_string(line) + ": " + what;
  }

  json scalar(const Line& l, const std::string& s) {
    if (s == "true") return true;
    if (s == "false") return false;
    if (std::regex_match(s, std::regex("-?[0-9]+"))) return std::stoll(s);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
      std::string inner = s.substr(1, s.size() - 2);
      if (inner.find_first_of("\\\"") != std::string::npos) fail(l.number, "escape in a string");
      return inner;
    }
    if (s.empty() || std::string("[]{}&*!|>'\"%@`").find(s[0]) != std::string::npos) {
      fail(l.number, "not a plain scalar");
    }
    return s;
  }

  // The map or list whose entries start at lines_[i] with exactly this indentation.
  json block(size_t& i, int indent) {
    if (i >= lines_.size() || lines_[i].indent != indent) {
      fail(i < lines_.size() ? lines_[i].number : 0, "empty block");
      return nullptr;
    }
    bool list = lines_[i].content.starts_with("- ");
    json out = list ? json::array() : json::object();
    while (i < lines_.size() && lines_[i].indent == indent && error_.empty()) {
      const Line& l = lines_[i++];
      if (list) {
        if (!l.content.starts_with("- ")) return fail(l.number, "map entry in a list"), out;
        std::string item = trim(l.content.substr(2));
        if (item.find(": ") != std::string::npos || item.ends_with(":")) {
          return fail(l.number, "map in a list"), out;
        }
        out.push_back(scalar(l, item));
        continue;
      }
      size_t colon = l.content.find(':');
      if (colon == std::string::npos) return fail(l.number, "no key"), out;
      std::string key = l.content.substr(0, colon), rest = trim(l.content.substr(colon + 1));
      if (out.contains(key)) return fail(l.number, "key given twice"), out;
      if (!rest.empty()) {
        out[key] = scalar(l, rest);
      } else if (i < lines_.size() && lines_[i].indent > indent) {
        out[key] = block(i, lines_[i].indent);
      } else {
        return fail(l.number, "key without a value"), out;
      }
    }
    return out;
  }

  std::vector<Line> lines_;
  std::string error_;
};

std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SlackManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = fileText(test::sourceDir() / "deploy/slack-app-manifest.yaml");
    ASSERT_FALSE(text_.empty());
    YamlSubset yaml(text_);
    doc_ = yaml.parse();
    ASSERT_EQ(yaml.error(), "");
    lines_ = yaml.lines();
  }

  std::set<std::string> strings(const json::json_pointer& at) {
    std::set<std::string> out;
    if (!doc_.contains(at) || !doc_[at].is_array()) {
      ADD_FAILURE() << "no list at " << at;
      return out;
    }
    for (auto& v : doc_[at]) {
      EXPECT_TRUE(v.is_string()) << at;
      if (v.is_string()) {
        EXPECT_TRUE(out.insert(v.get<std::string>()).second) << v << " twice";
      }
    }
    return out;
  }

  bool flag(const char* at) {
    json::json_pointer p(at);
    return doc_.contains(p) && doc_[p] == true;
  }

  std::string text_;
  json doc_;
  std::vector<Line> lines_;
};

TEST_F(SlackManifest, SubscribesToTheEventsTheBotReads) {
  std::set<std::string> want;
  for (auto& e : kEvents) want.insert(e.name);
  EXPECT_EQ(strings(json::json_pointer("/settings/event_subscriptions/bot_events")), want);
}

TEST_F(SlackManifest, AsksForExactlyTheScopesOfTheMethodsAndEvents) {
  std::map<std::string, std::set<std::string>> users;  // scope -> methods and events
  for (auto& n : kMethods) {
    if (*n.scope != '\0') users[n.scope].insert(n.name);
  }
  for (auto& n : kEvents) users[n.scope].insert(n.name);
  std::set<std::string> want;
  for (auto& [scope, names] : users) want.insert(scope);
  EXPECT_EQ(strings(json::json_pointer("/oauth_config/scopes/bot")), want);
  EXPECT_FALSE(doc_.contains(json::json_pointer("/oauth_config/scopes/user")));

  // Each scope's line says which methods or events need it.
  for (auto& [scope, names] : users) {
    auto line = std::find_if(lines_.begin(), lines_.end(),
                             [&](const Line& l) { return l.content == "- " + scope; });
    ASSERT_NE(line, lines_.end()) << scope;
    for (auto& name : names) {
      EXPECT_NE(line->comment.find(name), std::string::npos)
          << scope << " needs a note of " << name;
    }
  }
}

TEST_F(SlackManifest, UsesSocketModeAndInteractivity) {
  EXPECT_TRUE(flag("/settings/socket_mode_enabled"));
  EXPECT_TRUE(flag("/settings/interactivity/is_enabled"));
  // Socket Mode needs no public address; a request URL would send events there instead.
  EXPECT_EQ(text_.find("request_url"), std::string::npos);
  // Direct messages reach the bot only through a writable Messages tab.
  EXPECT_TRUE(flag("/features/app_home/messages_tab_enabled"));
  EXPECT_FALSE(flag("/features/app_home/messages_tab_read_only_enabled"));
  EXPECT_TRUE(doc_.contains(json::json_pointer("/features/bot_user/display_name")));
  // The app-level token is made by hand; the manifest says with which scope.
  EXPECT_NE(text_.find(kAppTokenMethod.scope), std::string::npos);
}

TEST(YamlSubsetReader, RefusesWhatItDoesNotRead) {
  const char* cases[] = {
      "a:\n\t- b\n",          // tab
      "a: [b, c]\n",          // flow list
      "a:\n  - b: c\n",       // map in a list
      "a: 1\na: 2\n",         // key twice
      "a:\n",                 // no value
      "a:\n  - b\n  c: d\n",  // map entry in a list
      "a: &x b\n",            // anchor
  };
  for (const char* text : cases) {
    YamlSubset y(text);
    y.parse();
    EXPECT_NE(y.error(), "") << text;
  }
  YamlSubset ok("a:\n  b: true # note\n  c:\n    - d\n    - \"e f\"\n");
  EXPECT_EQ(ok.parse(), json::parse(R"({"a": {"b": true, "c": ["d", "e f"]}})"));
  EXPECT_EQ(ok.error(), "");
}

// Once the chat code is on this tree, every Slack method it names must be in the tables above,
// and every method in them must be named by it.
TEST(SlackManifestDrift, TheChatCodeCallsTheListedMethods) {
  fs::path chat = test::sourceDir() / "src/chat";
  std::string code;
  if (fs::is_directory(chat)) {
    for (auto& e : fs::recursive_directory_iterator(chat)) {
      auto ext = e.path().extension();
      if (ext == ".cpp" || ext == ".h") code += fileText(e.path());
    }
  }
  if (code.empty()) GTEST_SKIP() << "no chat code in this tree yet";
  std::set<std::string> listed = {kAppTokenMethod.name}, named;
  for (auto& n : kMethods) listed.insert(n.name);
  std::regex method(
      R"re("((?:auth|chat|users|conversations|apps|reactions|files|views|team|bots|im|pins)\.[A-Za-z.]+)")re");
  for (std::sregex_iterator it(code.begin(), code.end(), method), end; it != end; ++it) {
    named.insert((*it)[1]);
  }
  EXPECT_EQ(named, listed);
  for (auto& e : kEvents) {
    // Events are subscribed as message.im but arrive typed message.
    std::string type = std::string(e.name).substr(0, std::string(e.name).find('.'));
    EXPECT_NE(code.find("\"" + type + "\""), std::string::npos) << e.name;
  }
}

}  // namespace
}  // namespace qb
