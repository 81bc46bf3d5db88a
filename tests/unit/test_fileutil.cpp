// File and text utilities, checked against real files and Python's own
// line splitting and UTF-8 decoding.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <SDL.h>
#include <physfs.h>

#include "core/fileutil.h"
#include "support/files.h"
#include "support/oracle.h"

namespace fs = std::filesystem;

namespace {

// Iterating as unsigned char keeps c >> 4 within 0 to 15. As a signed char, 0xEF would be negative
// and index before the table; here it gives 14 and 15, "ef".
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(const std::string &h)
{
    std::string out;
    // Takes two digits at a time, "610d" becoming the bytes 61 and 0D. A lone digit at the end is
    // ignored, and an empty string gives an empty result.
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    }
    return out;
}

void spit(const fs::path &p, const std::string &bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Runs a Python program with the given argument; returns its stdout.
std::string python(const std::string &program, const std::string &arg)
{
    // The process id in the name keeps test programs running side by side from overwriting each
    // other's script. The argument is put between single quotes for the shell, so it must not
    // contain one itself.
    const fs::path script = fs::temp_directory_path() / ("bramble_fileutil_" + std::to_string(getpid()) + ".py");
    spit(script, program);
    const std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + arg + "'";
    int status = 0;
    const std::string out = support::run_command(cmd, &status);
    if (status != -1) {
        EXPECT_EQ(status, 0) << "python failed: " << program;
    }
    fs::remove(script);
    return out;
}

// Gives each test a scratch folder that is both mounted in PhysFS and set as its write directory.
// A test can thus write a file natively under dir and read it through the functions under test by
// its relative name, or the other way round.
class FileUtil : public ::testing::Test {
protected:
    fs::path dir;

    // PhysFS state belongs to the process and a second PHYSFS_init fails, so it is started only if
    // nothing else in this program has done so.
    static void SetUpTestSuite() { ASSERT_TRUE(PHYSFS_isInit() || PHYSFS_init(NULL)); }

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/bramble_fileutil_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_TRUE(PHYSFS_mount(dir.c_str(), NULL, 0)) << PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
        ASSERT_TRUE(PHYSFS_setWriteDir(dir.c_str()));
    }

    void TearDown() override
    {
        // PhysFS gives up the folder before it is deleted, so the next test does not search or
        // write in a path that no longer exists.
        PHYSFS_unmount(dir.c_str());
        PHYSFS_setWriteDir(NULL);
        fs::remove_all(dir);
    }

    std::vector<std::string> split(const std::string &contents)
    {
        spit(dir / "lines.txt", contents);
        // A start value no test file could produce by accident, so the function must set the count
        // itself.
        uint64_t count = 12345;
        char **lines = split_textfile_into_lines("lines.txt", &count);
        std::vector<std::string> out;
        if (!lines) {
            ADD_FAILURE() << "split failed";
            return out;
        }
        for (uint64_t i = 0; i < count; i++) {
            out.push_back(lines[i]);
        }
        // The array ends with a null pointer just past the counted lines, so callers can walk it
        // without the count. The lines are copied into out before the array is freed.
        EXPECT_EQ(lines[count], nullptr);
        free_split_textfile(lines);
        return out;
    }
};

// The expected pieces are worked out by Python instead of written by hand. The table mixes LF, CR
// and CRLF, with endings at the start, at the end and next to each other, where a splitter most
// easily counts one too many or too few.
TEST_F(FileUtil, LineSplittingMatchesPythonRegexSplit)
{
    const std::vector<std::string> table = {
        "",
        "a",
        "a\n",
        "a\r",
        "a\r\n",
        "\n",
        "\r",
        "\r\n",
        "\n\n",
        "\r\r",
        "\r\n\r\n",
        "\n\r",
        "a\r\nb\rc",
        "a\nb\n",
        "a\r\rb",
        "a\n\r\nb",
        "x=1\r\ny=2\r\n",
        "\xef\xbb\xbfk=v\n",
        "one\rtwo\nthree\r\nfour",
        "  spaced  \n\ttab\t",
        "\r\n\n\r\r\n",
    };
    // The pattern tries \r\n first, so a pair counts as one break. C marks each case and L each
    // piece, because an empty string has no hex digits and would otherwise vanish: "a\r\nb\rc"
    // goes out as C610d0a620d63 and comes back as L61,L62,L63, while an empty file gives C and
    // then L, one empty line.
    const char *program = R"(
import re, sys
for case in sys.argv[1].split(','):
    data = bytes.fromhex(case[1:])
    print(','.join('L' + p.hex() for p in re.split(rb'\r\n|\r|\n', data)))
)";
    std::string arg;
    for (const std::string &c : table) {
        arg += (arg.empty() ? "" : ",") + std::string("C") + hex(c);
    }
    std::istringstream expected(python(program, arg));
    for (const std::string &c : table) {
        std::string line;
        // Python prints one line per case in the order sent, so the two loops stay in step. Too
        // few lines, as after a failed run, stop the test here.
        ASSERT_TRUE(std::getline(expected, line));
        std::vector<std::string> want;
        std::istringstream pieces(line);
        std::string piece;
        while (std::getline(pieces, piece, ',')) {
            want.push_back(unhex(piece.substr(1)));
        }
        EXPECT_EQ(split(c), want) << "input " << hex(c);
    }
}

