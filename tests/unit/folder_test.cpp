// Data folders: which names reach which files, for reading and for writing.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include "platform/file_replace.h"
#include "platform/folder.h"
#include "test_files.h"

namespace {

// A scratch tree:  root/outside.txt   root/data/ (the folder)
//   data/list.cfg   data/sub/deep.cfg   data/dir/   data/fifo   data/null
//   data/out -> ../outside.txt   data/in -> list.cfg   data/subout -> ..
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/folderXXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns it; root copies it into a
        // std::string, so nothing depends on tmpl after SetUp returns.
        root = mkdtemp(tmpl);
        dir = root + "/data";
        // The call must create both data and data/sub, because the writes below put files straight
        // into each of them.
        ASSERT_TRUE(MakeDataFolder(dir + "/sub"));
        mkdir((dir + "/dir").c_str(), 0700);
        WriteAll(root + "/outside.txt", "outside");
        WriteAll(dir + "/list.cfg", "inside");
        WriteAll(dir + "/sub/deep.cfg", "deep");
        // The fifo stands for a name that is neither a file nor a directory; opening it for
        // reading could block, and both tests expect FOLDER_NOT_REGULAR for it.
        mkfifo((dir + "/fifo").c_str(), 0600);
        // A device node needs CAP_MKNOD; without it that row is skipped.
        haveDevice = mknod((dir + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        // Link targets resolve from the link's own directory: out reaches root/outside.txt, in
        // reaches data/list.cfg, and subout reaches root itself.
        symlink("../outside.txt", (dir + "/out").c_str());
        symlink("list.cfg", (dir + "/in").c_str());
        symlink("..", (dir + "/subout").c_str());
    }
    // rm -rf removes the whole scratch tree, root and data both, after each test.
    void TearDown() override { system(("rm -rf " + root).c_str()); }
    std::string root, dir;
    bool haveDevice = false;
};

TEST_F(DataFolder, NamesResolveOnlyToRegularFilesInside)
{
    // A null content means only the error code is checked, because what out holds after a refusal
    // is not asserted.
    struct Case { const char *what; std::string name; FolderError expect; const char *content; };
    const Case cases[] = {
        {"name", "list.cfg", FOLDER_OK, "inside"},
        {"relative path", "sub/deep.cfg", FOLDER_OK, "deep"},
        {"dot components", "./sub/./deep.cfg", FOLDER_OK, "deep"},
        {"absolute inside", dir + "/sub/deep.cfg", FOLDER_OK, "deep"},
        {"absolute with doubled slash", dir + "//list.cfg", FOLDER_OK, "inside"},
        {"link inside", "in", FOLDER_OK, "inside"},
        {"missing", "nothing.cfg", FOLDER_MISSING, nullptr},
        {"absolute outside", root + "/outside.txt", FOLDER_OUTSIDE, nullptr},
        {"system file", "/etc/services", FOLDER_OUTSIDE, nullptr},
        {"dot-dot", "../outside.txt", FOLDER_OUTSIDE, nullptr},
        {"dot-dot inside", "sub/../list.cfg", FOLDER_OUTSIDE, nullptr},
        {"absolute dot-dot", dir + "/../outside.txt", FOLDER_OUTSIDE, nullptr},
        {"link out", "out", FOLDER_OUTSIDE, nullptr},
        {"link to parent", "subout/outside.txt", FOLDER_OUTSIDE, nullptr},
        {"folder itself", dir, FOLDER_OUTSIDE, nullptr},
        {"empty", "", FOLDER_OUTSIDE, nullptr},
        {"zero byte", std::string("list.cfg\0x", 10), FOLDER_OUTSIDE, nullptr},
        {"too long", std::string(5000, 'a'), FOLDER_OUTSIDE, nullptr},
        {"component too long", std::string(300, 'a'), FOLDER_OUTSIDE, nullptr},
        {"directory", "dir", FOLDER_NOT_REGULAR, nullptr},
        {"fifo", "fifo", FOLDER_NOT_REGULAR, nullptr},
        {"device", "null", FOLDER_NOT_REGULAR, nullptr},
        {"larger than the limit", "sub/deep.cfg", FOLDER_TOO_LARGE, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without CAP_MKNOD no node named null exists, and the row would report FOLDER_MISSING
        // instead of FOLDER_NOT_REGULAR.
        if (std::string(c.what) == "device" && !haveDevice)
            continue;
        // The 3-byte limit is below the 4 bytes of deep.cfg, so the same name that reads fine in
        // an earlier row must now fail with FOLDER_TOO_LARGE.
        uint64_t limit = std::string(c.what) == "larger than the limit" ? 3 : 1000;
        std::string out = "untouched";
        // Both outputs start as values the call has to overwrite; a call that returns without
        // setting why would leave FOLDER_IO and fail every row.
        FolderError why = FOLDER_IO;
        bool ok = ReadFolderFile(dir, c.name, limit, &out, &why);
        EXPECT_EQ(c.expect, why);
        EXPECT_EQ(c.expect == FOLDER_OK, ok);
        if (c.content) {
            EXPECT_EQ(c.content, out);
        }
    }
    // Even after all those refused names, the file outside the folder must still hold its original
    // bytes.
    EXPECT_EQ("outside", ReadAll(root + "/outside.txt"));
}

TEST_F(DataFolder, WritesReplaceRegularFilesInsideAndNothingElse)
{
    struct Case { const char *what; std::string name; FolderError expect; std::string check; };
    // The rows run in order, so "existing file" overwrites list.cfg. Unlike reading, writing
    // through the in link is refused even though it stays inside. A link reached on the way
    // (subout) gives FOLDER_OUTSIDE, while a link as the last name gives FOLDER_NOT_REGULAR.
    const Case cases[] = {
        {"new name", "new.cfg", FOLDER_OK, dir + "/new.cfg"},
        {"existing file", "list.cfg", FOLDER_OK, dir + "/list.cfg"},
        {"absolute inside", dir + "/sub/deep.cfg", FOLDER_OK, dir + "/sub/deep.cfg"},
        {"absolute outside", root + "/outside.txt", FOLDER_OUTSIDE, ""},
        {"dot-dot", "../outside.txt", FOLDER_OUTSIDE, ""},
        {"link out", "out", FOLDER_NOT_REGULAR, ""},
        {"link inside", "in", FOLDER_NOT_REGULAR, ""},
        {"through a link to the parent", "subout/outside.txt", FOLDER_OUTSIDE, ""},
        {"directory", "dir", FOLDER_NOT_REGULAR, ""},
        {"fifo", "fifo", FOLDER_NOT_REGULAR, ""},
        {"missing subfolder", "none/x.cfg", FOLDER_MISSING, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FolderError why = FOLDER_IO;
        // Every row writes the same bytes, so reading check back proves the write landed at that
        // exact path.
        bool ok = WriteFolderFile(dir, c.name, "new bytes", &why);
        EXPECT_EQ(c.expect, why);
        EXPECT_EQ(c.expect == FOLDER_OK, ok);
        if (!c.check.empty()) {
            EXPECT_EQ("new bytes", ReadAll(c.check));
        }
    }
    // Nothing outside changed, the links are still links, no temporary file stayed.
    EXPECT_EQ("outside", ReadAll(root + "/outside.txt"));
    struct stat st;
    // lstat does not follow the link, so it shows that out is still a link rather than a file
    // written in its place.
    ASSERT_EQ(0, lstat((dir + "/out").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, lstat((dir + "/fifo").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::vector<FolderEntry> entries;
    ASSERT_TRUE(ListFolder(dir, &entries));
    std::vector<std::string> names;
    for (const FolderEntry &e : entries)
        names.push_back(e.name);
    // Only the two regular files at the top level may be listed, so the subfolder, dir, the fifo,
    // the links and any leftover temporary file must all be absent.
    EXPECT_EQ((std::vector<std::string>{"list.cfg", "new.cfg"}), names);
}

TEST_F(DataFolder, RelativeFolderAcceptsItsAbsoluteForms)
{
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // From root, the folder named "data" is relative, so absolute names under it must be mapped
    // back onto it.
    ASSERT_EQ(0, chdir(root.c_str()));
    std::string rel;
    EXPECT_TRUE(FolderRelativeName("data", root + "/data/sub/deep.cfg", &rel));
    EXPECT_EQ("sub/deep.cfg", rel);
    // database shares the text prefix data but is a different directory, so the prefix must end on
    // a path component.
    EXPECT_FALSE(FolderRelativeName("data", root + "/database/x", &rel));
    // The doubled slash is collapsed and the result is absolute; a name that leads outside gives
    // an empty string.
    EXPECT_EQ(dir + "/sub/deep.cfg", FolderFilePath("data", "sub//deep.cfg"));
    EXPECT_EQ("", FolderFilePath("data", "../outside.txt"));
    // The original working directory is restored so that later tests in the same process are not
    // run from root.
    ASSERT_EQ(0, chdir(cwd));
}

TEST_F(DataFolder, MissingFolderIsCreated)
{
    std::string fresh = root + "/new/lists";
    FolderError why;
    // Neither new nor lists exists yet, so both levels must be created before the file is written.
    ASSERT_TRUE(WriteFolderFile(fresh, "a.cfg", "x", &why));
    EXPECT_EQ("x", ReadAll(fresh + "/a.cfg"));
}

// A writer that used a fixed temporary name would follow a link planted there.
TEST_F(DataFolder, ReplaceNeverWritesThroughAPlantedLink)
{
    std::string target = dir + "/define.ecf";
    WriteAll(target, "old settings");
    chmod(target.c_str(), 0640);
    // A link sits at the name target plus .tmp, pointing at the outside file.
    symlink((root + "/outside.txt").c_str(), (target + ".tmp").c_str());
    ASSERT_TRUE(ReplaceFileBytes(target, "new settings"));
    EXPECT_EQ("new settings", ReadAll(target));
    EXPECT_EQ("outside", ReadAll(root + "/outside.txt"));
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    // 07777 keeps only the permission bits, so this checks that the 0640 mode set above survives
    // the replacement.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    // A link in the file's own place is replaced, its target left alone.
    std::string linked = dir + "/linked.ecf";
    symlink((root + "/outside.txt").c_str(), linked.c_str());
    ASSERT_TRUE(ReplaceFileBytes(linked, "mine"));
    EXPECT_EQ("outside", ReadAll(root + "/outside.txt"));
    ASSERT_EQ(0, lstat(linked.c_str(), &st));
    // After the replacement, the name itself is a regular file and is no longer a link.
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Older kernels resolve by walking: every link is refused there, also one
// that stays inside, and nothing leads out.
TEST_F(DataFolder, WalkWithoutOpenat2FollowsNoLink)
{
    // The walk starts from an open directory descriptor and not from a path, so each name is taken
    // relative to this descriptor.
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    struct Case { const char *name; bool opens; };
    const Case cases[] = {
        {"list.cfg", true}, {"sub/deep.cfg", true}, {"./sub//deep.cfg", true},
        {"in", false}, {"out", false}, {"subout/outside.txt", false}, {"../outside.txt", false},
        {"sub/../list.cfg", false}, {"nothing.cfg", false}, {"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = OpenBeneathByWalk(dirfd, c.name, O_RDONLY | O_NONBLOCK);
        // Only the three plain names open. The in link is refused even though it points inside,
        // and so are .., missing and empty names.
        EXPECT_EQ(c.opens, fd >= 0);
        if (fd >= 0)
            close(fd);
    }
    close(dirfd);
}

}  // namespace
