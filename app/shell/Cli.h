#pragma once

// The command-line mode: one job chosen by the options (see CommandLine). Returns the process
// exit code.
int cli(int argc, char *argv[]);
