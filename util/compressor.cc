/*
 * Supplies the default compression entry points, built on the operations a subclass implements,
 * and a mutex-guarded pool of reusable strings.
 */
#include <utility>

#include "orvane/compressor.h"

namespace orvane {

Compressor::~Compressor() = default;

bool Compressor::TryCompress(const char* input, size_t length,
                             std::string& output) const {
  compressImpl(input, length, output);
  return true;
}

bool Compressor::DecompressBounded(const char* input, size_t length,
                                   size_t max_output,
                                   std::string& output) const {
  const size_t original = output.size();
  if (!decompress(input, length, output)) {
    output.resize(original);
    return false;
  }
  // Counts only the bytes added by this call, so earlier content of output is not charged to the
  // limit. This relies on decompress appending.
  if (output.size() - original > max_output) {
    output.resize(original);
    return false;
  }
  return true;
}

DecompressAllocator::~DecompressAllocator() = default;

std::string DecompressAllocator::get() {
  std::string s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffers_.empty()) return s;
    s = std::move(buffers_.back());
    buffers_.pop_back();
  }
  // Clearing keeps the capacity for reuse, and needs no lock once the string has left the pool.
  s.clear();
  return s;
}

void DecompressAllocator::release(std::string&& string) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffers_.push_back(std::move(string));
}

void DecompressAllocator::prune() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The swap also frees the vector's own storage, which clear() would keep.
  std::vector<std::string>().swap(buffers_);
}

}  // namespace orvane
