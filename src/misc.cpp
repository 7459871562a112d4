#include "misc.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace Velmora {

#ifdef _WIN32

FD open_file(const char* name) {
    return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_RANDOM_ACCESS, nullptr);
}

void close_file(FD fd) { CloseHandle(fd); }

uint64_t file_size(FD fd) {
    DWORD sizeHigh = 0;
    DWORD sizeLow = GetFileSize(fd, &sizeHigh);
    return (uint64_t(sizeHigh) << 32) | sizeLow;
}

const void* map_file(FD fd, map_t* map) {
    DWORD sizeHigh = 0;
    DWORD sizeLow = GetFileSize(fd, &sizeHigh);
    *map = CreateFileMappingA(fd, nullptr, PAGE_READONLY, sizeHigh, sizeLow, nullptr);
    if (!*map)
        return nullptr;
    return MapViewOfFile(*map, FILE_MAP_READ, 0, 0, 0);
}

void unmap_file(const void* data, map_t map) {
    if (!data)
        return;
    UnmapViewOfFile(data);
    CloseHandle(map);
}

#else

FD open_file(const char* name) { return open(name, O_RDONLY | O_CLOEXEC); }

void close_file(FD fd) { close(fd); }

uint64_t file_size(FD fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    return uint64_t(st.st_size);
}

const void* map_file(FD fd, map_t* map) {
    const uint64_t size = file_size(fd);
    *map = size_t(size);
    // A zero-length mapping is invalid; report it as an unmappable file.
    if (size == 0)
        return nullptr;
    void* data = mmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
        return nullptr;
    madvise(data, size_t(size), MADV_RANDOM);
    return data;
}

void unmap_file(const void* data, map_t map) {
    if (!data)
        return;
    munmap(const_cast<void*>(data), map);
}

#endif

}  // namespace Velmora
