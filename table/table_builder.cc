#include "orvane/table_builder.h"

#include <cassert>
#include <string>
#include <vector>

#include "orvane/comparator.h"
#include "orvane/compressor.h"
#include "orvane/env.h"
#include "orvane/filter_policy.h"
#include "table/block_builder.h"
#include "table/compression_worker.h"
#include "table/filter_block.h"
#include "table/format.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace orvane {

namespace {

// A data block handed to the compression worker and not yet written.
struct InFlightBlock {
  CompressionWorker::Job job;
  std::string raw;  // the block's bytes, job.input
  // The block's index entry key, once the first key after it is known.
  bool separator_ready = false;
  std::string separator;
  // Keys added while this was the newest block in flight: the filter takes
  // them once this block's end offset is known.
  std::string filter_keys;
  std::vector<size_t> filter_key_starts;
};

// A block is stored compressed only when that saves more than an eighth.
bool KeepCompressed(size_t raw_size, size_t compressed_size) {
  return compressed_size < raw_size - raw_size / 8;
}

}  // namespace

struct TableBuilder::Rep {
  Rep(const Options& opt, WritableFile* f, CompressionWorker* w)
      : options(opt),
        index_block_options(opt),
        file(f),
        offset(0),
        data_block(&options),
        index_block(&index_block_options),
        num_entries(0),
        closed(false),
        filter_policy(opt.filter_policy),
        filter_block(opt.filter_policy == nullptr
                         ? nullptr
                         : new FilterBlockBuilder(opt.filter_policy)),
        pending_index_entry(false),
        worker(w) {
    index_block_options.block_restart_interval = 1;
  }

  Options options;
  Options index_block_options;
  WritableFile* file;
  uint64_t offset;
  Status status;
  BlockBuilder data_block;
  BlockBuilder index_block;
  std::string last_key;
  int64_t num_entries;
  bool closed;  // Finish or Abandon was called.
  // The policy that builds filter_block; it names the metaindex entry even
  // if ChangeOptions later swaps options.filter_policy.
  const FilterPolicy* const filter_policy;
  FilterBlockBuilder* filter_block;

  // The index entry of a data block is added only when the first key of
  // the next block is known, so that it can be a short separator.
  // pending_index_entry is true only when data_block is empty.
  bool pending_index_entry;
  BlockHandle pending_handle;  // Handle to add to the index block.

  std::string compressed_output;

  // With a worker, full data blocks are compressed on its threads while
  // the next ones fill, and written in order (the bytes, the index entry,
  // the filter's block start) when the ring is full, or at Finish. The
  // file's offset does not count them until then: in_flight_bytes bounds
  // what they will add.
  CompressionWorker* const worker;
  std::vector<InFlightBlock> ring;  // worker->threads() + 1 slots
  size_t ring_head = 0;             // the oldest block in flight
  size_t in_flight = 0;             // blocks in flight
  uint64_t in_flight_bytes = 0;

  InFlightBlock& newest() {
    return ring[(ring_head + in_flight - 1) % ring.size()];
  }
};

TableBuilder::TableBuilder(const Options& options, WritableFile* file)
    : TableBuilder(options, file, nullptr) {}

TableBuilder::TableBuilder(const Options& options, WritableFile* file,
                           CompressionWorker* worker)
    : rep_(new Rep(options, file, worker)) {
  if (rep_->filter_block != nullptr) {
    rep_->filter_block->StartBlock(0);
  }
}

TableBuilder::~TableBuilder() {
  assert(rep_->closed);
  DropInFlight();  // the worker must be done with our buffers
  delete rep_->filter_block;
  delete rep_;
}

Status TableBuilder::ChangeOptions(const Options& options) {
  if (options.comparator != rep_->options.comparator) {
    return Status::InvalidArgument("changing comparator while building table");
  }
  // The block builders hold pointers to these two copies, so the new
  // settings take effect at the next Add.
  rep_->options = options;
  rep_->index_block_options = options;
  rep_->index_block_options.block_restart_interval = 1;
  return Status::OK();
}

