// Text that stays in the buffer it was received or built in, so that a transfer's chunk of
// megabytes passes from one message into the next without being copied or moved in memory.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qb {

// The part [from, from + size) of a buffer it owns. Moving it moves the buffer, never the text.
class heldText {
 public:
  heldText() = default;
  // All of s; implicit, as text of any kind is held this way.
  heldText(std::string s) : buf_(std::move(s)), size_(buf_.size()) {}
  heldText(const char* s) : heldText(std::string(s)) {}
  // The part of buf; from and size must lie within it.
  heldText(std::string buf, size_t from, size_t size)
      : buf_(std::move(buf)), from_(from), size_(size) {}

  std::string_view view() const { return {buf_.data() + from_, size_}; }
  operator std::string_view() const { return view(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The text as a string of its own: the buffer itself when the text is all of it.
  std::string str() && {
    if (from_ == 0 && size_ == buf_.size()) return std::move(buf_);
    return std::string(view());
  }
  // The part sub of this text (a view into it), keeping the buffer.
  heldText narrow(std::string_view sub) && {
    // Before the buffer moves, which may be into the argument ahead of the offset's reckoning.
    const auto from = static_cast<size_t>(sub.data() - buf_.data());
    return heldText(std::move(buf_), from, sub.size());
  }

 private:
  std::string buf_;
  size_t from_ = 0;
  size_t size_ = 0;
};

inline bool operator==(const heldText& a, std::string_view b) {
  return a.view() == b;
}

// A message as written: head, body and tail one after another; only the body is large.
struct wireText {
  std::string head;
  heldText body;
  std::string tail;

  wireText() = default;
  // Only a body; implicit, as most messages are one piece.
  wireText(heldText body) : body(std::move(body)) {}
  wireText(std::string body) : body(std::move(body)) {}
  wireText(const char* body) : body(body) {}
  wireText(std::string head, heldText body, std::string tail)
      : head(std::move(head)), body(std::move(body)), tail(std::move(tail)) {}

  size_t size() const { return head.size() + body.size() + tail.size(); }
  std::array<std::string_view, 3> parts() const { return {head, body.view(), tail}; }
  // The whole text in one string (for peers that take it so, and tests).
  std::string joined() const {
    std::string out;
    out.reserve(size());
    for (auto p : parts()) out += p;
    return out;
  }
};

}  // namespace qb
