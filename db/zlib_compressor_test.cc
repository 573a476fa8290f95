#include "db/zlib_compressor.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/testutil.h"

namespace orvane {
namespace {

// The stored form of a block, computed the plain way: a stream set up
// afresh, whole input with Z_NO_FLUSH, then Z_FINISH, through a 128 KiB
// buffer. The kept, reset streams must produce exactly these bytes.
// The checksum a wrapped stream carries of its decoded bytes.
uLong Adler32(const std::string& data) {
  return adler32(adler32(0, Z_NULL, 0),
                 reinterpret_cast<const Bytef*>(data.data()),
                 static_cast<uInt>(data.size()));
}

std::string ReferenceDeflate(const std::string& in, bool raw) {
  z_stream strm{};
  EXPECT_EQ(Z_OK, deflateInit2(&strm, -1, Z_DEFLATED, raw ? -15 : 15, 8,
                               Z_DEFAULT_STRATEGY));
  std::vector<Bytef> buf(131072);
  std::string out;
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  strm.avail_in = static_cast<uInt>(in.size());
  strm.next_out = buf.data();
  strm.avail_out = static_cast<uInt>(buf.size());
  while (strm.avail_in > 0) {
    EXPECT_EQ(Z_OK, deflate(&strm, Z_NO_FLUSH));
    if (strm.avail_out == 0) {
      out.append(reinterpret_cast<char*>(buf.data()), buf.size());
      strm.next_out = buf.data();
      strm.avail_out = static_cast<uInt>(buf.size());
    }
  }
  int res;
  do {
    if (strm.avail_out == 0) {
      out.append(reinterpret_cast<char*>(buf.data()), buf.size());
      strm.next_out = buf.data();
      strm.avail_out = static_cast<uInt>(buf.size());
    }
    res = deflate(&strm, Z_FINISH);
  } while (res == Z_OK);
  EXPECT_EQ(Z_STREAM_END, res);
  out.append(reinterpret_cast<char*>(buf.data()),
             buf.size() - strm.avail_out);
  deflateEnd(&strm);
  return out;
}

struct Input {
  const char* name;
  std::string data;
};

std::vector<Input> Inputs(std::mt19937* rnd) {
  return {
      {"empty", ""},
      {"one byte", "x"},
      {"4 KiB text", test::CompressibleString(rnd, 0.25, 4096)},
      {"4 KiB random", test::RandomBytes(rnd, 4096)},
      // Random bytes do not compress: the stream exceeds 128 KiB of output
      // and 64 KiB of inflate buffer.
      {"300 KiB random", test::RandomBytes(rnd, 300 * 1024)},
      {"1 MiB zeros", std::string(1 << 20, '\0')},
      {"600 KiB text", test::CompressibleString(rnd, 0.1, 600 * 1024)},
  };
}

class ZlibCompressorTest : public ::testing::TestWithParam<bool> {
 protected:
  ZlibCompressorTest() : seed_(test::RandomSeed()), rnd_(seed_) {
    if (GetParam()) {
      c_ = &raw_;
    } else {
      c_ = &wrapped_;
    }
    std::printf("seed %u\n", seed_);
  }

  const ZlibCompressorBase& other() const {
    return GetParam() ? static_cast<const ZlibCompressorBase&>(wrapped_)
                      : raw_;
  }

