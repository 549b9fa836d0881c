#include "lumoFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {

namespace {
std::string Reason() { return std::strerror(errno); }

std::string DirOf(const std::string &Path)
{
    const auto slash = Path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : Path.substr(0, slash);
}
}  // namespace

bool FileExists(const std::string &Path)
{
    struct stat st {};
    return !Path.empty() && ::stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<uint8_t> ReadWholeFile(const std::string &Path)
{
    const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EFileError("Cannot open file \"" + Path + "\". " + Reason());
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string why = Reason();
            ::close(fd);
            throw EFileError("Cannot read file \"" + Path + "\". " + why);
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

void WriteFileAtomic(const std::string &Path, const std::string &Data)
{
    WriteFileAtomic(Path, std::vector<uint8_t>(Data.begin(), Data.end()));
}

void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data)
{
    std::string tmpl = DirOf(Path) + "/.batuka-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw EFileError("Cannot create file \"" + Path + "\". " + Reason());
    auto fail = [&](const char *what) {
        const std::string why = Reason();
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw EFileError(std::string(what) + " \"" + Path + "\". " + why);
    };
    size_t done = 0;
    while (done < Data.size()) {
        const ssize_t n = ::write(fd, Data.data() + done, Data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write file");
        }
        done += static_cast<size_t>(n);
    }
    // Keep the permissions of a file we replace; a new one gets the usual 0644 under the umask.
    struct stat st {};
    mode_t mode = 0666;
    if (::stat(Path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    else {
        const mode_t um = ::umask(0);
        ::umask(um);
        mode &= ~um;
    }
    ::fchmod(fd, mode);
    if (::fsync(fd) != 0) fail("Cannot write file");
    if (::close(fd) != 0) {
        const std::string why = Reason();
        ::unlink(tmpl.c_str());
        throw EFileError("Cannot write file \"" + Path + "\". " + why);
    }
    if (::rename(tmpl.c_str(), Path.c_str()) != 0) {
        const std::string why = Reason();
        ::unlink(tmpl.c_str());
        throw EFileError("Cannot create file \"" + Path + "\". " + why);
    }
}

}  // namespace lumo
