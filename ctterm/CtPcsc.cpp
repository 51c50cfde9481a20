// A CT-API library whose terminals are PC/SC readers. CT_init(ctn, pn) opens the pn-th reader
// of the PC/SC reader list (1-based, in the order SCardListReaders gives at that moment) under
// a PC/SC context of its own; CT_data sends card commands (dad 0) to the card with
// SCardTransmit and answers the terminal's command set (dad 1) from the reader's state;
// CT_close leaves the card as it is and releases the context. The card is connected in shared
// mode, so that other PC/SC clients of the reader keep working beside the terminal. When PC/SC
// says that the service went away or no longer knows the context (it stopped, or restarted),
// the terminal establishes a new context and asks once more, so that it works again once the
// service is back; the card's connection is lost with the old context.
//
// Every entry point runs under one lock, waits included.

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "Ctbcs.h"
#include "PcscLibrary.h"
#include "ctapi_platform.h"
#include "ctpcsc_platform.h"

using ctapi_platform::IS8;
using ctapi_platform::IU16;
using ctapi_platform::IU8;

namespace ctpcsc {

namespace {

constexpr IS8 OK = 0;
constexpr IS8 ERR_INVALID = -1;
constexpr IS8 ERR_CT = -8;
constexpr IS8 ERR_TRANS = -10;
constexpr IS8 ERR_MEMORY = -11;
constexpr IS8 ERR_HOST = -127;

constexpr IU8 kIcc1 = 0;
constexpr IU8 kCt = 1;

constexpr std::size_t kMaxTerminals = 64;
constexpr std::size_t kReaderNameSize = 256;
constexpr DWORD kMaxReaderListLength = 65536;
constexpr DWORD kAtrBufferSize = 36;  // the larger of pcsc-lite's 33 and WinSCard's 36
constexpr std::size_t kAnswerBufferSize = 272;
constexpr DWORD kPollMilliseconds = 100;
constexpr unsigned kPollsPerSecond = 1000 / kPollMilliseconds;
constexpr DWORD kAnyProtocol = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

// The maker's data object: maker (country and name), terminal type, version, then the PC/SC
// reader's name as the discretionary data, cut to fit the object's one-byte length.
constexpr char kMakerFields[] = "ZZTLVPCSC 01.00";
constexpr std::size_t kMakerFieldsLength = sizeof kMakerFields - 1;

// Active: this terminal holds a connection to the card (a REQUEST ICC or a RESET CT of the
// slot made it). Lost: it held one, and the card went away or was reset by someone else, or
// a reset failed. Inactive: none was made, or the terminal released it (EJECT ICC, RESET CT
// of the terminal).
enum class Card { Inactive, Active, Lost };

enum class Presence { Gone, Empty, Present };

struct Terminal {
  bool open = false;
  IU16 ctn = 0;
  // False once the context was given up and no new one could be established yet.
  bool hasContext = false;
  SCARDCONTEXT context = 0;
  char reader[kReaderNameSize] = {};
  DWORD lastEventState = SCARD_STATE_UNAWARE;
  Card card = Card::Inactive;
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;
};

// What a terminal command answers: data, then its status word.
struct Answer {
  IU8 bytes[kAnswerBufferSize];
  std::size_t length = 0;

