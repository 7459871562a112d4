/*
 * Checks how initPolyBook reads a Polyglot opening book into a PolyBook: as whole 16-byte records
 * kept byte for byte, with num_poly_entries agreeing with the entries vector. The input is a
 * sample book or a small file written into the test's own directory. Both go through load, which
 * returns what was printed, so an empty string stands for a quiet success. Two tests load twice
 * into one book to check that nothing of the first load remains.
 */
#include "polyglot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace Velmora;

namespace {

const std::string SAMPLE_BOOK = std::string(VELMORA_DATA) + "/books/polyglot-sample.bin";

std::vector<char> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // istreambuf_iterator passes raw characters through; istream_iterator would skip whitespace
    // bytes and shorten the data.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Shifts the bytes in from the lowest address up, so the first stored byte becomes the most
// significant on a host of either byte order. Stored bytes 46 3B 96 and so on give 0x463B96...
uint64_t bigEndianKey(const PolyBookEntry& e) {
    const auto* b = reinterpret_cast<const unsigned char*>(&e.key);
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i)
        k = (k << 8) | b[i];
    return k;
}

class PolyglotFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so two tests of this fixture do not write into each
        // other's files. TearDown removes the directory with its contents.
        dir = std::filesystem::temp_directory_path()
            / ("velmora-book-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed())
               + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string writeFile(const std::string& name, const std::vector<char>& bytes) {
        const std::string path = (dir / name).string();
        // An empty vector writes no bytes but still creates the file, which the size 0 case needs.
        // The stream closes at the end of the statement, before load opens the path.
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return path;
    }

    std::string load(PolyBook& book, const std::string& path) {
        ::testing::internal::CaptureStdout();
        initPolyBook(book, path);
        return ::testing::internal::GetCapturedStdout();
    }

    std::filesystem::path dir;
};

}  // namespace

TEST_F(PolyglotFiles, SampleBookLoadsEveryEntryAsStoredBigEndian) {
    PolyBook book;
    EXPECT_EQ(load(book, SAMPLE_BOOK), "");
    ASSERT_EQ(book.num_poly_entries, 3632u);
    ASSERT_EQ(book.entries.size(), 3632u);

    // Held exactly as in the file: no field is byte-swapped.
    const std::vector<char> bytes = fileBytes(SAMPLE_BOOK);
    // 58112 is 3632 records of 16 bytes. The raw comparison below also requires PolyBookEntry to
    // have no padding and to keep the field order of the file.
    ASSERT_EQ(bytes.size(), 58112u);
    EXPECT_EQ(std::memcmp(book.entries.data(), bytes.data(), bytes.size()), 0);

    // A Polyglot book is sorted by its big-endian keys and holds the start
    // position under the format's fixed key.
    EXPECT_TRUE(std::is_sorted(book.entries.begin(), book.entries.end(),
                               [](const PolyBookEntry& a, const PolyBookEntry& b) {
                                   // Comparing e.key directly would give the wrong order on a
                                   // little-endian host. Equal keys pass, as one position may have
                                   // several book moves.
                                   return bigEndianKey(a) < bigEndianKey(b);
                               }));
    EXPECT_TRUE(std::any_of(book.entries.begin(), book.entries.end(),
                            [](const PolyBookEntry& e) { return bigEndianKey(e) == 0x463B96181691FC9CULL; }));
}

// The count is the file size divided by 16, rounded down: 35 bytes give 2 records, and the 3 bytes
// left over are dropped without a message.
TEST_F(PolyglotFiles, EntryCountIsWholeSixteenByteRecords) {
    // The bytes of each file are 1, 2, 3, ... so a misplaced read shows.
    const struct {
        size_t size;
        size_t entries;
    } cases[] = {{0, 0}, {15, 0}, {16, 1}, {35, 2}, {48, 3}};

    for (const auto& c : cases) {
        std::vector<char> content(c.size);
        for (size_t i = 0; i < c.size; ++i)
            content[i] = char(i + 1);
        PolyBook book;
        EXPECT_EQ(load(book, writeFile("book" + std::to_string(c.size) + ".bin", content)), "")
            << "size " << c.size;
        ASSERT_EQ(book.entries.size(), c.entries) << "size " << c.size;
        EXPECT_EQ(book.num_poly_entries, c.entries) << "size " << c.size;
        // With no entries data() may be null, and memcmp must not be given a null pointer even for
        // a length of zero.
        if (c.entries > 0) {
            EXPECT_EQ(std::memcmp(book.entries.data(), content.data(), c.entries * 16), 0) << "size " << c.size;
        }
    }
}

TEST_F(PolyglotFiles, MissingFilePrintsTheErrorLineAndLeavesAnEmptyBook) {
    PolyBook book;
    load(book, SAMPLE_BOOK);
    ASSERT_EQ(book.entries.size(), 3632u);

    // Reloading over a loaded book: a failed load must not leave a count that
    // describes entries no longer held.
    const std::string missing = (dir / "DIRODUV2403.bin").string();
    EXPECT_EQ(load(book, missing), "Error: Could not open polyglot book file (" + missing + ")\n");
    EXPECT_TRUE(book.entries.empty());
    EXPECT_EQ(book.num_poly_entries, 0u);
}

TEST_F(PolyglotFiles, ReloadReplacesThePreviousContents) {
    PolyBook book;
    load(book, SAMPLE_BOOK);
    std::vector<char> one(16, 0x11);
    EXPECT_EQ(load(book, writeFile("one.bin", one)), "");
    ASSERT_EQ(book.entries.size(), 1u);
    EXPECT_EQ(book.num_poly_entries, 1u);
    // Both bytes of the weight are 0x11, so the expected value is the same in either byte order.
    EXPECT_EQ(book.entries[0].weight, 0x1111);
}
