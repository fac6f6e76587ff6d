/*
 * Converts an Index to and from the binary layout described in the header, either through a file
 * or a byte buffer. Writing takes the index's arrays and ids inside index.read, lists the arrays'
 * bytes (array_bytes), then builds the header with each array's checksum and 64-aligned start
 * (layout); save_contents streams that to a temporary file and renames it over the target, and
 * contents_bytes assembles the same bytes in memory. Reading goes through a Source: parse_header
 * checks the header against the source's size and its checksum before anything large is allocated.
 * read_index then reads or maps the arrays, verifies each checksum and hands them, with their
 * owner, to the Index constructor.
 */
#include "core/index/index_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/base/crc32.hpp"
#include "core/base/error.hpp"

namespace velnor::index {

// Arrays are written straight from memory and read, or mapped, straight back into native integers
// and floats, so a big-endian build is refused rather than writing bytes in the wrong order.
static_assert(std::endian::native == std::endian::little,
              "the index file's little-endian arrays are used in place");

namespace {

constexpr char kMagic[8] = {'V', 'E', 'L', 'N', 'O', 'R', 'I', 'X'};
// Bytes 0 to 63 hold the fixed fields, so the array table begins at 64.
constexpr std::uint64_t kPrefixSize = 64;
// 12 name bytes, a 4-byte CRC, an 8-byte offset and an 8-byte size.
constexpr std::uint64_t kArrayEntry = 32;
// 24 name bytes and an 8-byte double.
constexpr std::uint64_t kSettingEntry = 32;
// Names are NUL-padded to these widths; a name of exactly this length has no terminator in the
// file.
constexpr std::uint64_t kNameSize = 12;
constexpr std::uint64_t kSettingNameSize = 24;

// Recorded among the settings of an index that has grown: the rows its
// pivots are spaced for (IndexIds::pivot_rows).
constexpr const char* kPivotRowsSetting = "pivot_rows";

// The pivot rows recorded in `settings`, taken out of them (0 when none).
std::uint64_t take_pivot_rows(std::vector<Setting>& settings, const std::string& name) {
  // Only the first matching setting is taken out.
  const auto it = std::find_if(settings.begin(), settings.end(),
                               [](const Setting& s) { return s.name == kPivotRowsSetting; });
  if (it == settings.end()) return 0;
  const double value = it->value;
  // The negated form also rejects NaN, whose comparisons are all false. It rejects values below 1,
  // fractions such as 1000.5, and values from 2^53 up, where a double no longer holds every
  // integer exactly.
  if (!(value >= 1 && value < 0x1p53 && value == std::floor(value))) {
    throw MalformedFile(name, "setting 'pivot_rows' must be a whole number of rows");
  }
  // Erased so the settings handed to Index do not carry it; layout adds it back from
  // IndexIds::pivot_rows on every write.
  settings.erase(it);
  return static_cast<std::uint64_t>(value);
}
constexpr std::uint64_t kAlign = 64;
// Caps the header buffer allocated before its checksum is known (1 MiB).
constexpr std::uint64_t kMaxHeader = std::uint64_t{1} << 20;
constexpr std::uint64_t kChecksumAt = 16;
// Version 1 files hold the first four arrays, version 2 files all six.
constexpr std::size_t kArrayCount = 6;
constexpr std::size_t kVersion1Arrays = 4;
constexpr std::array<const char*, kArrayCount> kArrayNames = {"rows", "offsets", "neighbors",
                                                              "order", "ids", "removed"};
// Only the size of this table is used here, as the bound on the stored metric number.
constexpr std::array<const char*, 3> kMetricNames = {"euclidean", "cosine", "ip"};

using Wide = unsigned __int128;  // sizes and ends, free of 64-bit wrap-around

// Rounds up to the next multiple of 64: 0 stays 0, 64 stays 64, 65 becomes 128.
std::uint64_t aligned(std::uint64_t offset) { return (offset + kAlign - 1) / kAlign * kAlign; }

template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}

// memcpy avoids misaligned stores; the caller keeps `at + sizeof(T)` within `out`.
template <class T>
void put(std::vector<std::byte>& out, std::uint64_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof(T));
}

