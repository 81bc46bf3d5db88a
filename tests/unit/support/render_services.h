#pragma once
// What a test needs before it can open a render context: SDL video, the
// file system with font.ttf at its root, and the stream pool.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <SDL.h>
#include <physfs.h>

#include "render/threadstream.h"

// The directory holding font.ttf: the build directory, where the test
// binaries live too.
static inline const char *font_dir()
{
    const char *dir = getenv("BRAMBLEOAK_BUILD_DIR");
    if (dir && *dir) return dir;
    static char *base = SDL_GetBasePath();
    return base;
}

static bool services_started = false;

// Started once per binary; call it under ASSERT_NO_FATAL_FAILURE from a
// test's SetUp, so a failure fails that test instead of skipping the suite.
static inline void start_services()
{
    if (services_started) return;
    // SDL's dummy driver unless the environment names another.
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "dummy");
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_NE(PHYSFS_init(NULL), 0);
    ASSERT_NE(font_dir(), nullptr);
    ASSERT_NE(PHYSFS_mount(font_dir(), NULL, 0), 0) << font_dir();
    ASSERT_EQ(threadstream_init(), 1);
    services_started = true;
}

// The sizes some tests expect are those of the dummy driver's display.
static inline bool display_is_dummy_size()
{
    SDL_Rect bounds;
    return SDL_GetDisplayBounds(0, &bounds) == 0 && bounds.w == 1024 && bounds.h == 768;
}
#define SKIP_UNLESS_DUMMY_DISPLAY()                                                                                    \
    do {                                                                                                               \
        if (!display_is_dummy_size()) GTEST_SKIP() << "expects the dummy video driver's 1024x768 display";             \
    } while (0)

static inline void stop_services()
{
    if (!services_started) return;
    threadstream_quit();
    PHYSFS_deinit();
    SDL_Quit();
    services_started = false;
}
