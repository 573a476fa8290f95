#include "orvane/table.h"

#include <memory>

#include "orvane/cache.h"
#include "orvane/comparator.h"
#include "orvane/env.h"
#include "orvane/filter_policy.h"
#include "orvane/options.h"
#include "table/block.h"
#include "table/filter_block.h"
#include "table/format.h"
#include "table/two_level_iterator.h"
#include "util/coding.h"

namespace orvane {

struct Table::Rep {
  ~Rep() {
    delete filter;
    delete[] filter_data;
    delete index_block;
  }

  Options options;
  RandomAccessFile* file;
  // Bytes before the footer: every block with its trailer lies within them.
  uint64_t data_limit;
  // Every block is used where it lies and never cached: the file hands out
  // its own memory (a mapping; it did so for the footer) and, with no
  // decompressor registered, only uncompressed blocks can be read.
  bool blocks_in_place;
  uint64_t cache_id;
  FilterBlockReader* filter = nullptr;
  const char* filter_data = nullptr;

  BlockHandle metaindex_handle;  // From the footer.
  Block* index_block = nullptr;
};

namespace {

// Read settings for the blocks read at open: checksums verified under
// strict checks, everything else default.
ReadOptions OpenReadOptions(const Options& options) {
  ReadOptions opt;
  opt.verify_block_checksums = options.strict_checks;
  return opt;
}

// Reads the block at handle after checking that it lies before the footer,
// so that a damaged handle never makes us allocate or read past the file.
Status ReadCheckedBlock(RandomAccessFile* file, uint64_t data_limit,
                        const Options& options, const ReadOptions& read_options,
                        const BlockHandle& handle, BlockContents* contents) {
  contents->data = Slice();
  contents->cacheable = false;
  contents->heap_allocated = false;
  Status s = CheckBlockHandle(handle, data_limit);
  if (s.ok()) {
    s = ReadBlock(file, options, read_options, handle, contents);
  }
  return s;
}

}  // namespace

Status Table::Open(const Options& options, RandomAccessFile* file,
                   uint64_t size, Table** table) {
  *table = nullptr;
  if (size < Footer::kEncodedLength) {
    return Status::Corruption("file is too short to be an sstable");
  }

  char footer_space[Footer::kEncodedLength];
  Slice footer_input;
  Status s = file->Read(size - Footer::kEncodedLength, Footer::kEncodedLength,
                        &footer_input, footer_space);
  if (!s.ok()) return s;
  if (footer_input.size() != Footer::kEncodedLength) {
    return Status::Corruption("truncated footer read");
  }
  const bool file_memory = footer_input.data() != footer_space;

  Footer footer;
  s = footer.DecodeFrom(&footer_input);
  if (!s.ok()) return s;

  // The index is read once and then serves every read of the table, also
  // reads that verify checksums: its checksum is always verified, for a
  // damaged index would send lookups and scans past present keys without
  // an error.
  const uint64_t data_limit = size - Footer::kEncodedLength;
  ReadOptions index_read_options = OpenReadOptions(options);
  index_read_options.verify_block_checksums = true;
  BlockContents index_block_contents;
  s = ReadCheckedBlock(file, data_limit, options, index_read_options,
                       footer.index_handle(), &index_block_contents);
  if (!s.ok()) return s;

  // The index and meta blocks are ready; the table can serve reads. Out of
  // memory, nothing made here stays behind.
  std::unique_ptr<Rep> rep;
  try {
    rep.reset(new Table::Rep);
    rep->index_block = new Block(index_block_contents);
  } catch (...) {
    if (index_block_contents.heap_allocated) {
      delete[] index_block_contents.data.data();
    }
    throw;
  }
  rep->options = options;
  rep->file = file;
  rep->data_limit = data_limit;
  rep->blocks_in_place = file_memory && options.compressors[0] == nullptr;
  rep->metaindex_handle = footer.metaindex_handle();
  rep->cache_id =
      (options.block_cache != nullptr ? options.block_cache->NewId() : 0);
  std::unique_ptr<Table> result(new Table(rep.get()));
  rep.release();  // the table's now
  result->ReadMeta(footer);
  *table = result.release();
  return Status::OK();
}

void Table::ReadMeta(const Footer& footer) {
  if (rep_->options.filter_policy == nullptr) {
    return;  // No filter is wanted, so the metaindex is of no use.
  }

  // Problems with meta blocks only cost the filter, never the open.
  BlockContents contents;
  if (!ReadCheckedBlock(rep_->file, rep_->data_limit, rep_->options,
                        OpenReadOptions(rep_->options),
                        footer.metaindex_handle(), &contents)
           .ok()) {
    return;
  }
  std::unique_ptr<Block> meta;
  try {
    meta.reset(new Block(contents));
  } catch (...) {
    if (contents.heap_allocated) delete[] contents.data.data();
    throw;
  }

  std::unique_ptr<Iterator> iter(meta->NewIterator(BytewiseComparator()));
  std::string key = "filter.";
  key.append(rep_->options.filter_policy->Name());
  iter->Seek(key);
  if (iter->Valid() && iter->key() == Slice(key)) {
    ReadFilter(iter->value());
  }
}

void Table::ReadFilter(const Slice& filter_handle_value) {
  Slice v = filter_handle_value;
  BlockHandle filter_handle;
  if (!filter_handle.DecodeFrom(&v).ok()) {
    return;
  }

  // The filter is read once and then rules keys out for every read, also
  // for reads that verify checksums; its checksum is always verified, and a
  // damaged filter costs only the filter.
  ReadOptions read_options = OpenReadOptions(rep_->options);
  read_options.verify_block_checksums = true;
  BlockContents block;
  if (!ReadCheckedBlock(rep_->file, rep_->data_limit, rep_->options,
                        read_options, filter_handle, &block)
           .ok()) {
    return;
  }
  if (block.heap_allocated) {
    rep_->filter_data = block.data.data();  // Freed with the table.
  }
  rep_->filter = new FilterBlockReader(rep_->options.filter_policy, block.data);
}

Table::~Table() { delete rep_; }

namespace {

void DeleteBlock(void* arg, void* ignored) {
  delete reinterpret_cast<Block*>(arg);
}

void DeleteCachedBlock(const Slice& key, void* value) {
  Block* block = reinterpret_cast<Block*>(value);
  delete block;
}

void ReleaseBlock(void* arg, void* h) {
  Cache* cache = reinterpret_cast<Cache*>(arg);
  Cache::Handle* handle = reinterpret_cast<Cache::Handle*>(h);
  cache->Release(handle);
}

}  // namespace

// Where PinBlock reads blocks from: the parts of a table's state it needs.
struct BlockSource {
  RandomAccessFile* file;
  uint64_t data_limit;
  bool blocks_in_place;
  const Options* options;
  uint64_t cache_id;
};

// A block over contents, whose bytes are freed also when no memory is left
// for the block.
static Block* NewBlock(const BlockContents& contents, bool checksum_verified) {
  try {
    return new Block(contents, checksum_verified);
  } catch (...) {
    if (contents.heap_allocated) delete[] contents.data.data();
    throw;
  }
}

// Finds the block that index_value locates, in the block cache or read
// from the file. On success *block is set and, when the block is in the
// cache, *cache_handle holds it there (otherwise the caller owns *block).
static Status PinBlock(const BlockSource* rep, const ReadOptions& options,
                       const Slice& index_value, Block** block,
                       Cache::Handle** cache_handle) {
  Cache* block_cache = rep->options->block_cache;
  *block = nullptr;
  *cache_handle = nullptr;

  BlockHandle handle;
  Slice input = index_value;
  Status s = handle.DecodeFrom(&input);
  // Bytes after the handle are ignored.

  if (s.ok()) {
    BlockContents contents;
    // A block used in place would never be found in the cache: looking for
    // it there would only take a shard lock that readers contend for.
    if (block_cache != nullptr && !rep->blocks_in_place) {
      char cache_key_buffer[16];
      EncodeFixed64(cache_key_buffer, rep->cache_id);
      EncodeFixed64(cache_key_buffer + 8, handle.offset());
      Slice key(cache_key_buffer, sizeof(cache_key_buffer));
      *cache_handle = block_cache->Lookup(key);
      if (*cache_handle != nullptr) {
        *block = reinterpret_cast<Block*>(block_cache->Value(*cache_handle));
        if (options.verify_block_checksums && !(*block)->checksum_verified()) {
          // Put there by a read that did not verify: it may hold damage
          // that this read must report, so the file is read again.
          block_cache->Release(*cache_handle);
          *cache_handle = nullptr;
          *block = nullptr;
        }
      }
      if (*block == nullptr) {
        s = ReadCheckedBlock(rep->file, rep->data_limit, *rep->options,
                             options, handle, &contents);
        if (s.ok()) {
          std::unique_ptr<Block> read(
              NewBlock(contents, options.verify_block_checksums));
          if (contents.cacheable && options.cache_filled_blocks) {
            // Charged for the bytes it holds: a malformed block has size()
            // 0 but keeps all of them.
            *cache_handle = block_cache->Insert(
                key, read.get(), contents.data.size(), &DeleteCachedBlock);
          }
          *block = read.release();
        }
      }
    } else {
      s = ReadCheckedBlock(rep->file, rep->data_limit, *rep->options,
                           options, handle, &contents);
      if (s.ok()) {
        *block = NewBlock(contents, false);
      }
    }
  }
  return s;
}

Iterator* Table::BlockReader(void* arg, const ReadOptions& options,
                             const Slice& index_value) {
  Table* table = reinterpret_cast<Table*>(arg);
  Block* block;
  Cache::Handle* cache_handle;
  const BlockSource source = {table->rep_->file, table->rep_->data_limit,
                              table->rep_->blocks_in_place,
                              &table->rep_->options, table->rep_->cache_id};
  Status s = PinBlock(&source, options, index_value, &block, &cache_handle);

  Iterator* iter;
  if (block != nullptr) {
    try {
      iter = block->NewIterator(table->rep_->options.comparator);
    } catch (...) {
      // Out of memory, say: the block is let go.
      if (cache_handle == nullptr) {
        delete block;
      } else {
        table->rep_->options.block_cache->Release(cache_handle);
      }
      throw;
    }
    if (cache_handle == nullptr) {
      iter->RegisterCleanup(&DeleteBlock, block, nullptr);
    } else {
      iter->RegisterCleanup(&ReleaseBlock, table->rep_->options.block_cache,
                            cache_handle);
    }
  } else {
    iter = NewErrorIterator(s);
  }
  return iter;
}

Iterator* Table::NewIterator(const ReadOptions& options) const {
  std::unique_ptr<Iterator> index(
      rep_->index_block->NewIterator(rep_->options.comparator));
  Iterator* result = NewTwoLevelIterator(index.get(), &Table::BlockReader,
                                         const_cast<Table*>(this), options);
  index.release();  // the result's now
  return result;
}

Status Table::InternalGet(const ReadOptions& options, const Slice& k,
                          void* arg,
                          void (*handle_result)(void*, const Slice&,
                                                const Slice&)) {
  // One lookup, so no iterator objects: the index entry's value lies in
  // the index block's bytes, which live as long as the table.
  struct IndexEntry {
    bool found = false;
    Slice value;
  } entry;
  Status s = rep_->index_block->Find(
      rep_->options.comparator, k, &entry,
      [](void* e, const Slice&, const Slice& value) {
        IndexEntry* found = reinterpret_cast<IndexEntry*>(e);
        found->found = true;
        found->value = value;
      });
  if (!s.ok() || !entry.found) return s;

  Slice handle_value = entry.value;
  FilterBlockReader* filter = rep_->filter;
  BlockHandle handle;
  if (filter != nullptr && handle.DecodeFrom(&handle_value).ok() &&
      !filter->KeyMayMatch(handle.offset(), k)) {
    return s;  // The filter rules the key out without a block read.
  }
  Block* block;
  Cache::Handle* cache_handle;
  const BlockSource source = {rep_->file, rep_->data_limit,
                              rep_->blocks_in_place, &rep_->options,
                              rep_->cache_id};
  s = PinBlock(&source, options, entry.value, &block, &cache_handle);
  if (s.ok()) {
    auto release = [&] {
      if (cache_handle != nullptr) {
        rep_->options.block_cache->Release(cache_handle);
      } else {
        delete block;
      }
    };
    try {
      // handle_result may run out of memory copying the value.
      s = block->Find(rep_->options.comparator, k, arg, handle_result);
    } catch (...) {
      release();
      throw;
    }
    release();
  }
  return s;
}

// The data and filter blocks end where the metaindex block starts; a
// damaged offset (of the footer or of an index entry) is clamped to the part
// of the file before the footer.
static uint64_t ClampedOffset(uint64_t offset, uint64_t data_limit) {
  return offset < data_limit ? offset : data_limit;
}

uint64_t Table::ApproximateOffsetOf(const Slice& key) const {
  Iterator* index_iter =
      rep_->index_block->NewIterator(rep_->options.comparator);
  index_iter->Seek(key);
  uint64_t result;
  if (index_iter->Valid()) {
    BlockHandle handle;
    Slice input = index_iter->value();
    Status s = handle.DecodeFrom(&input);
    if (s.ok()) {
      // A damaged handle may point anywhere: an estimate stays within the
      // data, or the sizes summed from it would be far off or wrap around.
      result = ClampedOffset(handle.offset(), rep_->data_limit);
    } else {
      // A damaged index value: fall back to the end of the data.
      result = ClampedOffset(rep_->metaindex_handle.offset(), rep_->data_limit);
    }
  } else {
    // Past the last key.
    result = ClampedOffset(rep_->metaindex_handle.offset(), rep_->data_limit);
  }
  delete index_iter;
  return result;
}

}  // namespace orvane
