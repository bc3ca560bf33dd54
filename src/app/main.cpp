// Tabwell: with no arguments the window, otherwise one command of the command line.
#include <clocale>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/Cli.h"
#include "app/gui/GuiMain.h"

int main(int argc, char** argv) {
    if (argc <= 1) return tabwell::RunGui(argc, argv);
    // Text forms follow the environment's locale, as in the window.
    std::setlocale(LC_ALL, "");
    std::vector<std::string> args(argv + 1, argv + argc);
    return tabwell::RunCommandLine(args, std::cout, std::cerr);
}
