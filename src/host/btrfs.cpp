/*
 * Keeps homes as btrfs subvolumes and limits, measures, snapshots and deletes them. Changes mostly
 * run the btrfs command, while the quota and subvolume listings are read straight from the
 * kernel's trees and feed the decisions on what to change. A home has a level-1 quota group that
 * holds its own level-0 group and those of the subvolumes nested in it, so one limit covers them
 * together. setQuota builds that group, groupNested adds subvolumes that appear later, and
 * deleteHome takes it all down from the deepest subvolume up. prepareDrive has to turn quotas on
 * before the group commands can work.
 */
#include "host/btrfs.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "host/capacity.h"
#include "host/node.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"

namespace qb {

namespace {

// Runs one btrfs command to its end; a failure reads "<what>: <process failure>: <output>".
Status btrfs(std::vector<std::string> args, std::string_view what, std::string* output = nullptr) {
  args.insert(args.begin(), "btrfs");
  auto r = runCommand(Context::background(), Command{std::move(args), true, std::nullopt});
  if (!r.status) {
    return fail(errorf("{}: {}: {}", what, r.status.error().message(), trimSpace(r.output)));
  }
  // Filled on success only; after a failure the caller's string keeps its old value and the text
  // is in the error instead.
  if (output) *output = std::move(r.output);
  return {};
}

// The trees store little-endian numbers, and an item can start at any byte of the search buffer,
// so the value is copied out rather than read through a cast pointer.
uint64_t le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return le64toh(v);
}

// Walks every item of one tree in key order, the kernel copying a page of them per call.
Status searchTree(int fd, const std::string& path, uint64_t tree, uint64_t minObjectid,
                  const std::function<void(const btrfs_ioctl_search_header&, const char*)>& each) {
  btrfs_ioctl_search_args args{};
  auto& key = args.key;
  // The other minimums stay 0 and the maximums are at their top, so the range is everything from
  // minObjectid on. Item types are not filtered here; the callback has to pick its own.
  key.tree_id = tree;
  key.min_objectid = minObjectid;
  key.max_objectid = UINT64_MAX;
  key.max_type = UINT8_MAX;
  key.max_offset = UINT64_MAX;
  key.max_transid = UINT64_MAX;
  for (;;) {
    // The kernel overwrites nr_items with the number it found, so the request must be set again
    // before each call.
    key.nr_items = UINT32_MAX;
    // This ioctl needs CAP_SYS_ADMIN.
    if (::ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) != 0) {
      return fail(sysError("searching the btrfs trees of", path, errno));
    }
    // Nothing is left at or after the minimum key: the normal end of the walk.
    if (key.nr_items == 0) return {};
    size_t at = 0;
    btrfs_ioctl_search_header h{};
    for (uint32_t i = 0; i < key.nr_items; ++i) {
      if (at + sizeof h > sizeof args.buf) return {};
      // Headers follow payloads of varying length and may be unaligned, hence the copy.
      std::memcpy(&h, args.buf + at, sizeof h);
      at += sizeof h;
      if (at + h.len > sizeof args.buf) return {};
      each(h, args.buf + at);
      at += h.len;
    }
    // On from the key after the last one seen.
    key.min_objectid = h.objectid;
    key.min_type = h.type;
    key.min_offset = h.offset;
    // Keys sort by objectid, then type, then offset, so the next key is found by adding one with
    // carry. After (257, 10, 7) comes (257, 10, 8); after (257, 10, UINT64_MAX) comes (257, 11,
    // 0). Starting again at the same key would return its item once more and the walk would not
    // end.
    if (key.min_offset < UINT64_MAX) {
      ++key.min_offset;
    } else if (key.min_type < UINT8_MAX) {
      ++key.min_type;
      key.min_offset = 0;
    } else if (key.min_objectid < UINT64_MAX) {
      ++key.min_objectid;
      key.min_type = 0;
      key.min_offset = 0;
    } else {
      return {};
    }
  }
}

// The top 16 bits are the level and the low 48 the number: 257 gives "0/257", and (1 << 48) + 257
// gives "1/257".
std::string qgroupText(uint64_t id) {
  return fmt::format("{}/{}", id >> 48, id & ((uint64_t{1} << 48) - 1));
}

