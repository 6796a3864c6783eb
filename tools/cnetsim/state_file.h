// The simulator's memory snapshot on disk.
#pragma once

#include <cstddef>
#include <string>

#include "sim/simulator.h"

namespace cnet::cnetsim {

// The largest snapshot that is read: every word of nine areas and every
// contact of two, of many stations, in JSON.
inline constexpr size_t kSnapshotLimit = size_t{64} << 20;  // 64 MiB

// Loads FILE into the simulator when it exists, after removing temporary
// files that an interrupted save left beside it. Throws std::runtime_error
// naming the file when it is no regular file, larger than kSnapshotLimit,
// unreadable or not a valid snapshot; the file is left as it is.
void LoadStateFile(const std::string &path, sim::Simulator &simulator);

// Writes the snapshot atomically: a new temporary file beside it (created
// exclusively, mode 0600 or the snapshot's own), fsync, rename over the old
// one, fsync of the directory; a crash never leaves a half-written file. A
// path that is a symlink is written through: its target is replaced.
// Throws std::runtime_error naming the file.
void SaveStateFile(const std::string &path, const sim::Simulator &simulator);

// Removes this user's temporary files of FILE's saves (".FILE.tmp.XXXXXX").
void RemoveLeftoverTemporaries(const std::string &path);

}  // namespace cnet::cnetsim
