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

const void* map_file(FD fd, map_t* map, size_t* size) {
    DWORD sizeHigh = 0;
    DWORD sizeLow = GetFileSize(fd, &sizeHigh);
    *size = size_t((uint64_t(sizeHigh) << 32) | sizeLow);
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

std::string executable_path() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut short.
    return length == 0 || length >= MAX_PATH ? std::string() : std::string(path, length);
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

const void* map_file(FD fd, map_t* map, size_t* size) {
    *size = size_t(file_size(fd));
    *map = *size;
    // A zero-length mapping is invalid; report it as an unmappable file.
    if (*size == 0)
        return nullptr;
    void* data = mmap(nullptr, *size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED)
        return nullptr;
    madvise(data, *size, MADV_RANDOM);
    return data;
}

void unmap_file(const void* data, map_t map) {
    if (!data)
        return;
    munmap(const_cast<void*>(data), map);
}

std::string executable_path() {
    // Linux names the program's file in /proc; elsewhere the link is absent.
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
    return length <= 0 || size_t(length) >= sizeof(path) ? std::string() : std::string(path, size_t(length));
}

#endif

}  // namespace Velmora