TEST_F(FileUtil, SplitOfMissingFileFails)
{
    // Starts away from zero to show that a failure also resets the count. The last call shows that
    // freeing a null array is allowed.
    uint64_t count = 7;
    EXPECT_EQ(split_textfile_into_lines("no/such/file.txt", &count), nullptr);
    EXPECT_EQ(count, 0u);
    free_split_textfile(NULL);
}

TEST_F(FileUtil, SplitGrowsPastManyLines)
{
    std::string contents;
    for (int i = 0; i < 5000; i++) {
        contents += "line" + std::to_string(i) + (i % 3 == 0 ? "\r\n" : i % 3 == 1 ? "\n" : "\r");
    }
    const std::vector<std::string> lines = split(contents);
    ASSERT_EQ(lines.size(), 5001u);
    EXPECT_EQ(lines[0], "line0");
    EXPECT_EQ(lines[4999], "line4999");
    EXPECT_EQ(lines[5000], "");
}

TEST_F(FileUtil, LoadfileReadsWholeFileWithNul)
{
    // The length is given because the literal contains a NUL; without it the string would stop
    // after "ab".
    std::string bytes("ab\0cd\xff", 6);
    spit(dir / "bin.dat", bytes);
    uint64_t len = 0;
    char *data = (char *)loadfile("bin.dat", &len);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(len, 6u);
    EXPECT_EQ(std::string(data, len), bytes);
    // One NUL follows the data and is not counted in the length, so text files can be used as C
    // strings.
    EXPECT_EQ(data[6], '\0');
    SDL_free(data);

    spit(dir / "empty.dat", "");
    len = 99;
    data = (char *)loadfile("empty.dat", &len);
    // An empty file is not a failure: it gives a buffer with length 0. A null result is kept for
    // files that cannot be read, such as the missing name and the folder below.
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(data[0], '\0');
    SDL_free(data);

    // The nonzero start shows that a failed load writes 0 to the length. The last call passes no
    // length pointer, which is allowed.
    len = 99;
    EXPECT_EQ(loadfile("missing.dat", &len), nullptr);
    EXPECT_EQ(len, 0u);
    fs::create_directory(dir / "folder");
    len = 99;
    EXPECT_EQ(loadfile("folder", &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(loadfile("missing.dat", NULL), nullptr);
}

TEST_F(FileUtil, KeyValueLines)
{
    // Three outcomes are told apart: valid with a key, valid without one for blank and comment
    // lines, and not valid for a line with no '=' or nothing before it.
    struct Case {
        const char *line;
        int valid;
        const char *key; // NULL: no key expected
        const char *value;
    };
    // The first '=' splits, so "  name =  a b = c  " gives "name" and "a b = c" with the outer
    // blanks removed. '#' and ';' start a comment only as the first visible character: "x # y" is
    // a key. A byte order mark is not blank and stays in the key.
    const Case table[] = {
        {"", 1, NULL, NULL},
        {" \t \t", 1, NULL, NULL},
        {"\r\n\f\v", 1, NULL, NULL},
        {"# a = b", 1, NULL, NULL},
        {"  ; x=1", 1, NULL, NULL},
        {";x=1", 1, NULL, NULL},
        {"  name =  a b = c  ", 1, "name", "a b = c"},
        {"x # y = 1", 1, "x # y", "1"},
        {"name=", 1, "name", ""},
        {"name =   \t", 1, "name", ""},
        {"k\t=\tv\r", 1, "k", "v"},
        {"\xef\xbb\xbfgameid=x", 1, "\xef\xbb\xbfgameid", "x"},
        {"=value", 0, NULL, NULL},
        {"   =value", 0, NULL, NULL},
        {"novalue", 0, NULL, NULL},
    };
    for (const Case &c : table) {
        // The function takes a writable line, which a literal is not, so each case gets a fresh
        // copy.
        std::string buf = c.line;
        // Not null, so the null expected for blank and comment lines must really be written by the
        // call.
        char *key = (char *)"sentinel";
        char *value = (char *)"sentinel";
        EXPECT_EQ(split_key_value_string(buf.data(), &key, &value), c.valid) << "line '" << c.line << "'";
        // Only the return value counts for a rejected line; nothing is promised here about key and
        // value.
        if (!c.valid) {
            continue;
        }
        if (!c.key) {
            EXPECT_EQ(key, nullptr) << c.line;
            EXPECT_EQ(value, nullptr) << c.line;
        } else {
            ASSERT_NE(key, nullptr) << c.line;
            ASSERT_NE(value, nullptr) << c.line;
            EXPECT_STREQ(key, c.key);
            EXPECT_STREQ(value, c.value);
        }
    }
}

TEST_F(FileUtil, NativeWriteCreatesFoldersAndFiles)
{
    // The folder g does not exist yet, so the first write has to create the base directory as well
    // as a and b.
    const fs::path game = dir / "g";
    ASSERT_TRUE(native_file_write(0, game.c_str(), "a/b/c.txt", "hello", 5));
    EXPECT_EQ(slurp(game / "a/b/c.txt"), "hello");
    struct stat st;
    ASSERT_EQ(stat((game / "a/b").c_str(), &st), 0);
    // Folders made along the way are open to their owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Appending keeps the five bytes already there, while the store call after it replaces all
    // eleven with one.
    EXPECT_TRUE(appendfile_write_override(game.c_str(), "a/b/c.txt", " world", 6));
    EXPECT_EQ(slurp(game / "a/b/c.txt"), "hello world");
    EXPECT_TRUE(storefile_write_override(game.c_str(), "a/b/c.txt", "x", 1));
    EXPECT_EQ(slurp(game / "a/b/c.txt"), "x");

    // Zero bytes, not appending: an empty file.
    EXPECT_TRUE(native_file_write(0, game.c_str(), "a/b/c.txt", NULL, 0));
    EXPECT_TRUE(fs::exists(game / "a/b/c.txt"));
    EXPECT_EQ(fs::file_size(game / "a/b/c.txt"), 0u);
    // An append of zero bytes still creates a missing file.
    EXPECT_TRUE(native_file_write(1, game.c_str(), "new.txt", "", 0));
    EXPECT_TRUE(fs::exists(game / "new.txt"));
}

TEST_F(FileUtil, NativeWriteStaysUnderItsDirectory)
{
    const fs::path game = dir / "g";
    fs::create_directory(game);
    const std::string outside = (dir / "outside.txt").string();
    // Covers climbing out, single dots, names ending in a dot component, the empty name and
    // absolute paths. "a/../../outside.txt" resolves from g to the same outside.txt as the first
    // entry.
    const char *refused[] = {
        "../outside.txt", "a/../../outside.txt",     "./x.txt", "a/./x.txt", "a/..", "..", ".", "",
        outside.c_str(),  "/tmp/bramble_escape.txt",
    };
    for (const char *rel : refused) {
        EXPECT_EQ(native_file_write(0, game.c_str(), rel, "bad", 3), 0) << rel;
    }
    // The return values alone would not show a write that happened before the refusal, so the
    // places these names lead to are checked as well.
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists("/tmp/bramble_escape.txt"));
    EXPECT_EQ(native_file_write(0, game.c_str(), NULL, "bad", 3), 0);
    // Dots inside a name are just part of it.
    EXPECT_TRUE(native_file_write(0, game.c_str(), "..hidden/.x..y", "ok", 2));
    EXPECT_EQ(slurp(game / "..hidden/.x..y"), "ok");
}

TEST_F(FileUtil, NativeWriteFailsWhenFileCannotBeMade)
{
    // First the target name is already a folder, then a plain file stands where a folder is
    // needed. Both must fail and not remove what is in the way.
    fs::create_directories(dir / "g/taken");
    EXPECT_EQ(native_file_write(0, (dir / "g").c_str(), "taken", "x", 1), 0);
    spit(dir / "g/plainfile", "x");
    EXPECT_EQ(native_file_write(0, (dir / "g").c_str(), "plainfile/inner.txt", "x", 1), 0);
}

TEST_F(FileUtil, NativeWriteRefusesPathsThroughSymbolicLinks)
{
    // Places links where a path can meet them: as the first folder, in a nested folder, and as the
    // final name, once to an existing file and once to a missing one. Following the last would
    // create new.txt outside the game folder.
    const fs::path game = dir / "g", elsewhere = dir / "elsewhere";
    fs::create_directories(game / "sub");
    fs::create_directories(elsewhere);
    spit(elsewhere / "target.txt", "keep");
    fs::create_directory_symlink(elsewhere, game / "link_out");
    fs::create_directory_symlink(elsewhere, game / "sub/nested_out");
    fs::create_symlink(elsewhere / "target.txt", game / "link_file");
    fs::create_symlink(elsewhere / "new.txt", game / "dangling");
    for (const char *rel :
         {"link_out/x.txt", "link_out/deeper/x.txt", "sub/nested_out/x.txt", "link_file", "dangling"}) {
        // Both modes are tried, since replacing puts a new file in place while appending adds to
        // an existing one, and each could follow a link in its own way.
        for (int append : {0, 1}) {
            EXPECT_EQ(native_file_write(append, game.c_str(), rel, "bad", 3), 0) << rel << " append " << append;
        }
    }
    EXPECT_EQ(slurp(elsewhere / "target.txt"), "keep");
    EXPECT_FALSE(fs::exists(elsewhere / "x.txt"));
    EXPECT_FALSE(fs::exists(elsewhere / "deeper"));
    EXPECT_FALSE(fs::exists(elsewhere / "new.txt"));
    // The link must be left as it was too: replacing it with a regular file would keep the target
    // intact but still count as a write.
    EXPECT_TRUE(fs::is_symlink(game / "link_file"));

    // The directory itself is the caller's and may be reached through a link.
    fs::create_directory_symlink(game, dir / "game_link");
    EXPECT_TRUE(native_file_write(0, (dir / "game_link").c_str(), "sub/ok.txt", "ok", 2));
    EXPECT_EQ(slurp(game / "sub/ok.txt"), "ok");
}

TEST_F(FileUtil, NativeWriteReplacesAFileWholeAndKeepsItsMode)
{
    const fs::path game = dir / "g";
    ASSERT_TRUE(native_file_write(0, game.c_str(), "save.txt", "first", 5));
    // Sets mode 0600 by hand, so the check below shows that the mode was carried over from the old
    // file and is not merely a default.
    fs::permissions(game / "save.txt", fs::perms::owner_read | fs::perms::owner_write);
    struct stat st1, st2;
    ASSERT_EQ(stat((game / "save.txt").c_str(), &st1), 0);
    ASSERT_TRUE(native_file_write(0, game.c_str(), "save.txt", "second", 6));
    ASSERT_EQ(stat((game / "save.txt").c_str(), &st2), 0);
    EXPECT_EQ(slurp(game / "save.txt"), "second");
    // A new file took the old one's place, with its permissions.
    EXPECT_NE(st1.st_ino, st2.st_ino);
    EXPECT_EQ(st2.st_mode & 0777, 0600u);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
    // A file its owner made read-only is not replaced (root may write anything).
    if (geteuid() != 0) {
        // Putting a new file in place needs write permission on the folder, not on the file, so
        // the file's own read-only mode has to be respected by a check in the writer.
        fs::permissions(game / "save.txt", fs::perms::owner_read);
        EXPECT_FALSE(native_file_write(0, game.c_str(), "save.txt", "third", 5));
        EXPECT_EQ(slurp(game / "save.txt"), "second");
    }
}

// A child process saves a large file over and over and is killed with
// SIGKILL in the middle: the file is always one whole save, never a cut one.
TEST_F(FileUtil, AKillMidSaveLeavesTheOldOrTheNewFile)
{
    const fs::path game = dir / "g";
    const size_t size = 8 << 20;
    const std::string a(size, 'a'), b(size, 'b');
    ASSERT_TRUE(native_file_write(0, game.c_str(), "save.bin", a.data(), a.size()));
    int cut_seen = 0;
    for (int run = 0; run < 8; run++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            close(ready[0]);
            for (unsigned i = 0;; i++) {
                const std::string &data = i % 2 ? a : b;
                native_file_write(0, game.c_str(), "save.bin", data.data(), data.size());
                if (i == 0 && write(ready[1], "x", 1) != 1) _exit(1);
            }
        }
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        SDL_Delay(1 + (Uint32)(run * 7) % 40);
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        const std::string got = slurp(game / "save.bin");
        EXPECT_TRUE(got == a || got == b) << "run " << run << ": " << got.size() << " bytes";
        // A save cut short stays beside the file, never in its place, under
        // the name that listings leave out and later writes clear away.
        for (const auto &e : fs::directory_iterator(game)) {
            if (e.path().filename() != "save.bin") {
                cut_seen++;
                EXPECT_TRUE(is_write_temp_name(e.path().filename().c_str())) << e.path();
            }
        }
    }
    // The kills did land mid-save, or the test proved nothing.
    EXPECT_GT(cut_seen, 0);
    ASSERT_TRUE(native_file_write(0, game.c_str(), "save.bin", a.data(), a.size()));
    EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 1);
}

