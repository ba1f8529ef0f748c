// What the name sources are read through: bounded reads of files others may
// have planted (links, folders, pipes, huge files, a file swapped after it
// was looked at), and names cut to fit a window without splitting a character.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/names/Files.h"
#include "store/names/Text.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using names::kMaxShownBytes;
using names::ReadBounded;
using names::Shown;

TEST(NamesFiles, ReadBoundedReadsOnlyTheFileItExpects) {
    test::TempFolder folder;
    const std::string file = folder.path() + "/entry";
    const std::string other = folder.path() + "/other";
    test::WriteFile(file, "[Desktop Entry]\n");
    test::WriteFile(other, "something else\n");
    std::filesystem::create_symlink(file, folder.path() + "/link");
    ASSERT_EQ(::mkfifo((folder.path() + "/pipe").c_str(), 0600), 0);
    struct stat st {
    }, otherSt{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    ASSERT_EQ(::stat(other.c_str(), &otherSt), 0);

    std::string out = "stale";
    EXPECT_TRUE(ReadBounded(file, 1024, out));
    EXPECT_EQ(out, "[Desktop Entry]\n");
    EXPECT_TRUE(ReadBounded(file, 16, out, &st));  // exactly at the limit
    EXPECT_EQ(out, "[Desktop Entry]\n");

    struct Case {
        std::string path;
        std::size_t limit;
        const struct stat* expect;
    };
    const Case refused[] = {
        {folder.path() + "/link", 1024, nullptr},  // a link is not followed
        {folder.path(), 1024, nullptr},            // a folder
        {folder.path() + "/pipe", 1024, nullptr},  // a pipe nobody writes to: no wait
        {folder.path() + "/missing", 1024, nullptr},
        {file, 15, nullptr},  // one byte over the limit
        {other, 1024, &st},   // not the file that was looked at
        {file, 1024, &otherSt},
    };
    for (const auto& c : refused) {
        out = "stale";
        EXPECT_FALSE(ReadBounded(c.path, c.limit, out, c.expect)) << c.path;
        EXPECT_EQ(out, "") << c.path;
    }
}

TEST(NamesText, ShownBlanksControlsAndCutsBetweenCharacters) {
    const std::string x511(kMaxShownBytes - 1, 'x'), x510(kMaxShownBytes - 2, 'x');
    const std::string x509(kMaxShownBytes - 3, 'x');
    static_assert(kMaxShownBytes == 512);
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Textový editor", "Textový editor"},
        {"a\tb\nc\x7f\x01"
         "d",
         "a b c  d"},
        {std::string(kMaxShownBytes, 'x'), std::string(kMaxShownBytes, 'x')},
        {std::string(kMaxShownBytes + 100, 'x'), std::string(kMaxShownBytes, 'x')},
        // A two-byte character across the cut is left out whole...
        {x511 + "č", x511},
        // ...one ending at the cut is kept whole.
        {x510 + "čy", x510 + "č"},
        // Three and four bytes, cut after their first, second or third byte.
        {x511 + "€", x511},
        {x511 + "😀", x511},
        {x510 + "😀", x510},
        {x509 + "😀", x509},
        // Bytes that are no UTF-8: no character is longer than four bytes.
        {std::string(500, 'x') + std::string(20, '\x80'),
         std::string(500, 'x') + std::string(9, '\x80')},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(Shown(text), shown) << text.size();
        EXPECT_LE(Shown(text).size(), kMaxShownBytes);
    }
}

}  // namespace
}  // namespace ov
