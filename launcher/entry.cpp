#include "launcher/main_shell.h"

int main(int argc, char** argv) { return live::main_shell::start(argc, argv); }
