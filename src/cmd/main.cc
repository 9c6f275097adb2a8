#include "cmd/commands.h"

int main(int argc, char** argv) { return cmd::Main(argc, argv); }
