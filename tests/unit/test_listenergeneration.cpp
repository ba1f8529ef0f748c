// The listener mark's last generation, kept for the service's next run: a
// file of its own folder, read as hostile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
        uint32_t read;
    };
    for (const Case& c :
         {Case{"7", 7}, Case{"7\n", 7}, Case{"2147483647\n", 2147483647}, Case{"", 0},
          Case{"\n", 0}, Case{"-7\n", 0}, Case{"7x\n", 0}, Case{"7\n8\n", 0}, Case{" 7\n", 0},
          Case{"2147483648\n", 0}, Case{"99999999999999999999\n", 0}}) {
        SCOPED_TRACE(c.text);
        test::WriteFile(file, c.text);
        EXPECT_EQ(ReadListenerGeneration(file), c.read);
    }
    // A link is not followed, a folder is not read.
    const std::string other = folder.path() + "/other";
    test::WriteFile(other, "9\n");
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
    EXPECT_EQ(ReadListenerGeneration(file), 0u);
    ASSERT_TRUE(WriteListenerGeneration(file, 10)) << "the link is replaced, not written through";
    EXPECT_EQ(ReadListenerGeneration(other), 9u);
    EXPECT_EQ(ReadListenerGeneration(file), 10u);
    ASSERT_EQ(mkdir((folder.path() + "/dir").c_str(), 0755), 0);
    EXPECT_EQ(ReadListenerGeneration(folder.path() + "/dir"), 0u);
    EXPECT_FALSE(WriteListenerGeneration(folder.path() + "/missing/file", 1));
}

}  // namespace
}  // namespace ov
