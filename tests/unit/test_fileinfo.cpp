// Description and version from the version resource of an executable, read
// from small byte images built here in both resource layouts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "store/FileInfo.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using ov::GetFileDescription;
using ov::GetFileVersion;
using ov::MakeWidePattern;

namespace {

using namespace std::string_literals;

void Word(std::string& img, uint16_t w) {
    img += static_cast<char>(w & 0xff);
    img += static_cast<char>(w >> 8);
}
void Wide(std::string& img, const std::u16string& s) {
    for (char16_t c : s) Word(img, static_cast<uint16_t>(c));
}
void Pad4(std::string& img) {
    while (img.size() % 4) img += '\0';
}

// One string entry of the 32-bit layout: length, value length, type 1, the key
// in 16-bit characters with its zero, padding, the value with its zero.
void WideEntry(std::string& img, const std::u16string& key, const std::u16string& value) {
    Pad4(img);
    const size_t at = img.size();
    Word(img, 0);
    Word(img, static_cast<uint16_t>(value.size() + 1));
    Word(img, 1);
    Wide(img, key);
    Word(img, 0);
    Pad4(img);
    Wide(img, value);
    Word(img, 0);
    const auto len = static_cast<uint16_t>(img.size() - at);
    img[at] = static_cast<char>(len & 0xff);
    img[at + 1] = static_cast<char>(len >> 8);
}

// A resource of the 32-bit layout between some bytes of program code.
std::string WideImage(const std::u16string& description, const std::u16string& version) {
    std::string img = "MZ\x90\x01\x02\x03 program code \x7f\x45\x4c\x46"s;
    WideEntry(img, u"StringFileInfo", u"");
    WideEntry(img, u"040904b0", u"");
    WideEntry(img, u"CompanyName", u"Orvanta");
    WideEntry(img, u"FileDescription", description);
    WideEntry(img, u"FileVersion", version);
    WideEntry(img, u"InternalName", u"editor");
    WideEntry(img, u"OriginalFilename", u"editor.exe");
    img += "\x01\x02\x03 trailing code"s;
    return img;
}

// One entry of the 16-bit layout: a short header, the key with its zero byte
// and the value with its zero byte right after it.
void NarrowEntry(std::string& img, const std::string& key, const std::string& value) {
    Pad4(img);
    const size_t at = img.size();
    Word(img, 0);
    Word(img, static_cast<uint16_t>(value.size() + 1));
    img += key + '\0' + value + '\0';
    img[at] = static_cast<char>((img.size() - at) & 0xff);
}

std::string NarrowImage(const std::string& description, const std::string& version) {
    std::string img = "MZ\x90\x01\x02\x03 program code "s;
    NarrowEntry(img, "StringFileInfo", "");
    NarrowEntry(img, "040904E4", "");
    NarrowEntry(img, "FileDescription", description);
    NarrowEntry(img, "FileVersion", version);
    NarrowEntry(img, "InternalName", "EDITOR");
    img += "\x01\x02\x03 trailing code"s;
    return img;
}

void Dword(std::string& img, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The headers of a 64-bit Windows executable whose one section, .rsrc, holds
// the resource directory and lies at `rawOffset` in the file with `rawSize`
// bytes; the section's bytes are the caller's to put there.
std::string PeHeaders(uint32_t rawOffset, uint32_t rawSize, bool directory = true) {
    constexpr size_t kPe = 0x80, kOptional = 240;
    std::string img(kPe + 24 + kOptional + 40, '\0');
    img[0] = 'M';
    img[1] = 'Z';
    Dword(img, 0x3C, kPe);
    img.replace(kPe, 4, "PE\0\0"s);
    img[kPe + 6] = 1;  // one section
    img[kPe + 20] = static_cast<char>(kOptional);
    img[kPe + 24] = 0x0b;  // PE32+
    img[kPe + 25] = 0x02;
    Dword(img, kPe + 24 + 108, 16);  // data directories
    if (directory) {
        Dword(img, kPe + 24 + 112 + 16, 0x3000);  // resources at 0x3000 ...
        Dword(img, kPe + 24 + 112 + 20, rawSize);
    }
    const size_t sec = kPe + 24 + kOptional;
    img.replace(sec, 6, ".rsrc\0"s);
    Dword(img, sec + 8, rawSize);
    Dword(img, sec + 12, 0x3000);  // ... in the section mapped there
    Dword(img, sec + 16, rawSize);
    Dword(img, sec + 20, rawOffset);
    return img;
}

class FileInfoTest : public ::testing::Test {
  protected:
    std::string File(const std::string& bytes) {
        const std::string path = dir_ + "/prog" + std::to_string(n_++);
        ov::test::WriteFile(path, bytes);
        return path;
    }
    ov::test::TempFolder folder_;
    const std::string dir_ = folder_.path();
    int n_ = 0;
};

}  // namespace

TEST(MakeWidePattern, IsTypeByteThenZeroAndCharacter) {
    EXPECT_EQ(MakeWidePattern(""), "");
    EXPECT_EQ(MakeWidePattern("A"), "\x01\0A"s);
    EXPECT_EQ(MakeWidePattern("FileVersion"), "\x01\0F\0i\0l\0e\0V\0e\0r\0s\0i\0o\0n"s);
}

TEST_F(FileInfoTest, WideLayout) {
    struct Case {
        const char* name;
        std::u16string description, version;
        std::string expectDescription, expectVersion;
    };
    const Case cases[] = {
        {"plain", u"Editor", u"1.2.3.4", "Editor", "1.2.3.4"},
        {"odd and even lengths", u"Edit", u"10.0.19041.1", "Edit", "10.0.19041.1"},
        {"characters above 255 as their bytes", u"Ed\u010Dx", u"1\u20AC", "Ed\x0D\x01x",
         "1\xAC\x20"},
        // The last character's high byte is not zero and no padding follows,
        // so the value runs into the next entry: cut to nothing.
        {"run-over", u"AB\u010D", u"1.\u010D", "", ""},
        {"empty values", u"", u"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File(WideImage(c.description, c.version));
        EXPECT_EQ(GetFileDescription(path), c.expectDescription);
        EXPECT_EQ(GetFileVersion(path), c.expectVersion);
    }
}

TEST_F(FileInfoTest, WideLayoutTakesTheFirstKeyAfterStringFileInfo) {
    std::string img = "code"s;
    WideEntry(img, u"FileDescription", u"Decoy");  // before the block: not taken
    img += "FileDescription\0Plain\0\0\0"s;        // 8-bit text: not looked at
    img += WideImage(u"Real", u"2.0");
    WideEntry(img, u"FileDescription", u"Second");  // a later one: not taken
    const std::string path = File(img);
    EXPECT_EQ(GetFileDescription(path), "Real");
    EXPECT_EQ(GetFileVersion(path), "2.0");
}

TEST_F(FileInfoTest, NarrowLayout) {
    const std::string path = File(NarrowImage("Editor", "3.10"));
    EXPECT_EQ(GetFileDescription(path), "Editor");
    EXPECT_EQ(GetFileVersion(path), "3.10");
}

TEST_F(FileInfoTest, NarrowLayoutRunOverIsCutAfterTheFirstCharacter) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const std::string head =
        "StringFileInfo\0\x10\x00"
        "FileDescription\0"s;
    const std::string tail =
        "FileVersion\0"
        "1.0\0\0\0"s;
    const Case cases[] = {
        {"cut at the first control byte", head + "Word\x05Pad"s + tail, "Word"},
        {"first byte itself is kept", head + "\x02Name\x03"s + tail, "\x02Name"},
        {"control byte at +255 cuts", head + std::string(255, 'A') + "\x04" + tail,
         std::string(255, 'A')},
        {"none within 255 bytes: no cut", head + std::string(256, 'A') + "\x04" + tail,
         std::string(256, 'A') + "\x04"
                                 "FileVersion1.0"},
        {"no run-over: up to three zeros", head + "Ab\x01_\0\0\0"s + tail, "Ab\x01_"},
        {"zeros inside are removed", head + "A\0B\0C\0\0\0"s, "ABC"},
        {"no three zeros after the value", head + "Editor\0\0"s, ""},
        {"key at the very end", head, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetFileDescription(File("code" + c.bytes)), c.expected);
    }
}

TEST_F(FileInfoTest, NarrowLayoutWithoutStringFileInfoTakesTheFirstKeyAnywhere) {
    const std::string noBlock =
        "codeFileVersion\0"
        "7.1\0\0\0 more FileVersion\0"
        "8.0\0\0\0"s;
    EXPECT_EQ(GetFileVersion(File(noBlock)), "7.1");
    // With the block, a key before it is passed over.
    const std::string withBlock =
        "codeFileVersion\0"
        "7.1\0\0\0 StringFileInfo\0"
        "FileVersion\0"
        "8.0\0\0\0"s;
    EXPECT_EQ(GetFileVersion(File(withBlock)), "8.0");
    // Version run-over is checked with InternalName.
    const std::string runOver =
        "StringFileInfo\0FileVersion\0"
        "5.5\x01xInternalName\0E\0\0\0"s;
    EXPECT_EQ(GetFileVersion(File(runOver)), "5.5");
}

TEST_F(FileInfoTest, NoResourceGivesEmptyTexts) {
    std::string elf =
        "\x7f"
        "ELF\x02\x01\x01"s +
        std::string(4096, '\0');
    for (int i = 0; i < 4096; ++i) elf += static_cast<char>((i * 131) % 251);
    const std::string path = File(elf);
    EXPECT_EQ(GetFileDescription(path), "");
    EXPECT_EQ(GetFileVersion(path), "");
    EXPECT_EQ(GetFileDescription(File("")), "");
}

// In a Windows executable the resource section is found through the headers,
// however far into the file it lies; what lies outside it is not looked at.
TEST_F(FileInfoTest, ExecutableResourceSectionIsFoundWhereverItLies) {
    struct Case {
        const char* name;
        uint32_t at;
        bool directory;  // the headers' resource entry; else by the section's name
        std::string expected;
    };
    const Case cases[] = {
        {"just after the headers", 4096, true, "Far away"},
        {"3 MiB in", 3u << 20, true, "Far away"},
        {"found by its name", 3u << 20, false, "Far away"},
    };
    const std::string resource = WideImage(u"Far away", u"9.9");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = PeHeaders(c.at, static_cast<uint32_t>(resource.size()), c.directory);
        img.resize(c.at, '\x90');
        img += resource;
        const std::string path = File(img);
        EXPECT_EQ(GetFileDescription(path), c.expected);
        EXPECT_EQ(GetFileVersion(path), "9.9");
    }
    // A resource outside the section named by the headers is not the program's.
    std::string img = PeHeaders(8192, 4096);
    img.resize(8192 + 4096, '\x90');
    img += WideImage(u"Outside", u"1.0");
    EXPECT_EQ(GetFileDescription(File(img)), "");
}

