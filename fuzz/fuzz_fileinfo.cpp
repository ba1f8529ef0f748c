// Fuzzes the version readers: the input becomes a program file. The mapped
// scan must agree with a plain in-memory reading of the same bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "store/FileInfo.h"

namespace {

// The directory is made once per process, and every input then overwrites the same file in it.
std::string TempPath() {
    static std::string path = [] {
        // A memory file system keeps writing every input cheap.
        char tmpl[] = "/dev/shm/ov_fuzz_fileinfo_XXXXXX";
        // mkdtemp writes the final name into tmpl, which is why it is a writable array.
        if (!::mkdtemp(tmpl)) std::abort();
        return std::string(tmpl) + "/program";
    }();
    return path;
}

// The same steps on the whole file held in a string.
std::string Reference(const std::string& data, const std::string& key, size_t wideOffset,
                      size_t narrowOffset, const std::string& wideCheck,
                      const std::string& narrowCheck) {
    const auto npos = std::string::npos;
    size_t found, offset;
    std::string check;
    const size_t wide = data.find(ov::MakeWidePattern("StringFileInfo"));
    if (wide != npos) {
        // Once the wide marker exists, only the wide key after it counts; there is no falling back
        // to the narrow form.
        found = data.find(ov::MakeWidePattern(key), wide);
        offset = wideOffset;
        check = wideCheck;
    } else {
        const size_t plain = data.find("StringFileInfo");
        // With neither marker present, the narrow key is searched for from the first byte.
        found = data.find(key, plain == npos ? 0 : plain);
        offset = narrowOffset;
        check = narrowCheck;
    }
    if (found == npos) return "";
    // The offset counts from the key's first byte: the narrow 16 is the 15 letters of
    // FileDescription plus one.
    const size_t start = found + offset;
    if (start > data.size()) return "";
    size_t end = data.find(std::string(3, '\0'), start);
    if (end == npos) return "";
    // A value that runs into the next key is cut at its first control byte. For "1.0", a NUL, then
    // "FileVersion", the NUL at start + 3 becomes the end and "1.0" remains. The byte at start
    // itself is not tested.
    if (data.substr(start, end - start).find(check) != npos) {
        for (size_t i = 1; i <= 255 && start + i < data.size(); ++i) {
            if (static_cast<unsigned char>(data[start + i]) < 32) {
                end = start + i;
                break;
            }
        }
    }
    std::string out;
    // Dropping NULs turns wide text into narrow: A, NUL, B, NUL gives "AB".
    for (size_t i = start; i < end; ++i)
        if (data[i] != '\0') out += data[i];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::string data(reinterpret_cast<const char*>(bytes), size);
    const std::string path = TempPath();
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the readers open the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;

    const std::string description = ov::GetFileDescription(path);
    const std::string version = ov::GetFileVersion(path);
    if (description != Reference(data, "FileDescription", 34, 16,
                                 ov::MakeWidePattern("FileVersion"), "FileVersion"))
        std::abort();
    if (version !=
        Reference(data, "FileVersion", 26, 12, ov::MakeWidePattern("InternalName"), "InternalName"))
        std::abort();
    return 0;
}
