#include "table/filter_block.h"

#include <cassert>

#include "orvane/filter_policy.h"
#include "util/coding.h"

namespace orvane {

namespace {

// One filter per 2^kFilterBaseLg bytes of data-block offsets.
constexpr size_t kFilterBaseLg = 11;
constexpr uint64_t kFilterBase = uint64_t{1} << kFilterBaseLg;

}  // namespace

FilterBlockBuilder::FilterBlockBuilder(const FilterPolicy* policy)
    : policy_(policy) {}

void FilterBlockBuilder::StartBlock(uint64_t block_offset) {
  const uint64_t filter_index = block_offset / kFilterBase;
  assert(filter_index >= filter_offsets_.size());
  while (filter_index > filter_offsets_.size()) {
    GenerateFilter();
  }
}

void FilterBlockBuilder::AddKey(const Slice& key) {
  start_.push_back(keys_.size());
  keys_.append(key.data(), key.size());
}

Slice FilterBlockBuilder::Finish() {
  if (!start_.empty()) {
    GenerateFilter();
  }
  const uint32_t array_offset = static_cast<uint32_t>(result_.size());
  for (uint32_t offset : filter_offsets_) {
    PutFixed32(&result_, offset);
  }
  PutFixed32(&result_, array_offset);
  result_.push_back(static_cast<char>(kFilterBaseLg));
  return Slice(result_);
}

void FilterBlockBuilder::GenerateFilter() {
  const size_t num_keys = start_.size();
  if (num_keys == 0) {
    // No data block starts in this range: an empty filter.
    filter_offsets_.push_back(static_cast<uint32_t>(result_.size()));
    return;
  }
  start_.push_back(keys_.size());  // sentinel: the end of the last key
  tmp_keys_.resize(num_keys);
  for (size_t i = 0; i < num_keys; i++) {
    tmp_keys_[i] = Slice(keys_.data() + start_[i], start_[i + 1] - start_[i]);
  }
  filter_offsets_.push_back(static_cast<uint32_t>(result_.size()));
  policy_->CreateFilter(tmp_keys_.data(), static_cast<int>(num_keys),
                        &result_);
  tmp_keys_.clear();
  keys_.clear();
  start_.clear();
}

FilterBlockReader::FilterBlockReader(const FilterPolicy* policy,
                                     const Slice& contents)
    : policy_(policy), data_(nullptr), offset_(nullptr), num_(0), base_lg_(0) {
  const size_t n = contents.size();
  if (n < 5) return;  // no usable filter: every key may match
  const size_t base_lg = static_cast<unsigned char>(contents[n - 1]);
  // A shift this wide is never written; such a block is treated as absent.
  if (base_lg >= 64) return;
  const uint32_t array_offset = DecodeFixed32(contents.data() + n - 5);
  if (array_offset > n - 5) return;
  base_lg_ = base_lg;
  data_ = contents.data();
  offset_ = data_ + array_offset;
  num_ = (n - 5 - array_offset) / 4;
}

bool FilterBlockReader::KeyMayMatch(uint64_t block_offset,
                                    const Slice& key) const {
  const uint64_t index = block_offset >> base_lg_;
  if (index >= num_) return true;  // also covers a block with no filters
  const uint32_t start = DecodeFixed32(offset_ + index * 4);
  const uint32_t limit = DecodeFixed32(offset_ + index * 4 + 4);
  if (start <= limit &&
      limit <= static_cast<size_t>(offset_ - data_)) {
    const Slice filter(data_ + start, limit - start);
    return policy_->KeyMayMatch(key, filter);
  }
  // Offsets that point outside the filters: the block is damaged, and a
  // damaged filter must never hide a key.
  return true;
}

}  // namespace orvane