// The next save into a folder clears what dead writers left there, and only
// that: a name exactly a temporary file's, of a pid that does not run, that
// nobody holds locked.
TEST_F(FileUtil, ASaveRemovesTheTempFilesOfWritersThatAreGone)
{
    const pid_t dead = fork();
    ASSERT_NE(dead, -1);
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, NULL, 0), dead);

    const fs::path saves = dir / "g/saves", other = dir / "g/other";
    fs::create_directories(saves);
    fs::create_directories(other);
    const std::string d = std::to_string(dead);
    auto temp = [](const std::string &pid, unsigned long n) {
        return ".write-" + pid + "-" + std::to_string(n) + ".tmp";
    };

    // A running process, holding one dead pid's file locked as a writer in
    // another pid namespace would.
    int hold[2], ready[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(ready), 0);
    spit(saves / temp(d, 1), "locked");
    const pid_t live = fork();
    ASSERT_NE(live, -1);
    if (live == 0) {
        close(hold[1]);
        const int fd = open((saves / temp(d, 1)).c_str(), O_RDONLY);
        if (fd == -1 || flock(fd, LOCK_EX) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(hold[0]);
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    const std::string l = std::to_string(live);

    const std::vector<std::string> gone = {temp(d, 0), temp(d, 4294967295ul)};
    std::vector<std::string> kept = {
        temp(l, 0),
        temp(d, 1),
        temp(d, 0) + "~",
        ".write-0" + d + "-0.tmp",
        "write-" + d + "-0.tmp",
        ".write-" + d + "-0.TMP",
        ".write-" + d + ".tmp",
        ".write-" + d + "-01.tmp",
        temp(d, 2),
        temp(d, 3),
        ".write--0.tmp",
        temp("99999999999", 0),
    };
    for (const std::string &name : gone) {
        spit(saves / name, "stale");
        EXPECT_TRUE(is_write_temp_name(name.c_str())) << name;
    }
    for (size_t i = 2; i < kept.size(); i++) {
        if (kept[i] == temp(d, 2)) {
            fs::create_directory(saves / kept[i]);
        } else if (kept[i] == temp(d, 3)) {
            fs::create_symlink(other / "target", saves / kept[i]);
        } else {
            spit(saves / kept[i], "not ours");
            EXPECT_FALSE(is_write_temp_name(kept[i].c_str())) << kept[i];
        }
    }
    spit(saves / kept[0], "live");
    spit(other / "target", "keep");
    spit(other / temp(d, 0), "another folder");

    ASSERT_TRUE(native_file_write(0, (dir / "g").c_str(), "saves/slot.txt", "save", 4));
    for (const std::string &name : gone) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(saves / name))) << name;
    }
    for (const std::string &name : kept) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(saves / name))) << name;
    }
    EXPECT_EQ(slurp(other / "target"), "keep");
    EXPECT_TRUE(fs::exists(other / temp(d, 0)));
    EXPECT_EQ(slurp(saves / "slot.txt"), "save");

    close(hold[1]);
    ASSERT_EQ(waitpid(live, NULL, 0), live);
}