template <class T>
T get(std::span<const std::byte> in, std::uint64_t at) {
  T value;
  std::memcpy(&value, in.data() + at, sizeof(T));
  return value;
}

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

// ---------------------------------------------------------------- writing

// What a file holds of an index, borrowed from it while it cannot change.
struct Contents {
  const Index& index;
  const SearchIndex::Arrays& arrays;
  const IndexIds& ids;
  // Version 1 unless the index has ids of its own or removed rows.
  std::uint32_t version() const { return ids.ids.empty() && ids.removed.empty() ? 1 : 2; }
  std::size_t array_count() const { return version() == 1 ? kVersion1Arrays : kArrayCount; }
};

// The arrays' bytes, in file order; the ids are the row numbers when the
// index has none of its own.
struct ArrayBytes {
  std::vector<std::int64_t> row_numbers;
  std::vector<std::span<const std::byte>> bytes;
};

// Returns spans over the index's own arrays; the only bytes it owns are the generated row numbers.
ArrayBytes array_bytes(const Contents& c) {
  const SearchIndex::Arrays& a = c.arrays;
  ArrayBytes out;
  out.bytes = {bytes_of(a.rows), bytes_of(a.offsets), bytes_of(a.neighbors), bytes_of(a.order)};
  if (c.array_count() == kVersion1Arrays) return out;
  std::span<const std::int64_t> ids = c.ids.ids;
  // A version 2 file needs n ids (the reader expects n * 8 bytes), so an index with removed rows
  // but no ids gets 0, 1, ..., n-1. The span then points into `row_numbers`, so the returned
  // ArrayBytes must outlive every use of `bytes`.
  if (ids.empty()) {
    out.row_numbers.resize(a.n);
    for (std::uint64_t i = 0; i < a.n; ++i) out.row_numbers[i] = static_cast<std::int64_t>(i);
    ids = out.row_numbers;
  }
  out.bytes.push_back(bytes_of(ids));
  out.bytes.push_back(bytes_of(std::span<const std::uint32_t>(c.ids.removed)));
  return out;
}

// The header, and where each array starts.
struct Layout {
  std::vector<std::byte> header;
  std::array<std::uint64_t, kArrayCount> starts{};
  std::uint64_t end = 0;
};

Layout layout(const Contents& c, const ArrayBytes& bytes) {
  const Index& index = c.index;
  const SearchIndex::Arrays& a = c.arrays;
  const auto& arrays = bytes.bytes;
  const std::size_t count = arrays.size();
  // A copy, so adding pivot_rows and sorting leave the index's own settings untouched.
  std::vector<Setting> settings = index.settings();
  if (c.ids.pivot_rows != 0) settings.push_back({kPivotRowsSetting, static_cast<double>(c.ids.pivot_rows)});
  // Sorting by name makes the bytes independent of the order in which the settings were recorded.
  std::sort(settings.begin(), settings.end(),
            [](const Setting& x, const Setting& y) { return x.name < y.name; });
  Layout out;
  // For example, 6 arrays and 3 settings need 64 + 192 + 96 = 352 bytes, rounded to a 384-byte
  // header.
  const std::uint64_t size =
      aligned(kPrefixSize + kArrayEntry * count + kSettingEntry * settings.size());
  // Zero-filled, which supplies the names' NUL padding, the zeros up to the header size, and a
  // zero checksum field while the CRC is computed.
  out.header.assign(size, std::byte{0});
  std::vector<std::byte>& h = out.header;
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  put<std::uint32_t>(h, 8, c.version());
  put<std::uint32_t>(h, 12, static_cast<std::uint32_t>(size));
  put<std::uint32_t>(h, 20, static_cast<std::uint32_t>(a.metric.kind));
  put<std::uint64_t>(h, 24, a.n);
  put<std::uint64_t>(h, 32, a.d);
  put<std::uint64_t>(h, 40, a.medoid);
  put<std::uint64_t>(h, 48, index.seed());
  put<std::uint32_t>(h, 56, static_cast<std::uint32_t>(count));
  put<std::uint32_t>(h, 60, static_cast<std::uint32_t>(settings.size()));
  std::uint64_t end = size;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t entry = kPrefixSize + i * kArrayEntry;
    // Continuing the example: with a 384-byte header and a 60-byte rows array (n=3, dim=5), rows
    // start at 384 and end at 444, so offsets start at aligned(444) = 448.
    out.starts[i] = aligned(end);
    std::memcpy(h.data() + entry, kArrayNames[i], std::strlen(kArrayNames[i]));
    put<std::uint32_t>(h, entry + kNameSize, crc32(arrays[i]));
    put<std::uint64_t>(h, entry + kNameSize + 4, out.starts[i]);
    put<std::uint64_t>(h, entry + kNameSize + 12, arrays[i].size());
    end = out.starts[i] + arrays[i].size();
  }
  out.end = end;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const Setting& s = settings[i];
    // Thrown while only the header buffer exists, since save_contents calls layout before it
    // creates any file.
    if (s.name.size() > kSettingNameSize) {
      throw InvalidArgument("setting name '" + s.name + "' does not fit the file format");
    }
    const std::uint64_t entry = kPrefixSize + kArrayEntry * count + i * kSettingEntry;
    std::memcpy(h.data() + entry, s.name.data(), s.name.size());
    put<double>(h, entry + kSettingNameSize, s.value);
  }
  // The CRC covers the header with bytes 16 to 19 still zero, which is how parse_header recomputes
  // it.
  put<std::uint32_t>(h, kChecksumAt, crc32(h));
  return out;
}

