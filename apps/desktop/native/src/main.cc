// quorvel-desktop: the desktop application. It reads no arguments.
#include "run.h"

int main() { quorvel::desktop::run(); }
