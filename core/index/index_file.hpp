#pragma once
// The index file: a fixed header, then the index's arrays, each at a 64-byte
// boundary so that numpy.memmap can map it.
//
// Layout, every number little-endian:
//
//     offset  size  field
//          0     8  magic, "VELNORIX"
//          8     4  format version (u32), 1 or 2
//         12     4  header size (u32): bytes before the first array, a multiple of 64
//         16     4  header checksum (u32): CRC-32 of the header, this field read as 0
//         20     4  metric (u32): 0 euclidean, 1 cosine, 2 ip (largest inner product)
//         24     8  n, rows (u64)
//         32     8  dim, values per stored row (u64): the features, and for ip
//                   one more (the rows are lifted, see inner_product.hpp)
//         40     8  medoid (u64): the node the searches start from, local numbering
//         48     8  seed of the build (u64)
//         56     4  array count (u32), 4 in version 1, 6 in version 2
//         60     4  setting count (u32)
//         64        array table, 32 bytes an array: name (12 bytes, NUL-padded),
//                   CRC-32 of its bytes (u32), offset (u64), size in bytes (u64)
//          .        build settings, sorted by name, 32 bytes each: name (24 bytes,
//                   NUL-padded ASCII), value (f64); an index that has grown records
//                   among them "pivot_rows", the rows its pivots are spaced for
//          .        zeros up to the header size
//     header size   the arrays, in this order, each at a multiple of 64 with zeros
//                   between them; the file ends where the last one ends:
//                     rows       n x dim float32: the rows in local order and stored
//                                form (unit length for cosine, lifted for ip)
//                     offsets    n + 1 uint64: node i's neighbours are
//                                neighbors[offsets[i]:offsets[i + 1]]
//                     neighbors  uint32 local node numbers
//                     order      n uint32: local node -> original row number
//                   and in version 2:
//                     ids        n int64: the id of each original row, all distinct
//                     removed    uint32 original row numbers, ascending: rows removed
//                                from every answer, kept until the index compacts
//
// An index is written as version 1 when it has neither ids of its own nor
// removed rows (whatever rows it gained since its build): version 1 says
// all of it, and velnor releases that read only version 1 still load it.
//
// Magic and version keep their place in every version, so a newer file is
// recognised as such. A reader checks the header against the file's size
// before it allocates anything, and every array against its checksum.
//
// Errors: FileError when the system fails to open, read, write or rename a
// file; MalformedFile ("<name>: <problem>") when the bytes are not a sound
// index of a version this reader knows.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/index/index.hpp"

namespace velnor::index {

// The newest version this reader knows.
inline constexpr std::uint32_t kFormatVersion = 2;

// Writes `index` to `path` under a temporary name in the same folder, flushed
// to disk, then renamed over `path` (and the folder flushed): `path` holds
// either its old content or the whole index, never part of it.
void save(const Index& index, const std::string& path);

// The bytes `save` writes.
std::vector<std::byte> to_bytes(const Index& index);

// The index saved in `path`. With `mmap`, its rows stay in a read-only
// mapping of the file, which the index holds (a change to the index copies
// them first); otherwise everything is read into memory. The graph and order are read in either case, and every array
// is checked against its checksum.
Index load(const std::string& path, bool mmap);

// The index held in `bytes` (copied); `name` stands for the file in errors.
Index from_bytes(std::span<const std::byte> bytes, const std::string& name);

}  // namespace velnor::index
