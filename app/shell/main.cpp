#include "shell/Cli.h"
#include "shell/Gui.h"

// Any argument, even one that is no option, is a command-line run; none starts the desktop.
int main(int argc, char *argv[])
{
    return argc > 1 ? cli(argc, argv) : gui(argc, argv);
}
