#include "utils.h"

#include <iostream>

namespace Velmora {

Array<int, 64, 64> dist;

void writeLine(std::string text) {
    text += '\n';
    std::cout << text << std::flush;
}

}  // namespace Velmora
