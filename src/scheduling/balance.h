// Node views and placement: what each node uses, promises and could be asked for, and where a
// new container goes. Pure functions over node reports and owner records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/node.h"
#include "platform/error.h"
#include "startup/sizes.h"
#include "state/store.h"

namespace qb {

// One drive as the scheduler sees it; all amounts in MB.
struct DriveReport {
  std::string Path;
  // What homes may occupy here: their present use + free - reserve; may be negative.
  int64_t UsableMB = 0;
  // Unbooked homes at their use; booked owners at the larger of minimum and use.
  int64_t CommittedMB = 0;
  // Unbooked homes at their use; booked owners at their maximum.
  int64_t BookedMB = 0;
  int64_t Homes = 0;

  int64_t HeadroomMB() const { return UsableMB - CommittedMB; }
  bool Overbooked() const { return BookedMB > UsableMB; }

  bool operator==(const DriveReport&) const = default;
};

// Sums over a node's drives.
struct StorageSums {
  int64_t UsableMB = 0;
  int64_t CommittedMB = 0;
  int64_t BookedMB = 0;
};

// A home folder on a node that no owner's placement points to.
struct StaleHome {
  std::string Drive;
  std::string Machine;
  int64_t MB = 0;

  bool operator==(const StaleHome&) const = default;
};

// One online node as the scheduler sees it.
struct NodeView {
  std::string Name;
  Size Usable;
  // The sizes of the containers running on it.
  Size Used;
  // One per drive of the report, same order.
  std::vector<DriveReport> Drives;
  int64_t Running = 0;
  // Homes that are not the current one of any owner, by drive and name.
  std::vector<StaleHome> Stale;

  int64_t Homes() const;
  StorageSums Storage() const;
  // The node's fullest dimension (CPU, memory, storage) once a container is added; infinite
  // for a dimension the node has none of.
  double loadAfter(Size want, int64_t storageMB) const;
};

// used/total, or positive infinity when total <= 0.
double ratio(double used, double total);
// What an owner's home holds of its drive: the larger of its minimum and its use.
int64_t committed(int64_t minMB, int64_t usedMB);

// An owner's current home is the one named by its machine on the node and drive of its
// placement; any other home on the node is stale, including every home of an owner with no
// placement. Drives whose report leaves the homes out are unknown and give none.
std::vector<StaleHome> staleHomes(const NodeInfo& info, const std::vector<Owner>& owners);

// owners is a snapshot of all records; def counts for running containers with no owner here.
NodeView buildView(const NodeInfo& info, const std::vector<Owner>& owners, Size def);

// The drive with the most headroom (the earlier on a tie) that has needMB; else ErrStorageFull.
Result<std::string> pickDrive(const std::vector<DriveReport>& drives, int64_t needMB);

struct Placement {
  std::string Node;
  std::string Drive;
};

// The lightest node with room for want and a drive with storageMB of headroom; ties go to the
// name that sorts first. ErrStorageFull when some node had compute room but no drive,
// ErrMaxedOut when none had compute room.
Result<Placement> choosePlacement(std::vector<NodeView> views, Size want, int64_t storageMB);

}  // namespace qb
