// Cvar files on crafted text: the file is split into lines, every line into
// key and value, and each setting applied to cvars of every type, before and
// after their registration (pending values). The line splitter's answers are
// checked against the syntax: key and value lie inside their line, carry no
// outer white space, and a key is never empty.
#include <SDL.h>

#include "core/cvar.h"
#include "core/fileutil.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

char *v_string, *v_late_string;
int32_t v_int, v_late_int;
uint32_t v_uint, v_bool, v_late_bool;
float v_float, v_late_float;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "key=value split: %s\n", what);
        abort();
    }
}

void check_key_values(void)
{
    uint64_t count = 0;
    char **lines = split_textfile_into_lines("input", &count);
    if (!lines) return;
    check(count >= 1 && lines[count] == NULL, "line array not ended where its count says");
    for (uint64_t i = 0; i < count; i++) {
        const size_t len = strlen(lines[i]);
        char *key = NULL, *value = NULL;
        if (!split_key_value_string(lines[i], &key, &value)) continue;
        check((key == NULL) == (value == NULL), "key without value");
        if (!key) continue;
        char *const begin = lines[i], *const end = lines[i] + len;
        check(key >= begin && key < end && value > key && value <= end, "pointers outside the line");
        const size_t klen = strlen(key), vlen = strlen(value);
        check(klen > 0, "empty key");
        check(!SDL_isspace((unsigned char)key[0]) && !SDL_isspace((unsigned char)key[klen - 1]), "key not trimmed");
        check(vlen == 0 || (!SDL_isspace((unsigned char)value[0]) && !SDL_isspace((unsigned char)value[vlen - 1])),
              "value not trimmed");
    }
    free_split_textfile(lines);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    log_init();
    fuzz_mount_scratch_dir((*argv)[0]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_write_file("input", data, size);
    check_key_values();

    cvar_init();
    cvar_register_string("s", "a string", &v_string, "default");
    cvar_register_int("i", "an int", &v_int, 7);
    cvar_register_uint("u", "a uint", &v_uint, 7);
    cvar_register("f", CVAR_TYPE_FLOAT, "a float", &v_float, "0.5");
    cvar_register_bool("b", "a bool", &v_bool, 1);
    cvar_register_string("locked", "locked", NULL, "fixed");
    cvar_lock("locked");

    load_cvars_from_file("input");

    // Names the file may have set before they exist take their pending values now.
    cvar_register_string("late.s", "a string", &v_late_string, "default");
    cvar_register_int("late.i", "an int", &v_late_int, 7);
    cvar_register("late.f", CVAR_TYPE_FLOAT, "a float", &v_late_float, "0.5");
    cvar_register_bool("late.b", "a bool", &v_late_bool, 0);
    char small[4];
    cvar_get_string_copy("late.s", small, sizeof(small));
    SDL_free(cvar_get_string_dup("s"));
    if (v_bool > 1 || v_late_bool > 1) abort();

    cvar_quit();
    fuzz_drain_log();
    return 0;
}
