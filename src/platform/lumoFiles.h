// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-file reads and crash-safe writes. Pure C++: no Qt.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo {

// A file that cannot be opened, created or written; the text names the file and the reason.
class EFileError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

bool FileExists(const std::string &Path);  ///< a regular file (or a link to one)

// A regular file opened for reading. Anything else (a directory, a FIFO, a device) is refused
// at once with EFileError, without waiting for a writer or reading a byte.
class TReadOnlyFile {
public:
    explicit TReadOnlyFile(const std::string &Path);
    ~TReadOnlyFile();
    TReadOnlyFile(const TReadOnlyFile &) = delete;
    TReadOnlyFile &operator=(const TReadOnlyFile &) = delete;

    uint64_t Size() const { return FSize; }  ///< bytes, when it was opened
    // Appends up to Count bytes to Out; fewer only at the end of the file. Throws EFileError.
    void ReadInto(std::vector<uint8_t> &Out, size_t Count);

private:
    std::string FPath;
    int FFd = -1;
    uint64_t FSize = 0;
};

// The whole content of the regular file Path; throws EFileError when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string &Path);

// The file a name stands for: symbolic links followed to their end, which need not exist yet.
// Throws EFileError on a loop of links.
std::string FollowLinks(const std::string &Path);

// Writes Data to a temporary file beside Path and renames it over Path, so a failed write
// never destroys what was there. A symbolic link stays: its target is written, and keeps its
// permissions; a new file gets 0666 less the umask. A directory, FIFO or device in place of
// the file is refused. Throws EFileError.
void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data);
void WriteFileAtomic(const std::string &Path, const std::string &Data);

// Removes the temporary files that interrupted writes of an earlier run left beside Files (and
// beside the files their links name). Those a running write still holds are left alone.
// Returns how many were removed; never throws.
int RemoveLeftoverTemporaries(const std::vector<std::string> &Files);

}  // namespace lumo
