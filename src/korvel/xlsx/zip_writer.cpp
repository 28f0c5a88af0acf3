/*
 * Writes a ZIP package to a file member by member. Each added member is compressed, either inline
 * or on a util::ParallelValue worker when it is large and deflated, and queued in m_pending.
 * drain() writes the front of that queue in the order members were added, recording an Entry with
 * its local header offset. finish() drains the rest and writes the central directory from
 * m_entries, then the ZIP64 end record and locator when counts, sizes or offsets overflow, then
 * the end-of-central record, and closes the file. add() and add_raw() must come before finish().
 */
#include "korvel/xlsx/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "korvel/util/parallel.hpp"
#include "korvel/xlsx/zip_format.hpp"

namespace korvel::xlsx {

namespace {

using namespace zip_format;

// Members smaller than this are deflated inline; starting a thread costs more than it saves.
constexpr std::size_t k_async_threshold = std::size_t{256} << 10;
// Compressions running at once; adding one more waits for the oldest to finish.
constexpr std::size_t k_max_running = 3;

// General purpose bit 11 of the ZIP format marks member names as UTF-8.
constexpr std::uint16_t k_utf8_flag = 0x0800;
// 1980-01-01 00:00: a fixed stamp keeps two writes of the same workbook byte-identical.
constexpr std::uint16_t k_dos_time = 0;
// A DOS date packs (year - 1980) << 9 | month << 5 | day, so year 0, month 1, day 1 gives 33.
constexpr std::uint16_t k_dos_date = (0 << 9) | (1 << 5) | 1;

// One member ready to write: bytes are stored (method 0) or raw deflate (method 8), while crc and
// size describe the uncompressed data.
struct Compressed {
  std::string bytes;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::uint16_t method = 0;
};

// Raw deflate of one piece of a member. Every piece but the last ends on a byte boundary with
// an empty stored block (a sync flush), so the pieces, compressed apart, join into one stream.
std::string deflate_piece(std::string_view data, int level, bool last) {
  z_stream zs{};
  // A negative window size makes zlib emit bare deflate with no zlib header or trailer, which is
  // what a ZIP member holds.
  if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw ZipError("Cannot start compression");
  }
  std::string out;
  // The first guess is zlib's worst-case bound plus some extra room; the loop below doubles the
  // buffer if it still fills up.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t in_left = data.size();
  std::size_t produced = 0;
  // zlib counts in 32-bit chunks; feed it piecewise so members over 4 GiB still work.
  constexpr std::size_t chunk = std::numeric_limits<uInt>::max();
  const int final_flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    // zlib advances next_in by itself, so only avail_in is reloaded, one chunk at a time, once the
    // previous chunk is used up.
    if (zs.avail_in == 0 && in_left > 0) {
      zs.avail_in = static_cast<uInt>(std::min(in_left, chunk));
      in_left -= zs.avail_in;
    }
    // next_out is set again on every pass because resizing may move the buffer.
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t room = std::min(out.size() - produced, chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    // The flush is asked for only once all input has been handed over; until then zlib may buffer
    // freely.
    const int flush = in_left == 0 ? final_flush : Z_NO_FLUSH;
    int rc = deflate(&zs, flush);
    produced += room - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible with the current buffers; the next pass
    // grows the output and retries.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw ZipError("Compression failed");
    }
    // A sync flush is complete once all input is consumed and zlib left output space unused; with
    // avail_out at 0, flushed bytes may still be pending, so the loop goes round again.
    if (flush == Z_SYNC_FLUSH && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

// crc32_z takes a z_size_t length, so unlike deflate it needs no chunking; the default seed of 0
// starts a fresh checksum.
std::uint32_t crc_of(std::string_view data, std::uint32_t crc = 0) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

// Members at least this large are compressed in pieces on several threads.
constexpr std::size_t k_piece_size = std::size_t{2} << 20;

// Takes data by value so stored members move their bytes into the result without a copy.
Compressed compress(std::string data, int level) {
  Compressed out;
  out.size = data.size();
  // Empty data and level 0 or below are stored as they are, with method 0.
  if (level <= 0 || data.empty()) {
    out.crc = crc_of(data);
    out.method = 0;
    out.bytes = std::move(data);
    return out;
  }
  out.method = 8;
  // The piece count is size / 2 MiB, clamped to at least 1 and at most min(worker_limit(), 8). For
  // example, 3 MiB gives 1 piece and 5 MiB gives 2 pieces when two workers are allowed.
  const std::size_t pieces =
      std::clamp<std::size_t>(data.size() / k_piece_size, 1, std::min<std::size_t>(util::worker_limit(), 8));
  if (pieces == 1) {
    out.crc = crc_of(data);
    out.bytes = deflate_piece(data, level, true);
    return out;
  }
  struct Piece {
    std::string bytes;
    std::uint32_t crc;
  };
  const std::string_view all(data);
  // The last piece also takes the remainder. For 5 MiB in 2 pieces, step is 2.5 MiB and piece 1
  // covers everything from there to the end.
  const std::size_t step = all.size() / pieces;
  std::vector<Piece> done(pieces);
  util::run_pieces(pieces, [&, level](std::size_t i) {
    std::string_view part = all.substr(i * step, i + 1 == pieces ? std::string_view::npos : step);
    // Only the final piece is finished with Z_FINISH, so the joined stream has exactly one final
    // block, at its end.
    done[i] = Piece{deflate_piece(part, level, i + 1 == pieces), crc_of(part)};
  });
  out.bytes = std::move(done[0].bytes);
  out.crc = done[0].crc;
  for (std::size_t i = 1; i < pieces; ++i) {
    const Piece& next = done[i];
    std::size_t length = i + 1 == pieces ? all.size() - i * step : step;
    // crc32_combine needs the length of the second part, which is why the remainder of the last
    // piece is worked out again here.
    out.crc = static_cast<std::uint32_t>(crc32_combine(out.crc, next.crc, static_cast<z_off_t>(length)));
    out.bytes += next.bytes;
  }
  return out;
}

// ZIP stores all integers little-endian: 0x1234 is written as 0x34 then 0x12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A value equal to 0xffffffff also needs ZIP64, because all ones is the marker that sends readers
// to the extra field.
bool needs_zip64(std::uint64_t size, std::uint64_t compressed, std::uint64_t offset) {
  return size >= k_max32 || compressed >= k_max32 || offset >= k_max32;
}

}  // namespace

// One queued member: when is_future is set the result comes from future, otherwise from ready.
struct ZipWriter::Pending {
  std::string name;
  util::ParallelValue<Compressed> future;
  Compressed ready;
  bool is_future = false;
};

// Mode "wb" creates the file or truncates an existing one.
ZipWriter::ZipWriter(const std::filesystem::path& path) : m_path(path) {
  m_file = std::fopen(path.c_str(), "wb");
  if (!m_file) {
    throw ZipError("Cannot create '" + path.string() + "': " + std::strerror(errno));
  }
}

// finish() sets m_file to null, so a finished file is not closed a second time here.
ZipWriter::~ZipWriter() {
  // Compressions still running are waited for as m_pending goes.
  if (m_file) std::fclose(m_file);
}

// m_offset counts every byte written; it becomes the next member's local header offset and the
// central directory offset.
void ZipWriter::write_bytes(const void* data, std::size_t size) {
  if (size == 0) return;
  if (std::fwrite(data, 1, size, m_file) != size) {
    throw ZipError("Cannot write '" + m_path.string() + "': " + std::strerror(errno));
  }
  m_offset += size;
}

void ZipWriter::add(std::string name, std::string data, int level) {
  auto pending = std::make_unique<Pending>();
  pending->name = std::move(name);
  // Only deflated members of at least 256 KiB go to a worker; stored ones need no work beyond a
  // CRC.
  if (data.size() >= k_async_threshold && level > 0) {
    pending->is_future = true;
    pending->future = util::ParallelValue<Compressed>(
        [data = std::move(data), level]() mutable { return compress(std::move(data), level); });
  } else {
    pending->ready = compress(std::move(data), level);
  }
  m_pending.push_back(std::move(pending));
  drain(k_max_running);
}

// The given bytes, method, crc and size are written as they are, with no recompression and no
// check against the data.
void ZipWriter::add_raw(std::string name, std::string compressed, std::uint16_t method, std::uint32_t crc,
                        std::uint64_t size) {
  auto pending = std::make_unique<Pending>();
  pending->name = std::move(name);
  pending->ready.bytes = std::move(compressed);
  pending->ready.method = method;
  pending->ready.crc = crc;
  pending->ready.size = size;
  m_pending.push_back(std::move(pending));
  drain(k_max_running);
}

void ZipWriter::drain(std::size_t max_running) {
  // Members land in the order they were added: write out what is ready at the front, and wait
  // for the oldest only while too many compressions run (small members queue up behind a big
  // one without blocking the caller).
  auto running = [&](std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < m_pending.size(); ++i) {
      if (m_pending[i]->is_future && !m_pending[i]->future.done()) {
        ++n;
      }
    }
    return n;
  };
  std::size_t done = 0;
  while (done < m_pending.size()) {
    Pending& front = *m_pending[done];
    bool ready = !front.is_future || front.future.done();
    // A front member that is not finished stops the loop only while no more than max_running
    // compressions are running; otherwise write_pending blocks on it. With max_running 0, as
    // finish() passes, every member is written.
    if (!ready && running(done) <= max_running) break;
    write_pending(front);
    ++done;
  }
  // Written members are erased in one step after the loop, so the front reference used above stays
  // valid for the whole loop.
  m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(done));
}

