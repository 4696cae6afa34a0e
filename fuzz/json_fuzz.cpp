// The strict JSON decoder, and a decoded value read back and written out again.
#include <map>
#include <stdexcept>

#include "fuzz.h"
#include "platform/json.h"

namespace {

// Every typed read the decoders use, at every level.
void readAll(const qb::JsonValue& v, const qb::JsonPath& path, int depth) {
  std::string s;
  int64_t n = 0;
  double f = 0;
  bool b = false;
  (void)qb::decodeJson(v, path, s);
  (void)qb::decodeJson(v, path, n);
  (void)qb::decodeJson(v, path, f);
  (void)qb::decodeJson(v, path, b);
  if (depth > 8) return;
  for (size_t i = 0; i < v.items().size(); ++i) {
    if (v.type() == qb::JsonType::Object) {
      readAll(v.items()[i], path.member(v.keys()[i]), depth + 1);
    } else {
      readAll(v.items()[i], path.item(i), depth + 1);
    }
  }
  if (auto st = qb::decodeJson(v, path, s); !st) (void)path.str();
}

}  // namespace

QB_FUZZ_TARGET(json) {
  auto v = qb::parseJson(qb::fuzz::text(data, size));
  if (!v) {
    (void)v.error().message();
    return;
  }
  readAll(*v, qb::JsonPath("root"), 0);
  std::map<std::string, std::string> strings;
  std::vector<int64_t> numbers;
  (void)qb::decodeJson(*v, qb::JsonPath("root"), strings);
  (void)qb::decodeJson(*v, qb::JsonPath("root"), numbers);
  // What the writer makes of a decoded value must decode to the same value.
  std::string out;
  qb::JsonWriter w(out, 2);
  w.value(*v);
  if (!w.status()) return;
  auto again = qb::parseJson(out);
  if (!again) throw std::logic_error("written JSON does not decode: " + again.error().message());
  std::string twice;
  qb::JsonWriter(twice, 2).value(*again);
  if (twice != out) throw std::logic_error("written JSON changes on a round trip");
}
