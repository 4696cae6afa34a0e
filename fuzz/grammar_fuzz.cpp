// The chat commands' grammars: the command line, scale, keep, storage and move, and the sizes
// and durations inside them. The first byte picks the current values the parsers start from.
#include "chat/commands.h"
#include "chat/moves.h"
#include "fuzz.h"

QB_FUZZ_TARGET(grammar) {
  if (size == 0) return;
  const uint8_t pick = data[0];
  std::string_view text = qb::fuzz::text(data + 1, size - 1);
  qb::CommandLine line = qb::splitCommand(text);
  (void)qb::route(line.word, line.args);
  (void)qb::refusedWhileBlocked(line.word);
  (void)qb::neededPermission(line.word, line.args);
  const qb::Size current{int64_t{256} << (pick & 7), 0.25 * (1 + (pick >> 3 & 7))};
  if (auto s = qb::parseScale(line.args, current)) (void)qb::String(*s);
  (void)qb::parseScale(text, current);
  if (auto k = qb::parseKeep(line.args)) (void)qb::human(k->limit);
  (void)qb::parseKeep(text);
  if (auto d = qb::parseIdleDuration(text)) (void)qb::human(*d);
  const int64_t min = int64_t{512} << (pick & 15), max = min * 2;
  if (auto st = qb::parseStorage(line.args, min, max)) {
    (void)qb::formatMB(st->first);
    (void)qb::formatMB(st->second);
  }
  (void)qb::parseStorage(text, min, max);
  (void)qb::moveTarget(line.args);
  (void)qb::moveTarget(text);
  if (auto mb = qb::parseSizeMB(text)) (void)qb::formatMB(*mb);
}
