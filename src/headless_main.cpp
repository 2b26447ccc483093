// zentor-headless: the native side without a window.
#include "shell/headless.hpp"

int main(int argc, char** argv) { return zentor::shell::headless_main(argc, argv); }
