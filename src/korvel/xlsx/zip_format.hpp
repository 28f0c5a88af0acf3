#pragma once

// Record signatures and fixed sizes of the ZIP format, shared by the reader and the writer.

#include <cstddef>
#include <cstdint>

namespace korvel::xlsx::zip_format {

inline constexpr std::uint32_t k_local_header_sig = 0x04034b50;
inline constexpr std::uint32_t k_central_header_sig = 0x02014b50;
inline constexpr std::uint32_t k_end_of_central_sig = 0x06054b50;
inline constexpr std::uint32_t k_zip64_end_sig = 0x06064b50;
inline constexpr std::uint32_t k_zip64_locator_sig = 0x07064b50;
inline constexpr std::size_t k_local_header_size = 30;
inline constexpr std::size_t k_central_header_size = 46;
inline constexpr std::size_t k_end_of_central_size = 22;
// A 32-bit size or offset of all ones: the real value is in the ZIP64 extra field.
inline constexpr std::uint32_t k_max32 = 0xffffffffu;

}  // namespace korvel::xlsx::zip_format
