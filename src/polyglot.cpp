#include "polyglot.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "utils.h"

namespace Velmora {

void initPolyBook(PolyBook& book, std::string filename) {
    book.entries.clear();
    // The count always describes the entries held, so a failed load leaves
    // a consistent empty book rather than a stale count over no entries.
    book.num_poly_entries = 0;

    std::ifstream file(filename, std::ios::binary);
    if (!file) {
        writeLine("Error: Could not open polyglot book file (" + filename + ")");
        return;
    }

    // The size comes from the file system by name; an unreadable size counts
    // as an empty book.
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(filename, ec);
    const std::size_t count = ec ? 0 : std::size_t(size / sizeof(PolyBookEntry));

    book.entries.resize(count);
    file.read(reinterpret_cast<char*>(book.entries.data()),
              std::streamsize(count * sizeof(PolyBookEntry)));

    // The file may have shrunk since its size was taken, or the read may have
    // failed part-way: keep only the entries that were read whole.
    const std::size_t entriesRead = std::size_t(file.gcount()) / sizeof(PolyBookEntry);
    book.entries.resize(entriesRead);
    book.num_poly_entries = uint32_t(entriesRead);
}

}  // namespace Velmora
