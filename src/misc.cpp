#include "misc.h"

#include <cstdlib>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <malloc.h>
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

namespace {

constexpr size_t HUGE_PAGE = size_t(2) << 20;

}  // namespace

void* alloc_large_pages(size_t bytes) {
#if defined(__linux__)
    // Map one alignment unit more than needed, then give back the unaligned
    // head and the tail. A failed map is an ordinary null result, also under
    // the sanitizers, whose allocators abort on failure instead.
    const size_t span = bytes + HUGE_PAGE;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    char* const base = static_cast<char*>(raw);
    char* const start = base + (HUGE_PAGE - reinterpret_cast<uintptr_t>(base) % HUGE_PAGE) % HUGE_PAGE;
    if (start != base)
        munmap(base, size_t(start - base));
    if (start + bytes != base + span)
        munmap(start + bytes, size_t(base + span - (start + bytes)));
    madvise(start, bytes, MADV_HUGEPAGE);
    return start;
#elif defined(_WIN32)
    return _aligned_malloc(bytes, HUGE_PAGE);
#else
    // aligned_alloc wants a size that is a multiple of the alignment.
    return std::aligned_alloc(HUGE_PAGE, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
#endif
}

void free_large_pages(void* memory, size_t bytes) {
    if (!memory)
        return;
#if defined(__linux__)
    munmap(memory, bytes);
#elif defined(_WIN32)
    (void)bytes;
    _aligned_free(memory);
#else
    (void)bytes;
    std::free(memory);
#endif
}

void advise_huge_pages(void* memory, size_t bytes) {
#if defined(__linux__)
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) / HUGE_PAGE * HUGE_PAGE;
    if (begin < end)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}

}  // namespace Velmora