// The fields a local header and its central directory record share, from "version needed" to
// the name length; with `zip64` the sizes are in the ZIP64 extra field.
void ZipWriter::put_entry_fields(std::string& out, const Entry& entry, bool zip64) {
  // Version needed is 4.5 when ZIP64 fields are used and 2.0 otherwise.
  put16(out, zip64 ? 45 : 20);
  put16(out, k_utf8_flag);
  put16(out, entry.method);
  put16(out, k_dos_time);
  put16(out, k_dos_date);
  put32(out, entry.crc);
  put32(out, zip64 ? k_max32 : static_cast<std::uint32_t>(entry.compressed_size));
  put32(out, zip64 ? k_max32 : static_cast<std::uint32_t>(entry.size));
  put16(out, static_cast<std::uint16_t>(entry.name.size()));
}

void ZipWriter::write_pending(Pending& pending) {
  Compressed data = pending.is_future ? pending.future.get() : std::move(pending.ready);
  Entry entry;
  entry.name = std::move(pending.name);
  entry.method = data.method;
  entry.crc = data.crc;
  entry.size = data.size;
  entry.compressed_size = data.bytes.size();
  entry.offset = m_offset;
  // The offset is passed as 0 because a local header has no offset field; its ZIP64 extra carries
  // only the two sizes.
  bool zip64 = needs_zip64(entry.size, entry.compressed_size, 0);

  std::string header;
  put32(header, k_local_header_sig);
  put_entry_fields(header, entry, zip64);
  // 20 bytes of extra: a 4-byte header (id and length) plus two 8-byte sizes.
  put16(header, zip64 ? 20 : 0);
  header += entry.name;
  if (zip64) {
    // Header id 0x0001 is the ZIP64 extended information field.
    put16(header, 0x0001);
    put16(header, 16);
    put64(header, entry.size);
    put64(header, entry.compressed_size);
  }
  write_bytes(header.data(), header.size());
  write_bytes(data.bytes.data(), data.bytes.size());
  m_entries.push_back(std::move(entry));
}

