#pragma once
// Shared set-up of the image, texture and font tests: a scratch directory
// mounted as PhysicsFS's write directory and first in its search path, the
// fixtures written into it by Python, and a hidden window with a software
// renderer.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <SDL.h>
#include <physfs.h>

#include "support/oracle.h"
#include "support/paths.h"

namespace images_test {

using support::build_dir;
using support::source_dir;

inline std::string fixture_script(const char *name) { return source_dir() + "/tests/fixtures/images/" + name; }

// Runs a shell command; its standard output, and the exit status in *status.
inline std::string run(const std::string &command, int *status = nullptr)
{
    return support::run_command(command, status);
}

inline std::vector<uint8_t> read_native(const std::string &path)
{
    std::vector<uint8_t> data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return data;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

inline bool write_native(const std::string &path, const void *data, size_t len)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = len == 0 || fwrite(data, 1, len, f) == len;
    return fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (hex[i] == '\n') break;
        out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

// A fresh scratch directory, the PhysicsFS write directory and the first
// entry of its search path.
struct Scratch {
    std::string dir;
    bool setup()
    {
        char tmpl[] = "/tmp/brambleoak-images-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        if (!PHYSFS_isInit() && !PHYSFS_init(nullptr)) return false;
        if (!PHYSFS_setWriteDir(dir.c_str())) return false;
        return PHYSFS_mount(dir.c_str(), nullptr, 0) != 0;
    }
    void teardown()
    {
        if (!dir.empty()) {
            PHYSFS_unmount(dir.c_str());
            run("rm -rf '" + dir + "'");
        }
        if (PHYSFS_isInit()) PHYSFS_deinit();
    }
    std::string path(const std::string &name) const { return dir + "/" + name; }
};

struct Video {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    bool setup()
    {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
        window = SDL_CreateWindow("images test", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
        if (!window) return false;
        renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE | SDL_RENDERER_TARGETTEXTURE);
        return renderer != nullptr;
    }
    void teardown()
    {
        if (renderer) SDL_DestroyRenderer(renderer);
        if (window) SDL_DestroyWindow(window);
        renderer = nullptr;
        window = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
    // The texture's pixels as R, G, B, A bytes, copied onto a cleared target
    // without blending and read back from the renderer.
    std::vector<uint8_t> read_texture(SDL_Texture *texture, int w, int h) const
    {
        std::vector<uint8_t> out((size_t)w * h * 4);
        SDL_Texture *target = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ABGR8888, SDL_TEXTUREACCESS_TARGET, w, h);
        if (!target) return {};
        SDL_BlendMode old;
        SDL_GetTextureBlendMode(texture, &old);
        SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
        SDL_SetRenderTarget(renderer, target);
        SDL_SetRenderDrawColor(renderer, 0, 0, 0, 0);
        SDL_RenderClear(renderer);
        SDL_Rect rect = {0, 0, w, h};
        SDL_RenderCopy(renderer, texture, &rect, &rect);
        int rc = SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ABGR8888, out.data(), w * 4);
        SDL_SetRenderTarget(renderer, nullptr);
        SDL_SetTextureBlendMode(texture, old);
        SDL_DestroyTexture(target);
        if (rc != 0) return {};
        return out;
    }
};

// Writes the image fixtures (and Pillow's decode of them) into dir.
inline bool make_image_fixtures(const std::string &dir)
{
    int status = 0;
    run("/usr/bin/python3 '" + fixture_script("make_images.py") + "' '" + dir + "'", &status);
    return status == 0;
}

struct Expected {
    int32_t w = 0, h = 0;
    std::vector<uint8_t> pixels;
};

inline Expected read_expected(const std::string &path)
{
    Expected e;
    std::vector<uint8_t> d = read_native(path);
    if (d.size() < 8) return e;
    memcpy(&e.w, d.data(), 4);
    memcpy(&e.h, d.data() + 4, 4);
    e.pixels.assign(d.begin() + 8, d.end());
    return e;
}

} // namespace images_test
