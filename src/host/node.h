// The Node contract: one host that runs owner containers, seen the same way whether it is this
// host (Local) or a slave reached over the cluster link (Remote); the records that cross it and
// the node error kinds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/held_text.h"
#include "platform/msgconn.h"
#include "startup/sizes.h"

namespace qb {

// A point in time to the microsecond; Time{} is the zero time (a reading that failed).
using Time = std::chrono::sys_time<std::chrono::microseconds>;

// What a host offers.
struct Capacity {
  Size Total;
  // Total minus the configured host_reserve: what containers may use.
  Size Usable;
};

struct DriveInfo {
  // The drive folder as configured.
  std::string Path;
  int64_t FreeMB = 0;
  int64_t ReserveMB = 0;
  // Every home folder on the drive with the MB it uses.
  std::map<std::string, int64_t> HomesMB;
  // False when the report did not say which homes the drive holds (a peer that leaves the list
  // out): HomesMB is then unknown, not empty.
  bool HomesKnown = true;

  bool operator==(const DriveInfo&) const = default;
};

struct RunningMachine {
  std::string Name;
  // When machined registered it; Time{} when that could not be read.
  Time Since;

  bool operator==(const RunningMachine&) const = default;
};

// A node's report; a slave sends it to the master, so its JSON keys are a wire format.
struct NodeInfo {
  std::string Name;
  Size Total;
  Size Usable;
  // One per configured drive, in configuration order.
  std::vector<DriveInfo> Drives;
  std::vector<RunningMachine> Running;

  bool operator==(const NodeInfo&) const = default;
};

// Everything a node needs to start a container; the parameters of the cluster's start call.
struct StartSpec {
  std::string Machine;
  std::string Description;
  std::string Secret;
  qb::Size Size;
  // The configured drive folder that holds (or will hold) the home.
  std::string Drive;
  int64_t StorageMaxMB = 0;
  // Extra environment for the agent.
  std::map<std::string, std::string> Env;
  // The placement is new: a home already on the drive is not this owner's current one, so the
  // node refuses to boot it (staleHome) instead of creating a home.
  bool Fresh = false;

  bool operator==(const StartSpec&) const = default;
};

// The most bytes one piece of a home transfer carries.
inline constexpr int64_t transferChunk = 4 << 20;

// One piece of an export stream.
struct ExportChunk {
  // Base64 from ReadExportBase64, which can leave it in the message it came in.
  heldText Data;
  // True at the end of the stream.
  bool End = false;
};

// "2026-12-15T10:04:05.123456+01:00" in the local time zone ("Z" for offset zero), and the
// zero time as "0001-01-01T00:00:00Z".
std::string formatRFC3339(Time t);
Result<Time> parseRFC3339(std::string_view text);

// The error kinds that name a node; find them with as<NodeOfflineError>(err).
class NodeOfflineError : public ErrorDetail {
 public:
  explicit NodeOfflineError(std::string node) : Node(std::move(node)) {}
  std::string Node;
};

class NodeFullError : public ErrorDetail {
 public:
  explicit NodeFullError(std::string node) : Node(std::move(node)) {}
  std::string Node;
};

// "node %s is offline" and "node %s is full", carrying their kind.
Error nodeOffline(std::string node);
Error nodeFull(std::string node);

// A fresh start found a home already there. Its text holds staleHomeText, which is how the
// refusal is known once it has crossed the link as plain text.
inline constexpr std::string_view staleHomeText = "that is not its current one";
Error staleHome(const std::string& node, const std::string& drive, const std::string& machine);
bool isStaleHome(const Error& err);

// Unicode lower-casing; bytes that are not valid UTF-8 stay as they are.
std::string toLower(std::string_view s);

// "u-" or "c-" (for kind "channel") followed by the lower-cased owner id.
std::string MachineName(std::string_view id, std::string_view kind);
// True for the names of this system's containers and home folders.
bool ours(std::string_view name);
// ours, and one plain path element, since owner ids come from outside; otherwise
// "unexpected machine name %q". Checked wherever a name becomes a path or a unit name.
Status checkMachine(std::string_view name);

// One host that runs owner containers. Every operation except IsRunning and Name takes the
// caller's context; all may run on many threads at once.
class Node {
 public:
  virtual ~Node() = default;

