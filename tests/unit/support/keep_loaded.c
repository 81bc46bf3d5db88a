/* Preloaded into the X11 tests' processes under AddressSanitizer. SDL's
 * window surface loads Mesa's GL driver (and libraries it needs) for each
 * window and unloads it again. An unloaded library takes its globals with it,
 * so LeakSanitizer's check at exit counts what they pointed to as lost, and
 * it can no longer name the library the allocations came from. Here every
 * library a dlclose lets go of stays mapped until exit (RTLD_NODELETE); the
 * references are still counted as before, so the program's own behaviour is
 * the same. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>

static int (*real_dlclose)(void *);

__attribute__((constructor)) static void find_real_dlclose(void)
{
    real_dlclose = (int (*)(void *))dlsym(RTLD_NEXT, "dlclose");
}

int dlclose(void *handle)
{
    if (!real_dlclose) find_real_dlclose();
    struct link_map *map = NULL;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && map->l_name[0]) {
        void *pin = dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
        if (pin) real_dlclose(pin);
    }
    return real_dlclose(handle);
}
