#include "db/zlib_compressor.h"

#include <zlib.h>

#if defined(__MINGW32__)
#include <pthread.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace orvane {

namespace {

// zlib counts input and output space in uInt; larger spans are fed in
// pieces of at most this many bytes.
constexpr size_t kMaxZlibChunk = 1u << 30;

// Room for the first attempt at inflating a block whose size is unknown.
constexpr size_t kMinInflateRoom = 8192;

// One deflate and one inflate stream per stream kind (raw, wrapped) for the
// calling thread. Setting a deflate stream up costs far more than
// compressing a 4 KiB block, so the streams are kept and reset instead.
class ThreadStreams {
 public:
  ThreadStreams() = default;
  ThreadStreams(const ThreadStreams&) = delete;
  ThreadStreams& operator=(const ThreadStreams&) = delete;

  ~ThreadStreams() {
    for (Slot& s : deflaters_) {
      if (s.live) deflateEnd(&s.strm);
    }
    for (Slot& s : inflaters_) {
      if (s.live) inflateEnd(&s.strm);
    }
  }

  // A deflate stream for window bits `window` and `level`, ready for a new
  // stream, or null with *code set to zlib's error.
  z_stream* Deflater(int window, int level, int* code) {
    Slot& s = deflaters_[Index(window)];
    if (s.live && s.level == level) {
      *code = deflateReset(&s.strm);
      if (*code == Z_OK) return Clean(&s.strm);
    }
    DropDeflater(window);
    std::memset(&s.strm, 0, sizeof(s.strm));
    *code = deflateInit2(&s.strm, level, Z_DEFLATED, window, 8,
                         Z_DEFAULT_STRATEGY);
    if (*code != Z_OK) return nullptr;
    s.live = true;
    s.level = level;
    return &s.strm;
  }

  // An inflate stream for window bits `window`, ready for a new stream, or
  // null with *code set to zlib's error.
  z_stream* Inflater(int window, int* code) {
    Slot& s = inflaters_[Index(window)];
    if (s.live) {
      *code = inflateReset(&s.strm);
      if (*code == Z_OK) return Clean(&s.strm);
      DropInflater(window);
    }
    std::memset(&s.strm, 0, sizeof(s.strm));
    *code = inflateInit2(&s.strm, window);
    if (*code != Z_OK) return nullptr;
    s.live = true;
    return &s.strm;
  }

  // Frees a stream after an error so that the next use starts afresh.
  void DropDeflater(int window) {
    Slot& s = deflaters_[Index(window)];
    if (s.live) deflateEnd(&s.strm);
    s.live = false;
  }
  void DropInflater(int window) {
    Slot& s = inflaters_[Index(window)];
    if (s.live) inflateEnd(&s.strm);
    s.live = false;
  }

 private:
  struct Slot {
    z_stream strm;
    bool live = false;
    int level = 0;
  };

  static int Index(int window) { return window < 0 ? 0 : 1; }

  // Resetting keeps the buffer pointers of the previous use, which may
  // still point into input that a stream ending early left unread.
  static z_stream* Clean(z_stream* strm) {
    strm->next_in = nullptr;
    strm->avail_in = 0;
    strm->next_out = nullptr;
    strm->avail_out = 0;
    return strm;
  }

  Slot deflaters_[2];
  Slot inflaters_[2];
};

#if defined(__MINGW32__)
// mingw-w64 emulates thread-local storage and may free a thread's copy of a
// thread_local object before running its destructor at thread exit, which
// then crashes. There the streams live on the heap under a thread-specific
// key, whose destructor is handed the pointer itself.
ThreadStreams& Streams() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    const int rc = pthread_key_create(
        &k, [](void* streams) { delete static_cast<ThreadStreams*>(streams); });
    if (rc != 0) std::abort();  // Out of keys at start-up: nothing to fall back on.
    return k;
  }();
  void* streams = pthread_getspecific(key);
  if (streams == nullptr) {
    streams = new ThreadStreams;
    if (pthread_setspecific(key, streams) != 0) std::abort();
  }
  return *static_cast<ThreadStreams*>(streams);
}
#else
ThreadStreams& Streams() {
  thread_local ThreadStreams streams;
  return streams;
}
#endif

uInt ChunkOf(size_t n) {
  return static_cast<uInt>(std::min(n, kMaxZlibChunk));
}

// Hands the stream its next piece of input once it has used up the last.
void FeedInput(z_stream* strm, const char** in, size_t* in_left) {
  if (strm->avail_in == 0 && *in_left > 0) {
    const uInt chunk = ChunkOf(*in_left);
    strm->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(*in));
    strm->avail_in = chunk;
    *in += chunk;
    *in_left -= chunk;
  }
}

// Undoes a failed append: back to the former length, and memory the failed
// call allocated is returned so that a pooled string does not stay huge.
void RestoreOutput(std::string& output, size_t original_size,
                   size_t original_capacity) {
  output.resize(original_size);
  if (output.capacity() > original_capacity) output.shrink_to_fit();
}

}  // namespace