  // Drops an unfinished import and everything it left on disk.
  virtual Status AbortImport(const Context& ctx, const std::string& id) = 0;
  // Ends an export and removes its snapshot.
  virtual Status CloseExport(const Context& ctx, const std::string& id) = 0;
  // Refused while the container runs.
  virtual Status DeleteHome(const Context& ctx, const std::string& drive,
                            const std::string& machine) = 0;
  // Waits until the agent in the container answers, then connects to it.
  virtual Result<std::unique_ptr<msgConn>> DialAgent(const Context& ctx, const std::string& machine,
                                                     const std::string& secret) = 0;
  // No more data will come; returns when the receiver has finished.
  virtual Status EndReceive(const Context& ctx, const std::string& id) = 0;
  // Starts streaming a read-only snapshot of the home; a non-empty parent is the id of an
  // earlier export of this node whose snapshot is the base of an incremental stream.
  virtual Result<std::string> ExportHome(const Context& ctx, const std::string& drive,
                                         const std::string& machine, const std::string& parent) = 0;
  // Puts the received home in place with quotaMB as its limit.
  virtual Status FinishImport(const Context& ctx, const std::string& id, int64_t quotaMB) = 0;
  // Prepares to receive a home for machine on drive; returns the transfer id.
  virtual Result<std::string> ImportHome(const Context& ctx, const std::string& drive,
                                         const std::string& machine) = 0;
  // The node's current report; incomplete when there is an error.
  virtual Result<NodeInfo> Info(const Context& ctx) = 0;
  // Any failure reads as false.
  virtual bool IsRunning(const std::string& machine) = 0;
  // Fixed for the node's life.
  virtual std::string Name() const = 0;
  // Asks the container to power off; it may still run on return.
  virtual Status Poweroff(const Context& ctx, const std::string& machine) = 0;
  // The next piece of the export stream, at most max bytes.
  virtual Result<ExportChunk> ReadExport(const Context& ctx, const std::string& id,
                                         int64_t max) = 0;
  // The containers of this system that run now.
  virtual Result<std::vector<RunningMachine>> Running(const Context& ctx) = 0;
  // Changes the running container's memory and CPU limits at once.
  virtual Status SetLimits(const Context& ctx, const std::string& machine, Size size) = 0;
  // The home folder's size limit becomes mb.
  virtual Status SetQuota(const Context& ctx, const std::string& drive, const std::string& machine,
                          int64_t mb) = 0;
  // Home created if missing, quota applied, container booted and registered with machined;
  // the agent may not answer yet.
  virtual Status Start(const Context& ctx, const StartSpec& spec) = 0;
  // Returns when the container no longer runs; fails after at most 120 seconds.
  virtual Status WaitStopped(const Context& ctx, const std::string& machine) = 0;
  // Appends received bytes to the import. Takes the chunk, which is megabytes on a move.
  virtual Status WriteImport(const Context& ctx, const std::string& id, std::string data) = 0;

  // True for a node whose chunks cross a link as base64: between two such nodes a chunk is
  // handed on in that form (ReadExportBase64, WriteImportBase64) instead of being decoded and
  // encoded again on the way. Others do the same by way of ReadExport and WriteImport.
  virtual bool ChunksInBase64() const { return false; }
  // ReadExport with the chunk's Data as base64 text that needs no escaping in JSON.
  virtual Result<ExportChunk> ReadExportBase64(const Context& ctx, const std::string& id,
                                               int64_t max);
  // WriteImport of the bytes that text (base64, needing no escaping in JSON) stands for.
  virtual Status WriteImportBase64(const Context& ctx, const std::string& id, heldText text);
};

// Streams the export exp of src into the import imp of dst in chunks of transferChunk, then ends
// the receive; returns the bytes copied. onChunk gets that running count after every chunk
// written. The first error of either side ends it.
Result<int64_t> copyExport(const Context& ctx, Node& src, const std::string& exp, Node& dst,
                           const std::string& imp, const std::function<void(int64_t)>& onChunk);

}  // namespace qb