TEST_F(FileUtil, WriteDirWrite)
{
    // Names are relative to the PhysFS write directory, which SetUp pointed at dir. Missing
    // folders are created on the way, the first argument chooses between replacing and appending,
    // and no bytes with a null pointer make an empty file.
    ASSERT_TRUE(write_dir_file_write(0, "sub/dir/out.bin", "abc", 3));
    EXPECT_EQ(slurp(dir / "sub/dir/out.bin"), "abc");
    ASSERT_TRUE(write_dir_file_write(1, "sub/dir/out.bin", "def", 3));
    EXPECT_EQ(slurp(dir / "sub/dir/out.bin"), "abcdef");
    ASSERT_TRUE(write_dir_file_write(0, "top.bin", NULL, 0));
    EXPECT_EQ(fs::file_size(dir / "top.bin"), 0u);
    fs::create_directory(dir / "adir");
    EXPECT_EQ(write_dir_file_write(0, "adir", "x", 1), 0);
}

TEST_F(FileUtil, FileQueries)
{
    spit(dir / "f.txt", "x");
    struct stat st;
    ASSERT_EQ(stat((dir / "f.txt").c_str(), &st), 0);
    // Whole seconds since the epoch, as stat reports them; -1 stands for a file that is not there.
    EXPECT_EQ(lastmodtime("f.txt"), (int64_t)st.st_mtime);
    EXPECT_EQ(lastmodtime("nope.txt"), -1);
    EXPECT_EQ(path_exists("f.txt"), 1);
    EXPECT_EQ(path_exists("nope.txt"), 0);
}