void TableBuilder::Add(const Slice& key, const Slice& value) {
  Rep* r = rep_;
  assert(!r->closed);
  if (!ok()) return;
  if (r->num_entries > 0 &&
      r->options.comparator->Compare(key, Slice(r->last_key)) <= 0) {
    // Damaged compaction input can present keys out of order; a table
    // written from them would be unreadable by binary search.
    r->status = Status::Corruption("table builder: key added out of order",
                                   key.ToString());
    return;
  }

  if (r->pending_index_entry) {
    assert(r->data_block.empty());
    r->options.comparator->FindShortestSeparator(&r->last_key, key);
    std::string handle_encoding;
    r->pending_handle.EncodeTo(&handle_encoding);
    r->index_block.Add(r->last_key, Slice(handle_encoding));
    r->pending_index_entry = false;
  } else if (r->in_flight > 0 && !r->newest().separator_ready) {
    // The first key after the newest block in flight: its index entry's
    // key is known now, its handle when the block is written.
    assert(r->data_block.empty());
    InFlightBlock& b = r->newest();
    r->options.comparator->FindShortestSeparator(&r->last_key, key);
    b.separator.swap(r->last_key);
    b.separator_ready = true;
  }

  if (r->filter_block != nullptr) {
    if (r->in_flight > 0) {
      InFlightBlock& b = r->newest();
      b.filter_key_starts.push_back(b.filter_keys.size());
      b.filter_keys.append(key.data(), key.size());
    } else {
      r->filter_block->AddKey(key);
    }
  }

  r->last_key.assign(key.data(), key.size());
  r->num_entries++;
  r->data_block.Add(key, value);

  const uint64_t estimated_block_size = r->data_block.CurrentSizeEstimate();
  if (estimated_block_size >= r->options.block_size) {
    Flush();
  }
}

void TableBuilder::Flush() {
  Rep* r = rep_;
  assert(!r->closed);
  if (!ok()) return;
  if (r->data_block.empty()) return;
  assert(!r->pending_index_entry);
  if (r->worker != nullptr && r->options.compressors[0] != nullptr) {
    if (r->ring.empty()) r->ring.resize(r->worker->threads() + 1);
    if (r->in_flight == r->ring.size()) {
      WriteOldestInFlight();
      if (!ok()) return;
    }
    // Hand the block over and fill the next one meanwhile. It counts as in
    // flight once submitted: out of memory before, nothing waits for it.
    InFlightBlock& b = r->ring[(r->ring_head + r->in_flight) % r->ring.size()];
    const Slice raw = r->data_block.Finish();
    b.raw.assign(raw.data(), raw.size());
    r->data_block.Reset();
    b.separator_ready = false;
    b.filter_keys.clear();
    b.filter_key_starts.clear();
    b.job.compressor = r->options.compressors[0];
    b.job.input = Slice(b.raw);
    r->in_flight_bytes += b.raw.size() + kBlockTrailerSize;
    r->worker->Submit(&b.job);
    r->in_flight++;
    return;
  }
  // Compression was turned off while blocks were in flight.
  while (r->in_flight > 0 && ok()) WriteOldestInFlight();
  if (!ok()) return;
  WriteBlock(&r->data_block, &r->pending_handle);
  if (ok()) {
    // The block stays in the file's buffer, which goes to the system when
    // it fills: a system call per block cost more than building the block.
    // Nothing reads a table before it is finished and synced.
    r->pending_index_entry = true;
  }
  if (r->filter_block != nullptr) {
    r->filter_block->StartBlock(r->offset);
  }
}

void TableBuilder::DropInFlight() {
  Rep* r = rep_;
  while (r->in_flight > 0) {
    r->worker->Wait(&r->ring[r->ring_head].job);
    r->ring_head = (r->ring_head + 1) % r->ring.size();
    r->in_flight--;
  }
  r->in_flight_bytes = 0;
}

void TableBuilder::WriteOldestInFlight() {
  Rep* r = rep_;
  assert(r->in_flight > 0);
  InFlightBlock& b = r->ring[r->ring_head];
  r->worker->Wait(&b.job);
  const Slice raw(b.raw);
  const Compressor* compressor = b.job.compressor;
  Slice contents = raw;
  if (b.job.compressed && KeepCompressed(raw.size(), b.job.output.size())) {
    contents = b.job.output;
  } else {
    compressor = nullptr;
  }
  if (ok()) WriteRawBlock(contents, compressor, &r->pending_handle);
  r->ring_head = (r->ring_head + 1) % r->ring.size();
  r->in_flight--;
  r->in_flight_bytes -= raw.size() + kBlockTrailerSize;
  if (!ok()) return;
  if (b.separator_ready) {
    std::string handle_encoding;
    r->pending_handle.EncodeTo(&handle_encoding);
    r->index_block.Add(b.separator, Slice(handle_encoding));
  } else {
    // Nothing was added after this block yet.
    assert(r->in_flight == 0 && r->data_block.empty());
    r->pending_index_entry = true;
  }
  if (r->filter_block != nullptr) {
    r->filter_block->StartBlock(r->offset);
    const size_t n = b.filter_key_starts.size();
    for (size_t i = 0; i < n; i++) {
      const size_t start = b.filter_key_starts[i];
      const size_t end =
          (i + 1 < n) ? b.filter_key_starts[i + 1] : b.filter_keys.size();
      r->filter_block->AddKey(Slice(b.filter_keys.data() + start, end - start));
    }
  }
}

