/*
 * Turns self-play games into byte records and back, and keeps a file of them appendable after an
 * interrupted write. The reader feeds file chunks into a buffer and lets the decoder's return
 * value decide: take a record, read more, or stop for good. The writer first runs that same reader
 * over an existing file to count its games and find where the last complete record ends, then
 * appends behind that point.
 */
#include "gamedata.h"

#include <filesystem>

namespace Velmora::GameData {

namespace {

void put16(std::string& out, uint16_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char(v >> 8));
}

uint16_t get16(const char* p) {
    // The uint8_t casts matter where char is signed: a byte 0xFF would otherwise widen to -1 and
    // set all the upper bits.
    return uint16_t(uint8_t(p[0]) | (uint8_t(p[1]) << 8));
}

}  // namespace

bool encodeGame(const Game& game, std::string& out) {
    // All checks come before the first byte is appended, so a refused game leaves `out` as it was.
    if (game.fen.empty() || game.fen.size() > MAX_FEN_LENGTH || game.plies.size() > 0xFFFF ||
        game.result > WHITE_WIN)
        return false;
    put16(out, RECORD_MAGIC);
    out.push_back(char(game.result));
    out.push_back(char(game.fen.size()));
    put16(out, uint16_t(game.plies.size()));
    out += game.fen;
    for (const Ply& ply : game.plies) {
        put16(out, ply.move);
        put16(out, uint16_t(ply.score));
    }
    return true;
}

long decodeGame(std::string_view data, Game& game) {
    // With two to five bytes the magic can already be judged; a single byte counts as truncated.
    if (data.size() < HEADER_SIZE)
        return data.size() >= 2 && get16(data.data()) != RECORD_MAGIC ? -1 : 0;
    const uint8_t result = uint8_t(data[2]), fenLength = uint8_t(data[3]);
    if (get16(data.data()) != RECORD_MAGIC || result > WHITE_WIN || fenLength == 0 ||
        fenLength > MAX_FEN_LENGTH)
        return -1;
    const size_t plies = get16(data.data() + 4);
    // A 56-character FEN and 100 plies give 6 + 56 + 400 = 462 bytes.
    const size_t size = HEADER_SIZE + fenLength + 4 * plies;
    // `game` is untouched up to here, so a truncated or bad record leaves its old contents.
    if (data.size() < size)
        return 0;
    game.result = GameResult(result);
    game.fen.assign(data.substr(HEADER_SIZE, fenLength));
    game.plies.resize(plies);
    const char* p = data.data() + HEADER_SIZE + fenLength;
    for (size_t i = 0; i < plies; ++i, p += 4)
        game.plies[i] = {get16(p), int16_t(get16(p + 2))};
    return long(size);
}

bool GameReader::open(const std::string& path) {
    if (file_)
        std::fclose(file_);
    file_ = std::fopen(path.c_str(), "rb");
    buffer_.clear();
    truncated_ = corrupt_ = false;
    valid_ = 0;
    return file_ != nullptr;
}

bool GameReader::next(Game& game) {
    if (!file_ || corrupt_)
        return false;
    // The buffer holds at least one whole record before decoding; a record is
    // at most HEADER_SIZE + MAX_FEN_LENGTH + 4 * 65535 bytes.
    for (;;) {
        long size = decodeGame(buffer_, game);
        if (size > 0) {
            buffer_.erase(0, size_t(size));
            // Counts only decoded records, not bytes read ahead, so the writer can use it as the
            // length to keep.
            valid_ += uint64_t(size);
            return true;
        }
        if (size < 0) {
            corrupt_ = true;
            return false;
        }
        char chunk[1 << 16];
        size_t got = std::fread(chunk, 1, sizeof chunk, file_);
        if (got == 0) {
            truncated_ = !buffer_.empty();
            return false;
        }
        buffer_.append(chunk, got);
    }
}

GameReader::~GameReader() {
    if (file_)
        std::fclose(file_);
}

bool GameWriter::open(const std::string& path) {
    if (file_)
        std::fclose(file_);
    // Cleared at once because the early returns below would otherwise leave a closed handle for
    // the destructor to close again.
    file_ = nullptr;
    gamesFound_ = pliesFound_ = 0;
    uint64_t keep = 0;
    {
        GameReader reader;
        if (reader.open(path)) {
            Game game;
            while (reader.next(game)) {
                ++gamesFound_;
                pliesFound_ += game.plies.size();
            }
            // Bytes that are no record are left for a person to look at:
            // cutting them off could throw away good games behind them.
            if (reader.corrupt())
                return false;
            // With 462 valid bytes in a 500-byte file, the last 38 are cut.
            keep = reader.validBytes();
            std::error_code ec;
            if (std::filesystem::file_size(path, ec) != keep) {
                std::filesystem::resize_file(path, keep, ec);
                if (ec)
                    return false;
            }
        }
    }
    file_ = std::fopen(path.c_str(), "ab");
    return file_ != nullptr;
}

// Also false when no file is open or encodeGame refuses the game; nothing is written then.
bool GameWriter::write(const Game& game) {
    std::string record;
    if (!file_ || !encodeGame(game, record))
        return false;
    return std::fwrite(record.data(), 1, record.size(), file_) == record.size() && std::fflush(file_) == 0;
}

GameWriter::~GameWriter() {
    if (file_)
        std::fclose(file_);
}

}  // namespace Velmora::GameData
