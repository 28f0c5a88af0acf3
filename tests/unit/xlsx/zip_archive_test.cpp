/*
 * Round-trip tests for ZipWriter and ZipArchive: each test writes an archive into a per-process
 * temporary directory, closes the writer, then reopens the file with ZipArchive::open. The tests
 * check member order, case-insensitive lookup, copying with replacements, damaged or absent files
 * raising ZipError, and inflate limits. The limits are checked per member and across a total
 * shared by concurrent reads. SetUp creates the directory and TearDown deletes it, so each test
 * starts with an empty one.
 */
#include "korvel/xlsx/zip_archive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "korvel/xlsx/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace korvel::xlsx;

namespace {

class ZipArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps separate test processes from writing into the same
    // directory.
    m_dir = fs::temp_directory_path() / ("korvel_zip_test_" + std::to_string(::getpid()));
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  static std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode returns the file's exact bytes, with no newline translation, so they can be cut
    // and altered.
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void spit(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path m_dir;
};

// Big members go through the worker thread; their order in the archive stays the add order.
TEST_F(ZipArchiveTest, WrittenMembersReadBackInOrder) {
  std::string big;
  // Over 4 MiB: compressed in pieces on several threads and joined.
  for (int i = 0; i < 400000; ++i) big += "<c r=\"A" + std::to_string(i) + "\"/>";
  fs::path path = m_dir / "a.zip";
  {
    // The inner scope destroys the writer after finish(), before the file is opened for reading.
    ZipWriter out(path);
    out.add("[Content_Types].xml", "<Types/>");
    out.add("xl/worksheets/sheet1.xml", big);
    out.add("stored.bin", std::string("\0\1\2", 3), 0);
    out.add("empty.txt", "");
    out.add("xl/worksheets/sheet2.xml", big + "x");
    out.finish();
  }
  ZipArchive zip = ZipArchive::open(path);
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"[Content_Types].xml", "xl/worksheets/sheet1.xml",
                                                   "stored.bin", "empty.txt", "xl/worksheets/sheet2.xml"}));
  // Lookup ignores case: "[content_types].XML" finds the member added as "[Content_Types].xml".
  EXPECT_EQ(zip.read("[content_types].XML"), "<Types/>");
  EXPECT_EQ(zip.read("xl/worksheets/sheet1.xml"), big);
  EXPECT_EQ(zip.read("xl/worksheets/sheet2.xml"), big + "x");
  EXPECT_EQ(zip.read("stored.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(zip.read("empty.txt"), "");
  EXPECT_EQ(zip.read("missing.xml"), std::nullopt);
  // Two members of about 6.8 MB each fit in under 3.4 MB only if both were compressed.
  EXPECT_LT(fs::file_size(path), big.size() / 2);  // both big members deflated
}

// A copy keeps untouched members as they were stored and replaces the named ones.
TEST_F(ZipArchiveTest, CopyWithReplacements) {
  fs::path source = m_dir / "src.zip";
  {
    ZipWriter out(source);
    out.add("a.xml", std::string(5000, 'a'));
    out.add("b.xml", "old");
    out.finish();
  }
  fs::path dest = m_dir / "dest.zip";
  copy_zip_with_replacements(source, dest, {{"b.xml", "new content"}});
  ZipArchive zip = ZipArchive::open(dest);
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"a.xml", "b.xml"}));
  EXPECT_EQ(zip.read("a.xml"), std::string(5000, 'a'));
  EXPECT_EQ(zip.read("b.xml"), "new content");
}

// Damage is reported as an error, never as silently wrong content.
TEST_F(ZipArchiveTest, DamagedArchives) {
  fs::path good = m_dir / "good.zip";
  {
    ZipWriter out(good);
    out.add("part.xml", std::string(100000, 'p') + "end");
    out.finish();
  }
  std::string bytes = slurp(good);

  fs::path truncated = m_dir / "truncated.zip";
  // Keeping only the first half drops the archive's end, so open itself must fail.
  spit(truncated, bytes.substr(0, bytes.size() / 2));
  EXPECT_THROW(ZipArchive::open(truncated), ZipError);

  fs::path not_zip = m_dir / "not.zip";
  spit(not_zip, "just text, no archive here");
  try {
    ZipArchive::open(not_zip);
    FAIL() << "opened a text file";
  } catch (const ZipError& e) {
    EXPECT_STREQ(e.what(), "File is not a zip file");
  }
  EXPECT_THROW(ZipArchive::open(m_dir / "absent.zip"), ZipError);

  // Flip a byte inside the compressed data: inflating fails or the CRC no longer matches.
  fs::path flipped = m_dir / "flipped.zip";
  std::string damaged = bytes;
  // The local header is 30 fixed bytes plus the 8-byte name "part.xml", so with no extra field the
  // data starts at offset 38. Another 20 bytes lands inside it.
  damaged[30 + 8 + 20] ^= 0x55;
  spit(flipped, damaged);
  ZipArchive zip = ZipArchive::open(flipped);
  EXPECT_THROW(zip.read("part.xml"), ZipError);
}

TEST_F(ZipArchiveTest, LimitsCountInflatedBytes) {
  fs::path path = m_dir / "bomb.zip";
  {
    ZipWriter out(path);
    out.add("one.xml", std::string(3u << 20, ' '));
    out.add("two.xml", std::string(3u << 20, ' '));
    out.finish();
  }
  InflateLimits part;
  // A 1 MiB per-member cap is below the 3 MiB of "one.xml", so the first read already fails.
  part.max_part_bytes = 1u << 20;
  ZipArchive a = ZipArchive::open(path, part);
  EXPECT_THROW(a.read("one.xml"), ZipError);

  InflateLimits total;
  // Under a 5 MiB total, the first 3 MiB read fits, but the second brings the sum to 6 MiB.
  total.max_total_bytes = 5u << 20;
  ZipArchive b = ZipArchive::open(path, total);
  EXPECT_NO_THROW(b.read("one.xml"));
  EXPECT_THROW(b.read("two.xml"), ZipError);

  // Read on two threads at once, the members still count against one total: the workbook fails.
  ZipArchive c = ZipArchive::open(path, total);
  int failures = 0;
  auto read_counting = [&c](const char* name) {
    try {
      c.read(name);
      return 0;
    } catch (const ZipError&) {
      return 1;
    }
  };
  std::future<int> other = std::async(std::launch::async, read_counting, "two.xml");
  failures += read_counting("one.xml");
  failures += other.get();
  // Whichever read finishes second pushes the shared total past 5 MiB, so at least one fails in
  // any order.
  EXPECT_GE(failures, 1);
  // declared_size still answers after the failed reads, matches case-insensitively and gives 0 for
  // an absent name.
  EXPECT_EQ(c.declared_size("ONE.xml"), 3u << 20);
  EXPECT_EQ(c.declared_size("missing.xml"), 0u);
}

}  // namespace
