#include "db/builder.h"

#include <cassert>

#include "db/dbformat.h"
#include "db/filename.h"
#include "db/table_cache.h"
#include "db/version_edit.h"
#include "orvane/env.h"
#include "orvane/iterator.h"
#include "orvane/options.h"
#include "orvane/table_builder.h"

namespace orvane {

Status BuildTable(const std::string& dbname, Env* env, const Options& options,
                  TableCache* table_cache, Iterator* iter, FileMetaData* meta,
                  CompressionWorker* worker) {
  Status s;
  meta->file_size = 0;
  iter->SeekToFirst();

  std::string fname = TableFileName(dbname, meta->file_number);
  bool verified = false;
  if (iter->Valid()) {
    WritableFile* file = nullptr;
    try {
      s = env->NewWritableFile(fname, &file);
    } catch (...) {
      env->DeleteFile(fname);  // it may have been created before the throw
      throw;
    }
    if (!s.ok()) {
      return s;
    }

    try {
      TableBuilder builder(options, file, worker);
      try {
        meta->smallest.DecodeFrom(iter->key());
        for (; iter->Valid(); iter->Next()) {
          Slice key = iter->key();
          meta->largest.DecodeFrom(key);
          builder.Add(key, iter->value());
        }
      } catch (...) {
        builder.Abandon();
        throw;
      }
      s = builder.Finish();  // leaves the builder closed also when it throws
      if (s.ok()) {
        meta->file_size = builder.FileSize();
        assert(meta->file_size > 0);
      }
    } catch (...) {
      // Out of memory, say: the partial table goes.
      delete file;
      env->DeleteFile(fname);
      throw;
    }

    // The table must be durable before any manifest lists it.
    s = FinishDurableFile(s, &file);

    if (s.ok()) {
      // Prove that the new table can be read back.
      try {
        Iterator* it = table_cache->NewIterator(
            ReadOptions(), meta->file_number, meta->file_size);
        s = it->status();
        delete it;
      } catch (...) {
        // Out of memory: the table goes as on any failure.
        table_cache->Evict(meta->file_number);
        env->DeleteFile(fname);
        meta->file_size = 0;
        throw;
      }
      verified = true;
    }
  }

  if (!iter->status().ok()) {
    s = iter->status();
  }

  if (!s.ok() || meta->file_size == 0) {
    if (verified) {
      // The table may be open in the cache; close it before removing it.
      table_cache->Evict(meta->file_number);
    }
    env->DeleteFile(fname);
    meta->file_size = 0;
  }
  return s;
}

}  // namespace orvane
