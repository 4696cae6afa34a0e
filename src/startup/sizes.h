// Container sizes, storage amounts in mebibytes, and their texts as users see them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace re2 {
class RE2;
}

namespace qb {

class JsonWriter;

// The resources of a container or a node.
struct Size {
  int64_t MemoryMB = 0;
  double CPUs = 0;

  bool operator==(const Size&) const = default;
};

Size Add(Size s, Size o);
Size Sub(Size s, Size o);
// Memory compared exactly; CPUs with a slack of 0.000000001 so that sums of fractions still fit.
bool Fits(Size s, Size in);
// "2 GB RAM, 1 CPU", "1536 MB RAM, 0.5 CPUs".
std::string String(Size s);

// The Size object {"MemoryMB": 2048, "CPUs": 1}, the one form in the state file and on the wire.
void writeJSON(JsonWriter& w, Size s);

inline constexpr Size MinContainer{256, 0.25};
inline constexpr int64_t MinStorageMB = 512;

// "1023 MB", "1.5 GB", "1 TB".
std::string formatMB(int64_t mb);
// "5G", "500 mb", "1.5T"; a unit is required and no sign is accepted. Amounts beyond the int64
// range are refused too.
Result<int64_t> parseSizeMB(std::string_view text);
// The pattern of one storage amount: sign, number and unit groups, on lower-cased text without
// blanks.
const re2::RE2& storageToken();
// A number (digits with an optional fraction) and a unit (m..., g..., t...) matched by a pattern,
// rounded to whole mebibytes (saturating at the int64 maximum).
int64_t toMB(std::string_view number, std::string_view unit);

// "1d12h", "45m", "0m": the duration rounded to whole minutes.
std::string human(Duration d);

}  // namespace qb

template <>
struct fmt::formatter<qb::Size> : fmt::formatter<std::string_view> {
  auto format(const qb::Size& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(qb::String(s), ctx);
  }
};