// A file descriptor, closed when it goes out of scope.
struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now, reporting the error a close can bring (a write that failed
  // late, on some file systems).
  int close() {
    const int result = ::close(fd);
    fd = -1;
    return result;
  }
};

// write may store fewer bytes than asked or be interrupted by a signal, so it loops until every
// byte is written; any other failure becomes a FileError.
void write_all(int fd, std::span<const std::byte> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno, path, "cannot write the index file");
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

// A name for the temporary file beside `path` that no other save in this
// process uses at the same time.
std::string temporary_beside(const std::string& folder, const std::string& base) {
  static std::atomic<std::uint64_t> counter{0};
  return folder + "/." + base + "." + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

// ---------------------------------------------------------------- reading

// Where a reader takes its bytes from: a file (read, or mapped) or memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; false when the source ends first.
  virtual bool read(std::uint64_t offset, std::span<std::byte> out) = 0;
  // The rows, `nbytes` at `offset`, held by `owner` when they are mapped in
  // place; nothing when they are to be read into memory.
  virtual std::span<const float> mapped_rows(std::uint64_t, std::uint64_t,
                                             std::shared_ptr<const void>&) {
    return {};
  }
};

// mapped_rows is not overridden, so read_index copies every array out of `bytes`, and the loaded
// Index keeps no reference to them.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::byte> out) override {
    // Written as two comparisons so that `offset + out.size()` is never formed and cannot wrap
    // around.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
};

// A read-only mapping of a whole file, unmapped when the last holder goes.
struct Mapping {
  // MAP_FAILED marks "not mapped", so the destructor unmaps only a mapping that succeeded.
  void* base = MAP_FAILED;
  std::size_t length = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (base != MAP_FAILED) ::munmap(base, length);
  }
};

