#include <memory>

#include "uci.h"

int main() {
    // The engine is large (position, pool, table): keep it off the stack.
    auto uci = std::make_unique<Velmora::UCI>();
    uci->loop();
    return 0;
}
