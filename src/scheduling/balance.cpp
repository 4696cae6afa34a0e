/*
 * Turns what a node reports and the list of machine owners into a per-node view of load, then
 * picks the node and drive for a new machine. buildView counts compute from running machines and
 * storage from homes on each drive, and also lists homes no owner accounts for. choosePlacement
 * takes such views, drops nodes without compute or drive room, and keeps the one whose fullest
 * resource would be least full. The functions share no state.
 */
#include "scheduling/balance.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "scheduling/errors.h"

namespace qb {

int64_t NodeView::Homes() const {
  int64_t n = 0;
  for (const auto& d : Drives) n += d.Homes;
  return n;
}

StorageSums NodeView::Storage() const {
  StorageSums s;
  for (const auto& d : Drives) {
    s.UsableMB += d.UsableMB;
    s.CommittedMB += d.CommittedMB;
    s.BookedMB += d.BookedMB;
  }
  return s;
}

// The fullest resource decides: CPU 0.5, memory 0.8 and disk 0.3 give 0.8. Disk is summed over all
// drives, so room on one drive must be checked separately, as pickDrive does.
double NodeView::loadAfter(Size want, int64_t storageMB) const {
  StorageSums s = Storage();
  double cpu = ratio(Used.CPUs + want.CPUs, Usable.CPUs);
  double mem = ratio(static_cast<double>(Used.MemoryMB + want.MemoryMB),
                     static_cast<double>(Usable.MemoryMB));
  double disk =
      ratio(static_cast<double>(s.CommittedMB + storageMB), static_cast<double>(s.UsableMB));
  return std::max({cpu, mem, disk});
}

double ratio(double used, double total) {
  // Nothing usable counts as infinitely loaded, which also avoids dividing by zero.
  if (total <= 0) return std::numeric_limits<double>::infinity();
  return used / total;
}

// With a minimum of 100, using 40 commits 100 and using 130 commits 130.
int64_t committed(int64_t minMB, int64_t usedMB) {
  return std::max(minMB, usedMB);
}

std::vector<StaleHome> staleHomes(const NodeInfo& info, const std::vector<Owner>& owners) {
  // The views point into owners and info, so both must outlive this set.
  std::set<std::pair<std::string_view, std::string_view>> current;
  for (const auto& o : owners) {
    if (o.Node == info.Name) current.emplace(o.Drive, o.Machine);
  }
  std::vector<StaleHome> out;
  for (const auto& d : info.Drives) {
    // Without a known home list, nothing on the drive can be called stale.
    if (!d.HomesKnown) continue;
    for (const auto& [machine, mb] : d.HomesMB) {
      if (!current.contains({d.Path, machine})) out.push_back({d.Path, machine, mb});
    }
  }
  return out;
}

NodeView buildView(const NodeInfo& info, const std::vector<Owner>& owners, Size def) {
  NodeView v;
  v.Stale = staleHomes(info, owners);
  v.Name = info.Name;
  v.Usable = info.Usable;
  v.Running = static_cast<int64_t>(info.Running.size());

  std::map<std::string, const Owner*> byMachine;
  for (const auto& o : owners) {
    if (o.Node == info.Name) byMachine[o.Machine] = &o;
  }
  for (const auto& m : info.Running) {
    auto it = byMachine.find(m.Name);
    // A running machine with no owner entry on this node is charged the default size.
    v.Used = Add(v.Used, it != byMachine.end() ? it->second->Size : def);
  }

  for (const auto& d : info.Drives) {
    DriveReport r;
    r.Path = d.Path;
    int64_t total = 0;
    for (const auto& [machine, mb] : d.HomesMB) {
      total += mb;
      auto it = byMachine.find(machine);
      // Homes owned on this drive are left to the next loop, so none is counted twice; the others
      // count at their actual size.
      if (it != byMachine.end() && it->second->Drive == d.Path) continue;
      r.CommittedMB += mb;
      r.BookedMB += mb;
      ++r.Homes;
    }
    for (const auto& [machine, o] : byMachine) {
      if (o->Drive != d.Path) continue;
      auto home = d.HomesMB.find(machine);
      // An owned machine whose home is not there yet still commits its minimum.
      r.CommittedMB += committed(o->StorageMinMB, home != d.HomesMB.end() ? home->second : 0);
      r.BookedMB += o->StorageMaxMB;
      ++r.Homes;
    }
    // Space held by homes is missing from the free figure, so it is added back: homes 300, free
    // 500, reserve 50 give 750.
    r.UsableMB = total + d.FreeMB - d.ReserveMB;
    v.Drives.push_back(std::move(r));
  }
  return v;
}

Result<std::string> pickDrive(const std::vector<DriveReport>& drives, int64_t needMB) {
  const DriveReport* best = nullptr;
  for (const auto& d : drives) {
    if (d.HeadroomMB() < needMB) continue;
    // On equal headroom the earlier drive stays.
    if (best == nullptr || d.HeadroomMB() > best->HeadroomMB()) best = &d;
  }
  if (best == nullptr) return fail(ErrStorageFull);
  return best->Path;
}

Result<Placement> choosePlacement(std::vector<NodeView> views, Size want, int64_t storageMB) {
  // Sorting by name makes ties go to the first name, since only a strictly lower load replaces the
  // choice.
  std::sort(views.begin(), views.end(),
            [](const NodeView& a, const NodeView& b) { return a.Name < b.Name; });
  double bestLoad = std::numeric_limits<double>::infinity();
  std::optional<Placement> choice;
  bool computeRoom = false;
  for (const auto& v : views) {
    if (!Fits(Add(v.Used, want), v.Usable)) continue;
    // Remembers that compute fitted somewhere, so a failure is reported as full storage rather
    // than maxed out.
    computeRoom = true;
    auto drive = pickDrive(v.Drives, storageMB);
    if (!drive) continue;
    double load = v.loadAfter(want, storageMB);
    if (load < bestLoad) {
      bestLoad = load;
      choice = Placement{v.Name, *drive};
    }
  }
  if (choice) return *choice;
  if (computeRoom) return fail(ErrStorageFull);
  return fail(ErrMaxedOut);
}

}  // namespace qb
