// The cluster link's wire format: one JSON object per WebSocket message (a frame), the
// parameter record of the calls, and the JSON of the records carried inside.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/node.h"
#include "platform/error.h"
#include "platform/held_text.h"
#include "startup/sizes.h"

namespace qb {

// Keys in this order, empty fields left out: "t", "id", "m", "p", "r", "e", "d".
struct frame {
  std::string Type;
  int64_t ID = 0;
  std::string Method;
  // Raw JSON texts, embedded as they are; a large one stays in the message it came in.
  heldText Params;
  heldText Result;
  std::string Error;
  std::string Data;
};

std::string encodeFrame(const frame& f);
// The same text, in parts: a "p" or "r" that comes last is the body, written from where it is,
// so that a chunk of megabytes is not copied once more.
wireText encodeFrame(frame&& f);
// The frame f, with value (in parts) as its "p" (key 'p') or "r" (key 'r'), which comes last.
wireText encodeFrameAround(const frame& f, char key, wireText value);
// Fails when the message is not a JSON object or a known key has the wrong type; the error
// names the key, never the content.
qb::Result<frame> decodeFrame(std::string_view text);
// decodeFrame that takes the text: a large "p" or "r" stays where it is in it, not copied.
qb::Result<frame> takeFrame(std::string&& text);

// Parameters and results of most calls. Keys in this order, empty fields left out except
// "size", which is always written.
struct callParams {
  std::string Machine;
  std::string Secret;
  std::string Drive;
  int64_t MB = 0;
  qb::Size Size;
  std::string ID;
  std::string Parent;
  int64_t Max = 0;
  // Bytes, as base64 on the wire.
  std::string Data;
  // "eof" (EOF is a macro of the C library).
  bool Eof = false;
  // Or Data as the base64 text itself, written as it stands: JSON that needs no escaping, as
  // decodeCallParams gives it with DataAs::base64.
  heldText DataBase64;
};

// How decodeCallParams gives "data": decoded into Data, or as its base64 text in DataBase64 (for
// a chunk passed from one slave to another, which the receiver decodes and checks).
enum class DataAs { bytes, base64 };

std::string encodeCallParams(const callParams& p);
// The same text in parts: a DataBase64 is the body, written from where it is.
wireText encodeCallParamsText(callParams&& p);
// Missing keys stay empty; a key of the wrong type, or data that is not base64, fails with the
// key's path below where (such as "p.mb"). With DataAs::base64, data without escapes is taken as
// it stands, unchecked.
qb::Result<callParams> decodeCallParams(std::string_view json, std::string_view where,
                                        DataAs data = DataAs::bytes);
// DataAs::base64 from parameters it takes: data that can be written as it stands stays where it
// is in them.
qb::Result<callParams> takeCallParamsBase64(heldText&& json, std::string_view where);
// Only the "id" of call parameters, without decoding their data; "" when they have no id or do
// not decode.
std::string callParamsID(std::string_view json);

// The records in the link's key order.
std::string encodeNodeInfo(const NodeInfo& n);
std::string encodeStartSpec(const StartSpec& s);
qb::Result<NodeInfo> decodeNodeInfo(std::string_view json);
qb::Result<StartSpec> decodeStartSpec(std::string_view json);

// A JSON string literal; invalid UTF-8 becomes U+FFFD, so that the text is valid in a
// WebSocket text message.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace qb
