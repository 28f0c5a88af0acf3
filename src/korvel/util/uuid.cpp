#include "korvel/util/uuid.hpp"

#include <array>
#include <cstdint>
#include <random>

namespace korvel::util {

namespace {

std::array<std::uint8_t, 16> random_uuid_bytes() {
  // Seeded once per thread from the system's random source; job ids only need to be unique
  // within a logs directory, not unpredictable.
  static thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string hex_of(const std::array<std::uint8_t, 16>& bytes, bool hyphens) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string uuid4() { return hex_of(random_uuid_bytes(), true); }
std::string uuid4_hex() { return hex_of(random_uuid_bytes(), false); }

}  // namespace korvel::util