// However large a file (here sparse, several GiB), only a fixed amount of it
// is read: the start of a plain file, or the resource section of an
// executable, even one whose headers claim a section of gigabytes.
TEST_F(FileInfoTest, HugeFilesCostAFixedAmountOfReading) {
    constexpr off_t kSize = off_t{6} << 30;
    struct Case {
        const char* name;
        std::string head;
    };
    const Case cases[] = {
        {"plain file",
         "\x7f"
         "ELF\x02\x01\x01"s},
        {"executable with a huge resource section", PeHeaders(1u << 20, 0xFFFFF000u)},
        {"executable whose section lies past the end", PeHeaders(0xFFFFF000u, 0xFFFFF000u)},
        {"executable with broken headers", "MZ"s + std::string(0x3A, 'x') + "\xff\xff\xff\x7f"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File(c.head);
        ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
        const uint64_t before = ov::g_fileInfoBytesRead.load();
        EXPECT_EQ(GetFileDescription(path), "");
        EXPECT_EQ(GetFileVersion(path), "");
        const uint64_t read = ov::g_fileInfoBytesRead.load() - before;
        // A few passes over the bounded part at most.
        EXPECT_LE(read, 2 * 8 * ov::kMaxResourceScan);
        EXPECT_GT(read, 0u);
        ::unlink(path.c_str());
    }
}

// The file is read in windows of 256 KiB: every key, value end and run-over
// mark of a resource is moved across the first window's end byte by byte.
TEST_F(FileInfoTest, ResourceAcrossTheReadWindowsEndIsFound) {
    constexpr size_t kWindowEnd = 256 * 1024;
    struct Case {
        const char* name;
        std::string resource, description, version;
    };
    const Case cases[] = {
        {"wide", WideImage(u"Editor", u"1.2.3.4"), "Editor", "1.2.3.4"},
        {"wide run-over", WideImage(u"AB\u010D", u"1.\u010D"), "", ""},
        {"narrow", NarrowImage("Editor", "3.10"), "Editor", "3.10"},
        {"narrow run-over",
         "StringFileInfo\0\x10\x00"
         "FileDescription\0Word\x05PadFileVersion\0"
         "1.0\x01xInternalName\0E\0\0\0"s,
         "Word", "1.0"},
    };
    const std::string path = dir_ + "/moved";
    for (const auto& c : cases) {
        for (size_t lead = kWindowEnd - c.resource.size(); lead <= kWindowEnd; ++lead) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(lead));
            ov::test::WriteFile(path, std::string(lead, 'x') + c.resource);
            ASSERT_EQ(GetFileDescription(path), c.description);
            ASSERT_EQ(GetFileVersion(path), c.version);
        }
    }
}

