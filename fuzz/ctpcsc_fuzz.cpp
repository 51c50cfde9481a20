// Fuzz target for the CT-API terminal library (ctpcsc): random sequences of CT_init, CT_data
// and CT_close with any terminal number, port, addresses, lenc, lenr, command bytes and null
// pointers, against a hostile PC/SC library (or one lacking an entry point, or none) whose
// answers and reader states come from the input. Every call is checked against what the
// library did: the documented result codes, the status words, the address swap, lenr, and
// nothing written past lenr (the response is a heap block of exactly lenr bytes).
//
// Input: per call, one byte choosing it, then its arguments; the hostile library reads its
// answers from the same stream when called.

#include <dlfcn.h>
#include <winscard.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "ctpcsc_lib.h"

namespace {

using ctapi_platform::IS8;
using ctapi_platform::IU16;
using ctapi_platform::IU8;
using fuzz::LibCall;
using fuzz::take;
using fuzz::takeByte;

constexpr int kMaxCallsPerInput = 64;
constexpr IS8 OK = 0;
constexpr IS8 ERR_INVALID = -1;
constexpr IS8 ERR_CT = -8;
constexpr IS8 ERR_TRANS = -10;
constexpr IS8 ERR_MEMORY = -11;
constexpr IS8 ERR_HOST = -127;
constexpr IU8 kIcc1 = 0;
constexpr IU8 kCt = 1;
constexpr IU8 kHost = 2;
constexpr std::size_t kMaxTerminals = 64;
constexpr std::uint64_t kMaxReaderListLength = 65536;
constexpr std::size_t kReaderNameSize = 256;
constexpr std::size_t kAtrBufferSize = 36;
constexpr std::uint64_t kPollsPerSecond = 10;
constexpr IU8 kFill = 0xA5;
constexpr std::int64_t kInsufficientBuffer = static_cast<std::int64_t>(SCARD_E_INSUFFICIENT_BUFFER);

// The full hostile library, those lacking an entry point the terminal library binds, and a
// file that does not exist; chosen through the library's environment variable.
const char* const kVariants[] = {"",
                                 "_no_SCardEstablishContext",
                                 "_no_SCardReleaseContext",
                                 "_no_SCardListReaders",
                                 "_no_SCardConnect",
                                 "_no_SCardReconnect",
                                 "_no_SCardDisconnect",
                                 "_no_SCardStatus",
                                 "_no_SCardTransmit",
                                 "_no_g_rgSCardT0Pci",
                                 "_no_g_rgSCardT1Pci",
                                 "_missing"};
constexpr std::size_t kVariantCount = sizeof kVariants / sizeof kVariants[0];
std::vector<std::string> gLibraryPaths;
std::size_t gLibrary = 0;
const void* gT0Pci = nullptr;
const void* gT1Pci = nullptr;

// What the target knows of each open terminal.
struct Open {
  IU16 ctn;
  std::uint64_t context;
  std::string reader;
  std::uint64_t card;  // the handle of the last connection made, 0 before one
  bool hasContext = true;  // false after the context was given up and no new one was made
};
std::vector<Open> gOpen;

Open* findOpen(IU16 ctn) {
  for (Open& o : gOpen)
    if (o.ctn == ctn) return &o;
  return nullptr;
}

std::string hexOf(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

bool isResult(IS8 r, std::initializer_list<IS8> allowed) {
  return std::find(allowed.begin(), allowed.end(), r) != allowed.end();
}

// --- Arguments from the input; a zero byte gives the plain choice.

IU16 ctnArg() {
  const unsigned b = takeByte();
  return static_cast<IU16>(b < 0xF0 ? b % 4 : take(2));
}

IU16 pnArg() {
  const unsigned b = takeByte();
  return static_cast<IU16>(b < 0xF0 ? 1 + b % 3 : take(2));
}

IU8 dadArg() {
  const unsigned b = takeByte();
  switch (b % 4) {
    case 0: return kCt;
    case 1: return kIcc1;
    case 2: return static_cast<IU8>(b >> 2);
    default: return static_cast<IU8>(takeByte());
  }
}

constexpr IU16 kLenrs[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 31, 32, 33, 38, 258, 259, 300};

IU16 lenrArg() {
  const unsigned b = takeByte();
  if (b == 0) return 512;
  if (b < 0xF0) return kLenrs[b % (sizeof kLenrs / sizeof kLenrs[0])];
  return static_cast<IU16>(take(2));
}

constexpr IU8 kInstructions[] = {0x13, 0x12, 0x11, 0x15};

// P1 and P2 that each instruction takes when it works, so that zeros give working commands.
IU8 usualP1(IU8 ins) { return ins == 0x13 ? 0x00 : 0x01; }
IU8 usualP2(IU8 ins) { return ins == 0x13 ? 0x80 : ins == 0x15 ? 0x00 : 0x01; }

void appendBytes(std::vector<IU8>& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<IU8>(takeByte()));
}

// A body after the four header bytes: none, Le, a wait object, data, each with or without Le.
void appendBody(std::vector<IU8>& out) {
  const unsigned kind = takeByte() % 6;
  if (kind == 1) out.push_back(0x00);
  if (kind == 2 || kind == 5) {
    out.insert(out.end(), {0x03, 0x80, 0x01, static_cast<IU8>(takeByte() % 3)});
    if (kind == 5) out.push_back(0x00);
  }
  if (kind == 3 || kind == 4) {
    const std::size_t n = 1 + takeByte() % 8;
    out.push_back(static_cast<IU8>(n));
    appendBytes(out, n);
    if (kind == 4) out.push_back(0x00);
  }
}

std::vector<IU8> commandArg() {
  std::vector<IU8> out;
  switch (takeByte() % 4) {
    case 0: {  // one of the terminal's commands
      const unsigned s = takeByte();
      const IU8 ins = s < 0xF0 ? kInstructions[s % 4] : static_cast<IU8>(takeByte());
      out = {0x20, ins, static_cast<IU8>(usualP1(ins) ^ takeByte()), static_cast<IU8>(usualP2(ins) ^ takeByte())};
      appendBody(out);
      break;
    }
    case 1: {  // any bytes
      const unsigned s = takeByte();
      appendBytes(out, s < 0xF0 ? s % 64 : take(2) % 600);
      break;
    }
    case 2:  // any header with a body
      appendBytes(out, 4);
      appendBody(out);
      break;
    default:  // shorter than a header
      appendBytes(out, takeByte() % 4);
      break;
  }
  return out;
}

// --- What the library asked of PC/SC in one call, checked against the terminal it was for.

// A result that says the service went away or no longer knows the context: the terminal then
// gives its context up and establishes a new one.
bool serviceLost(std::int64_t rv) {
  const auto r = static_cast<std::uint32_t>(rv);
  return r == static_cast<std::uint32_t>(SCARD_E_NO_SERVICE) || r == static_cast<std::uint32_t>(SCARD_E_SERVICE_STOPPED) ||
         r == static_cast<std::uint32_t>(SCARD_E_INVALID_HANDLE) || r == static_cast<std::uint32_t>(SCARD_F_COMM_ERROR);
}

void checkPcscCalls(Open* terminal, bool cardCommand) {
  std::uint64_t card = terminal != nullptr ? terminal->card : 0;
  std::uint64_t context = terminal != nullptr ? terminal->context : 0;
  bool hasContext = terminal != nullptr && terminal->hasContext;
  // Whether the calls so far allow the context to be given up: a result that says it is lost.
  bool lost = false;
  std::size_t looks = 0;
  for (const LibCall& c : fuzz::libCalls()) {
    FUZZ_CHECK(terminal != nullptr, "PC/SC called for no open terminal");
    switch (c.fn) {
      case hostile::GetStatusChange:
        ++looks;
        FUZZ_CHECK(hasContext && c.in[0] == context, "another context");
        FUZZ_CHECK(c.in[1] == 0 || c.in[1] == 100, "timeout " + std::to_string(c.in[1]));
        FUZZ_CHECK(c.in[2] == 1, "one reader");
        FUZZ_CHECK(std::string(c.got.begin(), c.got.end()) == terminal->reader, "another reader's state");
        break;
      case hostile::Connect:
        FUZZ_CHECK(hasContext && c.in[0] == context, "connect in another context");
        FUZZ_CHECK(std::string(c.got.begin(), c.got.end()) == terminal->reader, "connect to another reader");
        FUZZ_CHECK(c.in[1] == SCARD_SHARE_SHARED, "not shared");
        FUZZ_CHECK(c.in[2] == (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), "not T=0 or T=1");
        if (c.rv == 0) card = c.out[0];
        break;
      case hostile::Reconnect:
        FUZZ_CHECK(c.in[0] == card, "reconnect of another card");
        FUZZ_CHECK(c.in[1] == SCARD_SHARE_SHARED && c.in[2] == (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1) &&
                       c.in[3] == SCARD_RESET_CARD,
                   "reconnect is a shared reset");
        break;
      case hostile::Status:
        FUZZ_CHECK(c.in[0] == card, "status of another card");
        FUZZ_CHECK(c.in[2] == kAtrBufferSize, "ATR buffer of " + std::to_string(c.in[2]));
        break;
      case hostile::Disconnect:
        FUZZ_CHECK(c.in[0] == card, "disconnect of another card");
        FUZZ_CHECK(c.in[1] == SCARD_LEAVE_CARD || c.in[1] == SCARD_UNPOWER_CARD, "disposition " + std::to_string(c.in[1]));
        break;
      case hostile::Transmit:
        FUZZ_CHECK(cardCommand, "a terminal command transmitted");
        FUZZ_CHECK(c.in[0] == card, "transmit to another card");
        FUZZ_CHECK(c.inPointer[0] == gT0Pci || c.inPointer[0] == gT1Pci, "not the library's T=0 or T=1 structure");
        FUZZ_CHECK(c.inPointer[1] == nullptr, "a receive structure");
        break;
      case hostile::ReleaseContext:
        FUZZ_CHECK(lost, "the context given up though no result said it was lost");
        FUZZ_CHECK(hasContext && c.in[0] == context, "another context released");
        hasContext = false;
        card = 0;
        break;
      case hostile::EstablishContext:
        FUZZ_CHECK(!hasContext, "a second context while the first is held");
        if (c.rv == 0) {
          context = c.out[0];
          hasContext = true;
        }
        break;
      default:
        FUZZ_CHECK(false, "CT_data called PC/SC function " + std::to_string(c.fn));
    }
    if (serviceLost(c.rv)) lost = true;
  }
  // One look, then up to ten polls a second of the longest wait a command can name; each of
  // them may be asked once more on a new context.
  FUZZ_CHECK(looks <= 2 * (2 + 255 * kPollsPerSecond), std::to_string(looks) + " looks at the reader");
  if (terminal != nullptr) {
    terminal->card = card;
    terminal->context = context;
    terminal->hasContext = hasContext;
  }
}

// --- The calls

// Selects the hostile library the next load takes.
void callChooseLibrary() {
  gLibrary = takeByte() % kVariantCount;
  setenv("TALVORIC_CTPCSC_PCSC_LIBRARY", gLibraryPaths[gLibrary].c_str(), 1);
  fuzz::trace("library " + gLibraryPaths[gLibrary]);
}

// The pn-th name of the list the library was given: what it wrote, zeros after it (the
// terminal library zeroes its buffer), cut at the length reported.
bool expectedReader(const LibCall& query, const LibCall& fill, IU16 pn, std::string& name) {
  const std::uint64_t length = query.out[0];
  std::vector<std::uint8_t> list(fill.wrote);
  list.resize(length, 0);
  const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(fill.out[0], length));
  std::size_t at = 0;
  for (unsigned index = 1; pn != 0 && at < end && list[at] != 0; ++index) {
    std::size_t n = 0;
    while (at + n < end && list[at + n] != 0) ++n;
    if (index == pn) {
      name.assign(list.begin() + at, list.begin() + at + n);
      return n < kReaderNameSize;
    }
    at += n + 1;
  }
  return false;
}

