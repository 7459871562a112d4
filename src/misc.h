// Platform services behind small portable functions: read-only file mapping
// and the executable's own path for the network loader, and memory for the
// large tables read at random places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora {

#ifdef _WIN32
// HANDLE values; kept as void* so that this header does not pull in <windows.h>.
using FD = void*;
using map_t = void*;
// INVALID_HANDLE_VALUE.
inline FD const FD_ERR = reinterpret_cast<FD>(static_cast<intptr_t>(-1));
#else
using FD = int;
// The mapping's length, which munmap needs to release the view.
using map_t = size_t;
inline constexpr FD FD_ERR = -1;
#endif

// Opens an existing file for reading; FD_ERR on failure.
FD open_file(const char* name);
void close_file(FD fd);
uint64_t file_size(FD fd);
// Maps the whole file read-only; *map receives the mapping handle and *size
// the length mapped (the file's size, also when the mapping fails). Returns
// the view's address, or null when the file cannot be mapped (an empty file
// included).
const void* map_file(FD fd, map_t* map, size_t* size);
// Releases a view returned by map_file; does nothing when data is null.
void unmap_file(const void* data, map_t map);
// The full path of the running program, or empty when the system does not say.
std::string executable_path();

// Memory for a table read at random places (the transposition table, a
// search thread's statistics): aligned to 2 MiB and, on Linux, marked for
// transparent huge pages, which spare most of the address-translation misses
// of random reads. Null when the system has no memory to give; release with
// free_large_pages and the same byte count.
void* alloc_large_pages(size_t bytes);
void free_large_pages(void* memory, size_t bytes);
// Marks the whole 2 MiB pages inside [memory, memory + bytes) of memory
// already allocated (a static array) for transparent huge pages; pages not
// yet touched then come as huge pages. Does nothing outside Linux.
void advise_huge_pages(void* memory, size_t bytes);

}  // namespace Velmora