TEST_F(FileUtil, DateAgreesWithPython)
{
    // Python's view of the same moment, taken just before and after ours; a
    // minute boundary between the two is retried.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Python's print ends with a newline, which the format for our own string below adds too,
        // so the two can be compared whole.
        const std::string before = python("import time\nprint(time.strftime('%Y %m %d %H %M'))", "");
        int y, mo, d, h, mi, s;
        current_datetime(&y, &mo, &d, &h, &mi, &s);
        const std::string after = python("import time\nprint(time.strftime('%Y %m %d %H %M'))", "");
        if (before != after) {
            continue;
        }
        char ours[64];
        snprintf(ours, sizeof(ours), "%04d %02d %02d %02d %02d\n", y, mo, d, h, mi);
        EXPECT_EQ(std::string(ours), before);
        EXPECT_GE(s, 0);
        EXPECT_LE(s, 59);
        // Every output pointer may be null, so a caller can ask for just the fields it wants.
        current_datetime(NULL, NULL, NULL, NULL, NULL, NULL);
        return;
    }
    FAIL() << "clock kept crossing minute boundaries";
}

TEST(Format, AllocatingFormatter)
{
    // The double dash in the result is the separator followed by the minus sign of -5.
    char *s = sprintf_alloc("%s-%d-%u-%c-%.2f", "abc", -5, 7u, 'z', 1.5);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc--5-7-z-1.50");
    SDL_free(s);

    // Longer than any internal buffer, and built from several arguments that
    // both passes must see the same.
    const std::string big(5000, 'q');
    // The result has 5010 characters: 5000 and 4 for the strings, 2 for the number and 4 for the
    // brackets and bars. The short arguments come after the long one, so losing one's place in the
    // list would show at the end.
    s = sprintf_alloc("[%s|%s|%d]", big.c_str(), "tail", 42);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), "[" + big + "|tail|42]");
    SDL_free(s);

    s = sprintf_alloc("%s", "");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    SDL_free(s);
}