  void add(const void* data, std::size_t count) {
    std::memcpy(bytes + length, data, count);
    length += count;
  }
  void add(IU8 byte) { bytes[length++] = byte; }
  // Appends the status word that ends the answer; the command itself succeeded.
  IS8 end(std::uint16_t sw) {
    add(static_cast<IU8>(sw >> 8));
    add(static_cast<IU8>(sw));
    return OK;
  }
};

ctpcsc_platform::Lock gLock;
PcscLibrary gPcsc;
Terminal gTerminals[kMaxTerminals];

Terminal* findTerminal(IU16 ctn) {
  for (Terminal& t : gTerminals)
    if (t.open && t.ctn == ctn) return &t;
  return nullptr;
}

bool anyOpen() {
  for (const Terminal& t : gTerminals)
    if (t.open) return true;
  return false;
}

// --- The context

// The results that say the service went away, or that it no longer knows the context: pcsc-lite
// 1.9.9 answers every call on a context of a daemon that restarted with SCARD_E_NO_SERVICE.
bool serviceLost(LONG rv) {
  return rv == SCARD_E_NO_SERVICE || rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_INVALID_HANDLE ||
         rv == SCARD_F_COMM_ERROR;
}

// Releases the connection and marks the card lost to this terminal.
void dropCard(Terminal& t) {
  gPcsc.disconnect(t.handle, SCARD_LEAVE_CARD);
  t.handle = 0;
  t.card = Card::Lost;
}

// Gives up the terminal's context, and its card's connection with it, and establishes a new
// one; false while the service is not there.
bool renewContext(Terminal& t) {
  if (t.card == Card::Active) dropCard(t);
  if (t.hasContext) gPcsc.releaseContext(t.context);
  t.hasContext = false;
  t.lastEventState = SCARD_STATE_UNAWARE;
  SCARDCONTEXT fresh = 0;
  if (gPcsc.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &fresh) != SCARD_S_SUCCESS) return false;
  t.context = fresh;
  t.hasContext = true;
  return true;
}

// A PC/SC call on the terminal's context; once more on a new context when the service says the
// old one is lost. SCARD_E_NO_SERVICE while no context can be established.
template <typename Call>
LONG onContext(Terminal& t, Call call) {
  if (!t.hasContext && !renewContext(t)) return SCARD_E_NO_SERVICE;
  LONG rv = call(t.context);
  if (serviceLost(rv) && renewContext(t)) rv = call(t.context);
  return rv;
}

// --- The reader

// Copies the pn-th name (1-based) of the reader list into name; false when there is none.
bool readerName(SCARDCONTEXT context, IU16 pn, char* name) {
  if (pn == 0) return false;
  DWORD length = 0;
  if (gPcsc.listReaders(context, nullptr, nullptr, &length) != SCARD_S_SUCCESS) return false;
  if (length == 0 || length > kMaxReaderListLength) return false;
  // Zeroed: what the library reports beyond what it wrote reads as the list's end.
  char* list = static_cast<char*>(std::calloc(length, 1));
  if (list == nullptr) return false;
  DWORD filled = length;
  const bool listed = gPcsc.listReaders(context, nullptr, list, &filled) == SCARD_S_SUCCESS;
  const std::size_t end = filled < length ? filled : length;  // never past the buffer
  bool found = false;
  std::size_t at = 0;
  for (unsigned index = 1; listed && at < end && list[at] != '\0'; ++index) {
    std::size_t nameLength = 0;
    while (at + nameLength < end && list[at + nameLength] != '\0') ++nameLength;
    if (index == pn) {
      found = nameLength < kReaderNameSize;
      if (found) {
        std::memcpy(name, list + at, nameLength);
        name[nameLength] = '\0';
      }
      break;
    }
    at += nameLength + 1;
  }
  std::free(list);
  return found;
}

// The reader's state, waiting up to timeout for a change from the state seen last
// (fresh: from none, which answers at once). A failure, or a reader the service no longer
// knows, is a reader gone.
Presence readerPresence(Terminal& t, DWORD timeout, bool fresh) {
  ctpcsc_platform::ReaderState state;
  const LONG rv = onContext(t, [&](SCARDCONTEXT context) {
    std::memset(&state, 0, sizeof state);
    state.szReader = t.reader;
    state.dwCurrentState = fresh ? SCARD_STATE_UNAWARE : t.lastEventState & ~DWORD{SCARD_STATE_CHANGED};
    return gPcsc.getStatusChange(context, timeout, &state, 1);
  });
  if (rv == SCARD_S_SUCCESS) {
    t.lastEventState = state.dwEventState;
  } else if (rv != SCARD_E_TIMEOUT) {
    return Presence::Gone;
  }
  const DWORD s = t.lastEventState;
  if ((s & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE | SCARD_STATE_IGNORE)) != 0) return Presence::Gone;
  return (s & SCARD_STATE_PRESENT) != 0 ? Presence::Present : Presence::Empty;
}

// Polls the reader until a card is in (wantCard) or out, for up to `seconds`; the state
// seen last.
Presence waitForCard(Terminal& t, bool wantCard, unsigned seconds) {
  Presence p = readerPresence(t, 0, true);
  for (unsigned poll = 0; p != Presence::Gone && (p == Presence::Present) != wantCard && poll < seconds * kPollsPerSecond;
       ++poll) {
    p = readerPresence(t, kPollMilliseconds, false);
  }
  return p;
}

// --- The card