class FileSource final : public Source {
 public:
  // Opening a directory read-only can succeed, so fstat's mode is checked to report EISDIR. The
  // size is taken once here; later reads detect a file that shrank.
  FileSource(const std::string& path, bool mmap) : path_(path), mmap_(mmap) {
    fd_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_.fd < 0) throw FileError(errno, path, "cannot open the index file");
    struct stat st {};
    if (::fstat(fd_.fd, &st) != 0) throw FileError(errno, path, "cannot read the index file");
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, path, "cannot read the index file");
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t size() const override { return size_; }
  // pread loops over short reads and retries on EINTR. A return of 0 means the file ends before
  // `offset + out.size()`, reported as false rather than as an error.
  bool read(std::uint64_t offset, std::span<std::byte> out) override {
    while (!out.empty()) {
      const ssize_t got = ::pread(fd_.fd, out.data(), out.size(), static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        throw FileError(errno, path_, "cannot read the index file");
      }
      if (got == 0) return false;
      out = out.subspan(static_cast<std::size_t>(got));
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }
  // Maps the whole file from offset 0, because mmap offsets must be page-aligned while arrays are
  // only 64-aligned. A page-aligned base plus a 64-aligned offset keeps the floats aligned.
  // parse_header has already checked that offset + nbytes lies within the file. The mapping
  // remains valid after the descriptor is closed.
  std::span<const float> mapped_rows(std::uint64_t offset, std::uint64_t nbytes,
                                     std::shared_ptr<const void>& owner) override {
    if (!mmap_) return {};
    auto mapping = std::make_shared<Mapping>();
    mapping->length = static_cast<std::size_t>(size_);
    mapping->base = ::mmap(nullptr, mapping->length, PROT_READ, MAP_SHARED, fd_.fd, 0);
    if (mapping->base == MAP_FAILED) throw FileError(errno, path_, "cannot map the index file");
    const auto* rows = reinterpret_cast<const float*>(static_cast<const std::byte*>(mapping->base) + offset);
    owner = std::move(mapping);
    return {rows, nbytes / sizeof(float)};
  }

 private:
  std::string path_;
  bool mmap_;
  Descriptor fd_;
  std::uint64_t size_ = 0;
};

struct ArrayEntry {
  std::uint32_t crc;
  std::uint64_t offset;
  std::uint64_t nbytes;
};

// array_count follows from the version; the count stored in the file is only checked against it.
struct Header {
  std::uint32_t version;
  std::size_t array_count;
  Metric metric;
  std::uint64_t n, d, medoid, seed;
  std::vector<Setting> settings;
  std::array<ArrayEntry, kArrayCount> arrays;
};