TEST_F(FileInfoTest, WhatCannotBeReadGivesEmptyTextsAndIsLeftAlone) {
    const std::string missing = dir_ + "/gone";
    EXPECT_EQ(GetFileDescription(missing), "");
    EXPECT_EQ(GetFileVersion(missing), "");
    EXPECT_FALSE(fs::exists(missing));

    EXPECT_EQ(GetFileDescription(dir_), "");

    // A FIFO with no writer would block an ordinary open or read.
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(GetFileDescription(fifo), "");
    EXPECT_EQ(GetFileVersion(fifo), "");

    EXPECT_EQ(GetFileDescription("/dev/zero"), "");
    EXPECT_EQ(GetFileDescription(""), "");
}

// A program file rewritten while it is read (an update in place) is shrunk
// under the reader; the reader sees a shorter file, never a fault.
TEST_F(FileInfoTest, FileShrunkWhileReadGivesAPrefixOfTheTextAndNoFault) {
    const std::string resource = WideImage(u"Far away", u"9.9");
    std::string img = PeHeaders(8u << 20, static_cast<uint32_t>(resource.size()));
    img.resize(8u << 20, '\x90');
    img += resource;
    const std::string path = File(img);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        while (!done) {
            // Cut to a few pages, then write the whole image again.
            if (::ftruncate(fd, 4096) != 0) break;
            for (size_t at = 4096; at < img.size();) {
                const ssize_t n =
                    ::pwrite(fd, img.data() + at, img.size() - at, static_cast<off_t>(at));
                if (n <= 0) break;
                at += static_cast<size_t>(n);
            }
        }
        ::close(fd);
    });
    for (int i = 0; i < 200; ++i) {
        const std::string d = GetFileDescription(path);
        EXPECT_EQ(std::string("Far away").substr(0, d.size()), d);
    }
    done = true;
    writer.join();
    // Once nobody writes, the whole text is there again.
    EXPECT_EQ(GetFileDescription(path), "Far away");
}
