/*
 * Builds and checks container names, turns times into text and back, makes the errors that name a
 * node, and copies a home from one node to another. A name is built by MachineName and vetted by
 * checkMachine, which relies on ours for the prefix. copyExport drives both nodes through the Node
 * interface alone, with one thread reading ahead while the caller's thread writes. It passes
 * chunks as base64 only if both ends prefer that, and otherwise as raw bytes.
 */
#include "host/node.h"

#include <locale.h>
#include <wctype.h>

#include <thread>

#include <fmt/format.h>

#include "host/transfer.h"
#include "platform/crypto.h"
#include "platform/text.h"
#include "platform/time.h"

namespace qb {

// Unicode lower-casing from the C.UTF-8 locale's tables; invalid bytes stay as they are.
std::string toLower(std::string_view s) {
  // Made once and kept for the program's life. If newlocale fails it is zero, and non-ASCII
  // characters are then copied unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp);
    } else if (utf8 != locale_t{}) {
      encodeUTF8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8)));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string formatRFC3339(Time t) {
  return formatTime(TimePoint(t), TimeForm::Micro);
}

Result<Time> parseRFC3339(std::string_view text) {
  auto t = parseTime(text, TimeForm::Micro);
  if (!t) return fail(t.error());
  // Rounds toward the past, before 1970 as well.
  return std::chrono::floor<std::chrono::microseconds>(*t);
}

Error nodeOffline(std::string node) {
  std::string msg = fmt::format("node {} is offline", node);
  // The text is made in its own statement because node is moved from here, and the order in which
  // arguments are evaluated is unspecified.
  return Error(std::move(msg), std::make_shared<NodeOfflineError>(std::move(node)));
}

Error nodeFull(std::string node) {
  std::string msg = fmt::format("node {} is full", node);
  return Error(std::move(msg), std::make_shared<NodeFullError>(std::move(node)));
}

Error staleHome(const std::string& node, const std::string& drive, const std::string& machine) {
  return errorf("node {} already holds a home for {} on {} {}; it was not started, and is kept",
                node, machine, drive, staleHomeText);
}

bool isStaleHome(const Error& err) {
  return err.message().find(staleHomeText) != std::string::npos;
}

std::string MachineName(std::string_view id, std::string_view kind) {
  // Id "AbC" of kind "channel" gives "c-abc"; ids that differ only in case share one name.
  return (kind == "channel" ? "c-" : "u-") + toLower(id);
}

bool ours(std::string_view name) {
  return name.starts_with("u-") || name.starts_with("c-");
}

Status checkMachine(std::string_view name) {
  // ":" separates source and target in nspawn's bind options.
  if (!ours(name) || name.find_first_of("/:") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.find("..") != std::string_view::npos) {
    return fail(errorf("unexpected machine name {}", quote(name)));
  }
  return {};
}

Result<ExportChunk> Node::ReadExportBase64(const Context& ctx, const std::string& id, int64_t max) {
  auto c = ReadExport(ctx, id, max);
  // max limits the bytes before encoding, so the text may be longer: 3 bytes become 4 characters.
  if (c) c->Data = base64Encode(c->Data);
  return c;
}

Status Node::WriteImportBase64(const Context& ctx, const std::string& id, heldText text) {
  auto bytes = base64Decode(text);
  if (!bytes) return fail(bytes.error());
  return WriteImport(ctx, id, std::move(*bytes));
}

Result<int64_t> copyExport(const Context& ctx, Node& src, const std::string& exp, Node& dst,
                           const std::string& imp, const std::function<void(int64_t)>& onChunk) {
  // The next chunk is read while the current one is written, in order; at most three are held
  // at once (one being read, one queued, one being written).
  ChunkQueue<Result<ExportChunk>> ahead(1);
  // Reader and writer must share this one choice, since a chunk does not say which form its Data
  // has.
  const bool inBase64 = src.ChunksInBase64() && dst.ChunksInBase64();
  const Context reading = ctx.withCancel();
  std::jthread reader([&] {
    for (;;) {
      auto c = inBase64 ? src.ReadExportBase64(reading, exp, transferChunk)
                        : src.ReadExport(reading, exp, transferChunk);
      // Worked out before c is moved into the queue. A failed read is queued too, so the writer
      // meets it after the chunks that came before.
      bool last = !c || c->End;
      if (!ahead.put(reading, std::move(c)) || last) return;
    }
  });
  // Declared after the reader, so that it is cancelled before being joined on every way out.
  struct StopReading {
    const Context& c;
    ~StopReading() { c.cancel(); }
  } stop{reading};

  int64_t total = 0;
  for (;;) {
    auto chunk = ahead.take(ctx);
    if (!chunk) return fail(ctx.err());
    if (!*chunk) return fail(chunk->error());
    ExportChunk& c = **chunk;
    if (!c.Data.empty()) {
      // Counted before Data is moved away, and in decoded bytes: "QUJD" adds 3, not 4.
      total += static_cast<int64_t>(inBase64 ? base64DecodedSize(c.Data) : c.Data.size());
      auto st = inBase64 ? dst.WriteImportBase64(ctx, imp, std::move(c.Data))
                         : dst.WriteImport(ctx, imp, std::move(c.Data).str());
      if (!st) return fail(st.error());
      if (onChunk) onChunk(total);
    }
    // Tested after the write, because the last chunk may still carry data.
    if (c.End) break;
  }
  // Reached only after the whole stream was written. Neither transfer is closed here, whatever the
  // outcome.
  if (auto st = dst.EndReceive(ctx, imp); !st) return fail(st.error());
  return total;
}

}  // namespace qb