Header parse_header(Source& source, const std::string& name) {
  const auto fault = [&](const std::string& problem) { return MalformedFile(name, problem); };
  const std::uint64_t size = source.size();
  if (size == 0) throw fault("the file is empty");
  // Reads at most 64 bytes, so a short file still gets its magic and version checked before the
  // truncation error.
  std::vector<std::byte> prefix(std::min(size, kPrefixSize));
  if (!source.read(0, prefix)) throw fault("the file is truncated (it shrank while being read)");
  // Compares only the bytes present, so a 3-byte file that is not an index is reported as such
  // rather than as truncated.
  if (std::memcmp(prefix.data(), kMagic, std::min<std::size_t>(prefix.size(), sizeof kMagic)) != 0) {
    throw fault("not a velnor index file (its first bytes are not the magic bytes VELNORIX)");
  }
  // Reported before truncation, so a newer, shorter file still names its version.
  if (prefix.size() >= 12) {
    const auto version = get<std::uint32_t>(prefix, 8);
    if (version > kFormatVersion) {
      throw fault("format version " + std::to_string(version) +
                  " is newer than this velnor reads (up to " + std::to_string(kFormatVersion) +
                  "): upgrade velnor to load it");
    }
    if (version < 1) throw fault("unknown format version " + std::to_string(version));
  }
  if (prefix.size() < kPrefixSize) {
    throw fault("the file is truncated: " + std::to_string(size) + " bytes end inside the " +
                std::to_string(kPrefixSize) + "-byte header");
  }
  const auto header_size = get<std::uint32_t>(prefix, 12);
  const auto checksum = get<std::uint32_t>(prefix, kChecksumAt);
  const auto metric = get<std::uint32_t>(prefix, 20);
  Header h{};
  h.version = get<std::uint32_t>(prefix, 8);
  h.array_count = h.version == 1 ? kVersion1Arrays : kArrayCount;
  h.n = get<std::uint64_t>(prefix, 24);
  h.d = get<std::uint64_t>(prefix, 32);
  h.medoid = get<std::uint64_t>(prefix, 40);
  h.seed = get<std::uint64_t>(prefix, 48);
  const auto array_count = get<std::uint32_t>(prefix, 56);
  const auto setting_count = get<std::uint32_t>(prefix, 60);
  // The counts are u32, so this sum stays far below 2^64.
  const std::uint64_t needed = kPrefixSize + kArrayEntry * array_count + kSettingEntry * setting_count;
  // Bounds the allocation below before the checksum can vouch for header_size.
  if (header_size % kAlign != 0 || needed > header_size || header_size > kMaxHeader) {
    throw fault("the header is corrupted (header size " + std::to_string(header_size) + ")");
  }
  if (header_size > size) {
    throw fault("the file is truncated: " + std::to_string(size) + " bytes end inside the " +
                std::to_string(header_size) + "-byte header");
  }
  std::vector<std::byte> header(header_size);
  if (!source.read(0, header)) throw fault("the file is truncated (it shrank while being read)");
  // Zeroed to match the writer, which computed the CRC over a zero field.
  std::memset(header.data() + kChecksumAt, 0, 4);
  if (crc32(header) != checksum) throw fault("the header is corrupted (checksum mismatch)");
  // The checksum holds: what follows is what the writer wrote.
  if (metric >= kMetricNames.size() || array_count != h.array_count) {
    throw fault("the header names an unknown metric or array layout");
  }
  h.metric = Metric(static_cast<Metric::Kind>(metric));
  // Node numbers, order and the medoid are stored as uint32 (the medoid is narrowed at the Index
  // construction below), so n must stay below 2^32.
  if (!(h.n >= 1 && h.n < (std::uint64_t{1} << 32) && h.d >= 1 && h.medoid < h.n)) {
    throw fault("the header's shape is invalid (n=" + std::to_string(h.n) + ", dim=" +
                std::to_string(h.d) + ", medoid=" + std::to_string(h.medoid) + ")");
  }
  // Expected byte counts in 128 bits, since n * dim * 4 can exceed 2^64. For n=3 and dim=5 they
  // are rows 60, offsets 32, order 12 and ids 24. The zeros stand for neighbors and removed, whose
  // sizes are free.
  const std::array<Wide, kArrayCount> expected = {Wide{h.n} * h.d * 4, Wide{h.n + 1} * 8, 0,
                                                  Wide{h.n} * 4, Wide{h.n} * 8, 0};
  Wide end = header_size;
  for (std::size_t i = 0; i < h.array_count; ++i) {
    const std::uint64_t entry = kPrefixSize + i * kArrayEntry;
    char raw[kNameSize + 1] = {};
    std::memcpy(raw, header.data() + entry, kNameSize);
    // The name must match exactly, with only NULs after it, so "rows" followed by any stray byte
    // is rejected.
    if (std::strcmp(raw, kArrayNames[i]) != 0 ||
        std::any_of(raw + std::strlen(raw), raw + kNameSize, [](char c) { return c != 0; })) {
      throw fault("array " + std::to_string(i) + " is not " + quoted(kArrayNames[i]));
    }
    ArrayEntry& a = h.arrays[i];
    a.crc = get<std::uint32_t>(header, entry + kNameSize);
    a.offset = get<std::uint64_t>(header, entry + kNameSize + 4);
    a.nbytes = get<std::uint64_t>(header, entry + kNameSize + 12);
    // The neighbours, as many as the offsets say; the removed rows, any number.
    const bool any_size = i == 2 || i == 5;
    // The % 4 check keeps the free-sized arrays whole uint32 elements; the fixed sizes are already
    // multiples of 4.
    if ((!any_size && a.nbytes != expected[i]) || a.nbytes % 4 != 0) {
      throw fault("array " + quoted(kArrayNames[i]) + " has " + std::to_string(a.nbytes) +
                  " bytes, not what n=" + std::to_string(h.n) + " and dim=" +
                  std::to_string(h.d) + " need");
    }
    // Requiring each offset to be at least the previous array's end keeps the arrays in table
    // order, after the header and without overlap.
    if (a.offset % kAlign != 0 || a.offset < end) {
      throw fault("array " + quoted(kArrayNames[i]) + " is misplaced (offset " +
                  std::to_string(a.offset) + ")");
    }
    end = Wide{a.offset} + a.nbytes;
  }
  if (end > size) {
    // `end` exceeds 2^64 only through a corrupted size, which its checksum
    // would have caught; printed saturated all the same.
    const std::uint64_t shown = end > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(end);
    throw fault("the file is truncated: the header declares " + std::to_string(shown) +
                " bytes, the file has " + std::to_string(size));
  }
  // The file must end exactly at the last array, so appended bytes are rejected like missing ones.
  if (end < size) {
    throw fault("the file has " + std::to_string(size - static_cast<std::uint64_t>(end)) +
                " unexpected bytes after its last array");
  }
  for (std::uint32_t i = 0; i < setting_count; ++i) {
    const std::uint64_t entry = kPrefixSize + kArrayEntry * array_count + i * kSettingEntry;
    std::string setting(reinterpret_cast<const char*>(header.data() + entry), kSettingNameSize);
    // Trims the NUL padding. An all-NUL name makes find_last_not_of return npos, and npos + 1
    // wraps to 0, leaving an empty name.
    setting.erase(setting.find_last_not_of('\0') + 1);
    h.settings.push_back({std::move(setting), get<double>(header, entry + kSettingNameSize)});
  }
  return h;
}

