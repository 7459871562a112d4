#include "inprocess.h"

#include "nnue.h"
#include "referee.h"
#include "search.h"
#include "utils.h"

namespace Velmora::Datagen {

std::string InProcessEngine::initProcess(const std::string& networkFile) {
    Match::Referee::initTables();
    initLMR();
    std::string problem = nnue_init(networkFile.c_str());
    // The searches would print their report and best-move lines into the
    // generator's own output.
    setLinesOn(false);
    return problem;
}

InProcessEngine::InProcessEngine(std::size_t hashMb) {
    config.threads = 1;
    threads.set(1, state);
    if (tt.resize(hashMb, threads))
        config.hashSize = hashMb;
}

InProcessEngine::~InProcessEngine() {
    // The thread ends before the table it clears goes, as in the engine.
    threads.set(0, state);
}

void InProcessEngine::newGame(const std::string& fen) {
    tt.clear(threads);
    threads.clear();
    states = std::make_unique<std::deque<BoardState>>(1);
    pos.set(fen, states->back(), threads.main());
}

void InProcessEngine::play(Move m) {
    states->emplace_back();
    pos.makeMove(m, states->back());
}

SearchResult InProcessEngine::search(const Limits& limits) {
    Limits timed = limits;
    timed.startTime = getTimeMs();
    // On this thread: handing every search to the pool's thread and waiting
    // for it would put two wake-ups into every move.
    threads.searchOnThisThread(pos, timed);
    const SearchWorker& worker = *threads.main()->worker;
    return {worker.rootMoves[0].pv[0], worker.getCompletedScore(), worker.getCompletedDepth()};
}

}  // namespace Velmora::Datagen
