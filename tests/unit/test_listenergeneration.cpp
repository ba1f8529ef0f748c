// The listener mark's last generation, kept for the service's next run: a
// file of its own folder, read as hostile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "service/ListenerGeneration.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

TEST(ListenerGeneration, OnlyOnePlainNumberIsTaken) {
    test::TempFolder folder;
    const std::string file = folder.path() + "/" + kListenerGenerationFile;
    EXPECT_EQ(ReadListenerGeneration(file), 0u) << "none yet";
    ASSERT_TRUE(WriteListenerGeneration(file, 41));
    EXPECT_EQ(ReadListenerGeneration(file), 41u);
    ASSERT_TRUE(WriteListenerGeneration(file, 42));
    EXPECT_EQ(ReadListenerGeneration(file), 42u) << "replaced";
    struct Case {
        const char* text;
        std::optional<uint32_t> read;  // none: the file cannot be taken
    };
    for (const Case& c :
         {Case{"7", 7}, Case{"7\n", 7}, Case{"2147483647\n", 2147483647}, Case{"", std::nullopt},
          Case{"\n", std::nullopt}, Case{"-7\n", std::nullopt}, Case{"7x\n", std::nullopt},
          Case{"7\n8\n", std::nullopt}, Case{" 7\n", std::nullopt},
          Case{"2147483648\n", std::nullopt}, Case{"99999999999999999999\n", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        test::WriteFile(file, c.text);
        EXPECT_EQ(ReadListenerGeneration(file), c.read);
    }
    // A file others may write is not taken.
    test::WriteFile(file, "5\n");
    ASSERT_EQ(chmod(file.c_str(), 0620), 0);
    EXPECT_EQ(ReadListenerGeneration(file), std::nullopt);
    ASSERT_EQ(chmod(file.c_str(), 0602), 0);
    EXPECT_EQ(ReadListenerGeneration(file), std::nullopt);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(ReadListenerGeneration(file), 5u);
    // A link is not followed, a folder is not read.
    const std::string other = folder.path() + "/other";
    test::WriteFile(other, "9\n");
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
    EXPECT_EQ(ReadListenerGeneration(file), std::nullopt);
    ASSERT_TRUE(WriteListenerGeneration(file, 10)) << "the link is replaced, not written through";
    EXPECT_EQ(ReadListenerGeneration(other), 9u);
    EXPECT_EQ(ReadListenerGeneration(file), 10u);
    ASSERT_EQ(mkdir((folder.path() + "/dir").c_str(), 0755), 0);
    EXPECT_EQ(ReadListenerGeneration(folder.path() + "/dir"), std::nullopt);
    EXPECT_FALSE(WriteListenerGeneration(folder.path() + "/missing/file", 1));
}

}  // namespace
}  // namespace ov
