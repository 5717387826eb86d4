/*
 * Hands the whole command line to run_window and returns its exit status.
 */
#include "window/command.h"

int main(int argc, char** argv) { return run_window(argc, argv); }