void callInit() {
  const IU16 ctn = ctnArg();
  const IU16 pn = pnArg();
  fuzz::trace("CT_init(" + std::to_string(ctn) + ", " + std::to_string(pn) + ")");
  const bool inUse = findOpen(ctn) != nullptr;
  const bool loads = gOpen.empty();
  const IS8 r = CT_init(ctn, pn);
  fuzz::trace("  -> " + std::to_string(r) + ", " + std::to_string(fuzz::libCalls().size()) + " library call(s)");
  const std::vector<LibCall>& calls = fuzz::libCalls();

  IS8 expected = OK;
  if (inUse) {
    expected = ERR_INVALID;
  } else if (gOpen.size() == kMaxTerminals) {
    expected = ERR_MEMORY;
  } else if (loads && gLibrary != 0) {
    expected = ERR_HOST;
  }
  if (expected != OK) {
    FUZZ_CHECK(r == expected, "CT_init gave " + std::to_string(r) + ", want " + std::to_string(expected));
    FUZZ_CHECK(calls.empty(), "PC/SC called");
    return;
  }
  // The context, the reader list's two calls, and a release of the context when no reader came of it.
  FUZZ_CHECK(!calls.empty() && calls[0].fn == hostile::EstablishContext, "no context asked for");
  std::string reader;
  if (calls[0].rv != 0 || pn == 0) {  // ports count from 1: no list is asked for port 0
    expected = ERR_CT;
  } else if (calls.size() < 2 || calls[1].fn != hostile::ListReadersQuery) {
    FUZZ_CHECK(false, "no reader list asked for");
  } else if (calls[1].rv != 0 || calls[1].out[0] == 0 || calls[1].out[0] > kMaxReaderListLength) {
    expected = ERR_CT;
  } else {
    FUZZ_CHECK(calls.size() >= 3 && calls[2].fn == hostile::ListReadersFill, "no reader list filled");
    FUZZ_CHECK(calls[2].in[1] == calls[1].out[0], "filled into another length than the query's");
    if (calls[2].rv != 0 || !expectedReader(calls[1], calls[2], pn, reader)) expected = ERR_CT;
  }
  FUZZ_CHECK(r == expected, "CT_init gave " + std::to_string(r) + ", want " + std::to_string(expected));
  const std::size_t made = calls[0].rv == 0 ? 1 : 0;
  std::size_t releases = 0;
  for (const LibCall& c : calls) {
    if (c.fn != hostile::ReleaseContext) continue;
    ++releases;
    FUZZ_CHECK(c.in[0] == calls[0].out[0], "another context released");
  }
  FUZZ_CHECK(releases == (r == OK ? 0 : made), "contexts made and released differ");
  if (r == OK) gOpen.push_back(Open{ctn, calls[0].out[0], reader, 0});
}

