// The server program pelorin.
#include "server/control/ServerMain.h"
#include "server/ext/Extensions.h"

int main(int argc, char** argv) {
    sorvane::RegisterExtensions();
    return sorvane::ProcessEntry(argc, argv);
}
