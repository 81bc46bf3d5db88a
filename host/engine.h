#pragma once
int engine_main(int argc, char **argv);
