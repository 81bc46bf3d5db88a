#pragma once
// Shared by the cvar and metadata tests: a ready log that keeps every level
// (so the registry's spam lines can be checked), PhysicsFS, and game folders
// served either as a plain directory or as a ZIP archive made by Python.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <physfs.h>

#include "core/cvar.h"
#include "core/log.h"
#include "support/log.h"

inline int count_logged(const std::vector<LoggedLine> &lines, LogLevel level, const std::string &text)
{
    int n = 0;
    for (const LoggedLine &l : lines) {
        if (l.level == level && l.subsystem == "Engine" && l.text == text) {
            n++;
        }
    }
    return n;
}

// Brings the log up once for the whole binary, at level spam, with no file
// and nothing on stdout, then empties the registry for the tests.
class CvarLogEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(PHYSFS_init(NULL));
        ASSERT_TRUE(log_init());
        cvar_set("log.level", "spam");
        cvar_set("log.filename", "");
        cvar_set("log.stdout", "false");
        ASSERT_TRUE(log_ready());
        cvar_quit();
        drain_log();
    }
    void TearDown() override
    {
        cvar_quit();
        drain_log();
        PHYSFS_deinit();
    }
};

// A fresh folder under the system's temporary directory, removed afterwards.
struct TempGame {
    std::filesystem::path root;

    TempGame()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cvartest.XXXXXX").string();
        char *made = mkdtemp(&tmpl[0]);
        EXPECT_NE(made, nullptr);
        root = tmpl;
    }
    ~TempGame()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::remove(root.string() + ".zip", ec);
    }
    std::filesystem::path write(const std::string &rel, const std::string &bytes) const
    {
        std::filesystem::path p = root / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out.write(bytes.data(), (std::streamsize)bytes.size());
        return p;
    }
    // Packs the folder's files into root.zip with Python's zipfile.
    std::string zip() const
    {
        std::string out = root.string() + ".zip";
        std::string cmd = "/usr/bin/python3 -c \"import os,sys,zipfile\n"
                          "root,out=sys.argv[1],sys.argv[2]\n"
                          "with zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED) as z:\n"
                          "  for d,_,fs in os.walk(root):\n"
                          "    for f in fs:\n"
                          "      p=os.path.join(d,f); z.write(p,os.path.relpath(p,root))\n\" '" +
                          root.string() + "' '" + out + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        return out;
    }
};

enum class Source { Folder, Zip };

inline const char *source_name(const ::testing::TestParamInfo<Source> &info)
{
    return info.param == Source::Folder ? "Folder" : "Zip";
}

// Mounts the game at the root of the search path as the given source, and
// unmounts it when done.
struct MountedGame {
    std::string mounted;

    MountedGame(const TempGame &game, Source source)
    {
        mounted = source == Source::Folder ? game.root.string() : game.zip();
        EXPECT_TRUE(PHYSFS_mount(mounted.c_str(), NULL, 0)) << PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode());
    }
    ~MountedGame() { PHYSFS_unmount(mounted.c_str()); }
};