void callClose() {
  const IU16 ctn = ctnArg();
  fuzz::trace("CT_close(" + std::to_string(ctn) + ")");
  Open* open = findOpen(ctn);
  const IS8 r = CT_close(ctn);
  fuzz::trace("  -> " + std::to_string(r));
  if (open == nullptr) {
    FUZZ_CHECK(r == ERR_INVALID && fuzz::libCalls().empty(), "CT_close of an unknown terminal");
    return;
  }
  FUZZ_CHECK(r == OK, "CT_close gave " + std::to_string(r));
  std::size_t releases = 0;
  for (const LibCall& c : fuzz::libCalls()) {
    if (c.fn == hostile::Disconnect) {
      FUZZ_CHECK(c.in[0] == open->card && c.in[1] == SCARD_LEAVE_CARD, "the card is left as it is");
    } else {
      FUZZ_CHECK(c.fn == hostile::ReleaseContext && open->hasContext && c.in[0] == open->context,
                 "CT_close released another context");
      ++releases;
    }
  }
  FUZZ_CHECK(releases == (open->hasContext ? 1 : 0), "one release of the context it holds");
  gOpen.erase(gOpen.begin() + (open - gOpen.data()));
}

// The ATR as the terminal library read it: what SCardStatus wrote, zeros after it (the
// library zeroes its buffer), up to the length reported.
std::string atrOf(const LibCall& status) {
  std::vector<std::uint8_t> atr(status.wrote);
  atr.resize(kAtrBufferSize, 0);
  return hexOf(atr.data(), static_cast<std::size_t>(std::min<std::uint64_t>(status.out[0], kAtrBufferSize)));
}