bool TableBuilder::FileSizeReached(uint64_t limit) {
  Rep* r = rep_;
  if (r->offset >= limit) return true;
  if (r->offset + r->in_flight_bytes < limit) return false;
  // Only the real sizes of the blocks in flight can tell.
  while (r->in_flight > 0 && ok()) WriteOldestInFlight();
  return r->offset >= limit;
}

void TableBuilder::WriteBlock(BlockBuilder* block, BlockHandle* handle) {
  // File format: block bytes, then the type byte and the masked CRC-32C of
  // both (see table/format.h).
  assert(ok());
  Rep* r = rep_;
  Slice raw = block->Finish();

  Slice block_contents = raw;
  const Compressor* compressor = r->options.compressors[0];
  if (compressor != nullptr) {
    std::string* compressed = &r->compressed_output;
    compressed->clear();
    // A compression failure stores the block as it is; so does a compressor
    // that throws, as on the worker's threads.
    bool compressed_ok;
    try {
      compressed_ok =
          compressor->TryCompress(raw.data(), raw.size(), *compressed);
    } catch (...) {
      compressed_ok = false;
    }
    if (compressed_ok && KeepCompressed(raw.size(), compressed->size())) {
      block_contents = *compressed;
    } else {
      compressor = nullptr;
    }
  }
  WriteRawBlock(block_contents, compressor, handle);
  r->compressed_output.clear();
  block->Reset();
}

void TableBuilder::WriteRawBlock(const Slice& block_contents,
                                 const Compressor* compressor,
                                 BlockHandle* handle) {
  Rep* r = rep_;
  handle->set_offset(r->offset);
  handle->set_size(block_contents.size());
  r->status = r->file->Append(block_contents);
  if (r->status.ok()) {
    char trailer[kBlockTrailerSize];
    trailer[0] = static_cast<char>(
        compressor == nullptr ? 0 : compressor->compression_id_);
    uint32_t crc = crc32c::Value(block_contents.data(), block_contents.size());
    crc = crc32c::Extend(crc, trailer, 1);  // Extend to cover the type byte.
    EncodeFixed32(trailer + 1, crc32c::Mask(crc));
    r->status = r->file->Append(Slice(trailer, kBlockTrailerSize));
    if (r->status.ok()) {
      r->offset += block_contents.size() + kBlockTrailerSize;
    }
  }
}

Status TableBuilder::status() const { return rep_->status; }

Status TableBuilder::Finish() {
  Rep* r = rep_;
  try {
    Flush();
    while (r->in_flight > 0 && ok()) WriteOldestInFlight();
  } catch (...) {
    Abandon();  // out of memory, say: the builder is closed all the same
    throw;
  }
  DropInFlight();  // after an error
  assert(!r->closed);
  r->closed = true;

  BlockHandle filter_block_handle, metaindex_block_handle, index_block_handle;
  bool filter_written = false;

  if (ok() && r->filter_block != nullptr) {
    // Filters are never compressed.
    WriteRawBlock(r->filter_block->Finish(), nullptr, &filter_block_handle);
    filter_written = ok();
  }

  if (ok()) {
    BlockBuilder meta_index_block(&r->options);
    if (filter_written) {
      std::string key = "filter.";
      key.append(r->filter_policy->Name());
      std::string handle_encoding;
      filter_block_handle.EncodeTo(&handle_encoding);
      meta_index_block.Add(key, handle_encoding);
    }
    WriteBlock(&meta_index_block, &metaindex_block_handle);
  }

  if (ok()) {
    if (r->pending_index_entry) {
      r->options.comparator->FindShortSuccessor(&r->last_key);
      std::string handle_encoding;
      r->pending_handle.EncodeTo(&handle_encoding);
      r->index_block.Add(r->last_key, Slice(handle_encoding));
      r->pending_index_entry = false;
    }
    WriteBlock(&r->index_block, &index_block_handle);
  }

  if (ok()) {
    Footer footer;
    footer.set_metaindex_handle(metaindex_block_handle);
    footer.set_index_handle(index_block_handle);
    std::string footer_encoding;
    footer.EncodeTo(&footer_encoding);
    r->status = r->file->Append(footer_encoding);
    if (r->status.ok()) {
      r->offset += footer_encoding.size();
    }
  }
  return r->status;
}

void TableBuilder::Abandon() {
  assert(!rep_->closed);
  DropInFlight();
  rep_->closed = true;
}

uint64_t TableBuilder::NumEntries() const {
  return static_cast<uint64_t>(rep_->num_entries);
}

uint64_t TableBuilder::FileSize() const { return rep_->offset; }

}  // namespace orvane
