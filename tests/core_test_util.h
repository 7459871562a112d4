// Helpers shared by the board and move tests: one-time table set-up and the
// reader of the EPD perft files in the data folder.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bitboard.h"
#include "hash.h"
#include "position.h"

namespace Velmora::TestUtil {

inline void initTables() {
    static const bool done = [] {
        initBitboards();
        initZobrist();
        return true;
    }();
    (void)done;
}

struct EpdCase {
    std::string fen;
    std::vector<std::pair<int, U64>> counts;  // (depth, leaf count)
};

inline std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    const auto e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Lines "FEN ;D1 20 ;D2 400 ..." (with or without a blank before ';').
inline std::vector<EpdCase> readEpd(const std::string& name) {
    std::vector<EpdCase> cases;
    std::ifstream in(std::string(VELMORA_DATA) + "/perft/" + name);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        if (!std::getline(fields, field, ';')) continue;
        EpdCase c{trim(field), {}};
        while (std::getline(fields, field, ';')) {
            std::istringstream f(trim(field));
            char d;
            int depth;
            U64 count;
            if (f >> d >> depth >> count && d == 'D') c.counts.emplace_back(depth, count);
        }
        if (!c.fen.empty()) cases.push_back(c);
    }
    return cases;
}

// Blocks "id N", "epd <four FEN fields>", "perft <depth> <count>" ...
// (data/README.md); the FEN gets clocks "0 1".
inline std::vector<EpdCase> readChess960Perft() {
    std::vector<EpdCase> cases;
    std::ifstream in(std::string(VELMORA_DATA) + "/perft/chess960.perft");
    std::string line, word;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        fields >> word;
        int depth;
        U64 count;
        if (word == "epd") cases.push_back({trim(line.substr(4)) + " 0 1", {}});
        else if (word == "perft" && !cases.empty() && fields >> depth >> count)
            cases.back().counts.emplace_back(depth, count);
    }
    return cases;
}

// Every position of both perft files.
inline std::vector<EpdCase> allPerftCases() {
    std::vector<EpdCase> cases = readEpd("perftsuite.epd");
    std::vector<EpdCase> more = readEpd("perft.epd");
    cases.insert(cases.end(), more.begin(), more.end());
    return cases;
}

}  // namespace Velmora::TestUtil