// The terminal's answer to a command whose instruction it knows; status: the last SCardStatus.
void checkTerminalAnswer(const std::vector<IU8>& command, const std::string& answer, const Open& terminal,
                         const LibCall* status) {
  const IU8 ins = command[1];
  const std::string sw = answer.substr(answer.size() - 4);
  const std::string data = answer.substr(0, answer.size() - 4);
  if (sw == "6700" || sw == "6A00") {
    FUZZ_CHECK(data.empty(), "data before " + sw);
    return;
  }
  if (sw == "9001") {  // an activation or reset: the ATR, its historical bytes or nothing, as P2 asked
    FUZZ_CHECK(status != nullptr && status->rv == 0, "90 01 without an ATR read");
    const std::string atr = atrOf(*status);
    if (command[3] == 0x00) FUZZ_CHECK(data.empty(), "data though P2 asked for none: " + answer);
    if (command[3] == 0x01) FUZZ_CHECK(data == atr, "not the ATR " + atr + ": " + answer);
    if (command[3] == 0x02) {
      bool inAtr = false;
      for (std::size_t at = 0; !inAtr && at + data.size() <= atr.size(); at += 2) inAtr = atr.compare(at, data.size(), data) == 0;
      FUZZ_CHECK(inAtr, "not bytes of the ATR " + atr + ": " + answer);
    }
  }
  switch (ins) {
    case 0x13:
      FUZZ_CHECK(command[2] == 0x00 && (command[3] == 0x80 || command[3] == 0x46), "GET STATUS answered P1/P2 " + answer);
      if (command[3] == 0x80) {
        FUZZ_CHECK(answer == "8001009000" || answer == "8001019000" || answer == "8001059000",
                   "card status " + answer);
      } else {
        const std::string name(terminal.reader, 0, 255 - 15);
        const std::string object = "ZZTLVPCSC 01.00" + name;
        char length[3];
        std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(object.size()));
        FUZZ_CHECK(answer == "46" + std::string(length) +
                                 hexOf(reinterpret_cast<const std::uint8_t*>(object.data()), object.size()) + "9000",
                   "maker's object " + answer);
      }
      break;
    case 0x12:
      FUZZ_CHECK(command[2] == 0x01 && command[3] <= 0x02, "REQUEST ICC answered P1/P2");
      FUZZ_CHECK(sw == "9001" || (data.empty() && (sw == "6200" || sw == "6201" || sw == "6400")), "REQUEST ICC: " + answer);
      break;
    case 0x11:
      FUZZ_CHECK(command[2] <= 0x01 && command[3] <= 0x02, "RESET CT answered P1/P2");
      FUZZ_CHECK(command[2] == 0x01 ? sw == "9001" || (data.empty() && sw == "6400") : answer == "9000",
                 "RESET CT: " + answer);
      break;
    default:
      FUZZ_CHECK(command[2] == 0x01 && (answer == "9000" || answer == "6200"), "EJECT ICC: " + answer);
      break;
  }
}