// The ATR of the connected card; false when the connection no longer works.
bool cardAtr(Terminal& t, IU8* atr, DWORD& atrLength) {
  DWORD nameLength = 0;
  DWORD state = 0;
  DWORD protocol = 0;
  DWORD length = kAtrBufferSize;
  if (gPcsc.status(t.handle, nullptr, &nameLength, &state, &protocol, atr, &length) != SCARD_S_SUCCESS) return false;
  atrLength = length < kAtrBufferSize ? length : kAtrBufferSize;
  return true;
}

// A deliberate release: afterwards card commands are refused as before any REQUEST ICC.
void releaseCard(Terminal& t, DWORD disposition) {
  if (t.card == Card::Active) gPcsc.disconnect(t.handle, disposition);
  t.handle = 0;
  t.card = Card::Inactive;
}

// An active card whose connection no longer works (taken out, reset by another client) is lost.
void refreshCard(Terminal& t) {
  IU8 atr[kAtrBufferSize];
  DWORD atrLength = 0;
  if (t.card == Card::Active && !cardAtr(t, atr, atrLength)) dropCard(t);
}

bool cardAbsent(LONG rv) { return rv == SCARD_E_NO_SMARTCARD || rv == SCARD_W_REMOVED_CARD; }

bool knownProtocol(DWORD protocol) { return protocol == SCARD_PROTOCOL_T0 || protocol == SCARD_PROTOCOL_T1; }

// Connects to the card in shared mode; the PC/SC result.
LONG connectCard(Terminal& t) {
  SCARDHANDLE handle = 0;
  DWORD protocol = 0;
  const LONG rv = onContext(t, [&](SCARDCONTEXT context) {
    return gPcsc.connect(context, t.reader, SCARD_SHARE_SHARED, kAnyProtocol, &handle, &protocol);
  });
  if (rv != SCARD_S_SUCCESS) return rv;
  t.handle = handle;
  t.protocol = protocol;
  t.card = Card::Active;
  return SCARD_S_SUCCESS;
}

// The answer after a successful activation or reset: the ATR as P2 asks, and 90 01 (PC/SC
// tells no memory card apart, so every card counts as a processor card). False when the card
// gave no usable ATR or protocol; nothing is added then.
bool activated(Terminal& t, IU8 p2, Answer& answer) {
  IU8 atr[kAtrBufferSize] = {};  // no stack bytes in the answer, whatever length is reported
  DWORD atrLength = 0;
  if (!knownProtocol(t.protocol) || !cardAtr(t, atr, atrLength)) return false;
  if (p2 == kWholeAtr) answer.add(atr, atrLength);
  if (p2 == kHistoricalBytes) {
    std::size_t offset = 0;
    std::size_t count = 0;
    historicalBytes(atr, atrLength, offset, count);
    answer.add(atr + offset, count);
  }
  answer.end(kSwProcessorCard);
  return true;
}

// --- The terminal's commands. Each returns OK with its answer, or ERR_CT for a reader gone.

IS8 resetCt(Terminal& t, const Command& c, Answer& answer) {
  if (c.dataLength != 0) return answer.end(kSwWrongLength);
  if (c.p2 > kHistoricalBytes || c.p1 > 1) return answer.end(kSwWrongParameter);
  if (c.p1 == 0) {
    // The terminal itself: its card is deactivated, and nothing comes back.
    releaseCard(t, SCARD_UNPOWER_CARD);
    return answer.end(kSwDone);
  }
  refreshCard(t);
  if (t.card != Card::Active) {
    const Presence p = readerPresence(t, 0, true);
    if (p == Presence::Gone) return ERR_CT;
    if (p == Presence::Empty || connectCard(t) != SCARD_S_SUCCESS) return answer.end(kSwActivationFailed);
  }
  DWORD protocol = 0;
  const LONG rv = gPcsc.reconnect(t.handle, SCARD_SHARE_SHARED, kAnyProtocol, SCARD_RESET_CARD, &protocol);
  t.protocol = protocol;
  if (rv != SCARD_S_SUCCESS || !activated(t, c.p2, answer)) {
    dropCard(t);
    return answer.end(kSwActivationFailed);
  }
  return OK;
}