  uint32_t seed_;
  std::mt19937 rnd_;
  ZlibCompressor wrapped_;
  ZlibCompressorRaw raw_;
  const ZlibCompressorBase* c_;
};

TEST_P(ZlibCompressorTest, Identity) {
  EXPECT_EQ(GetParam() ? 4 : 2, c_->compression_id_);
  EXPECT_EQ(-1, c_->compression_level_);
  EXPECT_EQ(GetParam(), c_->raw_);
  EXPECT_EQ(GetParam() ? -15 : 15, c_->_window());
}

TEST_P(ZlibCompressorTest, RoundTripMatchesFreshStream) {
  // Twice over the inputs, so that the second pass runs on reset streams
  // that have already seen every kind of input.
  std::vector<Input> inputs = Inputs(&rnd_);
  for (int pass = 0; pass < 2; pass++) {
    for (const Input& in : inputs) {
      SCOPED_TRACE(in.name);
      std::string out = "prefix";
      ASSERT_TRUE(c_->TryCompress(in.data.data(), in.data.size(), out));
      ASSERT_EQ(0u, out.compare(0, 6, "prefix"));
      std::string stored = out.substr(6);
      EXPECT_EQ(ReferenceDeflate(in.data, GetParam()), stored);

      std::string plain;
      c_->compressImpl(in.data.data(), in.data.size(), plain);
      EXPECT_EQ(stored, plain);

      std::string back = "keep";
      ASSERT_TRUE(c_->decompress(stored.data(), stored.size(), back));
      EXPECT_EQ("keep" + in.data, back);

      std::string bounded;
      ASSERT_TRUE(c_->DecompressBounded(stored.data(), stored.size(),
                                        in.data.size(), bounded));
      EXPECT_EQ(in.data, bounded);
      EXPECT_EQ(Z_OK, c_->inflate(stored.data(), stored.size(), bounded));
    }
  }
  EXPECT_LT(ReferenceDeflate("", GetParam()).size(), 10u);
  EXPECT_GT(ReferenceDeflate(inputs[4].data, GetParam()).size(), 131072u);
}

TEST_P(ZlibCompressorTest, DamagedStreamsFailAndLeaveOutputAlone) {
  std::string block = test::CompressibleString(&rnd_, 0.3, 20000);
  std::string stored;
  ASSERT_TRUE(c_->TryCompress(block.data(), block.size(), stored));

  // Every proper prefix is a stream that ends too early.
  for (size_t n = 0; n < stored.size(); n++) {
    std::string out = "prior";
    ASSERT_FALSE(c_->decompress(stored.data(), n, out)) << n;
    ASSERT_EQ("prior", out);
  }
  // The other stream kind.
  std::string out;
  EXPECT_FALSE(other().decompress(stored.data(), stored.size(), out));
  EXPECT_TRUE(out.empty());

  // Flipped bits: a wrapped stream's checksum catches every flip that
  // changes the decoded bytes into bytes of another checksum (a flip in the
  // padding bits before the trailer changes nothing; a flip that makes a
  // back-reference copy other bytes of the same sums passes, as it would
  // anywhere); a raw stream may decode to other bytes, but never crashes.
  for (size_t i = 0; i < stored.size(); i += 7) {
    std::string bad = stored;
    bad[i] ^= static_cast<char>(1 << (i % 8));
    std::string r;
    bool ok = c_->decompress(bad.data(), bad.size(), r);
    if (!GetParam() && ok && r != block) {
      EXPECT_EQ(Adler32(block), Adler32(r)) << i;
    }
    if (!ok) {
      EXPECT_TRUE(r.empty());
    }
  }
  // Bytes after the end of the stream are ignored; the input they leave
  // unread must not leak into the next use of the thread's stream.
  {
    std::string trailing = stored + "trailing bytes";
    std::string r;
    ASSERT_TRUE(c_->decompress(trailing.data(), trailing.size(), r));
    EXPECT_EQ(block, r);
    trailing.assign(trailing.size(), 'X');  // the old input is gone
    std::string small = "tiny";
    std::string small_stored;
    ASSERT_TRUE(c_->TryCompress(small.data(), small.size(), small_stored));
    r.clear();
    ASSERT_TRUE(c_->decompress(small_stored.data(), small_stored.size(), r));
    EXPECT_EQ(small, r);
  }
  // Still working after all those failures.
  std::string again;
  ASSERT_TRUE(c_->decompress(stored.data(), stored.size(), again));
  EXPECT_EQ(block, again);
}

TEST_P(ZlibCompressorTest, OutputBound) {
  const std::string zeros(1 << 20, '\0');
  std::string stored;
  ASSERT_TRUE(c_->TryCompress(zeros.data(), zeros.size(), stored));
  ASSERT_LT(stored.size(), 2000u);

  std::string out;
  EXPECT_TRUE(c_->DecompressBounded(stored.data(), stored.size(),
                                    zeros.size(), out));
  EXPECT_EQ(zeros, out);

  struct Case {
    size_t max_output;
  } cases[] = {{zeros.size() - 1}, {8191}, {8192}, {8193}, {1}, {0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_output);
    std::string small = "ab";
    EXPECT_FALSE(c_->DecompressBounded(stored.data(), stored.size(),
                                       c.max_output, small));
    EXPECT_EQ(Z_DATA_ERROR, c_->inflate(stored.data(), stored.size(), small,
                                        c.max_output));
    EXPECT_EQ("ab", small);
    // The failed call gives back what it allocated.
    EXPECT_LT(small.capacity(), 1000u);
  }

  std::string none;
  ASSERT_TRUE(c_->TryCompress("", 0, none));
  std::string empty_out;
  EXPECT_TRUE(c_->DecompressBounded(none.data(), none.size(), 0, empty_out));
  EXPECT_TRUE(empty_out.empty());
}

TEST_P(ZlibCompressorTest, ThreadsShareOneCompressor) {
  std::vector<std::string> blocks;
  for (int i = 0; i < 8; i++) {
    blocks.push_back(test::CompressibleString(&rnd_, 0.2 + 0.1 * i,
                                              1000 + 3000 * i));
  }
  std::vector<std::string> expected;
  for (const std::string& b : blocks) {
    expected.push_back(ReferenceDeflate(b, GetParam()));
  }
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; round++) {
        size_t i = (t + round) % blocks.size();
        std::string s;
        std::string back;
        if (!c_->TryCompress(blocks[i].data(), blocks[i].size(), s) ||
            s != expected[i] ||
            !c_->decompress(s.data(), s.size(), back) || back != blocks[i]) {
          failures[t]++;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(0, f);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZlibCompressorTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Raw" : "Wrapped";
                         });

TEST(ZlibCompressor, PresetDictionaryStreamIsRejected) {
  z_stream strm{};
  ASSERT_EQ(Z_OK, deflateInit(&strm, Z_DEFAULT_COMPRESSION));
  const char dict[] = "dictionary words";
  ASSERT_EQ(Z_OK, deflateSetDictionary(
                      &strm, reinterpret_cast<const Bytef*>(dict),
                      sizeof(dict)));
  std::string in = "dictionary words and more dictionary words";
  unsigned char buf[256];
  strm.next_in = reinterpret_cast<Bytef*>(in.data());
  strm.avail_in = static_cast<uInt>(in.size());
  strm.next_out = buf;
  strm.avail_out = sizeof(buf);
  ASSERT_EQ(Z_STREAM_END, deflate(&strm, Z_FINISH));
  size_t n = sizeof(buf) - strm.avail_out;
  deflateEnd(&strm);

  ZlibCompressor c;
  std::string out;
  EXPECT_EQ(Z_DATA_ERROR,
            c.inflate(reinterpret_cast<char*>(buf), n, out));
  EXPECT_FALSE(c.decompress(reinterpret_cast<char*>(buf), n, out));
  EXPECT_TRUE(out.empty());
}

TEST(ZlibCompressor, LibraryErrorIsReportedNotStored) {
  // zlib refuses level 42: the block must be reported as not compressed.
  ZlibCompressorBase bad(9, 42, true);
  std::string out = "before";
  EXPECT_FALSE(bad.TryCompress("some data", 9, out));
  EXPECT_EQ("before", out);
  bad.compressImpl("some data", 9, out);
  EXPECT_EQ("before", out);

  // A valid compressor on the same thread is unaffected.
  ZlibCompressorRaw good;
  ASSERT_TRUE(good.TryCompress("some data", 9, out));
  EXPECT_EQ("before" + ReferenceDeflate("some data", true), out);
}

TEST(ZlibCompressor, LevelsOnOneThread) {
  // Compressors of different levels alternate on one thread; each keeps
  // producing the bytes of its own level.
  std::mt19937 rnd(test::RandomSeed());
  std::string block = test::CompressibleString(&rnd, 0.3, 30000);
  ZlibCompressorBase fast(4, 1, true);
  ZlibCompressorRaw normal;
  std::string a1, b1, a2, b2;
  ASSERT_TRUE(fast.TryCompress(block.data(), block.size(), a1));
  ASSERT_TRUE(normal.TryCompress(block.data(), block.size(), b1));
  ASSERT_TRUE(fast.TryCompress(block.data(), block.size(), a2));
  ASSERT_TRUE(normal.TryCompress(block.data(), block.size(), b2));
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b1, b2);
  EXPECT_EQ(ReferenceDeflate(block, true), b1);
  std::string back;
  ASSERT_TRUE(normal.decompress(a1.data(), a1.size(), back));
  EXPECT_EQ(block, back);
}

}  // namespace
}  // namespace orvane