// What a loaded index owns: the arrays read into memory, and the mapping
// that holds the rows when they are mapped.
struct LoadedArrays {
  std::vector<float> rows;
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> neighbors, order;
  std::shared_ptr<const void> mapping;
};

// Every nbytes value has been checked against the file's size, so the allocation is bounded by the
// file. The 8-byte arrays have exact expected sizes that are multiples of 8.
template <class T>
void read_array(Source& source, const ArrayEntry& entry, const char* array, std::vector<T>& out,
                const std::string& name) {
  out.resize(entry.nbytes / sizeof(T));
  const auto bytes = std::as_writable_bytes(std::span<T>(out));
  if (!source.read(entry.offset, bytes)) {
    throw MalformedFile(name, "the file is truncated (it shrank while being read)");
  }
  if (crc32(bytes) != entry.crc) {
    throw MalformedFile(name, "array " + quoted(array) + " is corrupted (checksum mismatch)");
  }
}

// A float32 whose exponent field is all ones is infinite or NaN. The flags are OR-ed together with
// no early exit.
bool all_finite(std::span<const float> values) {
  std::uint32_t bad = 0;
  for (const float v : values) {
    bad |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(v) & 0x7F800000u) == 0x7F800000u);
  }
  return bad == 0;
}

Index read_index(Source& source, const std::string& name) {
  Header h = parse_header(source, name);
  auto loaded = std::make_shared<LoadedArrays>();
  // Tried first; on an empty span the rows are read into memory like the other arrays.
  std::span<const float> rows =
      source.mapped_rows(h.arrays[0].offset, h.arrays[0].nbytes, loaded->mapping);
  if (rows.empty()) {
    read_array(source, h.arrays[0], kArrayNames[0], loaded->rows, name);
    rows = loaded->rows;
  } else if (crc32(std::as_bytes(rows)) != h.arrays[0].crc) {
    throw MalformedFile(name, "array 'rows' is corrupted (checksum mismatch)");
  }
  read_array(source, h.arrays[1], kArrayNames[1], loaded->offsets, name);
  read_array(source, h.arrays[2], kArrayNames[2], loaded->neighbors, name);
  read_array(source, h.arrays[3], kArrayNames[3], loaded->order, name);
  IndexIds ids;
  // Taken before the Index is built, so its settings never include pivot_rows. A version 1 file
  // leaves ids and removed empty.
  ids.pivot_rows = take_pivot_rows(h.settings, name);
  if (h.array_count == kArrayCount) {
    read_array(source, h.arrays[4], kArrayNames[4], ids.ids, name);
    read_array(source, h.arrays[5], kArrayNames[5], ids.removed, name);
  }
  // Runs after the checksums, so damaged bytes are reported as corruption rather than as bad
  // values.
  if (!all_finite(rows)) {
    throw MalformedFile(name, "argument 'rows' contains NaN or infinite values");
  }
  SearchIndex::Arrays arrays;
  arrays.n = h.n;
  arrays.d = h.d;
  arrays.metric = h.metric;
  arrays.rows = rows;
  arrays.offsets = loaded->offsets;
  arrays.neighbors = loaded->neighbors;
  arrays.order = loaded->order;
  arrays.medoid = static_cast<std::uint32_t>(h.medoid);
  // Failures of Index's own checks on the loaded arrays are reported against the file's name.
  try {
    return Index(arrays, std::move(loaded), h.seed, h.settings, std::move(ids));
  } catch (const InvalidArgument& e) {
    throw MalformedFile(name, e.what());
  }
}

