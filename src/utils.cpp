/*
 * Holds the king-distance table and the line output, which one flag shared by all threads can
 * switch off.
 */
#include "utils.h"

#include <atomic>
#include <iostream>

namespace Velmora {

Array<int, 64, 64> dist;

namespace {

// Relaxed order is enough, since the flag publishes no other data.
std::atomic<bool> linesWritten{true};

}  // namespace

void setLinesOn(bool on) { linesWritten.store(on, std::memory_order_relaxed); }

bool linesOn() { return linesWritten.load(std::memory_order_relaxed); }

void writeLine(std::string text) {
    if (!linesOn())
        return;
    text += '\n';
    std::cout << text << std::flush;
}

}  // namespace Velmora
