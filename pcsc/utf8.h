// Reader names between pcsc-lite's UTF-8 and Java's UTF-16, both ways, without the JVM's
// modified UTF-8 (which would split a character beyond the BMP into two 3-byte halves).
//
// Decoding keeps every byte a library reports: well-formed UTF-8 becomes its characters, and
// each byte of a malformed sequence (a stray continuation byte, a cut or overlong sequence, an
// encoded surrogate, a value above U+10FFFF) becomes the lone surrogate U+DC00 + byte, which
// encoding turns back into that byte. So a listed name, whatever its bytes, reaches the
// library again exactly as it came. A lone surrogate of any other value, which no listing
// gives, is encoded as U+FFFD.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>

namespace utf8 {

// Decoding gives at most one UTF-16 unit per byte; encoding at most three bytes per unit.
constexpr std::size_t kMaxUnitsPerByte = 1;
constexpr std::size_t kMaxBytesPerUnit = 3;

namespace detail {
constexpr jchar kEscapeBase = 0xDC00;
inline bool isHighSurrogate(jchar u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool isLowSurrogate(jchar u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool isEscape(jchar u) { return u >= 0xDC80 && u <= 0xDCFF; }
}  // namespace detail

// Decodes length bytes into units (room for length units); returns the units written.
inline std::size_t decode(const unsigned char* bytes, std::size_t length, jchar* units) {
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      units[out++] = lead;
      ++i;
      continue;
    }
    // The well-formed sequences: the lead byte fixes the length and the range of the second
    // byte, which excludes overlong forms, surrogates and values above U+10FFFF.
    std::size_t continuations = 0;
    std::uint32_t codePoint = 0;
    unsigned char secondLow = 0x80;
    unsigned char secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuations = 1;
      codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuations = 2;
      codePoint = lead & 0x0F;
      if (lead == 0xE0) secondLow = 0xA0;
      if (lead == 0xED) secondHigh = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuations = 3;
      codePoint = lead & 0x07;
      if (lead == 0xF0) secondLow = 0x90;
      if (lead == 0xF4) secondHigh = 0x8F;
    }
    bool wellFormed = continuations > 0 && length - i > continuations;
    for (std::size_t k = 1; wellFormed && k <= continuations; ++k) {
      const unsigned char b = bytes[i + k];
      const unsigned char low = k == 1 ? secondLow : 0x80;
      const unsigned char high = k == 1 ? secondHigh : 0xBF;
      wellFormed = b >= low && b <= high;
      codePoint = codePoint << 6 | (b & 0x3F);
    }
    if (!wellFormed) {
      // Only the lead byte is taken: the bytes after it are looked at afresh.
      units[out++] = static_cast<jchar>(detail::kEscapeBase + lead);
      ++i;
      continue;
    }
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      units[out++] = static_cast<jchar>(0xD800 + (codePoint >> 10));
      units[out++] = static_cast<jchar>(0xDC00 + (codePoint & 0x3FF));
    } else {
      units[out++] = static_cast<jchar>(codePoint);
    }
    i += continuations + 1;
  }
  return out;
}

// Encodes length units into bytes (room for kMaxBytesPerUnit * length); returns the bytes
// written. No terminator is added.
inline std::size_t encode(const jchar* units, std::size_t length, unsigned char* bytes) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t u = units[i];
    if (detail::isHighSurrogate(units[i]) && i + 1 < length && detail::isLowSurrogate(units[i + 1])) {
      const std::uint32_t codePoint = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      bytes[out++] = static_cast<unsigned char>(0xF0 | codePoint >> 18);
      bytes[out++] = static_cast<unsigned char>(0x80 | (codePoint >> 12 & 0x3F));
      bytes[out++] = static_cast<unsigned char>(0x80 | (codePoint >> 6 & 0x3F));
      bytes[out++] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
      ++i;
      continue;
    }
    if (detail::isEscape(units[i])) {
      bytes[out++] = static_cast<unsigned char>(u - detail::kEscapeBase);
      continue;
    }
    if (detail::isHighSurrogate(units[i]) || detail::isLowSurrogate(units[i])) u = 0xFFFD;
    if (u < 0x80) {
      bytes[out++] = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
      bytes[out++] = static_cast<unsigned char>(0xC0 | u >> 6);
      bytes[out++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
      bytes[out++] = static_cast<unsigned char>(0xE0 | u >> 12);
      bytes[out++] = static_cast<unsigned char>(0x80 | (u >> 6 & 0x3F));
      bytes[out++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

}  // namespace utf8