ZlibCompressorBase::~ZlibCompressorBase() = default;

bool ZlibCompressorBase::TryCompress(const char* input, size_t length,
                                     std::string& output) const {
  const size_t original = output.size();
  const size_t original_capacity = output.capacity();
  int code;
  z_stream* strm =
      Streams().Deflater(_window(), compression_level_, &code);
  if (strm == nullptr) return false;

  // Normally the whole stream fits in compressBound bytes and is written in
  // one pass straight into output; the loop grows output if it does not.
  size_t room = length <= kMaxZlibChunk
                    ? static_cast<size_t>(compressBound(static_cast<uLong>(length)))
                    : length + length / 1000 + 64;
  output.resize(original + room);
  size_t produced = 0;
  const char* in = input;
  size_t in_left = length;
  strm->next_out = reinterpret_cast<Bytef*>(&output[original]);
  strm->avail_out = ChunkOf(room);
  bool ok = false;
  for (;;) {
    FeedInput(strm, &in, &in_left);
    if (strm->avail_out == 0) {
      produced = reinterpret_cast<char*>(strm->next_out) -
                 (output.data() + original);
      if (produced == room) {
        room += std::max<size_t>(room / 2, 65536);
        output.resize(original + room);
      }
      strm->next_out = reinterpret_cast<Bytef*>(&output[original + produced]);
      strm->avail_out = ChunkOf(room - produced);
    }
    const bool finishing = in_left == 0 && strm->avail_in == 0;
    const int res = deflate(strm, finishing ? Z_FINISH : Z_NO_FLUSH);
    if (finishing && res == Z_STREAM_END) {
      ok = true;
      break;
    }
    if (res != Z_OK) break;
  }
  if (!ok) {
    Streams().DropDeflater(_window());
    RestoreOutput(output, original, original_capacity);
    return false;
  }
  produced = reinterpret_cast<char*>(strm->next_out) -
             (output.data() + original);
  output.resize(original + produced);
  return true;
}

void ZlibCompressorBase::compressImpl(const char* input, size_t length,
                                      std::string& output) const {
  TryCompress(input, length, output);
}

int ZlibCompressorBase::inflate(const char* input, size_t length,
                                std::string& output,
                                size_t max_output) const {
  const size_t original = output.size();
  const size_t original_capacity = output.capacity();
  const size_t limit = std::min(max_output, kMaxDecompressedBlockSize);
  // One byte past the limit shows that the stream goes on beyond it.
  const size_t hard_cap = limit < SIZE_MAX ? limit + 1 : limit;
  int code;
  z_stream* strm = Streams().Inflater(_window(), &code);
  if (strm == nullptr) return code;

  // The first guess covers a typical block, so that most blocks inflate in
  // one call; a pooled string usually has that capacity already. The room
  // doubles while the stream goes on.
  size_t room = length < hard_cap / 4 ? length * 4 : hard_cap;
  room = std::min(std::max(room, kMinInflateRoom), hard_cap);
  output.resize(original + room);
  size_t produced = 0;
  const char* in = input;
  size_t in_left = length;
  strm->next_out = reinterpret_cast<Bytef*>(&output[original]);
  strm->avail_out = ChunkOf(room);
  int res;
  for (;;) {
    FeedInput(strm, &in, &in_left);
    if (strm->avail_out == 0) {
      produced = reinterpret_cast<char*>(strm->next_out) -
                 (output.data() + original);
      if (produced == room) {
        if (room >= hard_cap) {
          res = Z_DATA_ERROR;  // more output than any valid block holds
          break;
        }
        room = std::min(hard_cap, room + std::max(room, kMinInflateRoom));
        output.resize(original + room);
      }
      strm->next_out = reinterpret_cast<Bytef*>(&output[original + produced]);
      strm->avail_out = ChunkOf(room - produced);
    }
    res = ::inflate(strm, Z_NO_FLUSH);
    if (res == Z_NEED_DICT) res = Z_DATA_ERROR;
    if (res < 0) break;
    if (res == Z_STREAM_END) {
      produced = reinterpret_cast<char*>(strm->next_out) -
                 (output.data() + original);
      if (produced > limit) res = Z_DATA_ERROR;
      break;
    }
  }
  if (res != Z_STREAM_END) {
    Streams().DropInflater(_window());
    RestoreOutput(output, original, original_capacity);
    return res;
  }
  output.resize(original + produced);
  return Z_OK;
}

bool ZlibCompressorBase::DecompressBounded(const char* input, size_t length,
                                           size_t max_output,
                                           std::string& output) const {
  return inflate(input, length, output, max_output) == Z_OK;
}

bool ZlibCompressorBase::decompress(const char* input, size_t length,
                                    std::string& output) const {
  return inflate(input, length, output, kMaxDecompressedBlockSize) == Z_OK;
}

}  // namespace orvane
