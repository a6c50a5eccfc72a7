// Tests of the POSIX temporary-file services: the temporary folder, names made by exclusive
// creation (never an existing file), and copies that replace their target whole or not at all.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Runs GetTempPathW, GetTempFileNameW and CopyFileW on real folders, then looks at the disk
// through POSIX calls, so a test checks what was left behind as well as what was returned. ListDir
// leaves out "." and ".." and sorts the rest, since readdir promises no order; tests can then
// compare whole listings. A folder that cannot be opened lists as empty. One fixture guards
// TMPDIR, which belongs to the whole process, and the other prepares a source file to copy. The
// listings also rely on TempDir() being empty when a test starts.
std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* handle = opendir(dir.c_str());
    if (!handle) return names;
    while (struct dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

// Upper case and without leading zeros, as the numbers stand in the file names: 0x2F0A gives
// "2F0A" and 1 gives "1".
std::string Hex(unsigned number) {
    char text[16];
    snprintf(text, sizeof text, "%X", number);
    return text;
}

// Sets TMPDIR for one test and puts the old value back afterwards.
class TempPathTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        const char* old = getenv("TMPDIR");
        // Tells an unset variable from an empty one, so that TearDown can restore either.
        hadOld = old != nullptr;
        // Copied because a later setenv may invalidate the pointer that getenv returned.
        if (old) oldValue = old;
    }
    void TearDown() override {
        if (hadOld) {
            setenv("TMPDIR", oldValue.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        LeakCheckedTest::TearDown();
    }
    bool hadOld = false;
    std::string oldValue;
};

TEST_F(TempPathTest, FolderFromTmpdirWithTrailingSlash) {
    struct Case {
        const char* tmpdir;  // null: unset
        const char* expected;
    } cases[] = {
        {"/var/spool/x", "/var/spool/x/"},
        {"/var/spool/x/", "/var/spool/x/"},
        {"/srv/d\xc3\xa9j\xc3\xa0", "/srv/d\xc3\xa9j\xc3\xa0/"},  // UTF-8 in, UTF-16 out
        {"", "/tmp/"},
        {nullptr, "/tmp/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
        if (c.tmpdir) {
            setenv("TMPDIR", c.tmpdir, 1);
        } else {
            unsetenv("TMPDIR");
        }
        WCHAR buffer[MAX_PATH];
        DWORD length = GetTempPathW(MAX_PATH, buffer);
        WideString expected = ToWide(c.expected);
        // On success the length leaves out the terminator: "/var/spool/x" has 12 units and gives
        // 13 with the added slash.
        EXPECT_EQ(length, expected.size());
        EXPECT_EQ(WideString(buffer), expected);
    }
}

TEST_F(TempPathTest, TooSmallBufferGetsTheSizeNeededAndIsLeftAlone) {
    setenv("TMPDIR", "/abc", 1);  // "/abc/" and its terminator: 6
    // Filled with x, so that any write by a call that fails would show.
    WCHAR buffer[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', 0};
    // One unit short: the five of "/abc/" fit, but the terminator does not. The size needed
    // includes the terminator, while the length returned on success does not, hence 6 here and 5
    // below.
    EXPECT_EQ(GetTempPathW(5, buffer), 6u);
    EXPECT_EQ(WideString(buffer), u"xxxxxxx");
    // With size 0 the call is a pure size query and needs no buffer.
    EXPECT_EQ(GetTempPathW(0, nullptr), 6u);
    EXPECT_EQ(GetTempPathW(6, buffer), 5u);
    EXPECT_EQ(WideString(buffer), u"/abc/");
}

TEST_F(LeakCheckedTest, TempFileNameCreatesAnEmptyFileOfTheWindowsForm) {
    std::string dir = TempDir();
    std::set<std::string> names;
    for (int i = 0; i < 20; i++) {
        WCHAR name[MAX_PATH];
        UINT number = GetTempFileNameW(ToWide(dir).c_str(), u"QVXYZ", 0, name);
        // 0 means failure, so it can never be the number of a file.
        ASSERT_NE(number, 0u);
        ASSERT_LE(number, 0xFFFFu);
        // The folder gets its separator; only three characters of the prefix are used.
        std::string expected = dir + "/QVX" + Hex(number) + ".tmp";
        EXPECT_EQ(FromWide(name), expected);
        EXPECT_TRUE(FileExists(expected));
        EXPECT_TRUE(ReadFileBytes(expected).empty());
        names.insert(expected);
    }
    // The set proves the 20 names distinct, and the listing proves that no other file was left in
    // the folder.
    EXPECT_EQ(names.size(), 20u);
    EXPECT_EQ(ListDir(dir).size(), 20u);
}

TEST_F(LeakCheckedTest, TempFileNameWithCallersNumberOnlyNamesTheFile) {
    // This folder already ends in a slash, which must not be doubled.
    std::string dir = TempDir() + "/";
    WCHAR name[MAX_PATH];
    // The number comes back whole although the name uses only part of it: 0x1ABCD gives ABCD.
    EXPECT_EQ(GetTempFileNameW(ToWide(dir).c_str(), u"QV", 0x1ABCD, name), 0x1ABCDu);
    EXPECT_EQ(FromWide(name), dir + "QVABCD.tmp");  // the low 16 bits
    // With a number from the caller no file is created, so the name may be one that is already in
    // use.
    EXPECT_TRUE(ListDir(TempDir()).empty());
}

TEST_F(LeakCheckedTest, TempFileNameFailsWhereNoFileCanBeMade) {
    WCHAR name[MAX_PATH];
    std::string missing = TempDir() + "/no/such/folder";
    EXPECT_EQ(GetTempFileNameW(ToWide(missing).c_str(), u"QV", 0, name), 0u);
    EXPECT_EQ(GetTempFileNameW(u"", u"QV", 0, name), 0u);
    EXPECT_EQ(GetTempFileNameW(nullptr, u"QV", 0, name), 0u);
    // This folder name alone is longer than the MAX_PATH units that the result buffer holds.
    std::string tooLong = TempDir() + "/" + std::string(300, 'd');
    EXPECT_EQ(GetTempFileNameW(ToWide(tooLong).c_str(), u"QV", 0, name), 0u);
}

// Every name but one already taken: the search steps over the existing files without touching
// them and takes the free one; with none free it gives up instead of reusing a name.
TEST_F(LeakCheckedTest, TempFileNameNeverTakesAnExistingFile) {
    std::string dir = TempDir();
    const unsigned freeNumber = 0x2F0A;
    for (unsigned number = 1; number <= 0xFFFF; number++) {
        if (number == freeNumber) continue;
        std::string path = dir + "/QV" + Hex(number) + ".tmp";
        // O_EXCL makes the open fail if the name exists, so the setup itself would notice a folder
        // that was not empty.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, "keep", 4), 4);
        close(fd);
    }
    WCHAR name[MAX_PATH];
    // Wherever the search starts, it has to come round to the only free number.
    EXPECT_EQ(GetTempFileNameW(ToWide(dir).c_str(), u"QV", 0, name), freeNumber);
    EXPECT_EQ(FromWide(name), dir + "/QV" + Hex(freeNumber) + ".tmp");
    // The call before created the last free file, so now all 65535 names are taken.
    EXPECT_EQ(GetTempFileNameW(ToWide(dir).c_str(), u"QV", 0, name), 0u);
    // The lowest and the highest number stand for the rest: their contents must be as written.
    EXPECT_EQ(ReadFileBytes(dir + "/QV1.tmp"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadFileBytes(dir + "/QVFFFF.tmp"), (Bytes{'k', 'e', 'e', 'p'}));
}

class CopyFileTest : public LeakCheckedTest {
protected:
    // Only the source is written. The target is just a path, so a test decides whether it exists
    // beforehand.
    void SetUp() override {
        LeakCheckedTest::SetUp();
        source = TempPath("source.gif");
        target = TempPath("target.gif");
        WriteFileBytes(source, newBytes);
    }
    BOOL Copy(const std::string& from, const std::string& to, BOOL failIfExists) {
        return CopyFileW(ToWide(from).c_str(), ToWide(to).c_str(), failIfExists);
    }
    std::string source, target;
    // Far longer than oldBytes and of one repeated value, so a target replaced only in part equals
    // neither.
    Bytes newBytes = Bytes(200000, 0x47);
    Bytes oldBytes = Bytes{'o', 'l', 'd'};
};

TEST_F(CopyFileTest, ReplacesTheTargetWholeAndKeepsItsPermissions) {
    WriteFileBytes(target, oldBytes);
    // The two modes differ, so the result shows which file it was taken from.
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(chmod(source.c_str(), 0600), 0);
    EXPECT_TRUE(Copy(source, target, FALSE));
    EXPECT_EQ(ReadFileBytes(target), newBytes);
    EXPECT_EQ(ReadFileBytes(source), newBytes);
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // Nothing is left beside the target.
    EXPECT_EQ(ListDir(TempDir()), (std::vector<std::string>{"source.gif", "target.gif"}));
}

TEST_F(CopyFileTest, MakesAMissingTargetAsEveryNewFileIsMade) {
    // The source is often a private temporary file: its 0600 must not pass to the target.
    ASSERT_EQ(chmod(source.c_str(), 0600), 0);
    // The mask decides the mode of a new file: 0666 without 022 is 0644. It holds for the whole
    // process, so it is put back before an ASSERT could leave the test.
    mode_t mask = umask(022);
    EXPECT_TRUE(Copy(source, target, TRUE));
    umask(mask);
    EXPECT_EQ(ReadFileBytes(target), newBytes);
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(ListDir(TempDir()).size(), 2u);
}

TEST_F(CopyFileTest, FailuresLeaveTheTargetAsItWas) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        BOOL failIfExists;
    } cases[] = {
        {"target exists", source, target, TRUE},
        {"no source", TempPath("missing.gif"), target, FALSE},
        {"source is a folder", TempDir(), target, FALSE},
        {"target folder missing", source, TempPath("no/such/folder/target.gif"), FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh in each round, so that damage done by one case cannot hide in the next.
        WriteFileBytes(target, oldBytes);
        EXPECT_FALSE(Copy(c.from, c.to, c.failIfExists));
        EXPECT_EQ(ReadFileBytes(target), oldBytes);
        // A half-made copy left in the folder would show up here as a third name.
        EXPECT_EQ(ListDir(TempDir()), (std::vector<std::string>{"source.gif", "target.gif"}));
    }
}

TEST_F(CopyFileTest, PathsAreUtf16) {
    // The last character takes four bytes in UTF-8 but two units in UTF-16, so the path also tests
    // surrogate pairs.
    std::string wideTarget = TempPath("\xc3\xa9t\xc3\xa9-\xf0\x9f\x98\x80.gif");  // été-😀
    EXPECT_TRUE(Copy(source, wideTarget, FALSE));
    EXPECT_EQ(ReadFileBytes(wideTarget), newBytes);
    // Half a surrogate pair has no UTF-8 form, so there is no file name to make from it and the
    // copy has to fail.
    const WCHAR unpaired[] = {u'/', 0xD800, u'x', 0};
    EXPECT_FALSE(CopyFileW(ToWide(source).c_str(), unpaired, FALSE));
    EXPECT_FALSE(CopyFileW(nullptr, ToWide(target).c_str(), FALSE));
}

}  // namespace