// A variadic wrapper is the plainest way to get a va_list. The caller who started the list also
// ends it, after the formatter has returned.
char *forward(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *s = vsprintf_alloc(fmt, ap);
    va_end(ap);
    return s;
}

TEST(Format, ArgumentListFormatterUsesBothPassesSafely)
{
    // Using a va_list a second time after it has been consumed is undefined, so measuring and
    // writing each need their own copy. Two pointers and an integer make a misplaced second pass
    // visible.
    char *s = forward("%s and %s and %d", "first", "second", 3);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "first and second and 3");
    SDL_free(s);
}

// Every complete 1- to 4-byte form, decoded by us and by Python. The table
// of departures is where this decoder deliberately differs.
TEST(Utf8, EveryCompleteFormAgainstPython)
{
    // Holds 127 + 2048 + 65536 + 2097152 = 2164863 forms. The loops go by the lead byte's bit
    // pattern only, so overlong spellings and values past 10FFFF are among them. The zero byte is
    // left out, since it ends the text.
    std::vector<std::string> forms;
    for (int b0 = 0x01; b0 <= 0x7F; b0++) {
        forms.push_back(std::string(1, (char)b0));
    }
    for (int b0 = 0xC0; b0 <= 0xDF; b0++) {
        for (int b1 = 0x80; b1 <= 0xBF; b1++) {
            forms.push_back({(char)b0, (char)b1});
        }
    }
    for (int b0 = 0xE0; b0 <= 0xEF; b0++) {
        for (int b1 = 0x80; b1 <= 0xBF; b1++) {
            for (int b2 = 0x80; b2 <= 0xBF; b2++) {
                forms.push_back({(char)b0, (char)b1, (char)b2});
            }
        }
    }
    for (int b0 = 0xF0; b0 <= 0xF7; b0++) {
        for (int b1 = 0x80; b1 <= 0xBF; b1++) {
            for (int b2 = 0x80; b2 <= 0xBF; b2++) {
                for (int b3 = 0x80; b3 <= 0xBF; b3++) {
                    forms.push_back({(char)b0, (char)b1, (char)b2, (char)b3});
                }
            }
        }
    }

    char tmpl[] = "/tmp/bramble_utf8_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path tmp = tmpl;
    {
        // Fixed 4-byte records, NUL padded.
        std::string records;
        records.reserve(forms.size() * 4);
        for (const std::string &f : forms) {
            // No form contains a zero byte, so Python can strip the padding and get back exactly
            // the bytes of the form.
            records += f + std::string(4 - f.size(), '\0');
        }
        spit(tmp / "forms.bin", records);
    }
    // Writes one number per record in the same order: the code point, or -1 where Python refuses
    // the bytes. The type code 'l' is a C long in native byte order, which is why the result is
    // read as an array of long below.
    const char *program = R"(
import array, sys, os
d = sys.argv[1]
data = open(os.path.join(d, 'forms.bin'), 'rb').read()
out = array.array('l')
for i in range(0, len(data), 4):
    rec = data[i:i + 4].rstrip(b'\0')
    try:
        s = rec.decode('utf-8')
        out.append(ord(s) if len(s) == 1 else -1)
    except UnicodeDecodeError:
        out.append(-1)
open(os.path.join(d, 'python.bin'), 'wb').write(out.tobytes())
)";
    python(program, tmp.string());
    const std::string theirs = slurp(tmp / "python.bin");
    fs::remove_all(tmp);
    // A run that failed or stopped early is caught here, before the loop indexes expected by form
    // number. That pointer looks into theirs, which has to stay unchanged for as long as it is
    // used.
    ASSERT_EQ(theirs.size(), forms.size() * sizeof(long));
    const long *expected = (const long *)theirs.data();

    // Returns the value wanted from this decoder where it has a rule of its own: the code point
    // itself, or -1 for refused. -2 means that Python's answer stands.
    auto departure = [](uint32_t cp) -> int64_t {
        // Only these seven surrogates are refused; the rest decode as
        // themselves, where Python refuses the whole block.
        switch (cp) {
        case 0xD800:
        case 0xDB7F:
        case 0xDB80:
        case 0xDBFF:
        case 0xDC00:
        case 0xDF80:
        case 0xDFFF: return -1;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            return cp;
        }
        if (cp == 0xFFFE || cp == 0xFFFF) {
            return -1; // Python accepts both non-characters
        }
        return -2; // no departure
    };

    size_t departures = 0;
    for (size_t i = 0; i < forms.size(); i++) {
        const std::string &f = forms[i];
        const char *p = f.c_str();
        const uint32_t got = utf8codepoint(&p);
        // A complete form is stepped over whole even when it is refused, so one bad character
        // gives one invalid result and not one per byte.
        ASSERT_EQ((size_t)(p - f.c_str()), f.size()) << "advance over " << hex(f);
        int64_t want = expected[i];
        // The code point the form spells, whatever the validity.
        uint32_t spelled = 0;
        // Puts the payload bits together without judging them: ED A0 81 gives D000 + 0800 + 1 =
        // D801. Only three-byte forms are looked at; a four-byte spelling of the same value is
        // overlong, and Python's refusal applies.
        if (f.size() == 3) {
            spelled = ((uint32_t)(f[0] & 0x0F) << 12) | ((uint32_t)(f[1] & 0x3F) << 6) | (f[2] & 0x3F);
        }
        const int64_t dep = f.size() == 3 ? departure(spelled) : -2;
        if (dep != -2) {
            departures++;
            want = dep;
        }
        const int64_t ours = got == UTF8_INVALID_CODEPOINT ? -1 : (int64_t)got;
        ASSERT_EQ(ours, want) << "form " << hex(f);
        // The next call sees the end of the text.
        EXPECT_EQ(utf8codepoint(&p), 0u);
    }
    // The 2048 surrogates D800 to DFFF and the two non-characters. The seven refused surrogates
    // count as well, although Python agrees on them, so the total shows that every value with a
    // rule of its own was reached.
    EXPECT_EQ(departures, 2048u + 2u);
}