IS8 requestIcc(Terminal& t, const Command& c, Answer& answer) {
  if (c.p1 != 1 || c.p2 > kHistoricalBytes) return answer.end(kSwWrongParameter);
  unsigned seconds = 0;
  if (!waitSeconds(c, seconds)) return answer.end(kSwWrongLength);
  refreshCard(t);
  if (t.card == Card::Active) return answer.end(kSwAlreadyActive);
  const Presence p = waitForCard(t, true, seconds);
  if (p == Presence::Gone) return ERR_CT;
  if (p == Presence::Empty) return answer.end(kSwNoCard);
  // A REQUEST ICC that activates nothing leaves the card as it was (inactive or lost).
  const Card before = t.card;
  const LONG rv = connectCard(t);
  if (rv != SCARD_S_SUCCESS) return answer.end(cardAbsent(rv) ? kSwNoCard : kSwActivationFailed);
  if (!activated(t, c.p2, answer)) {
    gPcsc.disconnect(t.handle, SCARD_LEAVE_CARD);
    t.handle = 0;
    t.card = before;
    return answer.end(kSwActivationFailed);
  }
  return OK;
}

IS8 getStatus(Terminal& t, const Command& c, Answer& answer) {
  if (c.dataLength != 0) return answer.end(kSwWrongLength);
  if (c.p1 != 0 || (c.p2 != kCardStatus && c.p2 != kMakerData)) return answer.end(kSwWrongParameter);
  if (c.p2 == kMakerData) {
    std::size_t nameLength = std::strlen(t.reader);
    if (nameLength > 0xFF - kMakerFieldsLength) nameLength = 0xFF - kMakerFieldsLength;
    answer.add(kMakerData);
    answer.add(static_cast<IU8>(kMakerFieldsLength + nameLength));
    answer.add(kMakerFields, kMakerFieldsLength);
    answer.add(t.reader, nameLength);
    return answer.end(kSwDone);
  }
  refreshCard(t);
  const Presence p = readerPresence(t, 0, true);
  if (p == Presence::Gone) return ERR_CT;
  // Bit 0: a card is in; bit 2: this terminal has it activated.
  const IU8 slot = p == Presence::Empty ? 0x00 : t.card == Card::Active ? 0x05 : 0x01;
  const IU8 statusObject[] = {kCardStatus, 0x01, slot};
  answer.add(statusObject, sizeof statusObject);
  return answer.end(kSwDone);
}

IS8 ejectIcc(Terminal& t, const Command& c, Answer& answer) {
  if (c.p1 != 1) return answer.end(kSwWrongParameter);
  unsigned seconds = 0;
  if (!waitSeconds(c, seconds)) return answer.end(kSwWrongLength);
  releaseCard(t, SCARD_UNPOWER_CARD);
  // A reader cannot push the card out; asked to wait, the terminal says whether it was taken.
  if (c.dataLength == 0) return answer.end(kSwDone);
  const Presence p = waitForCard(t, false, seconds);
  if (p == Presence::Gone) return ERR_CT;
  return answer.end(p == Presence::Present ? kSwNoCard : kSwDone);
}

IS8 terminalCommand(Terminal& t, const IU8* bytes, IU16 lenc, Answer& answer) {
  Command c;
  if (lenc < 4) return answer.end(kSwWrongLength);
  if (bytes[0] != kClass) return answer.end(kSwUnknownClass);
  const IU8 ins = bytes[1];
  if (ins != kResetCt && ins != kRequestIcc && ins != kGetStatus && ins != kEjectIcc) {
    return answer.end(kSwUnknownInstruction);
  }
  if (!parseCommand(bytes, lenc, c)) return answer.end(kSwWrongLength);
  switch (ins) {
    case kResetCt: return resetCt(t, c, answer);
    case kRequestIcc: return requestIcc(t, c, answer);
    case kGetStatus: return getStatus(t, c, answer);
    default: return ejectIcc(t, c, answer);
  }
}

// After a failed exchange: the card is lost if its connection no longer works; a reader
// gone is ERR_CT, anything else ERR_TRANS.
IS8 transmissionFailed(Terminal& t) {
  refreshCard(t);
  return readerPresence(t, 0, true) == Presence::Gone ? ERR_CT : ERR_TRANS;
}

