/*
 * Keeps a simulator's snapshot in one file that is only ever replaced whole. Loading first clears
 * temporaries left by interrupted saves, then reads the text and hands it to the snapshot parser;
 * a missing file leaves the simulator as it is. Saving turns the simulator into text, writes that
 * to a temporary beside the link-resolved target and renames it into place. Saving and cleanup
 * derive directory and prefix through the same helpers, so cleanup looks exactly where saves
 * write.
 */
#include "tools/cnetsim/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "sim/snapshot.h"
#include "base/bounded_file.h"

namespace cnet::cnetsim {
namespace {

[[noreturn]] void Fail(const std::string &path, const std::string &why) {
    throw std::runtime_error("state file " + path + ": " + why);
}

struct Place {
    std::string directory;  // where the file and its temporary files live
    std::string name;       // the file's own name
};

// The file the snapshot is written to: a symlink is followed to its target
// (which need not exist yet), which is then replaced atomically beside it.
std::string Resolve(const std::string &path) {
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        // A path that does not exist ends the walk too, so a first save can create the file, even
        // through a dangling link.
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p.string();
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
        if (n <= 0) Fail(path, std::string("cannot read the link: ") + std::strerror(errno));
        const std::filesystem::path next(std::string(target, static_cast<size_t>(n)));
        // A relative target counts from the link's own directory: /a/link pointing to ../b/f
        // becomes /a/../b/f.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    Fail(path, "too many levels of symlinks");
}

Place PlaceOf(const std::string &file) {
    const std::filesystem::path p(file);
    const std::string dir = p.parent_path().string();
    // A bare name such as state.json has an empty parent, which opendir and open would reject,
    // hence the dot.
    return {dir.empty() ? "." : dir, p.filename().string()};
}

std::string TemporaryPrefix(const Place &place) { return "." + place.name + ".tmp."; }

// On success the descriptor stays open for the caller to sync and close; on failure it is closed
// and the temporary removed before the throw.
void WriteAll(int fd, const std::string &text, const std::string &path, const std::string &temporary) {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The reason is taken before close and unlink, which may change errno.
            const std::string why = n == 0 ? "nothing written" : std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            Fail(path, "cannot write: " + why);
        }
        written += static_cast<size_t>(n);
    }
}

}  // namespace

void LoadStateFile(const std::string &path, sim::Simulator &simulator) {
    RemoveLeftoverTemporaries(path);
    struct stat st {};
    // Errors other than ENOENT fall through to the read, so an unreachable file is not mistaken
    // for a first run.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return;  // a first run starts empty
    std::string text;
    try {
        text = base::ReadRegularFile(path, kSnapshotLimit, "state file");
    } catch (const base::FileError &e) {
        throw std::runtime_error(e.what());
    }
    std::string why;
    if (!sim::LoadSnapshot(simulator, text, why)) Fail(path, why + " (the file was left untouched)");
}

void RemoveLeftoverTemporaries(const std::string &path) {
    const Place place = PlaceOf(Resolve(path));
    const std::string prefix = TemporaryPrefix(place);
    DIR *dir = ::opendir(place.directory.c_str());
    if (dir == nullptr) return;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // The 6 is the length of the suffix mkostemp fills in: for state.json the prefix has 16
        // characters, so only names of 22 match.
        if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 6) continue;
        const std::string full = place.directory + "/" + name;
        struct stat st {};
        // Only this user's own regular files: never a link, never another's.
        if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            ::unlink(full.c_str());
        }
    }
    ::closedir(dir);
}

void SaveStateFile(const std::string &path, const sim::Simulator &simulator) {
    const std::string text = sim::SaveSnapshot(simulator);
    const std::string target = Resolve(path);
    const Place place = PlaceOf(target);

    // mkstemp creates the file with O_EXCL and mode 0600: a name planted in
    // the directory (a symlink, say) is never opened.
    std::string temporary = place.directory + "/" + TemporaryPrefix(place) + "XXXXXX";
    // The X's are replaced in place, so temporary holds the real name from here on.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) Fail(path, "cannot create a temporary file in " + place.directory + ": " + std::strerror(errno));
    struct stat existing {};
    // The rename brings in a new inode, so the old file's permission bits are copied first; the
    // mask drops the file type, 0100644 becoming 0644.
    if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
    WriteAll(fd, text, path, temporary);
    // The data must reach the disk before the rename, or a crash could leave the final name on
    // incomplete contents.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        Fail(path, "cannot write: " + why);
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        Fail(path, "cannot replace: " + why);
    }
    // The rename itself is kept once the directory is on disk.
    const int dirFd = ::open(place.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace cnet::cnetsim