TEST(Utf8, IncompleteAndOverlongForms)
{
    // advance is the number of bytes the pointer must move, which decides where decoding goes on
    // after bad input.
    struct Case {
        std::string bytes;
        uint32_t result;
        int advance;
    };
    // The table's rule is that a complete form moves the pointer by its full length even if
    // refused, as C0 80 does by 2, while a stray or cut-off one moves it by 1. Five- and six-byte
    // forms are never valid but are skipped whole when complete.
    const uint32_t X = UTF8_INVALID_CODEPOINT;
    const Case table[] = {
        {"", 0, 0},
        {"\xe2\x82\xac", 0x20AC, 3},
        {"\xc0\x80", X, 2},
        {"\xc1\xbf", X, 2},
        {"\xe0\x9f\xbf", X, 3},
        {"\xf0\x8f\xbf\xbf", X, 4},
        {"\xe2\x28\xa1", X, 1},
        {"\xed\xa0\x80", X, 3},
        {"\xed\xa0\x81", 0xD801, 3},
        {"\xf4\x90\x80\x80", X, 4},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
        {"\x80", X, 1},
        {"\xbf\x41", X, 1},
        {"\xc3", X, 1},
        {"\xe2\x82", X, 1},
        {"\xf0\x9f\x98", X, 1},
        {"\xf8\x88\x80\x80\x80", X, 5},
        {"\xf8\x88\x80\x80", X, 1},
        {"\xfc\x84\x80\x80\x80\x80", X, 6},
        {"\xfc\x84\x80\x80\x80\x41", X, 1},
        {"\xfe", X, 1},
        {"\xff\x80", X, 1},
    };
    for (const Case &c : table) {
        // c_str() ends in a NUL, so a cut-off form such as E2 82 meets a byte that cannot continue
        // it, and reading must stop there.
        const char *p = c.bytes.c_str();
        EXPECT_EQ(utf8codepoint(&p), c.result) << hex(c.bytes);
        EXPECT_EQ(p - c.bytes.c_str(), c.advance) << hex(c.bytes);
    }
    // After E2 28 A1 the 0x28 decodes next; after a skipped six-byte form, the end.
    const char *p = "\xe2\x28\xa1";
    utf8codepoint(&p);
    EXPECT_EQ(utf8codepoint(&p), 0x28u);
    p = "\xfc\x84\x80\x80\x80\x80";
    utf8codepoint(&p);
    EXPECT_EQ(utf8codepoint(&p), 0u);
}