// `btrfs qgroup assign --no-rescan`; sets rescan when the kernel could not update the
// counters from the member's alone.
Status assignGroup(uint64_t member, uint64_t group, const std::string& path, bool& rescan) {
  std::string out;
  if (auto st = btrfs(
          {"qgroup", "assign", "--no-rescan", qgroupText(member), qgroupText(group), path},
          fmt::format("putting {} into {} on {}", qgroupText(member), qgroupText(group), path),
          &out);
      !st) {
    // Put in meanwhile by another pass.
    if (st.error().message().find("File exists") != std::string::npos) return {};
    return st;
  }
  // The command can succeed and still say that a rescan is due. The flag is set here but not
  // cleared, so a caller can pass the same one through many assignments and rescan once at the
  // end.
  if (out.find("rescan") != std::string::npos) rescan = true;
  return {};
}

Result<struct statfs> statFS(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) {
    return fail(sysError("statfs", path, errno));
  }
  return st;
}

}  // namespace

// The root folder of a btrfs subvolume has inode number 256 (BTRFS_FIRST_FREE_OBJECTID), so a
// plain folder inside one is turned down. The lookup then runs with treeid 0, which asks for the
// tree that fd itself is in, and the kernel writes its id back. On another filesystem where a
// folder happens to have inode 256, the ioctl fails instead.
Result<uint64_t> subvolumeOf(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path, errno));
  if (st.st_ino != BTRFS_FIRST_FREE_OBJECTID) return fail(errorf("{} is no subvolume", path));
  btrfs_ioctl_ino_lookup_args args{};
  args.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (::ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) != 0) {
    return fail(sysError("looking up the subvolume of", path, errno));
  }
  return static_cast<uint64_t>(args.treeid);
}

Result<Fd> openDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(sysError("open", path, errno));
  return fd;
}

Result<uint64_t> subvolumeId(const std::string& path) {
  auto fd = openDir(path);
  if (!fd) return fail(fd.error());
  return subvolumeOf(fd->get(), path);
}

// Opens the folder rel as seen from dir. The kernel checks each step of the path: an absolute
// path, a ".." that climbs above dir, or any symlink makes the open fail instead of leading
// elsewhere. shown serves the error text only.
Result<Fd> openBeneath(int dir, const std::string& rel, const std::string& shown) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  Fd fd(static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how)));
  if (!fd) return fail(sysError("open", shown, errno));
  return fd;
}

