// zentor: the desktop program.
#include "shell/gtk/gtk_shell.hpp"

int main(int argc, char** argv) { zentor::shell::gtk::run(argc, argv); }