TEST(Fps, SteadyFiftyAfterEightWindows)
{
    FpsCounter c = {};
    uint32_t rate = 0;
    uint32_t now = 0;
    // First the meter's opening window, which counts from time 0.
    for (int frame = 0; frame < 7 * 9; frame++) {
        now += 20;
        rate = fps_iteration_at(&c, now);
    }
    // Nine windows of 7 frames, each closing at 140 ms: the ring is full of them.
    EXPECT_EQ(rate, 50u);
    // 50 more frames are seven full windows and one frame, so the reading must hold steady while a
    // window is filling as well as when one closes.
    for (int frame = 0; frame < 50; frame++) {
        now += 20;
        EXPECT_EQ(fps_iteration_at(&c, now), 50u) << frame;
    }
}

TEST(Fps, NewMeterCountsFromTimeZero)
{
    FpsCounter c = {};
    // One frame in 50 ms is 20 per second, and two frames in 60 ms are 33 after rounding down, so
    // the window still open counts too.
    EXPECT_EQ(fps_iteration_at(&c, 50), 20u);
    EXPECT_EQ(fps_iteration_at(&c, 60), 33u);
    FpsCounter z = {};
    // No time has passed, and the rate is 0 instead of a division by zero.
    EXPECT_EQ(fps_iteration_at(&z, 0), 0u);
    FpsCounter live = {};
    fps_iteration(&live);
}

TEST(Fps, ClockWrapStillCloses)
{
    FpsCounter c = {};
    // 256 ms before the 32-bit clock wraps. The next call comes 256 ms after it, and unsigned
    // subtraction still gives 512, which is long enough to close the window and store it in slot
    // 0.
    c.window_start = 0xFFFFFF00u;
    fps_iteration_at(&c, 0x00000100u); // 512 ms across the wrap
    EXPECT_EQ(c.window_ms[0], 512u);
    EXPECT_EQ(c.ring_index, 1);
}

TEST(Signals, IgnoreSigpipeOnlyOnce)
{
    ignore_sigpipe();
    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    // Puts the default handler back by hand, so a second call that did anything would show up as
    // SIG_IGN.
    signal(SIGPIPE, SIG_DFL);
    ignore_sigpipe(); // the flag is set: no second signal() call
    sigaction(SIGPIPE, NULL, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    // Leaves the signal ignored for the tests that follow in this process. Calling ignore_sigpipe
    // again could not do this, as just shown.
    signal(SIGPIPE, SIG_IGN);
}

} // namespace
