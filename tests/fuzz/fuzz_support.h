#pragma once
// What the harnesses share: a scratch directory the host may read and write
// (removed at exit), PhysicsFS reading from it, one input written there as a
// file, and the log drained after every input so its formatting runs and its
// list stays short.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <physfs.h>

#include "core/log.h"

// A fresh directory under $TMPDIR (or /tmp) that goes away when the process
// exits normally; a crashing run leaves it for the artifact's owner to see.
static inline const std::string &fuzz_scratch_dir()
{
    static std::string dir;
    if (dir.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/brambleoak-fuzz-XXXXXX";
        if (!mkdtemp(&tmpl[0])) {
            perror("mkdtemp");
            abort();
        }
        dir = tmpl;
        atexit([] {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
        });
    }
    return dir;
}

// PhysicsFS started with the scratch directory mounted, for the harnesses whose
// input the engine reads as a file.
static inline void fuzz_mount_scratch_dir(const char *argv0)
{
    if (!PHYSFS_init(argv0) || !PHYSFS_mount(fuzz_scratch_dir().c_str(), NULL, 0)) {
        fprintf(stderr, "PhysicsFS: %s\n", PHYSFS_getErrorByCode(PHYSFS_getLastErrorCode()));
        abort();
    }
}

// Replaces the file `name` of the scratch directory with the input's bytes.
static inline void fuzz_write_file(const char *name, const uint8_t *data, size_t size)
{
    const std::string path = fuzz_scratch_dir() + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            perror(path.c_str());
            abort();
        }
        done += (size_t)n;
    }
    close(fd);
}

// The input as a NUL-terminated string (the parsers that take C text).
static inline std::string fuzz_text(const uint8_t *data, size_t size) { return std::string((const char *)data, size); }

static inline void fuzz_drain_log(void) { log_free_entries(log_get_entries()); }

// The repository's tests/fuzz directory, for the harnesses' small assets.
static inline std::string fuzz_source_dir()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/'));
}
