#include "table/block_builder.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#include "orvane/comparator.h"
#include "orvane/options.h"
#include "util/coding.h"

namespace orvane {

BlockBuilder::BlockBuilder(const Options* options)
    : options_(options), restarts_(), counter_(0), finished_(false) {
  assert(options->block_restart_interval >= 1);
  restarts_.push_back(0);
}

void BlockBuilder::Reset() {
  buffer_.clear();
  restarts_.clear();
  restarts_.push_back(0);
  counter_ = 0;
  finished_ = false;
  last_key_.clear();
}

size_t BlockBuilder::CurrentSizeEstimate() const {
  return buffer_.size() + restarts_.size() * sizeof(uint32_t) +
         sizeof(uint32_t);
}

Slice BlockBuilder::Finish() {
  for (uint32_t restart : restarts_) {
    PutFixed32(&buffer_, restart);
  }
  PutFixed32(&buffer_, static_cast<uint32_t>(restarts_.size()));
  finished_ = true;
  return Slice(buffer_);
}

void BlockBuilder::Add(const Slice& key, const Slice& value) {
  Slice last_key_piece(last_key_);
  assert(!finished_);
  // counter_ may exceed the interval: the table builder can shorten it
  // between two entries of one block, and the next entry then restarts.
  assert(buffer_.empty() ||
         options_->comparator->Compare(key, last_key_piece) > 0);
  size_t shared = 0;
  if (counter_ < options_->block_restart_interval) {
    const size_t min_length = std::min(last_key_piece.size(), key.size());
    // Eight bytes at a time while they match, then byte by byte.
    while (shared + 8 <= min_length) {
      uint64_t a, b;
      std::memcpy(&a, last_key_piece.data() + shared, 8);
      std::memcpy(&b, key.data() + shared, 8);
      if (a != b) break;
      shared += 8;
    }
    while (shared < min_length && last_key_piece[shared] == key[shared]) {
      shared++;
    }
  } else {
    restarts_.push_back(static_cast<uint32_t>(buffer_.size()));
    counter_ = 0;
  }
  const size_t non_shared = key.size() - shared;

  // The three lengths, then the key's own part and the value, stored with
  // one growth of the buffer.
  char header[15];
  char* p = EncodeVarint32(header, static_cast<uint32_t>(shared));
  p = EncodeVarint32(p, static_cast<uint32_t>(non_shared));
  p = EncodeVarint32(p, static_cast<uint32_t>(value.size()));
  const size_t header_size = static_cast<size_t>(p - header);
  const size_t old_size = buffer_.size();
  buffer_.resize(old_size + header_size + non_shared + value.size());
  char* dst = &buffer_[old_size];
  std::memcpy(dst, header, header_size);
  dst += header_size;
  if (non_shared > 0) std::memcpy(dst, key.data() + shared, non_shared);
  dst += non_shared;
  if (value.size() > 0) std::memcpy(dst, value.data(), value.size());

  last_key_.resize(shared);
  last_key_.append(key.data() + shared, non_shared);
  assert(Slice(last_key_) == key);
  counter_++;
}

}  // namespace orvane
