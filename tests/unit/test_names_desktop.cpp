// Names from desktop entries: the entry parser, the name in a locale and the
// Exec splitter on their own, then the entries of application folders on a
// machine written by each test (which entries count, and whose).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ios>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ProgramNamesFixture.h"
#include "store/names/DesktopEntry.h"
#include "store/names/EntryTrust.h"
#include "support/TestSupport.h"

namespace ov {
namespace {

using namespace std::string_literals;
using names_test::Args;
using names_test::ProgramNamesTest;

// A result never lacks a program: an empty or blank line, field codes alone and an empty quoted
// first word all give nullopt, and so does a quote left open. An empty quoted word after the
// program is a real argument and is kept.
TEST(ProgramNamesParse, SplitExec) {
    struct Case {
        std::string exec;
        std::optional<Args> args;
    };
    // A field code is taken out of its word, and the word goes too only if nothing else is in it:
    // "%U" leaves no argument, while "--file=%f" leaves "--file=". "%%" stands for one percent
    // sign, and a lone "%" at the end stays as it is. Inside quotes a backslash escapes a quote, a
    // backslash, a dollar sign or a backtick; the raw string shows that row just as the splitter
    // meets it.
    const Case cases[] = {
        {"app", Args{"app"}},
        {"  app   -x  ", Args{"app", "-x"}},
        {"app %U", Args{"app"}},
        {"app %f %F %u %i %c %k", Args{"app"}},
        {"app --new-window %u", Args{"app", "--new-window"}},
        {"app --file=%f", Args{"app", "--file="}},
        {"app 100%%", Args{"app", "100%"}},
        {"\"/opt/My App/app\" -x", Args{"/opt/My App/app", "-x"}},
        {R"(sh -c "echo \"a b\" \\ \$HOME \`x\`")", Args{"sh", "-c", "echo \"a b\" \\ $HOME `x`"}},
        {"app \"\"", Args{"app", ""}},
        {"app \"unclosed", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"%f %U", std::nullopt},
        {"\"\" -x", std::nullopt},
        {"app %", Args{"app", "%"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitExec(c.exec), c.args) << c.exec;
}

// One text mixes lines that count with lines that must be passed over, so a broken line is also
// shown not to end the reading of its group.
TEST(ProgramNamesParse, DesktopEntryKeys) {
    // Only the first [Desktop Entry] group feeds the result. The Name above it, the keys of the
    // action group and the Exec of the repeated group would each change a value checked below if
    // they got through. The header's "\r\n" and the spaces around the first "=" must not matter
    // either.
    const DesktopEntry e = ParseDesktopEntry(
        "# comment\n"
        "Name=Before any group\n"
        "[Desktop Entry]\r\n"
        "Type = Application\n"
        "Name=Text\\sEditor\\\\x\\q\n"
        "Name=Second Name is ignored\n"
        "Name[cs]=Textový editor\n"
        "Name[]=empty locale\n"
        "Name[cs=broken\n"
        "Bad Key=x\n"
        "no equals sign\n"
        "Exec=edit %F\n"
        "TryExec=edit\n"
        "Hidden=false\n"
        "NoDisplay=true\n"
        "[Desktop Action new]\n"
        "Name=New Window\n"
        "Exec=edit --new\n"
        "[Desktop Entry]\n"
        "Exec=second group\n");
    EXPECT_TRUE(e.valid);
    EXPECT_EQ(e.type, "Application");
    // Compared whole and in order, so the second plain Name, the empty locale and the unclosed
    // bracket are shown to add nothing. In the entry itself the value reads Text\sEditor\\x\q:
    // "\s" becomes a space, the doubled backslash becomes one, and the unknown "\q" keeps its
    // backslash.
    const std::vector<std::pair<std::string, std::string>> names = {{"", "Text Editor\\x\\q"},
                                                                    {"cs", "Textový editor"}};
    EXPECT_EQ(e.names, names);
    EXPECT_EQ(e.exec, "edit %F");
    EXPECT_EQ(e.tryExec, "edit");
    EXPECT_FALSE(e.hidden);
    EXPECT_TRUE(e.noDisplay);

    // Without a group header the keys belong to no group, so the entry is not valid however good
    // they look.
    EXPECT_FALSE(ParseDesktopEntry("Name=x\nExec=y\n").valid);
    // The last line counts even without a line end.
    EXPECT_TRUE(ParseDesktopEntry("[Desktop Entry]\nHidden=true").hidden);
}

// The lookup goes from the most exact locale to the least and ends at the name without one. The
// encoding is dropped first, wherever it stands: "sr.UTF-8@latin" is looked up as "sr@latin".
TEST(ProgramNamesParse, LocalisedName) {
    DesktopEntry e;
    e.names = {{"", "Plain"},    {"cs", "Česky"},        {"cs_CZ", "Česky v Česku"},
               {"sr", "Српски"}, {"sr@latin", "Srpski"}, {"sr_RS@latin", "Srpski u Srbiji"},
               {"de", ""}};
    // sr_ME@latin has no entry for its country, so the script's name "sr@latin" is used before
    // plain "sr". The reverse does not hold: sr_RS asks for no modifier, so it passes over
    // "sr_RS@latin" and takes "sr".
    const std::pair<std::string, std::string> cases[] = {
        {"cs", "Česky"},
        {"cs_CZ", "Česky v Česku"},
        {"cs_CZ.UTF-8", "Česky v Česku"},
        {"cs_SK", "Česky"},
        {"sr_RS@latin", "Srpski u Srbiji"},
        {"sr_ME@latin", "Srpski"},
        {"sr_RS", "Српски"},
        {"sr.UTF-8@latin", "Srpski"},
        {"de", "Plain"},  // an empty localised value does not count
        {"fr_FR", "Plain"},
        {"", "Plain"},
    };
    for (const auto& [locale, name] : cases) EXPECT_EQ(LocalisedName(e, locale), name) << locale;
    // The first element is the name without a locale. With it gone, an unmatched locale gives an
    // empty string, not a name in some other language.
    e.names.erase(e.names.begin());
    EXPECT_EQ(LocalisedName(e, "fr"), "");
}

TEST_F(ProgramNamesTest, NamesFromEntriesInTheLocale) {
    const std::string editor = Program("bin/editor");
    const std::string viewer = Program("bin/viewer");
    const std::string tool = Program("libexec/tool");
    const std::string real = Program("libexec/real-player");
    // The entry starts the link, yet the file behind it must get the name as well: both paths are
    // asked for below and both give "Player".
    std::filesystem::create_symlink(real, Path("bin/player"));
    Entry("apps1/editor.desktop", "Name=Editor\nName[cs]=Editor textu\nExec=editor %F\n");
    Entry("apps1/viewer.desktop", "Name=Viewer\nName[de]=Betrachter\nExec=\"viewer\" --view\n");
    // The wrapper in Exec does not exist, so the tool can get its name through TryExec alone.
    Entry("apps2/tool.desktop", "Name=Tool\nTryExec=" + tool + "\nExec=/nowhere/wrapper %u\n");
    Entry("apps2/player.desktop", "Name=Player\nExec=player\n");
    const std::string other = Program("bin/other");

    ProgramNames names(Options());
    // The viewer has a German name but no Czech one and falls back to its plain name. A program
    // without an entry, a missing file and a folder all give an empty name, not an error.
    const std::pair<std::string, std::string> cases[] = {
        {editor, "Editor textu"},
        {viewer, "Viewer"},
        {tool, "Tool"},
        {real, "Player"},
        {Path("bin/player"), "Player"},
        {other, ""},
        {Path("bin/missing"), ""},
        {Path("bin"), ""},
    };
    for (const auto& [exe, name] : cases) {
        const ProgramName n = Ready(names, exe);
        EXPECT_EQ(n.name, name) << exe;
        EXPECT_EQ(n.version, "") << exe;
        EXPECT_FALSE(n.interpreter) << exe;
    }
    // The arguments of a program that is no interpreter change nothing.
    EXPECT_EQ(Ready(names, editor, {"editor", "notes.txt"}, "/w").name, "Editor textu");

    // de_AT falls back to "de" for the viewer; the editor has only a Czech name besides the plain
    // one, so the plain one is shown.
    ProgramNames german(Options("de_AT.UTF-8"));
    EXPECT_EQ(Ready(german, editor).name, "Editor");
    EXPECT_EQ(Ready(german, viewer).name, "Betrachter");
}

// Each program here stands for one rule, and its entry would name it if that rule were not kept.
// An empty name below therefore means that the entry was passed over.
TEST_F(ProgramNamesTest, WhichEntryCounts) {
    const std::string mail = Program("bin/mail");
    const std::string hidden = Program("bin/hidden");
    const std::string shadowed = Program("bin/shadowed");
    const std::string link = Program("bin/link");
    const std::string nonapp = Program("bin/nonapp");
    // The entry with arguments comes first in the folder, yet the plain one wins.
    Entry("apps1/a-compose.desktop", "Name=Compose\nExec=mail --compose %u\n");
    // "%u" is no argument of its own, so this entry and c-mail both start the program plainly.
    // Between equals the one in apps1 wins.
    Entry("apps1/b-mail.desktop", "Name=Mail\nExec=mail %u\n");
    Entry("apps2/c-mail.desktop", "Name=Mail elsewhere\nExec=mail\n");
    Entry("apps1/hidden.desktop", "Name=Hidden\nExec=hidden\nHidden=true\n");
    // The entry in apps2 starts the program without arguments and would win on that ground. It
    // must not, because the same id in apps1 hides it before the two could be compared.
    Entry("apps1/shadow.desktop", "Name=First\nExec=shadowed --first\n");
    Entry("apps2/shadow.desktop", "Name=Second\nExec=shadowed\n");
    test::WriteFile(Path("apps1/link.desktop.txt"), "[Desktop Entry]\nName=Not an entry\n");
    Entry("apps1/sub/link.desktop", "Name=In a subfolder\nExec=" + link + "\n");
    // The Exec line does match bin/nonapp; Type=Link is what keeps the name away.
    test::WriteFile(Path("apps1/nonapp.desktop"),
                    "[Desktop Entry]\nType=Link\nName=L\nExec=nonapp\n");
    // The s suffix keeps the leading NUL byte, where a plain literal would end at once and leave
    // an empty file. No check names this entry: it is here so that the others are read in spite of
    // it.
    test::WriteFile(Path("apps1/garbage.desktop"), "\x00\xff[Desktop Entry\n=\n[\n"s);
    const std::string themed = Program("bin/themed");
    // "env" and the assignments after it are passed over, which leaves "themed" as the program
    // started.
    Entry("apps1/themed.desktop", "Name=Themed\nExec=env GTK_THEME=Dark LANG=C themed %U\n");
    const std::string huge = Program("bin/huge");
    // The comment alone is 1 << 20 = 1048576 bytes, which takes the file over one mebibyte. It is
    // refused whole, although Name and Exec stand at its start.
    Entry("apps1/huge.desktop",
          "Name=Huge\nExec=huge\nComment=" + std::string(1 << 20, 'x') + "\n");
    const std::string linked = Program("bin/linked");
    Entry("elsewhere/linked.desktop", "Name=Through a linked folder\nExec=linked\n");
    ::chmod(Path("elsewhere").c_str(), 0755);
    // The folder behind the link has mode 0755, so write access for others cannot be what keeps
    // its entry out.
    std::filesystem::create_directory_symlink(Path("elsewhere"), Path("apps1/sub/linked"));

    ProgramNames names(Options());
    EXPECT_EQ(Ready(names, mail).name, "Mail");
    EXPECT_EQ(Ready(names, hidden).name, "");
    EXPECT_EQ(Ready(names, shadowed).name, "First");  // apps2's entry of that id is hidden
    EXPECT_EQ(Ready(names, link).name, "In a subfolder");
    EXPECT_EQ(Ready(names, nonapp).name, "");
    EXPECT_EQ(Ready(names, themed).name, "Themed");
    EXPECT_EQ(Ready(names, huge).name, "");
    // A linked folder inside an application folder is not followed.
    EXPECT_EQ(Ready(names, linked).name, "");
}

// Trust on its own, as a user who is not root meets it: the folders of the
// entries are that user's, named as the trusted owner.
TEST(NamesEntryTrust, NobodyElseMayWriteTheEntryOrAFolderAboveIt) {
    test::TempFolder folder;
    const std::string base = folder.path();
    // Parents stand before their subfolders, and the base gets a fixed mode too, since it lies
    // above each entry.
    const std::pair<const char*, mode_t> dirs[] = {
        {"", 0755},
        {"/ok", 0755},
        {"/open", 0777},
        {"/open-sticky", 01777},
        {"/sticky-above", 01777},
        {"/sticky-above/sub", 0755},
        {"/open-above", 0777},
        {"/open-above/sub", 0755},
    };
    for (const auto& [dir, mode] : dirs) {
        std::filesystem::create_directories(base + dir);
        // The mode is set apart from the creation because the umask could take away the very write
        // bits these cases are about.
        ASSERT_EQ(::chmod((base + dir).c_str(), mode), 0) << dir;
    }
    // In a sticky folder others cannot rename or remove a subfolder that is not theirs, so one
    // further up does no harm. In the entry's own folder they could still add files, so there the
    // sticky bit does not help.
    const std::pair<const char*, bool> cases[] = {
        {"/ok/e.desktop", true},
        {"/open/e.desktop", false},
        {"/open-sticky/e.desktop", false},  // a sticky folder of its own is no excuse
        {"/sticky-above/sub/e.desktop", true},
        {"/open-above/sub/e.desktop", false},
    };
    // The owner is whoever runs the test, so the modes alone decide and no root is needed. With
    // the check off, the same files all pass.
    names::EntryTrust strict(true, ::geteuid()), off(false, ::geteuid());
    for (const auto& [rel, trusted] : cases) {
        const std::string path = base + rel;
        test::WriteFile(path, "[Desktop Entry]\n");
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(strict.File(path, st), trusted) << rel;
        EXPECT_TRUE(off.File(path, st)) << rel;
        // Writable by its group or by all, the entry itself never counts.
        for (const mode_t mode : {0664, 0646}) {
            ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            // Read anew after each chmod, since the old st would still hold 0644.
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_FALSE(strict.File(path, st)) << rel << " " << std::oct << mode;
        }
    }
    // Another user's program folder does not pass as the trusted owner's.
    if (::geteuid() != 0) {
        names::EntryTrust rootOnly(true, 0);
        const std::string path = base + "/ok/e.desktop";
        // The loop above left the file at 0646, which would be refused for its mode; back at 0644,
        // only the owner is left as a reason.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(rootOnly.File(path, st));
    }
}

// Four entries each break one rule and the fifth breaks none, so a refusal can be traced to its
// cause.
TEST_F(ProgramNamesTest, OnlyEntriesNobodyElseCanChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    std::filesystem::create_directories(Path("apps1/open"));
    std::filesystem::create_directories(Path("elsewhere-open"));
    ::chmod(Path("apps1/open").c_str(), 0777);
    ::chmod(Path("elsewhere-open").c_str(), 0777);
    const std::string a = Program("bin/in-open-folder");
    const std::string b = Program("bin/foreign-file");
    const std::string c = Program("bin/group-writable");
    const std::string d = Program("bin/linked-away");
    const std::string e = Program("bin/fine");
    Entry("apps1/open/a.desktop", "Name=A\nExec=in-open-folder\n");
    Entry("apps1/b.desktop", "Name=B\nExec=foreign-file\n");
    // The mode is left alone: a file that belongs to somebody else is refused because its owner
    // can change it at will.
    ASSERT_EQ(::chown(Path("apps1/b.desktop").c_str(), 65534, 65534), 0);
    Entry("apps1/c.desktop", "Name=C\nExec=group-writable\n");
    ::chmod(Path("apps1/c.desktop").c_str(), 0664);
    Entry("elsewhere-open/d.desktop", "Name=D\nExec=linked-away\n");
    // The link lies directly in apps1, but its target lies in a folder open to all. Whoever can
    // replace the target can change the name, so the target's folder has to count.
    std::filesystem::create_symlink(Path("elsewhere-open/d.desktop"), Path("apps1/d.desktop"));
    Entry("apps2/e.desktop", "Name=E\nExec=fine\n");

    ProgramNames::Options o = Options();
    o.trustedOwner = 0;
    ProgramNames strict(o);
    for (const auto& exe : {a, b, c, d}) EXPECT_EQ(Ready(strict, exe).name, "") << exe;
    EXPECT_EQ(Ready(strict, e).name, "E");

    // The same entries do name their programs when nobody's rights are asked.
    o.requireRootOwned = false;
    ProgramNames lax(o);
    // Getting all four names here shows that the Exec lines do match their programs, so the empty
    // names above came from the rights alone.
    const std::pair<std::string, std::string> named[] = {{a, "A"}, {b, "B"}, {c, "C"}, {d, "D"}};
    for (const auto& [exe, name] : named) EXPECT_EQ(Ready(lax, exe).name, name) << exe;
}

}  // namespace
}  // namespace ov
