// The bytes of the terminal's command set: how a command to the terminal is laid out, its
// wait-time data object, the status words it answers with, and the historical bytes of an ATR.
// No PC/SC here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ctpcsc {

constexpr std::uint8_t kClass = 0x20;
constexpr std::uint8_t kResetCt = 0x11;
constexpr std::uint8_t kRequestIcc = 0x12;
constexpr std::uint8_t kGetStatus = 0x13;
constexpr std::uint8_t kEjectIcc = 0x15;

constexpr std::uint16_t kSwDone = 0x9000;
constexpr std::uint16_t kSwProcessorCard = 0x9001;
constexpr std::uint16_t kSwNoCard = 0x6200;  // none came within the wait; or not taken out
constexpr std::uint16_t kSwAlreadyActive = 0x6201;
constexpr std::uint16_t kSwActivationFailed = 0x6400;
constexpr std::uint16_t kSwWrongLength = 0x6700;
constexpr std::uint16_t kSwWrongParameter = 0x6A00;
constexpr std::uint16_t kSwUnknownInstruction = 0x6D00;
constexpr std::uint16_t kSwUnknownClass = 0x6E00;

// P2 of RESET CT and REQUEST ICC: what comes before the status word.
constexpr std::uint8_t kNoData = 0x00;
constexpr std::uint8_t kWholeAtr = 0x01;
constexpr std::uint8_t kHistoricalBytes = 0x02;

// P2 of GET STATUS.
constexpr std::uint8_t kCardStatus = 0x80;
constexpr std::uint8_t kMakerData = 0x46;

// A command of four header bytes, then nothing, Le, Lc with data, or Lc with data and Le.
// Lengths are short (one byte): Lc 0 and extended lengths are not taken.
struct Command {
  std::uint8_t cla = 0;
  std::uint8_t ins = 0;
  std::uint8_t p1 = 0;
  std::uint8_t p2 = 0;
  const std::uint8_t* data = nullptr;
  std::size_t dataLength = 0;
};

// False when the bytes do not make such a command (fewer than four, or an Lc that does not
// fit the length).
bool parseCommand(const std::uint8_t* bytes, std::size_t length, Command& command);

// The wait in seconds from the data object 80 01 tt among the command's data objects (0 when
// there is none; other objects are skipped). False when the objects run past the data or the
// 80 object is not one byte long.
bool waitSeconds(const Command& command, unsigned& seconds);

// Where the historical bytes lie in an ATR: after TS, T0 and the interface bytes T0 and each
// TDi announce. Cut short at the ATR's end.
void historicalBytes(const std::uint8_t* atr, std::size_t atrLength, std::size_t& offset, std::size_t& count);

}  // namespace ctpcsc