// Sends the command to the card; the answer goes straight into the caller's buffer, of which
// the PC/SC library is told the size.
IS8 cardCommand(Terminal& t, const IU8* command, IU16 lenc, IU8* response, IU16 capacity, IU16& length) {
  if (lenc < 4) return ERR_INVALID;
  if (t.card == Card::Lost) return ERR_TRANS;
  if (t.card != Card::Active) return ERR_INVALID;
  if (capacity < 2) return ERR_MEMORY;  // no room even for a status word
  const SCARD_IO_REQUEST* pci = t.protocol == SCARD_PROTOCOL_T1 ? gPcsc.t1Pci : gPcsc.t0Pci;
  DWORD received = capacity;
  const LONG rv = gPcsc.transmit(t.handle, pci, command, lenc, nullptr, response, &received);
  if (rv == SCARD_E_INSUFFICIENT_BUFFER) return ERR_MEMORY;
  if (rv != SCARD_S_SUCCESS) return transmissionFailed(t);
  if (received > capacity) return ERR_MEMORY;
  if (received < 2) return transmissionFailed(t);  // no status word: the card did not answer
  length = static_cast<IU16>(received);
  return OK;
}

IS8 openTerminal(IU16 ctn, IU16 pn) {
  if (findTerminal(ctn) != nullptr) return ERR_INVALID;
  Terminal* t = nullptr;
  for (Terminal& candidate : gTerminals) {
    if (!candidate.open) {
      t = &candidate;
      break;
    }
  }
  if (t == nullptr) return ERR_MEMORY;
  if (!gPcsc.loaded() && !loadPcsc(gPcsc)) return ERR_HOST;
  Terminal opened;
  if (gPcsc.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &opened.context) != SCARD_S_SUCCESS) {
    if (!anyOpen()) unloadPcsc(gPcsc);
    return ERR_CT;
  }
  if (!readerName(opened.context, pn, opened.reader)) {
    gPcsc.releaseContext(opened.context);
    if (!anyOpen()) unloadPcsc(gPcsc);
    return ERR_CT;
  }
  opened.open = true;
  opened.ctn = ctn;
  opened.hasContext = true;
  *t = opened;
  return OK;
}

IS8 closeTerminal(IU16 ctn) {
  Terminal* t = findTerminal(ctn);
  if (t == nullptr) return ERR_INVALID;
  releaseCard(*t, SCARD_LEAVE_CARD);
  if (t->hasContext) gPcsc.releaseContext(t->context);
  *t = Terminal{};
  if (!anyOpen()) unloadPcsc(gPcsc);
  return OK;
}

IS8 exchange(IU16 ctn, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr, IU8* response) {
  if (dad == nullptr || sad == nullptr || lenr == nullptr || response == nullptr) return ERR_INVALID;
  if (lenc > 0 && command == nullptr) return ERR_INVALID;
  Terminal* t = findTerminal(ctn);
  if (t == nullptr) return ERR_INVALID;
  IU16 length = 0;
  if (*dad == kIcc1) {
    const IS8 result = cardCommand(*t, command, lenc, response, *lenr, length);
    if (result != OK) return result;
  } else if (*dad == kCt) {
    Answer answer;
    const IS8 result = terminalCommand(*t, command, lenc, answer);
    if (result != OK) return result;
    if (answer.length > *lenr) return ERR_MEMORY;  // nothing written
    std::memcpy(response, answer.bytes, answer.length);
    length = static_cast<IU16>(answer.length);
  } else {
    return ERR_INVALID;
  }
  *lenr = length;
  const IU8 caller = *sad;
  *sad = *dad;
  *dad = caller;
  return OK;
}

}  // namespace

}  // namespace ctpcsc

extern "C" {

CTPCSC_EXPORT IS8 CTAPI_CALL CT_init(IU16 ctn, IU16 pn) {
  ctpcsc_platform::Locked locked(ctpcsc::gLock);
  return ctpcsc::openTerminal(ctn, pn);
}

CTPCSC_EXPORT IS8 CTAPI_CALL CT_data(IU16 ctn, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr,
                                     IU8* response) {
  ctpcsc_platform::Locked locked(ctpcsc::gLock);
  return ctpcsc::exchange(ctn, dad, sad, lenc, command, lenr, response);
}

CTPCSC_EXPORT IS8 CTAPI_CALL CT_close(IU16 ctn) {
  ctpcsc_platform::Locked locked(ctpcsc::gLock);
  return ctpcsc::closeTerminal(ctn);
}

}  // extern "C"

// The entry points have exactly the types the CT-API bridge calls them through.
static_assert(std::is_same<decltype(&CT_init), ctapi_platform::CtInitFn>::value, "CT_init as the bridge calls it");
static_assert(std::is_same<decltype(&CT_data), ctapi_platform::CtDataFn>::value, "CT_data as the bridge calls it");
static_assert(std::is_same<decltype(&CT_close), ctapi_platform::CtCloseFn>::value, "CT_close as the bridge calls it");
