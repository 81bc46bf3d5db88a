/*
 * Starts the engine, crash handler first, then runs the main loop.
 */
#include "host/engine.h"

int main(int argc, char **argv)
{
    engine_install_crash_handler();
    engine_startup(argc, argv);
    engine_main_loop();
}
