// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {

namespace {
constexpr char kTempPrefix[] = ".batuka-";  ///< temporaries are ".batuka-" and six characters of mkstemp
constexpr int kMaxLinkHops = 40;           ///< as the kernel's own limit

std::string Reason() { return std::strerror(errno); }
std::string Reason(int err) { return std::strerror(err); }

std::string DirOf(const std::string &Path)
{
    const auto slash = Path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : Path.substr(0, slash);
}

// What stands in place of a file, for a message.
const char *KindOf(mode_t Mode)
{
    if (S_ISDIR(Mode)) return "It is a directory";
    if (S_ISFIFO(Mode)) return "It is a FIFO";
    if (S_ISCHR(Mode) || S_ISBLK(Mode)) return "It is a device";
    if (S_ISSOCK(Mode)) return "It is a socket";
    return "It is not a regular file";
}

// The process's umask, read without changing it (changing it would race other threads).
mode_t CurrentUmask()
{
    if (FILE *f = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "Umask: %o", &mask) == 1) {
                found = true;
                break;
            }
        std::fclose(f);
        if (found) return static_cast<mode_t>(mask);
    }
    const mode_t um = ::umask(022);
    ::umask(um);
    return um;
}

bool IsTemporaryName(const char *Name)
{
    return std::strncmp(Name, kTempPrefix, sizeof kTempPrefix - 1) == 0 && std::strlen(Name) == sizeof kTempPrefix - 1 + 6;
}
}  // namespace

bool FileExists(const std::string &Path)
{
    struct stat st {};
    return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TReadOnlyFile::TReadOnlyFile(const std::string &Path) : FPath(Path)
{
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    FFd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (FFd < 0) throw EFileError("Cannot open file \"" + Path + "\". " + Reason());
    struct stat st {};
    const bool known = ::fstat(FFd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        const std::string why = !known ? Reason() : std::string(KindOf(st.st_mode)) + ", not a file.";
        ::close(FFd);
        throw EFileError("Cannot open file \"" + Path + "\". " + why);
    }
    FSize = static_cast<uint64_t>(st.st_size);
}

TReadOnlyFile::~TReadOnlyFile()
{
    if (FFd >= 0) ::close(FFd);
}

void TReadOnlyFile::ReadInto(std::vector<uint8_t> &Out, size_t Count)
{
    const size_t start = Out.size();
    Out.resize(start + Count);
    size_t done = 0;
    while (done < Count) {
        const ssize_t n = ::read(FFd, Out.data() + start + done, Count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string why = Reason();
            Out.resize(start + done);
            throw EFileError("Cannot read file \"" + FPath + "\". " + why);
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    Out.resize(start + done);
}

std::vector<uint8_t> ReadWholeFile(const std::string &Path)
{
    TReadOnlyFile f(Path);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(f.Size()));
    // A file that grows while it is read is read to its end.
    size_t before;
    do {
        before = out.size();
        f.ReadInto(out, 65536);
    } while (out.size() - before == 65536);
    return out;
}

std::string FollowLinks(const std::string &Path)
{
    std::string p = Path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
        const ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
        if (n < 0) throw EFileError("Cannot open file \"" + Path + "\". " + Reason());
        target.resize(static_cast<size_t>(n));
        p = !target.empty() && target[0] == '/' ? target : DirOf(p) + "/" + target;
    }
    throw EFileError("Cannot create file \"" + Path + "\". " + Reason(ELOOP));
}

void WriteFileAtomic(const std::string &Path, const std::string &Data)
{
    WriteFileAtomic(Path, std::vector<uint8_t>(Data.begin(), Data.end()));
}

void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data)
{
    if (Path.empty()) throw EFileError("Cannot create file \"\". " + Reason(ENOENT));
    const std::string target = FollowLinks(Path);
    struct stat st {};
    const bool replacing = ::stat(target.c_str(), &st) == 0;
    if (replacing && !S_ISREG(st.st_mode))
        throw EFileError("Cannot create file \"" + Path + "\". " + KindOf(st.st_mode) + ", not a file.");
    // The permissions of the file replaced; a new one those of a regular file under the umask.
    const mode_t mode = replacing ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        tmp = DirOf(target) + "/" + kTempPrefix + "XXXXXX";
        fd = ::mkstemp(tmp.data());
        if (fd < 0) throw EFileError("Cannot create file \"" + Path + "\". " + Reason());
        // Held until the rename: the clean-up at start leaves a locked temporary alone. If one
        // took ours before we held it, it is gone (no links left) and we make another.
        struct stat own {};
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &own) != 0 || own.st_nlink == 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) throw EFileError("Cannot create file \"" + Path + "\". " + Reason(EAGAIN));
    auto fail = [&](const char *what, int err) {
        ::unlink(tmp.c_str());
        ::close(fd);
        throw EFileError(std::string(what) + " \"" + Path + "\". " + Reason(err));
    };
    size_t done = 0;
    while (done < Data.size()) {
        const ssize_t n = ::write(fd, Data.data() + done, Data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write file", errno);
        }
        done += static_cast<size_t>(n);
    }
    if (::fchmod(fd, mode) != 0) fail("Cannot write file", errno);
    if (::fsync(fd) != 0) fail("Cannot write file", errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("Cannot create file", errno);
    // The new name lasts a power cut too; a failure here loses nothing already renamed.
    if (const int dir = ::open(DirOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    if (::close(fd) != 0 && errno != EINTR) throw EFileError("Cannot write file \"" + Path + "\". " + Reason());
}

int RemoveLeftoverTemporaries(const std::vector<std::string> &Files)
{
    std::set<std::string> dirs;
    for (const auto &f : Files) {
        dirs.insert(DirOf(f));
        try {
            dirs.insert(DirOf(FollowLinks(f)));
        } catch (const EFileError &) {
            // A loop of links has no directory of its own.
        }
    }
    int removed = 0;
    for (const auto &d : dirs) {
        DIR *dir = ::opendir(d.c_str());
        if (!dir) continue;
        const int dfd = ::dirfd(dir);
        while (const dirent *entry = ::readdir(dir)) {
            if (!IsTemporaryName(entry->d_name)) continue;
            const int fd = ::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            // Unlinked while still locked, so a writer that locks it afterwards sees it gone.
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                ::unlinkat(dfd, entry->d_name, 0) == 0)
                ++removed;
            ::close(fd);
        }
        ::closedir(dir);
    }
    return removed;
}

}  // namespace lumo