// Writes `c` to `path` atomically (see save).
void save_contents(const Contents& c, const std::string& path) {
  // Laid out before any file is created, so an over-long setting name leaves the folder untouched.
  const ArrayBytes bytes = array_bytes(c);
  const Layout l = layout(c, bytes);
  const auto& arrays = bytes.bytes;
  const std::size_t slash = path.rfind('/');
  // "a/b" gives folder "a" and base "b", "/x" gives "/" and "x", and a bare "x" gives "." and "x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary;
  Descriptor out;
  // O_EXCL refuses an existing file, such as one left by an earlier process with the same pid, and
  // the loop then tries the next counter value.
  do {
    temporary = temporary_beside(folder, base);
    out.fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (out.fd < 0 && errno == EEXIST);
  if (out.fd < 0) throw FileError(errno, path, "cannot create the index file");
  try {
    write_all(out.fd, l.header, path);
    std::uint64_t position = l.header.size();
    // Padding is always under 64 bytes, because each start is the previous end rounded up. The
    // first array starts right after the already-aligned header, so it needs none.
    const std::vector<std::byte> zeros(kAlign);
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      write_all(out.fd, std::span(zeros).first(l.starts[i] - position), path);
      write_all(out.fd, arrays[i], path);
      position = l.starts[i] + arrays[i].size();
    }
    // Flushed before the rename, so the new name never refers to data that is not yet on disk.
    if (::fsync(out.fd) != 0) throw FileError(errno, path, "cannot write the index file");
    // Close errors can report a late write failure, so they fail the save too.
    if (out.close() != 0) throw FileError(errno, path, "cannot write the index file");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
      throw FileError(errno, path, "cannot replace the index file");
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename itself survives a crash once the folder is on disk.
  const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

std::vector<std::byte> contents_bytes(const Contents& c) {
  const ArrayBytes bytes = array_bytes(c);
  const Layout l = layout(c, bytes);
  const auto& arrays = bytes.bytes;
  // Zero-filled to the layout's end, which supplies the padding between arrays; the result matches
  // what save_contents writes.
  std::vector<std::byte> out(l.end, std::byte{0});
  std::copy(l.header.begin(), l.header.end(), out.begin());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    std::copy(arrays[i].begin(), arrays[i].end(), out.begin() + static_cast<std::ptrdiff_t>(l.starts[i]));
  }
  return out;
}

}  // namespace

void save(const Index& index, const std::string& path) {
  // The whole save, including the disk flushes, runs inside index.read's callback, on the arrays
  // and ids it passes.
  index.read([&](const SearchIndex::Arrays& a, const IndexIds& ids) { save_contents({index, a, ids}, path); });
}

std::vector<std::byte> to_bytes(const Index& index) {
  std::vector<std::byte> out;
  // Built inside the callback from the arrays it passes, then returned by value.
  index.read([&](const SearchIndex::Arrays& a, const IndexIds& ids) { out = contents_bytes({index, a, ids}); });
  return out;
}

Index load(const std::string& path, bool mmap) {
  // The descriptor closes when `source` goes out of scope on return, while a rows mapping lives on
  // in the Index.
  FileSource source(path, mmap);
  return read_index(source, path);
}

// The memory source copies every array, so `bytes` may be released as soon as this returns.
Index from_bytes(std::span<const std::byte> bytes, const std::string& name) {
  MemorySource source(bytes);
  return read_index(source, name);
}

}  // namespace velnor::index