Status snapshotInto(int source, int dir, const std::string& name, bool readOnly,
                    const std::string& shown) {
  btrfs_ioctl_vol_args_v2 args{};
  args.fd = source;
  args.flags = readOnly ? BTRFS_SUBVOL_RDONLY : 0;
  // The kernel takes a single name within dir, not a path. The length bound also leaves room in
  // args.name for the final zero byte, which comes from the zeroed struct because the copy below
  // adds none.
  if (name.empty() || name.size() > BTRFS_SUBVOL_NAME_MAX || name.find('/') != std::string::npos) {
    return fail(errorf("snapshot {}: unusable name", shown));
  }
  std::memcpy(args.name, name.data(), name.size());
  if (::ioctl(dir, BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) {
    return fail(sysError("snapshot", shown, errno));
  }
  return {};
}

// Here path only picks the filesystem: the table covers all quota groups on it, not just those of
// path.
Result<QuotaTable> readQuotas(const std::string& path) {
  auto fd = openDir(path);
  if (!fd) return fail(fd.error());
  QuotaTable t;
  auto st = searchTree(
      fd->get(), path, BTRFS_QUOTA_TREE_OBJECTID, 0,
      [&](const btrfs_ioctl_search_header& h, const char* item) {
        if (h.type == BTRFS_QGROUP_INFO_KEY && h.len >= sizeof(btrfs_qgroup_info_item)) {
          // Info and limit items both carry the group's id in the key's offset, so they fill the
          // same entry, whichever comes first.
          t.groups[h.offset].referenced =
              static_cast<int64_t>(le64(item + offsetof(btrfs_qgroup_info_item, rfer)));
        } else if (h.type == BTRFS_QGROUP_LIMIT_KEY && h.len >= sizeof(btrfs_qgroup_limit_item)) {
          auto flags = le64(item + offsetof(btrfs_qgroup_limit_item, flags));
          // A limit counts only when its flag is set; 0 stands for no limit, which is what callers
          // test for.
          t.groups[h.offset].limit = (flags & BTRFS_QGROUP_LIMIT_MAX_RFER)
                                         ? le64(item + offsetof(btrfs_qgroup_limit_item, max_rfer))
                                         : 0;
        } else if (h.type == BTRFS_QGROUP_RELATION_KEY && h.objectid < h.offset) {
          // Each relation is stored both ways; the member's id is the smaller.
          t.relations.insert({h.objectid, h.offset});
        }
      });
  if (!st) return fail(st.error());
  return t;
}

// Maps each subvolume's id to its parent, the folder that holds it and its name, for the whole
// filesystem that path is on. Starting at 256 passes over the filesystem's own trees, which have
// lower ids.
Result<std::map<uint64_t, SubvolumeRef>> readSubvolumes(const std::string& path) {
  auto fd = openDir(path);
  if (!fd) return fail(fd.error());
  std::map<uint64_t, SubvolumeRef> refs;
  auto st = searchTree(fd->get(), path, BTRFS_ROOT_TREE_OBJECTID, BTRFS_FIRST_FREE_OBJECTID,
                       [&](const btrfs_ioctl_search_header& h, const char* item) {
                         // A back reference is keyed by the child (objectid) and its parent
                         // (offset), and so gives one entry per child.
                         if (h.type != BTRFS_ROOT_BACKREF_KEY || h.len < sizeof(btrfs_root_ref))
                           return;
                         SubvolumeRef r{h.offset, le64(item + offsetof(btrfs_root_ref, dirid)), {}};
                         uint16_t len;
                         std::memcpy(&len, item + offsetof(btrfs_root_ref, name_len), sizeof len);
                         len = le16toh(len);
                         // The name follows the struct in the item, without a final zero. A length
                         // that reaches past the item leaves the name empty.
                         if (sizeof(btrfs_root_ref) + len <= h.len) {
                           r.name.assign(item + sizeof(btrfs_root_ref), len);
                         }
                         refs[h.objectid] = std::move(r);
                       });
  if (!st) return fail(st.error());
  return refs;
}

// Gives all subvolumes below home, at any depth and without home itself, deepest first. deleteHome
// relies on that order, since btrfs refuses to delete a subvolume that still holds another.
std::vector<uint64_t> nestedIn(const std::map<uint64_t, SubvolumeRef>& subvolumes, uint64_t home) {
  std::multimap<uint64_t, uint64_t> children;
  for (const auto& [child, ref] : subvolumes) children.emplace(ref.parent, child);
  std::vector<std::pair<int, uint64_t>> found;  // (depth, id)
  std::vector<std::pair<int, uint64_t>> todo{{0, home}};
  // A subvolume has one parent, so the walk is a tree; the bound only guards against a
  // listing read while it changed.
  while (!todo.empty() && found.size() <= subvolumes.size()) {
    auto [depth, id] = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(id);
    for (auto it = b; it != e; ++it) {
      found.push_back({depth + 1, it->second});
      todo.push_back({depth + 1, it->second});
    }
  }
  // If 257 holds 260 and 260 holds 261, found is (1, 260), (2, 261) and the result is 261, 260.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<uint64_t> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

// Climbs from id to homeId, putting one piece in front at each step. If "b" lies in folder "x" of
// subvolume "a", and "a" lies at the root of the home, rel is first "x/b" and then "a/x/b". For
// the home itself the result is empty.
Result<std::string> pathInside(const std::string& home, uint64_t homeId,
                               const std::map<uint64_t, SubvolumeRef>& subvolumes, uint64_t id) {
  auto fd = openDir(home);
  if (!fd) return fail(fd.error());
  std::string rel;
  for (size_t hops = 0; id != homeId; ++hops) {
    auto it = subvolumes.find(id);
    // An id without an entry means the climb left the known subvolumes without meeting the home;
    // the hop bound ends a climb through parents that form a loop.
    if (it == subvolumes.end() || hops > subvolumes.size()) {
      return fail(errorf("subvolume {} is not inside {}", id, home));
    }
    // The folder's path inside the parent subvolume, with a trailing slash ("" for its root).
    btrfs_ioctl_ino_lookup_args args{};
    // A treeid other than 0 names the tree to search, so the one descriptor on home serves for
    // every parent on the way up.
    args.treeid = it->second.parent;
    args.objectid = it->second.dir;
    if (::ioctl(fd->get(), BTRFS_IOC_INO_LOOKUP, &args) != 0) {
      return fail(sysError("looking up a folder in", home, errno));
    }
    args.name[sizeof args.name - 1] = '\0';
    rel = std::string(args.name) + it->second.name + (rel.empty() ? "" : "/" + rel);
    id = it->second.parent;
  }
  return rel;
}

// The order matters: read the quotas while path can still be opened, lift the limits, delete the
// nested subvolumes, then the home, and last its quota group. Trouble with quotas does not stop
// the deletion; a subvolume that cannot be deleted does.
Status deleteHome(const std::string& path) {
  auto id = subvolumeId(path);
  // Not a subvolume (or gone): the plain delete says why.
  if (!id) return deleteSubvolume(path);
  const uint64_t group = homeGroup(*id);
  auto table = readQuotas(path);
  // A home at its limit cannot even delete: the limits go first.
  if (table) {
    if (auto g = table->groups.find(group); g != table->groups.end() && g->second.limit != 0) {
      (void)btrfs({"qgroup", "limit", "none", qgroupText(group), path},
                  fmt::format("lifting the limit of {}", path));
    }
    // The home's own level-0 group may hold a limit as well. Without a group id, the command
    // applies to the subvolume at path.
    if (auto g = table->groups.find(qgroupId(0, *id));
        g != table->groups.end() && g->second.limit != 0) {
      (void)btrfs({"qgroup", "limit", "none", path}, fmt::format("lifting the limit of {}", path));
    }
  }
  auto parents = readSubvolumes(path);
  if (!parents) return fail(wrap(parents.error(), "deleting {}", path));
  for (uint64_t nested : nestedIn(*parents, *id)) {
    // Deletes by id, so no path to the nested subvolume is needed; path just names the filesystem.
    // On failure the home itself is still there.
    if (auto st = btrfs({"subvolume", "delete", "-i", std::to_string(nested), path},
                        fmt::format("deleting subvolume {} inside {}", nested, path));
        !st) {
      return st;
    }
  }
  if (auto st = deleteSubvolume(path); !st) return st;
  if (table && table->groups.contains(group)) {
    // The members' groups outlive the subvolumes until the cleaner has dropped them; without
    // members, the home's group can go.
    const auto drive = std::filesystem::path(path).parent_path().string();
    // From here on the commands get the parent folder, because path is gone. Failures are ignored:
    // the home is deleted, and a leftover group does not turn that into an error.
    if (!btrfs({"qgroup", "destroy", qgroupText(group), drive}, "")) {
      // Read afresh, since groups may have joined or gone since the first read; the earlier table
      // stands in if that fails.
      auto now = readQuotas(drive);
      std::string out, said;
      for (auto [member, parent] : now ? now->relations : table->relations) {
        if (parent != group) continue;
        (void)btrfs(
            {"qgroup", "remove", "--no-rescan", qgroupText(member), qgroupText(group), drive}, "",
            &out);
        said += out;
      }
      (void)btrfs({"qgroup", "destroy", qgroupText(group), drive}, "");
      // One rescan after all removals, if any of them asked for it.
      if (said.find("rescan") != std::string::npos) (void)btrfs({"quota", "rescan", drive}, "");
    }
  }
  return {};
}

// With adopt, a home without a group gets one and its own level-0 group is put in; without it,
// such homes are passed over and only nested subvolumes are added to existing groups. A failure
// does not stop the pass: the rest is still tried and the last failure is returned.
Status groupNested(const std::vector<std::string>& drives, bool adopt) {
  Status last;
  for (const auto& drive : drives) {
    std::map<uint64_t, std::string> homes;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(drive, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      auto name = it->path().filename().string();
      if (!ours(name)) continue;
      auto path = joinPath(drive, name);
      // Entries that are no subvolumes, or vanish during the listing, are left out without an
      // error.
      if (auto id = subvolumeId(path)) homes[*id] = path;
    }
    // A listing that broke off is not used in part; the drive is skipped.
    if (ec) {
      last = fail(sysError("reading", drive, ec.value()));
      continue;
    }
    if (homes.empty()) continue;
    auto table = readQuotas(drive);
    if (!table) {
      last = fail(table.error());
      continue;
    }
    auto parents = readSubvolumes(drive);
    if (!parents) {
      last = fail(parents.error());
      continue;
    }
    bool rescan = false;
    for (const auto& [id, path] : homes) {
      // For home 257, own is 0/257 and group is 1/257.
      const uint64_t group = homeGroup(id), own = qgroupId(0, id);
      const bool has = table->groups.contains(group);
      if (!has && !adopt) continue;
      if (!has) {
        if (auto st = btrfs({"qgroup", "create", qgroupText(group), path},
                            fmt::format("making the quota group of {}", path));
            !st) {
          last = st;
          continue;
        }
        // A limit from before homes had groups moves onto the group.
        if (auto g = table->groups.find(own); g != table->groups.end() && g->second.limit != 0) {
          // The new limit is set before the old one is lifted, so the home is never without one;
          // if setting it fails, the old one stays in force.
          auto moved =
              btrfs({"qgroup", "limit", std::to_string(g->second.limit), qgroupText(group), path},
                    fmt::format("limiting {}", path));
          if (moved)
            moved = btrfs({"qgroup", "limit", "none", path},
                          fmt::format("lifting the old limit of {}", path));
          if (!moved) last = moved;
        }
      }
      // The home's own group is put in by whoever makes the group (setQuota, or this at
      // start-up), never by a pass that could race with it.
      std::vector<uint64_t> members = nestedIn(*parents, id);
      if (adopt) members.push_back(id);
      for (uint64_t m : members) {
        // The table dates from the start of the pass, so a group made just above has no relations
        // in it and all its members are assigned. For groups already complete this saves a command
        // per member.
        if (table->relations.contains({qgroupId(0, m), group})) continue;
        auto st = assignGroup(qgroupId(0, m), group, path, rescan);
        if (st) continue;
        // The subvolume or the home may have been deleted since the listing: no fault.
        auto now = readSubvolumes(drive);
        if (now && now->contains(m) && now->contains(id)) last = st;
      }
    }
    if (rescan) (void)btrfs({"quota", "rescan", drive}, fmt::format("rescanning {}", drive));
  }
  return last;
}

// Works on the text alone, without looking at the disk: "/srv/a/" and "b/" give "/srv/a/b", and an
// empty name gives dir without its trailing slash. The root "/" keeps its slash.
std::string joinPath(const std::string& dir, const std::string& name) {
  auto p = (std::filesystem::path(dir) / name).lexically_normal().string();
  if (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p;
}

Status prepareDrive(const std::string& path) {
  // The folder has to exist before statfs can tell which filesystem it is on.
  if (auto r = makeDirs(path, 0700); !r) return r;
  auto st = statFS(path);
  if (!st) return fail(st.error());
  // f_type can be a signed type, and a magic number with bit 31 set would then be sign-extended;
  // comparing the low 32 bits works either way.
  if ((static_cast<uint64_t>(st->f_type) & 0xFFFFFFFF) != kBtrfsMagic) {
    return fail(errorf("{} is not on a btrfs filesystem", path));
  }
  return btrfs({"quota", "enable", path}, fmt::format("turning on btrfs quotas for {}", path));
}

Result<int64_t> freeMB(const std::string& path) {
  auto st = statFS(path);
  if (!st) return fail(st.error());
  // Counts the blocks open to unprivileged users, rounded down to whole MB: 262144 blocks of 4096
  // bytes are 1024.
  return static_cast<int64_t>(st->f_bavail) * static_cast<int64_t>(st->f_bsize) / 1048576;
}

// Makes the subvolume alone; its level-1 group and limit come with setQuota.
Status createSubvolume(const std::string& path) {
  return btrfs({"subvolume", "create", path}, fmt::format("creating {}", path));
}

// Can be called again to change a limit: the group and the relations already in the table are
// kept, and just the missing ones are added. The members go in before the limit is set, so that it
// applies to their joint usage.
Status setQuota(const std::string& path, int64_t mb) {
  const std::string what = fmt::format("setting quota on {}", path);
  auto id = subvolumeId(path);
  if (!id) return fail(wrap(id.error(), "{}", what));
  auto table = readQuotas(path);
  if (!table) return fail(wrap(table.error(), "{}", what));
  const uint64_t group = homeGroup(*id);
  if (!table->groups.contains(group)) {
    if (auto st = btrfs({"qgroup", "create", qgroupText(group), path}, what); !st) return st;
  }
  // The home's own group and those of the subvolumes inside it (a home put back by a move
  // holds them from the start).
  std::vector<uint64_t> members{*id};
  // If the subvolumes cannot be listed, the limit is still set, with the home's own group as the
  // one member asked for here.
  if (auto subvolumes = readSubvolumes(path)) {
    for (uint64_t n : nestedIn(*subvolumes, *id)) members.push_back(n);
  }
  bool rescan = false;
  for (uint64_t m : members) {
    if (table->relations.contains({qgroupId(0, m), group})) continue;
    if (auto st = assignGroup(qgroupId(0, m), group, path, rescan); !st) return st;
  }
  if (rescan) (void)btrfs({"quota", "rescan", path}, what);
  // mb becomes bytes: 512 gives 536870912.
  if (auto st =
          btrfs({"qgroup", "limit", std::to_string(mb * 1048576), qgroupText(group), path}, what);
      !st) {
    return st;
  }
  // An old limit on the level-0 group would still hold beside the new one, so a raised quota would
  // have no effect. It is lifted last, once the group's limit is in place.
  auto own = table->groups.find(qgroupId(0, *id));
  if (own != table->groups.end() && own->second.limit != 0) {
    return btrfs({"qgroup", "limit", "none", path}, what);
  }
  return {};
}

Result<int64_t> usedMB(const std::string& path) {
  std::string out;
  // -F lists the groups that count for path including those above it, which brings in the level-1
  // group; --raw gives plain bytes, as parseQgroupShow needs.
  if (auto r = btrfs({"qgroup", "show", "-F", "--raw", path},
                     fmt::format("reading usage of {}", path), &out);
      !r) {
    return fail(r.error());
  }
  return parseQgroupShow(out);
}

// Takes the first two columns of each row, the id and the referenced bytes; headings drop out
// because they start with neither "0/" nor "1/". With rows "0/257 1048576" and "1/257 5242880" the
// result is 5, the usage with nested subvolumes; with the first row alone it is 1.
Result<int64_t> parseQgroupShow(std::string_view output) {
  std::istringstream lines{std::string(output)};
  std::string line;
  std::string own, ownReferenced, group, groupReferenced;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, referenced;
    if (!(fields >> id >> referenced)) continue;
    if (own.empty() && id.starts_with("0/")) {
      own = id;
      ownReferenced = referenced;
    } else if (id.starts_with("1/") && group.empty()) {
      group = id;
      groupReferenced = referenced;
    }
  }
  // A level-0 row is required even when a level-1 row was found, since its number tells whether
  // that group is the home's.
  if (own.empty()) return fail(Error("no quota group found"));
  // The level-1 group of the same number is the home's group.
  auto bytes = parseInt64(!group.empty() && group.substr(2) == own.substr(2) ? groupReferenced
                                                                             : ownReferenced);
  if (!bytes) return fail(bytes.error());
  // Shifting by 20 divides by 1048576 and drops the remainder, so less than 1 MB reads as 0.
  return *bytes >> 20;
}

// Deletes one subvolume and nothing nested in it; btrfs refuses while there is any, so deleteHome
// clears those first.
Status deleteSubvolume(const std::string& path) {
  return btrfs({"subvolume", "delete", path}, fmt::format("deleting {}", path));
}

}  // namespace qb
