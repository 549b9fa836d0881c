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

bool FileExists(const std::string &Path);
// The whole content of Path; throws EFileError when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::string &Path);
// Writes Data to a temporary file beside Path and renames it over Path, so a failed write
// never destroys what was there. Throws EFileError.
void WriteFileAtomic(const std::string &Path, const std::vector<uint8_t> &Data);
void WriteFileAtomic(const std::string &Path, const std::string &Data);

}  // namespace lumo
