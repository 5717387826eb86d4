#pragma once
// vandrel-window: a window for a whole list, from percentiles of its pooled histogram.

// Runs the whole program; the result is the exit status: 0, 1 (a list, source, plot or
// nothing-counted fault) or 2 (a bad command line).
int run_window(int argc, char** argv);