void ZipWriter::finish() {
  if (m_finished) return;
  drain(0);
  // The central directory starts right after the last member's data.
  std::uint64_t directory_offset = m_offset;
  std::string directory;
  for (const Entry& entry : m_entries) {
    bool zip64 = needs_zip64(entry.size, entry.compressed_size, entry.offset);
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      // 24 bytes: size, compressed size and local header offset, 8 bytes each.
      put16(extra, 24);
      put64(extra, entry.size);
      put64(extra, entry.compressed_size);
      put64(extra, entry.offset);
    }
    put32(directory, k_central_header_sig);
    put16(directory, zip64 ? 45 : 20);  // made by: MS-DOS, spec version
    put_entry_fields(directory, entry, zip64);
    put16(directory, static_cast<std::uint16_t>(extra.size()));
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, zip64 ? k_max32 : static_cast<std::uint32_t>(entry.offset));
    directory += entry.name;
    directory += extra;
  }
  write_bytes(directory.data(), directory.size());
  std::uint64_t directory_size = directory.size();
  std::uint64_t count = m_entries.size();
  // 0xffff is the 16-bit count marker, so a count of exactly 0xffff also needs ZIP64.
  bool zip64 = count >= 0xffff || directory_offset >= k_max32 || directory_size >= k_max32;

  std::string tail;
  if (zip64) {
    std::uint64_t zip64_end_offset = m_offset;
    put32(tail, k_zip64_end_sig);
    // 44 is the size of the ZIP64 end record minus its first 12 bytes (signature and this size
    // field): 56 - 12.
    put64(tail, 44);
    put16(tail, 45);
    put16(tail, 45);
    put32(tail, 0);
    put32(tail, 0);
    put64(tail, count);
    put64(tail, count);
    put64(tail, directory_size);
    put64(tail, directory_offset);
    // The locator gives the disk number that holds the ZIP64 end record, that record's offset, and
    // a total of 1 disk.
    put32(tail, k_zip64_locator_sig);
    put32(tail, 0);
    put64(tail, zip64_end_offset);
    put32(tail, 1);
  }
  put32(tail, k_end_of_central_sig);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, zip64 ? 0xffff : static_cast<std::uint16_t>(count));
  put16(tail, zip64 ? 0xffff : static_cast<std::uint16_t>(count));
  put32(tail, zip64 ? k_max32 : static_cast<std::uint32_t>(directory_size));
  put32(tail, zip64 ? k_max32 : static_cast<std::uint32_t>(directory_offset));
  put16(tail, 0);
  write_bytes(tail.data(), tail.size());

  // The handle is detached and m_finished set before closing, so even when fflush or fclose fails,
  // the destructor will not close the file again and a second finish() returns at once.
  std::FILE* file = m_file;
  m_file = nullptr;
  m_finished = true;
  if (std::fflush(file) != 0 || std::fclose(file) != 0) {
    throw ZipError("Cannot write '" + m_path.string() + "': " + std::strerror(errno));
  }
}

}  // namespace korvel::xlsx