void callData() {
  const IU16 ctn = ctnArg();
  const IU8 dad = dadArg();
  const unsigned s = takeByte();
  const IU8 sad = s == 0 ? kHost : static_cast<IU8>(s);
  const unsigned n = takeByte();
  const unsigned nulls = n >= 0xE0 ? n & 0x1F : 0;  // dad, sad, lenr, command, response
  const IU16 lenr = lenrArg();
  const std::vector<IU8> command = commandArg();
  const IU16 lenc = static_cast<IU16>(command.size());
  fuzz::trace("CT_data(" + std::to_string(ctn) + ", dad " + std::to_string(dad) + ", sad " + std::to_string(sad) +
              ", lenc " + std::to_string(lenc) + " " + hexOf(command.data(), command.size()) + ", lenr " +
              std::to_string(lenr) + (nulls != 0 ? ", nulls " + std::to_string(nulls) : "") + ")");

  // Blocks of exactly lenc and lenr bytes: a read or write past either is ASan's to report.
  std::unique_ptr<IU8[]> commandBytes(new IU8[lenc]);
  std::copy(command.begin(), command.end(), commandBytes.get());
  std::unique_ptr<IU8[]> response(new IU8[lenr]);
  std::fill(response.get(), response.get() + lenr, kFill);
  IU8 dadValue = dad;
  IU8 sadValue = sad;
  IU16 lenrValue = lenr;
  Open* terminal = findOpen(ctn);
  const IS8 r = CT_data(ctn, (nulls & 1) ? nullptr : &dadValue, (nulls & 2) ? nullptr : &sadValue, lenc,
                        (nulls & 8) ? nullptr : commandBytes.get(), (nulls & 4) ? nullptr : &lenrValue,
                        (nulls & 16) ? nullptr : response.get());
  const std::string answer = r == OK ? hexOf(response.get(), lenrValue) : "";
  fuzz::trace("  -> " + std::to_string(r) + (r == OK ? " " + answer : "") + ", " +
              std::to_string(fuzz::libCalls().size()) + " library call(s)");

  FUZZ_CHECK(isResult(r, {OK, ERR_INVALID, ERR_CT, ERR_TRANS, ERR_MEMORY}), "result " + std::to_string(r));
  // The command goes to SCardTransmit as it is (the hostile library then scribbles over it);
  // the terminal library itself never writes it.
  bool transmitted = false;
  for (const LibCall& c : fuzz::libCalls()) transmitted = transmitted || c.fn == hostile::Transmit;
  if (!transmitted) {
    FUZZ_CHECK(std::equal(command.begin(), command.end(), commandBytes.get()), "the command was written to");
  }
  if (r == OK) {
    FUZZ_CHECK(dadValue == sad && sadValue == dad, "addresses not swapped");
    FUZZ_CHECK(lenrValue >= 2 && lenrValue <= lenr, "lenr " + std::to_string(lenrValue) + " of " + std::to_string(lenr));
  } else {
    FUZZ_CHECK(dadValue == dad && sadValue == sad && lenrValue == lenr, "addresses or lenr changed on failure");
  }
  const bool badPointer = (nulls & (1 | 2 | 4 | 16)) != 0 || ((nulls & 8) != 0 && lenc > 0);
  if (badPointer || terminal == nullptr || (dad != kIcc1 && dad != kCt)) {
    FUZZ_CHECK(r == ERR_INVALID, "a null pointer, unknown terminal or address gave " + std::to_string(r));
    FUZZ_CHECK(fuzz::libCalls().empty(), "PC/SC called");
    return;
  }
  checkPcscCalls(terminal, dad == kIcc1);

  const LibCall* transmit = nullptr;
  for (const LibCall& c : fuzz::libCalls())
    if (c.fn == hostile::Transmit) transmit = &c;
  if (dad == kIcc1) {
    if (lenc < 4) FUZZ_CHECK(r == ERR_INVALID && fuzz::libCalls().empty(), "a card command shorter than 4 bytes");
    if (transmit == nullptr) {
      FUZZ_CHECK(r != OK, "answered without a transmit");
      if (lenc >= 4 && lenr < 2) FUZZ_CHECK(r == ERR_MEMORY || r == ERR_INVALID || r == ERR_TRANS, "no room");
      FUZZ_CHECK(std::all_of(response.get(), response.get() + lenr, [](IU8 b) { return b == kFill; }),
                 "written without a transmit");
      return;
    }
    FUZZ_CHECK(transmit->got == command && transmit->in[1] == lenc, "another command sent");
    FUZZ_CHECK(transmit->in[2] == lenr, "the receive length is not lenr");
    if (transmit->rv == kInsufficientBuffer || (transmit->rv == 0 && transmit->out[0] > lenr)) {
      FUZZ_CHECK(r == ERR_MEMORY, "an answer longer than lenr gave " + std::to_string(r));
    } else if (transmit->rv != 0 || transmit->out[0] < 2) {
      FUZZ_CHECK(r == ERR_TRANS || r == ERR_CT, "a failed transmit gave " + std::to_string(r));
    } else {
      FUZZ_CHECK(r == OK, "a transmit that answered gave " + std::to_string(r));
      FUZZ_CHECK(lenrValue == transmit->out[0], "lenr is not the length the card answered");
      const std::size_t written = std::min<std::size_t>(transmit->wrote.size(), lenrValue);
      FUZZ_CHECK(std::equal(transmit->wrote.begin(), transmit->wrote.begin() + written, response.get()),
                 "the response is not what the card answered");
    }
    return;
  }

  // dad 1: the terminal.
  FUZZ_CHECK(isResult(r, {OK, ERR_CT, ERR_MEMORY}), "a terminal command gave " + std::to_string(r));
  if (r != OK) {
    FUZZ_CHECK(std::all_of(response.get(), response.get() + lenr, [](IU8 b) { return b == kFill; }),
               "written though no answer");
    if (r == ERR_CT) {
      // A look at the reader, or no context to look with: the service is gone.
      bool looked = false;
      for (const LibCall& c : fuzz::libCalls()) {
        looked = looked || c.fn == hostile::GetStatusChange || (c.fn == hostile::EstablishContext && c.rv != 0);
      }
      FUZZ_CHECK(looked, "ERR_CT without a look at the reader");
    }
    return;
  }
  const std::string sw = answer.substr(answer.size() - 4);
  FUZZ_CHECK(sw == "9000" || sw == "9001" || sw == "6200" || sw == "6201" || sw == "6400" || sw == "6700" ||
                 sw == "6A00" || sw == "6D00" || sw == "6E00",
             "status word " + sw);
  const bool known = lenc >= 4 && command[0] == 0x20 &&
                     (command[1] == 0x11 || command[1] == 0x12 || command[1] == 0x13 || command[1] == 0x15);
  if (lenc < 4) {
    FUZZ_CHECK(answer == "6700" && fuzz::libCalls().empty(), "fewer than 4 bytes: " + answer);
  } else if (command[0] != 0x20) {
    FUZZ_CHECK(answer == "6E00" && fuzz::libCalls().empty(), "another class: " + answer);
  } else if (!known) {
    FUZZ_CHECK(answer == "6D00" && fuzz::libCalls().empty(), "another instruction: " + answer);
  } else {
    const LibCall* status = nullptr;
    for (const LibCall& c : fuzz::libCalls())
      if (c.fn == hostile::Status) status = &c;
    checkTerminalAnswer(command, answer, *terminal, status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* variant : kVariants) {
    gLibraryPaths.push_back(fuzz::besideExecutable(std::string("libhostilepcsc") + variant + ".so"));
  }
  // Loaded once and kept: the terminal library's loads and unloads then only count references.
  void* full = nullptr;
  for (std::size_t i = 0; i + 1 < kVariantCount; ++i) {
    void* handle = dlopen(gLibraryPaths[i].c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "ctpcsc_fuzz: cannot load %s: %s\n", gLibraryPaths[i].c_str(), dlerror());
      std::abort();
    }
    if (i == 0) full = handle;
  }
  gT0Pci = dlsym(full, "g_rgSCardT0Pci");
  gT1Pci = dlsym(full, "g_rgSCardT1Pci");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::beginInput(data, size);
  ctpcsc_fuzz::reset();
  gOpen.clear();
  gLibrary = 0;
  setenv("TALVORIC_CTPCSC_PCSC_LIBRARY", gLibraryPaths[0].c_str(), 1);
  for (int n = 0; n < kMaxCallsPerInput && fuzz::inputLeft(); ++n) {
    fuzz::clearLibCalls();
    switch (takeByte() % 8) {
      case 0: callInit(); break;
      case 1: callClose(); break;
      case 2: callChooseLibrary(); break;
      default: callData(); break;
    }
  }
  fuzz::endInput();
  return 0;
}
