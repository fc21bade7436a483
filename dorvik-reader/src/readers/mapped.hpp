#pragma once

// Read-only maps of whole local files, for readers that decode them in
// place, and handing decoded pages of a map back to the system.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include <arrow/buffer.h>

namespace dorvik_reader::readers {

// A map of a whole file, unmapped with the buffer.
class MappedFile final : public arrow::Buffer {
 public:
  MappedFile(const uint8_t* data, int64_t size) : arrow::Buffer(data, size) {}
  ~MappedFile() override {
    if (size_ > 0) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
  }
};

// The whole file at `path`, mapped; nothing when it cannot be opened or
// mapped (the caller reads it the usual way then, with the usual errors).
// Pages come in as they are read: nothing is read ahead into the process.
inline std::shared_ptr<arrow::Buffer> map_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info {};
  std::shared_ptr<arrow::Buffer> out;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    if (info.st_size == 0) {
      out = std::make_shared<arrow::Buffer>(nullptr, 0);
    } else {
      void* data = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (data != MAP_FAILED) {
        out = std::make_shared<MappedFile>(static_cast<const uint8_t*>(data), static_cast<int64_t>(info.st_size));
      }
    }
  }
  ::close(fd);
  return out;
}

// Gives the whole pages within [begin, end) of a map back: they leave the
// process (the file stays in the page cache) and are read in again if
// touched once more.
inline void release_pages(const uint8_t* begin, const uint8_t* end) {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace dorvik_reader::readers
