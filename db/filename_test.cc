#include "db/filename.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "orvane/env.h"
#include "util/testutil_env.h"

namespace orvane {
namespace {

TEST(FileNameTest, Builders) {
  struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {LogFileName("db", 7), "db/000007.log"},
      {TableFileName("db", 1234567), "db/1234567.ovn"},
      {SSTTableFileName("db", 100), "db/000100.sst"},
      {DescriptorFileName("db", 5), "db/MANIFEST-000005"},
      {CurrentFileName("db"), "db/CURRENT"},
      {LockFileName("db"), "db/LOCK"},
      {TempFileName("db", 999999), "db/999999.dbtmp"},
      {InfoLogFileName("/a/b"), "/a/b/LOG"},
      {OldInfoLogFileName("/a/b"), "/a/b/LOG.old"},
      {LogFileName("db", 18446744073709551615ull),
       "db/18446744073709551615.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.name);
}

TEST(FileNameTest, ParseAcceptsEveryKind) {
  struct {
    const char* name;
    uint64_t number;
    FileType type;
  } cases[] = {
      {"000007.log", 7, kLogFile},
      {"0.log", 0, kLogFile},
      {"1234567.ovn", 1234567, kTableFile},
      {"1234567.sst", 1234567, kTableFile},
      {"MANIFEST-000005", 5, kDescriptorFile},
      {"MANIFEST-7", 7, kDescriptorFile},
      {"000010.dbtmp", 10, kTempFile},
      {"CURRENT", 0, kCurrentFile},
      {"LOCK", 0, kLockFile},
      {"LOG", 0, kInfoLogFile},
      {"LOG.old", 0, kInfoLogFile},
      {"18446744073709551615.log", 18446744073709551615ull, kLogFile},
  };
  for (const auto& c : cases) {
    uint64_t number = 99;
    FileType type = kTempFile;
    ASSERT_TRUE(ParseFileName(c.name, &number, &type)) << c.name;
    EXPECT_EQ(c.number, number) << c.name;
    EXPECT_EQ(c.type, type) << c.name;
  }

  // Builders and the parser agree.
  for (uint64_t number : {1ull, 999999ull, 1000000ull, 123456789012ull}) {
    for (const std::string& full :
         {LogFileName("d", number), TableFileName("d", number),
          SSTTableFileName("d", number), DescriptorFileName("d", number),
          TempFileName("d", number)}) {
      uint64_t parsed;
      FileType type;
      ASSERT_TRUE(ParseFileName(full.substr(2), &parsed, &type)) << full;
      EXPECT_EQ(number, parsed);
    }
  }
}

TEST(FileNameTest, ParseRejects) {
  const char* cases[] = {"",
                         "foo",
                         "foo-dx-100.log",
                         ".log",
                         "100",
                         "100.",
                         "100.txt",
                         "100.log.old",
                         "100.lo",
                         "100.logx",
                         "foo.log",
                         "-1.log",
                         "MANIFEST",
                         "MANIFEST-",
                         "MANIFEST-5x",
                         "MANIFEST-x5",
                         "XMANIFEST-3",
                         "LOG.older",
                         "LOG.",
                         "log",
                         "CURRENTX",
                         "current",
                         "LOCKED",
                         "18446744073709551616.log",
                         "184467440737095516150.log",
                         "MANIFEST-18446744073709551616"};
  for (const char* name : cases) {
    uint64_t number = 42;
    FileType type = kTempFile;
    EXPECT_FALSE(ParseFileName(name, &number, &type)) << name;
    // Nothing is written on failure.
    EXPECT_EQ(42u, number) << name;
    EXPECT_EQ(kTempFile, type) << name;
  }
}

class SetCurrentFileTest : public ::testing::Test {
 protected:
  SetCurrentFileTest() : faulty_(&mem_) { mem_.CreateDir("/db"); }

  std::string Current() {
    std::string contents;
    EXPECT_TRUE(ReadFileToString(&mem_, "/db/CURRENT", &contents).ok());
    return contents;
  }

  std::vector<std::string> Children() {
    std::vector<std::string> children;
    mem_.GetChildren("/db", &children);
    return children;
  }

  test::MemEnv mem_;
  test::FaultInjectionEnv faulty_;
};

TEST_F(SetCurrentFileTest, WritesManifestNameAndNewline) {
  ASSERT_TRUE(SetCurrentFile(&faulty_, "/db", 12).ok());
  EXPECT_EQ("MANIFEST-000012\n", Current());
  ASSERT_TRUE(SetCurrentFile(&faulty_, "/db", 1234567).ok());
  EXPECT_EQ("MANIFEST-1234567\n", Current());
  EXPECT_EQ(std::vector<std::string>{"CURRENT"}, Children());
  // The new contents were synced before the rename.
  EXPECT_EQ(2, faulty_.OperationCount(test::FaultOp::kSync));
}

TEST_F(SetCurrentFileTest, FailureKeepsOldCurrentAndLeavesNoTempFile) {
  ASSERT_TRUE(SetCurrentFile(&faulty_, "/db", 3).ok());
  for (test::FaultOp op :
       {test::FaultOp::kNewWritableFile, test::FaultOp::kAppend,
        test::FaultOp::kSync, test::FaultOp::kClose, test::FaultOp::kRename}) {
    test::FaultSpec spec;
    spec.op = op;
    spec.error = test::FaultError::kNoSpace;
    faulty_.InjectFault(spec);
    Status s = SetCurrentFile(&faulty_, "/db", 4);
    EXPECT_TRUE(s.IsIOError()) << static_cast<int>(op);
    EXPECT_NE(std::string::npos, s.ToString().find("No space left on device"));
    faulty_.ClearFaults();
    EXPECT_EQ("MANIFEST-000003\n", Current());
    EXPECT_EQ(std::vector<std::string>{"CURRENT"}, Children());
  }
}

}  // namespace
}  // namespace orvane
