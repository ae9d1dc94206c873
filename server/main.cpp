// The server program pelorin.
#include "server/ServerMain.h"

int main(int argc, char** argv) { return sorvane::ProcessEntry(argc, argv); }
