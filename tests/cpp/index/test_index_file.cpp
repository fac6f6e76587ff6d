/*
 * Tests the index file format: an index is turned into bytes, saved, loaded by reading or by
 * memory mapping, or rebuilt from bytes, and each copy must give the same query answers and write
 * the same bytes back. Helpers read and patch fixed-offset fields in a byte image. After a patch,
 * rechecked restores every checksum so the loader gets past them to the check a test aims at. A
 * table of damaged images is fed through all three loading paths, and each path must refuse every
 * image with the file's path and a problem text. Each test that touches disk works in its own
 * temporary Folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/base/crc32.hpp"
#include "core/base/error.hpp"
#include "core/index/index_file.hpp"
#include "tests/cpp/support/uniform_rows.hpp"

namespace velnor::index {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

// 300 rows of 8 floats. The damage cases below depend on these through the 9600-byte rows array
// (300 x 8 x 4) and on 300 being one past the last row number.
constexpr std::uint64_t kN = 300, kD = 8;

// Built once, from fixed random rows, with 9 as the seed that the layout test finds at byte 48.
// Every test compares against this same index, so its bytes are the same in every test.
const Index& small_index() {
  static const Index index = [] {
    const std::vector<float> x = testdata::uniform_rows(kN, kD, 2);
    const Dataset dataset(x, kN, kD, Metric::Cosine);
    return Index(dataset, IndexParams{}, 9);
  }();
  return index;
}

// Reference byte image of small_index. Each damage case edits a copy of it, never the image
// itself.
const Bytes& good_bytes() {
  static const Bytes bytes = to_bytes(small_index());
  return bytes;
}

// A fresh folder for one test, removed with it.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/velnor_index_file_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so the name must be a writable local buffer; path_
    // takes a copy before the buffer goes out of scope.
    path_ = ::mkdtemp(name);
  }
  // Removes the folder with everything in it, including files a failing test left behind.
  ~Folder() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Entry names come back in directory order; tests compare only against one-name or empty
    // lists, where order cannot matter.
    for (const auto& entry : fs::directory_iterator(path_)) out.push_back(entry.path().filename());
    return out;
  }

 private:
  fs::path path_;
};

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file as chars, then copies them into std::byte form so they compare directly
  // with to_bytes output.
  const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

void write_file(const std::string& path, const Bytes& bytes) {
  // Truncates on open, so a shorter damaged image cannot keep the tail of the previous case's
  // file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool mapped(const std::string& path) {
  // Linux only: a file's path appears in /proc/self/maps while any part of it is mapped into this
  // process. That lets a test see a mapping appear and go away, even after the file is unlinked,
  // because the entry keeps the path followed by a deleted marker.
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find(path) != std::string::npos;
}

// Two indexes agree only if their shape, metric and seed match and they give the same ids,
// distances and recall estimate. The ids and distances are for 10 neighbours of 50 fixed queries
// at three beam widths. Floats must match exactly, not within a tolerance.
void expect_same_answers(const Index& a, const Index& b) {
  ASSERT_EQ(a.n(), b.n());
  ASSERT_EQ(a.d(), b.d());
  EXPECT_EQ(a.metric(), b.metric());
  EXPECT_EQ(a.seed(), b.seed());
  std::vector<float> queries = testdata::uniform_rows(50, kD, 77);
  // query takes its vector as mutable, so each index gets its own copy of identical values.
  std::vector<float> again = queries;
  for (const std::uint64_t beam : {std::uint64_t{8}, kDefaultBeam, std::uint64_t{80}}) {
    const IdResult x = a.query(queries, 50, 10, beam), y = b.query(again, 50, 10, beam);
    EXPECT_EQ(x.ids, y.ids);
    EXPECT_EQ(x.distances, y.distances);
  }
  EXPECT_EQ(a.estimate_recall(5, 100, 1), b.estimate_recall(5, 100, 1));
}

// Reads a T at any byte offset through memcpy, since the offset need not be aligned for T. Values
// are in the host's byte order, as the file holds them.
template <class T>
T field(const Bytes& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// Writes a T at any byte offset through memcpy; the caller must keep at + sizeof(T) within the
// vector.
template <class T>
void set_field(Bytes& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// `bytes` with every checksum made valid again, so that only the edit differs.
Bytes rechecked(Bytes bytes) {
  // Field 56 is the array count. Array entries are 32 bytes each from byte 64, with the checksum
  // at +12, the start offset at +16 and the byte count at +24. Array checksums are redone first
  // because the header checksum also covers these entries.
  for (std::size_t i = 0; i < field<std::uint32_t>(bytes, 56); ++i) {
    const std::size_t entry = 64 + 32 * i;
    const auto offset = field<std::uint64_t>(bytes, entry + 16);
    const auto nbytes = field<std::uint64_t>(bytes, entry + 24);
    set_field(bytes, entry + 12, crc32(std::span(bytes).subspan(offset, nbytes)));
  }
  // (A header size past the end is refused before its checksum is read.)
  const std::size_t header_size = std::min<std::size_t>(field<std::uint32_t>(bytes, 12), bytes.size());
  // The header checksum at byte 16 is computed with its own field zeroed. The clamp to the image
  // size lets a patched, oversized header size still be checksummed.
  set_field<std::uint32_t>(bytes, 16, 0);
  set_field(bytes, 16, crc32(std::span(bytes).first(header_size)));
  return bytes;
}

// Where array i (rows, offsets, neighbors, order, and ids, removed) starts.
std::size_t array_offset(const Bytes& bytes, std::size_t i) {
  // Reads the start offset from entry i's +16 slot.
  return field<std::uint64_t>(bytes, 64 + 32 * i + 16);
}

// Round trip: save must write exactly the to_bytes image under the given name and nothing else
// beside it. Each load mode and from_bytes must then answer like the original and give those same
// bytes back.
TEST(IndexFile, SavesToTheBytesItHoldsAndReloadsToTheSameAnswers) {
  Folder folder;
  const std::string path = folder.file("index.vix");
  save(small_index(), path);
  EXPECT_EQ(read_file(path), good_bytes());
  EXPECT_EQ(folder.names(), std::vector<std::string>{"index.vix"});
  for (const bool mmap : {false, true}) {
    SCOPED_TRACE(mmap);
    const Index loaded = load(path, mmap);
    expect_same_answers(small_index(), loaded);
    EXPECT_EQ(to_bytes(loaded), good_bytes());  // settings, seed and arrays kept as read
  }
  const Index from_memory = from_bytes(good_bytes(), "in memory");
  expect_same_answers(small_index(), from_memory);
  EXPECT_EQ(to_bytes(from_memory), good_bytes());
}

// Checks the layout: magic at 0, version at 8, header size at 12, metric at 20, n at 24, dimension
// at 32, seed at 48, and array and setting counts at 56 and 60.
TEST(IndexFile, LaysOutTheHeaderAndAlignedArrays) {
  const Bytes& b = good_bytes();
  EXPECT_EQ(std::memcmp(b.data(), "VELNORIX", 8), 0);
  EXPECT_EQ(field<std::uint32_t>(b, 8), 1u);
  EXPECT_EQ(field<std::uint32_t>(b, 20), 1u);  // cosine
  EXPECT_EQ(field<std::uint64_t>(b, 24), kN);
  EXPECT_EQ(field<std::uint64_t>(b, 32), kD);
  EXPECT_EQ(field<std::uint64_t>(b, 48), 9u);
  EXPECT_EQ(field<std::uint32_t>(b, 60), 10u);
  const auto header_size = field<std::uint32_t>(b, 12);
  // Four array entries and ten settings of 32 bytes follow the 64-byte prefix: 64 + 128 + 320 =
  // 512, already a multiple of 64, so the rows start at byte 512.
  EXPECT_EQ(header_size, 64u * ((64 + 4 * 32 + 10 * 32 + 63) / 64));
  EXPECT_EQ(array_offset(b, 0), header_size);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(array_offset(b, i) % 64, 0u);
  // The first setting, by name: alpha.
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data()) + 64 + 4 * 32, "alpha");
  // A setting's value is a double 24 bytes into its 32-byte record, after the name.
  EXPECT_EQ(field<double>(b, 64 + 4 * 32 + 24), 1.2);
}

TEST(IndexFile, MappedRowsLiveAsLongAsTheIndex) {
  Folder folder;
  const std::string path = folder.file("mapped.vix");
  // A read load must leave no mapping. A mapped load adds one that survives unlinking the path,
  // and destroying both indexes at the end of the block must remove it.
  save(small_index(), path);
  {
    const Index read = load(path, false);
    EXPECT_FALSE(mapped(path));
    const Index loaded = load(path, true);
    EXPECT_TRUE(mapped(path));
    ::unlink(path.c_str());  // the mapping outlives the name
    expect_same_answers(read, loaded);
  }
  EXPECT_FALSE(mapped(path));
}

// Each call fails in the system and must throw FileError carrying the expected errno and a path
// inside the folder. folder.file("") names the folder itself, so the mapped load is aimed at a
// directory. The empty folder at the end shows that no failed call left a file behind.
TEST(IndexFile, SystemFailuresNameTheFileAndTheirErrno) {
  Folder folder;
  const struct {
    std::function<void()> call;
    int number;
  } cases[] = {
      {[&] { (void)load(folder.file("missing.vix"), false); }, ENOENT},
      {[&] { (void)load(folder.file(""), true); }, EISDIR},
      {[&] { save(small_index(), folder.file("no/such/folder.vix")); }, ENOENT},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no FileError";
    } catch (const FileError& e) {
      EXPECT_EQ(e.number, c.number);
      EXPECT_NE(e.path.find(folder.file("")), std::string::npos);
    }
  }
  EXPECT_TRUE(folder.names().empty());
}

TEST(IndexFile, FailedSaveKeepsTheOldFile) {
  Folder folder;
  const std::string path = folder.file("index.vix");
  // A directory at the target makes save's final replacement fail, so save must throw instead of
  // succeeding.
  fs::create_directory(path);  // the rename cannot replace a folder
  EXPECT_THROW(save(small_index(), path), FileError);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(folder.names(), std::vector<std::string>{"index.vix"});  // no temporary left
}

// An index with ids of its own and removed rows is written as version 2,
// with its ids and removed rows, and loads (read or mapped) to the same
// answers and bytes; a change to a mapped index copies the rows and leaves
// the file as it was.
TEST(IndexFile, Version2KeepsIdsAndRemovedRows) {
  // Builds a version 2 index with L2 distance, its own ids and three removed rows. The bytes are
  // then checked field by field, saved, loaded both ways, grown, and damaged.
  const std::vector<float> x = testdata::uniform_rows(kN, kD, 2);
  const Dataset dataset(x, kN, kD, Metric::L2);
  std::vector<std::int64_t> ids(kN);
  // Ids are far apart and include a negative one (i = 0 gives -77), so none of them equals its row
  // number.
  for (std::uint64_t i = 0; i < kN; ++i) ids[i] = 1'000'000'007 * static_cast<std::int64_t>(i) - 77;
  Index index(dataset, IndexParams{}, 9, ids);
  EXPECT_EQ(field<std::uint32_t>(to_bytes(index), 8), 2u) << "ids of its own";
  // Rows are removed in the order 4, 100, 7, but the file stores them ascending.
  index.remove(std::vector<std::int64_t>{ids[4], ids[100], ids[7]});
  const Bytes bytes = to_bytes(index);
  EXPECT_EQ(field<std::uint32_t>(bytes, 8), 2u);
  // Six arrays: the four of version 1, then ids as array 4 and removed rows as array 5.
  EXPECT_EQ(field<std::uint32_t>(bytes, 56), 6u);
  EXPECT_EQ(field<std::uint64_t>(bytes, 64 + 5 * 32 + 24), 12u) << "three removed rows";
  // Removed rows are 4-byte numbers, so byte 4 holds the second of the sorted list 4, 7, 100.
  EXPECT_EQ(field<std::uint32_t>(bytes, array_offset(bytes, 5) + 4), 7u);
  // Ids are 8-byte integers, one per row, so ids[3] starts at byte 24 of that array.
  EXPECT_EQ(field<std::int64_t>(bytes, array_offset(bytes, 4) + 8 * 3), ids[3]);

  Folder folder;
  const std::string path = folder.file("v2.vix");
  save(index, path);
  for (const bool mmap : {false, true}) {
    SCOPED_TRACE(mmap);
    Index loaded = load(path, mmap);
    expect_same_answers(index, loaded);
    EXPECT_EQ(to_bytes(loaded), bytes);
    std::vector<float> extra = testdata::uniform_rows(20, kD, 3);
    std::vector<float> again = extra;
    // The same add on a copy made from the bytes must give the same answers. Afterwards the file
    // must be byte for byte unchanged, even when the index was mapped.
    loaded.add(extra, 20);
    Index copy = from_bytes(bytes, "copy");
    copy.add(again, 20);
    expect_same_answers(copy, loaded);
    EXPECT_EQ(read_file(path), bytes);
  }

  // Bytes that hold unsound ids or removed rows are refused.
  Bytes twice = bytes;
  // Row 1's id becomes row 0's, so one id appears twice.
  set_field(twice, array_offset(twice, 4) + 8, ids[0]);
  Bytes unordered = bytes;
  // The first removed row becomes 200, which is larger than the 7 after it.
  set_field<std::uint32_t>(unordered, array_offset(unordered, 5), 200);
  for (const auto& [bad, problem] : {std::pair{twice, "repeated ids"},
                                     std::pair{unordered, "removed rows must be ascending"}}) {
    try {
      (void)from_bytes(rechecked(bad), "bad.vix");
      ADD_FAILURE() << "no MalformedFile for " << problem;
    } catch (const MalformedFile& e) {
      EXPECT_NE(std::string(e.what()).find(problem), std::string::npos) << e.what();
    }
  }
}

// A built index that only gained rows, with default ids, is still written
// as version 1.
TEST(IndexFile, GrownIndexOfDefaultIdsIsVersion1) {
  // Starting from the reference bytes keeps the default ids. Adding 10 rows grows n to 310 while
  // the version stays 1.
  Index index = from_bytes(good_bytes(), "copy");
  std::vector<float> extra = testdata::uniform_rows(10, kD, 5);
  index.add(extra, 10);
  const Bytes bytes = to_bytes(index);
  EXPECT_EQ(field<std::uint32_t>(bytes, 8), 1u);
  EXPECT_EQ(field<std::uint64_t>(bytes, 24), kN + 10);
  // The pivots stay those of the build's rows, in the file too.
  const Index again = from_bytes(bytes, "grown");
  // The pivot count stays 300, the build's row count, not 310.
  again.read([](const SearchIndex::Arrays&, const IndexIds& ids) { EXPECT_EQ(ids.pivot_rows, kN); });
  expect_same_answers(index, again);
  // A record of them that is no whole number of rows is refused.
  Bytes bad = bytes;
  const std::string name = "pivot_rows";
  // Finds the setting record by its name; its double value sits 24 bytes after the start of the
  // name.
  const auto at = std::search(bad.begin(), bad.end(), name.begin(), name.end(),
                              [](std::byte b, char c) { return b == static_cast<std::byte>(c); });
  ASSERT_NE(at, bad.end());
  // 0.5 is not a whole number of rows.
  set_field(bad, static_cast<std::size_t>(at - bad.begin()) + 24, 0.5);
  // The inner catch checks the message, then rethrows so that EXPECT_THROW still sees the
  // MalformedFile.
  EXPECT_THROW(
      {
        try {
          from_bytes(rechecked(bad), "bad");
        } catch (const MalformedFile& e) {
          EXPECT_NE(std::string(e.what()).find("setting 'pivot_rows' must be a whole number"), std::string::npos);
          throw;
        }
      },
      MalformedFile);
}

// One damaged image: a label for traces, an edit applied to a copy of good_bytes, and a text the
// loader's problem message must contain.
struct Damage {
  const char* what;
  std::function<Bytes(Bytes)> edit;
  const char* problem;
};

// Patches a 4- or 8-byte header field, then restores all checksums so only the value itself is
// wrong.
Bytes header_field(Bytes b, std::size_t at, std::uint64_t value, std::size_t width) {
  if (width == 4) {
    set_field(b, at, static_cast<std::uint32_t>(value));
  } else {
    set_field(b, at, value);
  }
  return rechecked(std::move(b));
}

Bytes flipped(Bytes b, std::size_t array) {
  // Flips one bit in the middle byte of an array without rechecking, so only that array's checksum
  // can fail.
  b[array_offset(b, array) + field<std::uint64_t>(b, 64 + 32 * array + 24) / 2] ^= std::byte{0x40};
  return b;
}

Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// The reference header is 512 bytes, so the cuts at 4, 40, 200 and 1000 bytes end in the magic,
// the 64-byte prefix, the full header and the rows. Checksum cases edit bytes directly; value
// cases go through rechecked so the loader passes the checksums first. A medoid of 300 and a
// neighbour id of 300 are each one past the last row.
const Damage kDamages[] = {
    {"empty", [](Bytes) { return Bytes{}; }, "the file is empty"},
    {"magic start", [](Bytes b) { return cut(b, 4); }, "bytes end inside the 64-byte header"},
    {"bad magic", [](Bytes b) { b[3] = std::byte{'x'}; return b; }, "not a velnor index file"},
    {"short bad magic", [](Bytes b) { b[1] = std::byte{0}; return cut(b, 3); }, "not a velnor index file"},
    {"cut in prefix", [](Bytes b) { return cut(b, 40); }, "the file is truncated: 40 bytes end inside the 64-byte header"},
    {"cut in header", [](Bytes b) { return cut(b, 200); }, "200 bytes end inside the 512-byte header"},
    {"cut in rows", [](Bytes b) { return cut(b, 1000); }, "the file is truncated: the header declares"},
    {"cut at half", [](Bytes b) { return cut(b, b.size() / 2); }, "the file is truncated: the header declares"},
    {"cut last byte", [](Bytes b) { return cut(b, b.size() - 1); }, "the file is truncated: the header declares"},
    {"trailing", [](Bytes b) { b.push_back(std::byte{0}); return b; }, "the file has 1 unexpected bytes after its last array"},
    {"newer", [](Bytes b) { return header_field(b, 8, 3, 4); }, "format version 3 is newer than this velnor reads (up to 2): upgrade velnor to load it"},
    {"version 0", [](Bytes b) { return header_field(b, 8, 0, 4); }, "unknown format version 0"},
    {"header checksum", [](Bytes b) { b[24] ^= std::byte{1}; return b; }, "the header is corrupted (checksum mismatch)"},
    {"setting checksum", [](Bytes b) { b[64 + 4 * 32 + 30] ^= std::byte{1}; return b; }, "the header is corrupted (checksum mismatch)"},
    {"rows", [](Bytes b) { return flipped(b, 0); }, "array 'rows' is corrupted (checksum mismatch)"},
    {"offsets", [](Bytes b) { return flipped(b, 1); }, "array 'offsets' is corrupted (checksum mismatch)"},
    {"neighbors", [](Bytes b) { return flipped(b, 2); }, "array 'neighbors' is corrupted (checksum mismatch)"},
    {"order", [](Bytes b) { return flipped(b, 3); }, "array 'order' is corrupted (checksum mismatch)"},
    {"header size", [](Bytes b) { return header_field(b, 12, 100, 4); }, "the header is corrupted (header size 100)"},
    {"huge header", [](Bytes b) { return header_field(b, 12, 1u << 30, 4); }, "the header is corrupted (header size 1073741824)"},
    {"metric", [](Bytes b) { return header_field(b, 20, 7, 4); }, "unknown metric or array layout"},
    {"array count", [](Bytes b) { return header_field(b, 56, 3, 4); }, "unknown metric or array layout"},
    {"n", [](Bytes b) { return header_field(b, 24, std::uint64_t{1} << 40, 8); }, "the header's shape is invalid (n=1099511627776, dim=8, medoid="},
    {"n size", [](Bytes b) { return header_field(b, 24, 3000000, 8); }, "array 'rows' has 9600 bytes, not what n=3000000 and dim=8 need"},
    // 300 x (2^60 + 8) x 4 bytes wrap to the rows' 9600 bytes in 64 bits.
    {"dim wraps", [](Bytes b) { return header_field(b, 32, (std::uint64_t{1} << 60) + 8, 8); }, "array 'rows' has 9600 bytes, not what n=300 and dim=1152921504606846984 need"},
    {"medoid", [](Bytes b) { return header_field(b, 40, kN, 8); }, "medoid=300)"},
    {"array name", [](Bytes b) { b[64 + 32] = std::byte{'X'}; return rechecked(b); }, "array 1 is not 'offsets'"},
    {"misaligned", [](Bytes b) { return header_field(b, 64 + 32 + 16, array_offset(b, 1) + 4, 8); }, "array 'offsets' is misplaced (offset"},
    {"overlapping", [](Bytes b) { return header_field(b, 64 + 64 + 16, array_offset(b, 1), 8); }, "array 'neighbors' is misplaced"},
    {"neighbour id", [](Bytes b) { set_field<std::uint32_t>(b, array_offset(b, 2) + 28, kN); return rechecked(b); }, "neighbour id out of range"},
    {"order repeats", [](Bytes b) { set_field<std::uint32_t>(b, array_offset(b, 3), field<std::uint32_t>(b, array_offset(b, 3) + 4)); return rechecked(b); }, "order must hold every row once"},
    {"NaN row", [](Bytes b) { set_field(b, array_offset(b, 0) + 12, std::numeric_limits<float>::quiet_NaN()); return rechecked(b); }, "NaN or infinite"},
};

TEST(IndexFile, RefusesUnsoundBytesNamingTheFileAndTheProblem) {
  Folder folder;
  const std::string path = folder.file("bad.vix");
  // Each damaged image goes through from_bytes, a read load and a mapped load. Each must throw
  // MalformedFile with the given path, a problem containing the case's text, and a what() of path,
  // colon, space and problem.
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    const Bytes bytes = d.edit(good_bytes());
    // The image is written even though from_bytes does not read the file, so all three calls see
    // the same bytes. Each case overwrites the previous file.
    write_file(path, bytes);
    const std::function<void()> loads[] = {
        [&] { (void)from_bytes(bytes, path); },
        [&] { (void)load(path, false); },
        [&] { (void)load(path, true); },
    };
    for (const auto& call : loads) {
      try {
        call();
        ADD_FAILURE() << "loaded";
      } catch (const MalformedFile& e) {
        EXPECT_EQ(e.path, path);
        EXPECT_NE(e.problem.find(d.problem), std::string::npos) << e.problem;
        EXPECT_EQ(std::string(e.what()), path + ": " + e.problem);
      }
    }
  }
}

}  // namespace
}  // namespace velnor::index
